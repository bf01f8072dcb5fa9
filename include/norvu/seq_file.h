/*
 * Sequence files: text files produced record by record.  A reader drives the start/next/stop
 * iterator and calls show for each record; show writes into the file's buffer with seq_printf()
 * and friends.  A record that does not fit marks the buffer as overflowed: the reader throws
 * that record's partial output away, doubles the buffer and shows the record again.
 *
 * single_open() serves a file made of one record; seq_list_start()/seq_list_next() iterate a
 * list_head list.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/list.h>
#include <norvu/mutex.h>
#include <norvu/uaccess.h>
#include <norvu/fs.h>

typedef long loff_t;
typedef unsigned short umode_t;

/*
 * The file-layer objects that sequence files and the pseudo file systems work with: the
 * operations table of a file and its inode (struct file is in fs.h).  Only the members these
 * users need exist so far.
 */
struct inode;
struct poll_table_struct;
struct module;
struct vm_area_struct;
struct seq_file;
struct seq_operations;

/* Members are in the order designated initialisers must follow. */
struct file_operations {
	struct module *owner = {};
	loff_t (*llseek)(struct file *file, loff_t offset, int whence) = {};
	ssize_t (*read)(struct file *file, char __user *buf, size_t count, loff_t *ppos) = {};
	ssize_t (*write)(struct file *file, const char __user *buf, size_t count,
			 loff_t *ppos) = {};
	unsigned int (*poll)(struct file *file, struct poll_table_struct *wait) = {};
	long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg) = {};
	int (*mmap)(struct file *file, struct vm_area_struct *vma) = {};
	int (*open)(struct inode *inode, struct file *file) = {};
	int (*release)(struct inode *inode, struct file *file) = {};
};

#ifndef S_IFMT
#define S_IFMT		00170000
#define S_IFREG		0100000
#define S_IFDIR		0040000
#define S_IFLNK		0120000
#define S_ISREG(m)	(((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m)	(((m) & S_IFMT) == S_IFDIR)
#define S_IRWXU		00700
#define S_IRUSR		00400
#define S_IWUSR		00200
#define S_IXUSR		00100
#define S_IRWXG		00070
#define S_IRGRP		00040
#define S_IWGRP		00020
#define S_IXGRP		00010
#define S_IRWXO		00007
#define S_IROTH		00004
#define S_IWOTH		00002
#define S_IXOTH		00001
#define S_IRUGO		(S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO		(S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO		(S_IXUSR | S_IXGRP | S_IXOTH)
#define S_IRWXUGO	(S_IRWXU | S_IRWXG | S_IRWXO)
#endif

#ifndef SEEK_SET
#define SEEK_SET	0
#define SEEK_CUR	1
#define SEEK_END	2
#endif

/* The inode of a pseudo-file entry: its mode and the private data given at creation. */
struct inode {
	umode_t i_mode = {};
	loff_t i_size = {};
	void *i_private = {};
};

static inline struct inode *file_inode(const struct file *f)
{
	return f->f_inode;
}

struct seq_file {
	char *buf;
	size_t size;			/* bytes at buf */
	size_t from;			/* first byte not yet handed to the reader */
	size_t count;			/* bytes in buf; count == size marks an overflow */
	size_t pad_until;
	loff_t index;			/* the record the iterator stands on */
	loff_t read_pos;		/* file position of the reader */
	struct mutex lock;
	const struct seq_operations *op;
	int poll_event;
	const struct file *file;
	void *private_;			/* the open's private data */
};

struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos) = {};
	void (*stop)(struct seq_file *m, void *v) = {};
	void *(*next)(struct seq_file *m, void *v, loff_t *pos) = {};
	int (*show)(struct seq_file *m, void *v) = {};
};

/* Returned by start() for a header line before the first record. */
#define SEQ_START_TOKEN ((void *)1)

/* A show() return that skips the record: its output is dropped. */
#define SEQ_SKIP 1

/* True when the last output did not fit (the record will be shown again). */
static inline bool seq_has_overflowed(const struct seq_file *m)
{
	return m->count == m->size;
}

/* Room left in the buffer, and where it starts (for writers that fill the buffer directly). */
static inline size_t seq_get_buf(struct seq_file *m, char **bufp)
{
	if (m->count < m->size)
		*bufp = m->buf + m->count;
	else
		*bufp = nullptr;
	return m->size - m->count;
}

