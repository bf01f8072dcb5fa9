/*
 * The format engine's inner interface: the parsed conversion, the parser and the printers that
 * the pointer printers and the binary printf share with vsnprintf().
 *
 * Every printer takes the output cursor @buf and the limit @end (one past the last byte it may
 * write) and returns the advanced cursor.  It advances over every character it produces but
 * stores only those below @end, so the distance travelled is the length of the full text.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

/* Flag bits of printf_spec::flags. */
enum printf_spec_flags : u8 {
	FMT_SIGNED	= 1,	/* %d, %i: the value is signed */
	FMT_LEFT	= 2,	/* '-', or a negative '*' width: left-justify */
	FMT_PLUS	= 4,	/* '+': a plus sign on non-negative values */
	FMT_SPACE	= 8,	/* ' ': a space on non-negative values */
	FMT_ZEROPAD	= 16,	/* '0': pad with zeros */
	FMT_LOWER	= 32,	/* %x: lower-case digits and "0x" */
	FMT_ALTERNATE	= 64,	/* '#': "0x"/"0X" or "0" prefix */
};

/* One parsed conversion, passed by value to every printer. */
struct printf_spec {
	u8 flags;		/* FMT_ bits */
	u8 base;		/* 8, 10 or 16 */
	s16 precision;		/* digits for numbers, characters for strings; -1: none */
	s32 field_width;	/* minimum width; -1: none */
};
static_assert(sizeof(struct printf_spec) == 8);

#define FIELD_WIDTH_MAX		((1 << 23) - 1)
#define PRECISION_MAX		((1 << 15) - 1)

enum format_state : u8 {
	FORMAT_STATE_NONE,		/* a run of literal text */
	FORMAT_STATE_NUM,
	FORMAT_STATE_WIDTH,		/* a '*' width must be fetched */
	FORMAT_STATE_PRECISION,		/* a '*' precision must be fetched */
	FORMAT_STATE_CHAR,
	FORMAT_STATE_STR,
	FORMAT_STATE_PTR,
	FORMAT_STATE_PERCENT_CHAR,
	FORMAT_STATE_INVALID,
};

/* The parser's cursor. */
struct fmt {
	const char *str;	/* the next unparsed format character */
	u8 state;		/* enum format_state of what was just parsed */
	u8 size;		/* byte size of an integer argument: 1, 2, 4 or 8 */
};

extern const char hex_asc[];
extern const char hex_asc_upper[];

struct fmt format_decode(struct fmt fmt, struct printf_spec *spec);
void set_precision(struct printf_spec *spec, int prec);

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec);
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);
char *string(char *buf, char *end, const char *s, struct printf_spec spec);
char *widen_string(char *buf, int n, char *end, struct printf_spec spec);
char *error_string(char *buf, char *end, const char *s, struct printf_spec spec);
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec);
int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec spec);
char *default_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec);
char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec);

struct trace_print_flags;

/* A flag word by the names of a table (ended by a NULL name); unnamed bits follow in hex. */
char *format_flags(char *buf, char *end, unsigned long flags,
		   const struct trace_print_flags *names);
/* The names of the allocation flags (a gfp_t word) and of the VMA flags. */
extern const struct trace_print_flags gfpflag_names[];
extern const struct trace_print_flags vmaflag_names[];

/* Start-up: the early initcall that fills the hashing key, and the option handlers. */
int vsprintf_init_hashval(void);
int debug_boot_weak_hash_enable(char *str);
int hash_pointers_mode_parse(char *str);
int no_hash_pointers_enable(char *str);
extern int debug_boot_weak_hash;

/* Decimal digits, least significant first, not terminated; they return the advanced cursor. */
char *put_dec(char *buf, unsigned long long n);
char *put_dec_full8(char *buf, unsigned int r);
char *put_dec_trunc8(char *buf, unsigned int r);
