/*
 * Sysctl tables: the registry of tables by directory and the standard handlers that turn an
 * entry's value into text and back (integers, unsigned integers, jiffies shown as seconds, and
 * strings).
 *
 * Integer entries may be arrays (maxlen a multiple of the element size): a read prints the
 * elements separated by tabs and ends the line; a write takes whitespace-separated decimal
 * numbers and stores them in order.  Reads return nothing at a non-zero file position, and a
 * write at a non-zero position is ignored, so a value is always read and written whole.
 */
#include <norvu/sysctl.h>
#include <norvu/errno.h>
#include <norvu/jiffies.h>
#include <norvu/mutex.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

const int sysctl_vals[] = { -1, 0, 1, 2, 3, 4, 100, 200, 1000, 3000, __INT_MAX__ };

/* Guards the list of registered tables. */
static DEFINE_MUTEX(sysctl_lock);
static struct ctl_table_header *sysctl_tables;

static bool sysctl_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/* The longest number text a write may hold: a sign and 20 digits. */
#define TMPBUFLEN	22

/*
 * Reads one decimal number at *@buf (@left bytes, leading blanks already skipped): an optional
 * '-' and at least one digit, ended by a blank or the end of the buffer.
 */
static int sysctl_get_long(const char **buf, size_t *left, unsigned long *val, bool *neg)
{
	const char *p = *buf, *end = *buf + *left;
	unsigned long v = 0;
	const char *digits;

	*neg = false;
	if (p < end && *p == '-') {
		*neg = true;
		p++;
	}
	digits = p;
	while (p < end && *p >= '0' && *p <= '9') {
		unsigned long d = (unsigned long)(*p - '0');

		if (v > (~0UL - d) / 10)
			return -EINVAL;
		v = v * 10 + d;
		p++;
	}
	if (p == digits || p - *buf >= TMPBUFLEN)
		return -EINVAL;
	if (p < end && !sysctl_space(*p))
		return -EINVAL;
	*val = v;
	*left -= (size_t)(p - *buf);
	*buf = p;
	return 0;
}

static void sysctl_skip_spaces(const char **buf, size_t *left)
{
	while (*left && sysctl_space(**buf)) {
		(*buf)++;
		(*left)--;
	}
}

/* Appends @s to the output, as much of it as fits. */
static void sysctl_put(char **buf, size_t *left, const char *s)
{
	size_t len = strlen(s);

	if (len > *left)
		len = *left;
	memcpy(*buf, s, len);
	*buf += len;
	*left -= len;
}

/*
 * The common body of the integer handlers.  @T is the element type; @from_text converts a
 * parsed number into an element (or fails with -EINVAL), @to_text renders an element.
 */
template <typename T, typename FromText, typename ToText>
static int do_proc_vec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		       loff_t *ppos, FromText from_text, ToText to_text)
{
	T *data = (T *)table->data;
	size_t vleft, left = *lenp;
	int err = 0;
	bool first = true;

	if (!data || table->maxlen <= 0 || !*lenp || *ppos) {
		*lenp = 0;
		return 0;
	}
	vleft = (size_t)table->maxlen / sizeof(T);

	if (write) {
		const char *p = (const char *)buffer;

		for (; vleft; vleft--, data++) {
			unsigned long lval;
			bool neg;

			sysctl_skip_spaces(&p, &left);
			if (!left)
				break;
			err = sysctl_get_long(&p, &left, &lval, &neg);
			if (err)
				break;
			err = from_text(neg, lval, data, table);
			if (err)
				break;
			first = false;
		}
		if (!err && left)
			sysctl_skip_spaces(&p, &left);
		if (!err && first)
			err = -EINVAL;
		if (err)
			return err;
	} else {
		char *p = (char *)buffer;

		for (; vleft && left; vleft--, data++) {
			char tmp[TMPBUFLEN + 2];

			to_text(tmp, sizeof(tmp), *data, first);
			sysctl_put(&p, &left, tmp);
			first = false;
		}
		if (!first && left)
			sysctl_put(&p, &left, "\n");
	}
	*lenp -= left;
	*ppos += (loff_t)*lenp;
	return 0;
}

