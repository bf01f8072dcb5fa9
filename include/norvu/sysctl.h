/*
 * Sysctl tables: named control values under a directory such as "vm", each read and written as
 * text through its handler.  Handlers work on kernel buffers; the file layer that serves
 * /proc/sys copies from and to the user.
 *
 * A table is a plain array of ctl_table entries without a terminator; register_sysctl_init()
 * takes its size from the array.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/kernel.h>
#include <norvu/init.h>

typedef long loff_t;
typedef unsigned short umode_t;

struct ctl_table;

/*
 * A handler reads (write 0) or writes (write 1) the entry through @buffer, @lenp bytes long, at
 * file position @ppos.  On return *lenp is the number of bytes produced or consumed and *ppos
 * has advanced by it.  Returns 0 or a negative errno.
 */
typedef int proc_handler(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
			 loff_t *ppos);

struct ctl_table {
	const char *procname;		/* the file name */
	void *data;			/* the value the handler reads and writes */
	int maxlen;			/* bytes at data */
	umode_t mode;
	::proc_handler *proc_handler;	/* qualified: the member has the type's name */
	void *extra1;			/* minimum, for the bounded handlers */
	void *extra2;			/* maximum */
};

/* One registered table. */
struct ctl_table_header {
	const char *path;
	const struct ctl_table *ctl_table;
	size_t ctl_table_size;
	struct ctl_table_header *next;
};

/* Shared bounds for extra1/extra2. */
extern const int sysctl_vals[];
#define SYSCTL_NEG_ONE		((void *)&sysctl_vals[0])
#define SYSCTL_ZERO		((void *)&sysctl_vals[1])
#define SYSCTL_ONE		((void *)&sysctl_vals[2])
#define SYSCTL_TWO		((void *)&sysctl_vals[3])
#define SYSCTL_THREE		((void *)&sysctl_vals[4])
#define SYSCTL_FOUR		((void *)&sysctl_vals[5])
#define SYSCTL_ONE_HUNDRED	((void *)&sysctl_vals[6])
#define SYSCTL_TWO_HUNDRED	((void *)&sysctl_vals[7])
#define SYSCTL_ONE_THOUSAND	((void *)&sysctl_vals[8])
#define SYSCTL_THREE_THOUSAND	((void *)&sysctl_vals[9])
#define SYSCTL_INT_MAX		((void *)&sysctl_vals[10])

int proc_dostring(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		  loff_t *ppos);
int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		  loff_t *ppos);
int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos);
int proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		   loff_t *ppos);
int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer,
			  size_t *lenp, loff_t *ppos);
int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer,
			  size_t *lenp, loff_t *ppos);

/*
 * Registers @table (@table_size entries) under the directory @path ("vm", "kernel", ...).
 * Returns the header, or NULL (no memory, or an entry name already taken in that directory).
 */
struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table,
					    size_t table_size);
#define register_sysctl(path, table)	register_sysctl_sz(path, table, ARRAY_SIZE(table))
void unregister_sysctl_table(struct ctl_table_header *header);

/* Start-up registration: a failure only prints a warning naming the table. */
void __init __register_sysctl_init(const char *path, const struct ctl_table *table,
				   const char *table_name, size_t table_size);
#define register_sysctl_init(path, table)					\
	__register_sysctl_init(path, table, #table, ARRAY_SIZE(table))

/* The entry @name of a registered directory @path, or NULL. */
const struct ctl_table *sysctl_find_entry(const char *path, const char *name);