/* Accounts @num bytes written at the seq_get_buf() position; -1 marks an overflow. */
static inline void seq_commit(struct seq_file *m, int num)
{
	if (num < 0) {
		m->count = m->size;
	} else {
		m->count += (size_t)num;
		if (m->count > m->size)
			m->count = m->size;
	}
}

/* The file's private data (named "private" in the system's sources). */
#define seq_private(m) ((m)->private_)

int seq_open(struct file *file, const struct seq_operations *op);
/* seq_open() with a zeroed private area of @psize bytes, returned (NULL when out of memory). */
void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_open_private(struct file *file, const struct seq_operations *op, int psize);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
int seq_release(struct inode *inode, struct file *file);
int seq_release_private(struct inode *inode, struct file *file);

/*
 * Reads through a sequence file into kernel memory at *@ppos, advancing it; the bytes read, 0
 * at the end, or a negative errno.
 */
ssize_t seq_read_kernel(struct file *file, char *buf, size_t size, loff_t *ppos);

/* A file of one record, produced by @show with @data as the private data. */
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
		     size_t size);
int single_release(struct inode *inode, struct file *file);

void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
void seq_vprintf(struct seq_file *m, const char *fmt, va_list args) __printf(2, 0);
void seq_putc(struct seq_file *m, char c);
void seq_puts(struct seq_file *m, const char *s);
/* Appends @len bytes; 0, or -1 when they do not fit (the record is then shown again). */
int seq_write(struct seq_file *m, const void *data, size_t len);

/*
 * Moves the text at @p down to @s (at or before @p in the same buffer), writing each
 * character found in @esc as a backslash and three octal digits.  Returns the end of the
 * written text (not terminated), or NULL when the escaped text would overtake the text not
 * yet read.
 */
char *mangle_path(char *s, const char *p, const char *esc);
/* @delimiter (if any), then @num in decimal. */
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width);
void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num);
void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v,
		    unsigned int width);
/* Pads with spaces up to the column set by the last seq_setwidth(), then writes @c if not 0. */
void seq_pad(struct seq_file *m, char c);
static inline void seq_setwidth(struct seq_file *m, size_t size)
{
	m->pad_until = m->count + size;
}

/* Iteration over a list_head list: the node at *@pos, or the one after @v. */
struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);

/*
 * DEFINE_SHOW_ATTRIBUTE(name): name_open() and name_fops for a single-record file whose show
 * function is name_show(), with the inode's private data as the record.
 */
#define DEFINE_SHOW_ATTRIBUTE(__name)						\
static int __name##_open(struct inode *inode, struct file *file)			\
{										\
	return single_open(file, __name##_show, inode->i_private);		\
}										\
										\
static const struct file_operations __name##_fops = {				\
	.llseek		= seq_lseek,						\
	.read		= seq_read,						\
	.open		= __name##_open,					\
	.release	= single_release,					\
}

/* DEFINE_SEQ_ATTRIBUTE(name): name_fops over name_sops (name_start/next/stop/show). */
#define DEFINE_SEQ_ATTRIBUTE(__name)						\
static int __name##_open(struct inode *inode, struct file *file)			\
{										\
	int ret = seq_open(file, &__name##_sops);				\
										\
	if (!ret && inode->i_private) {						\
		struct seq_file *seq_f = (struct seq_file *)file->private_data;	\
										\
		seq_f->private_ = inode->i_private;				\
	}									\
	return ret;								\
}										\
										\
static const struct file_operations __name##_fops = {				\
	.llseek		= seq_lseek,						\
	.read		= seq_read,						\
	.open		= __name##_open,					\
	.release	= seq_release,						\
}

/* The proc form of DEFINE_SHOW_ATTRIBUTE: name_open() and name_proc_ops. */
#define DEFINE_PROC_SHOW_ATTRIBUTE(__name)					\
static int __name##_open(struct inode *inode, struct file *file)			\
{										\
	return single_open(file, __name##_show, inode->i_private);		\
}										\
										\
static const struct proc_ops __name##_proc_ops = {				\
	.proc_open	= __name##_open,					\
	.proc_read	= seq_read,						\
	.proc_write	= nullptr,						\
	.proc_lseek	= seq_lseek,						\
	.proc_release	= single_release,					\
}