static void int_to_text(char *tmp, size_t size, long v, bool first)
{
	snprintf(tmp, size, "%s%ld", first ? "" : "\t", v);
}

static void uint_to_text(char *tmp, size_t size, unsigned long v, bool first)
{
	snprintf(tmp, size, "%s%lu", first ? "" : "\t", v);
}

/* The parsed number as an int, or -EINVAL when it does not fit. */
static int text_to_int(bool neg, unsigned long lval, long *out)
{
	if (neg) {
		if (lval > (unsigned long)__INT_MAX__ + 1)
			return -EINVAL;
		*out = -(long)lval;
	} else {
		if (lval > (unsigned long)__INT_MAX__)
			return -EINVAL;
		*out = (long)lval;
	}
	return 0;
}

/* The bound of extra1 (@min) or extra2, when the table gives one. */
template <typename T> static bool in_bounds(const struct ctl_table *table, T v)
{
	if (table->extra1 && v < *(const T *)table->extra1)
		return false;
	if (table->extra2 && v > *(const T *)table->extra2)
		return false;
	return true;
}

int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		  loff_t *ppos)
{
	return do_proc_vec<int>(table, write, buffer, lenp, ppos,
		[](bool neg, unsigned long lval, int *valp, const struct ctl_table *) {
			long v;
			int err = text_to_int(neg, lval, &v);

			if (!err)
				WRITE_ONCE(*valp, (int)v);
			return err;
		},
		[](char *tmp, size_t size, int v, bool first) {
			int_to_text(tmp, size, READ_ONCE(v), first);
		});
}

int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	return do_proc_vec<int>(table, write, buffer, lenp, ppos,
		[](bool neg, unsigned long lval, int *valp, const struct ctl_table *t) {
			long v;
			int err = text_to_int(neg, lval, &v);

			if (err)
				return err;
			if (!in_bounds<int>(t, (int)v))
				return -EINVAL;
			WRITE_ONCE(*valp, (int)v);
			return 0;
		},
		[](char *tmp, size_t size, int v, bool first) {
			int_to_text(tmp, size, v, first);
		});
}

int proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		   loff_t *ppos)
{
	return do_proc_vec<unsigned int>(table, write, buffer, lenp, ppos,
		[](bool neg, unsigned long lval, unsigned int *valp, const struct ctl_table *) {
			if (neg || lval > 0xffffffffUL)
				return -EINVAL;
			WRITE_ONCE(*valp, (unsigned int)lval);
			return 0;
		},
		[](char *tmp, size_t size, unsigned int v, bool first) {
			uint_to_text(tmp, size, v, first);
		});
}

int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer,
			  size_t *lenp, loff_t *ppos)
{
	return do_proc_vec<unsigned int>(table, write, buffer, lenp, ppos,
		[](bool neg, unsigned long lval, unsigned int *valp, const struct ctl_table *t) {
			if (neg || lval > 0xffffffffUL)
				return -EINVAL;
			if (!in_bounds<unsigned int>(t, (unsigned int)lval))
				return -EINVAL;
			WRITE_ONCE(*valp, (unsigned int)lval);
			return 0;
		},
		[](char *tmp, size_t size, unsigned int v, bool first) {
			uint_to_text(tmp, size, v, first);
		});
}

/*
 * An int holding jiffies, shown and written in whole seconds.  A table that gives bounds
 * (extra1, extra2: ints, in seconds) has values outside them refused.
 */
int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer,
			  size_t *lenp, loff_t *ppos)
{
	return do_proc_vec<int>(table, write, buffer, lenp, ppos,
		[](bool neg, unsigned long lval, int *valp, const struct ctl_table *t) {
			int seconds;

			if (lval > (unsigned long)(__INT_MAX__ / HZ))
				return -EINVAL;
			seconds = neg ? -(int)lval : (int)lval;
			if (!in_bounds<int>(t, seconds))
				return -EINVAL;
			WRITE_ONCE(*valp, seconds * HZ);
			return 0;
		},
		[](char *tmp, size_t size, int v, bool first) {
			int_to_text(tmp, size, (long)v / HZ, first);
		});
}

/*
 * A string entry of maxlen bytes (terminator included).  A read returns the string from the
 * file position on, with a newline once the end is reached; a write stores the text up to the
 * first newline or NUL, truncated to maxlen - 1 bytes.
 */
int proc_dostring(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		  loff_t *ppos)
{
	char *data = (char *)table->data;
	size_t maxlen = table->maxlen > 0 ? (size_t)table->maxlen : 0;

	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		const char *p = (const char *)buffer;
		size_t len = 0;

		/* The value is written whole: a continued write changes nothing. */
		if (*ppos) {
			*ppos += (loff_t)*lenp;
			return 0;
		}
		while (len < *lenp && p[len] && p[len] != '\n')
			len++;
		if (len > maxlen - 1)
			len = maxlen - 1;
		memcpy(data, p, len);
		data[len] = '\0';
		*ppos += (loff_t)*lenp;
	} else {
		size_t len = strnlen(data, maxlen);
		size_t pos = (size_t)*ppos;
		size_t n;

		if (pos > len) {
			*lenp = 0;
			return 0;
		}
		n = len - pos;
		if (n > *lenp)
			n = *lenp;
		memcpy(buffer, data + pos, n);
		if (n < *lenp)
			((char *)buffer)[n++] = '\n';
		*lenp = n;
		*ppos += (loff_t)n;
	}
	return 0;
}

static const struct ctl_table *find_in_header(const struct ctl_table_header *head,
					      const char *name)
{
	for (size_t i = 0; i < head->ctl_table_size; i++) {
		if (head->ctl_table[i].procname && !strcmp(head->ctl_table[i].procname, name))
			return &head->ctl_table[i];
	}
	return nullptr;
}

static const struct ctl_table *find_entry_locked(const char *path, const char *name)
{
	for (struct ctl_table_header *head = sysctl_tables; head; head = head->next) {
		const struct ctl_table *entry;

		if (strcmp(head->path, path))
			continue;
		entry = find_in_header(head, name);
		if (entry)
			return entry;
	}
	return nullptr;
}

const struct ctl_table *sysctl_find_entry(const char *path, const char *name)
{
	guard(mutex)(&sysctl_lock);
	return find_entry_locked(path, name);
}

struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table,
					    size_t table_size)
{
	struct ctl_table_header *header;

	header = (struct ctl_table_header *)kzalloc(sizeof(*header), GFP_KERNEL);
	if (!header)
		return nullptr;
	header->path = path;
	header->ctl_table = table;
	header->ctl_table_size = table_size;

	guard(mutex)(&sysctl_lock);
	for (size_t i = 0; i < table_size; i++) {
		if (!table[i].procname || find_entry_locked(path, table[i].procname) ||
		    find_in_header(header, table[i].procname) != &table[i]) {
			pr_err("sysctl duplicate entry: /%s/%s\n", path,
			       table[i].procname ? table[i].procname : "(null)");
			kfree(header);
			return nullptr;
		}
	}
	header->next = sysctl_tables;
	sysctl_tables = header;
	return header;
}

void unregister_sysctl_table(struct ctl_table_header *header)
{
	if (!header)
		return;

	scoped_guard(mutex, &sysctl_lock) {
		for (struct ctl_table_header **pp = &sysctl_tables; *pp; pp = &(*pp)->next) {
			if (*pp == header) {
				*pp = header->next;
				break;
			}
		}
	}
	kfree(header);
}

void __init __register_sysctl_init(const char *path, const struct ctl_table *table,
				   const char *table_name, size_t table_size)
{
	if (!register_sysctl_sz(path, table, table_size))
		pr_warn("failed when register_sysctl_sz %s to %s\n", table_name, path);
}
