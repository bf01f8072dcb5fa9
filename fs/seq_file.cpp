/*
 * Sequence files: a reader walks the records through start/next/stop and show() formats each
 * into the file's buffer.  The buffer holds at least one whole record; a record that does not
 * fit is thrown away, the buffer doubled and the record shown again.
 */
#include <norvu/seq_file.h>
#include <norvu/bug.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>
#include <arch/page_types.h>

/* Larger records than this are a bug in show(): the read fails with -ENOMEM. */
#define SEQ_BUF_MAX	(64UL << 20)

static void seq_set_overflow(struct seq_file *m)
{
	m->count = m->size;
}

static char *seq_buf_alloc(size_t size)
{
	if (size > SEQ_BUF_MAX)
		return nullptr;
	return (char *)__kvmalloc_node_noprof(size, 1, GFP_KERNEL, NUMA_NO_NODE);
}

int seq_open(struct file *file, const struct seq_operations *op)
{
	struct seq_file *p;

	WARN_ON(file->private_data);

	p = (struct seq_file *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;

	file->private_data = p;
	mutex_init(&p->lock);
	p->op = op;
	p->file = file;
	return 0;
}

void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize)
{
	void *priv;
	int rc;

	priv = kzalloc((size_t)psize, GFP_KERNEL);
	if (!priv)
		return nullptr;

	rc = seq_open(file, op);
	if (rc < 0) {
		kfree(priv);
		return nullptr;
	}
	((struct seq_file *)file->private_data)->private_ = priv;
	return priv;
}

int seq_open_private(struct file *file, const struct seq_operations *op, int psize)
{
	return __seq_open_private(file, op, psize) ? 0 : -ENOMEM;
}

/* Moves the iterator so that the next read starts at byte @offset of the text. */
static int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0;
	int error = 0;
	void *p;

	m->index = 0;
	m->count = 0;
	m->from = 0;
	if (!offset)
		return 0;

	if (!m->buf) {
		m->size = PAGE_SIZE;
		m->buf = seq_buf_alloc(m->size);
		if (!m->buf)
			return -ENOMEM;
	}
	p = m->op->start(m, &m->index);
	while (p) {
		error = (int)PTR_ERR(p);
		if (IS_ERR(p))
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (unlikely(error)) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m)) {
			m->op->stop(m, p);
			kvfree(m->buf);
			m->count = 0;
			m->size <<= 1;
			m->buf = seq_buf_alloc(m->size);
			return m->buf ? -EAGAIN : -ENOMEM;
		}
		p = m->op->next(m, p, &m->index);
		if (pos + (loff_t)m->count > offset) {
			m->from = (size_t)(offset - pos);
			m->count -= m->from;
			break;
		}
		pos += (loff_t)m->count;
		m->count = 0;
		if (pos == offset)
			break;
	}
	m->op->stop(m, p);
	return error;
}

/* Where the text goes: the user's buffer or a kernel one.  Returns the bytes copied. */
struct seq_sink {
	char *dst;
	size_t left;
	bool user;
};

static size_t sink_copy(struct seq_sink *s, const char *src, size_t n)
{
	size_t done;

	n = min(n, s->left);
	if (s->user)
		done = n - copy_to_user((char __user *)s->dst, src, n);
	else {
		memcpy(s->dst, src, n);
		done = n;
	}
	s->dst += done;
	s->left -= done;
	return done;
}

static ssize_t seq_read_sink(struct file *file, struct seq_sink *sink, loff_t *ppos)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	ssize_t copied = 0;
	size_t n;
	void *p;
	int err = 0;

	if (!sink->left)
		return 0;

	mutex_lock(&m->lock);

	/* A read from the start begins again at the first record. */
	if (*ppos == 0) {
		m->index = 0;
		m->count = 0;
	}

	/* The position may have moved since the last read. */
	if (unlikely(*ppos != m->read_pos)) {
		while ((err = traverse(m, *ppos)) == -EAGAIN)
			;
		if (err) {
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			goto done;
		}
		m->read_pos = *ppos;
	}

	if (!m->buf) {
		m->size = PAGE_SIZE;
		m->buf = seq_buf_alloc(m->size);
		if (!m->buf)
			goto enomem;
	}

	/* Hand out what is left of the last record first. */
	if (m->count) {
		n = sink_copy(sink, m->buf + m->from, m->count);
		m->count -= n;
		m->from += n;
		copied += (ssize_t)n;
		if (m->count)
			goto done;
	}

	/* Show records until one is not empty or they run out. */
	m->from = 0;
	p = m->op->start(m, &m->index);
	while (1) {
		err = (int)PTR_ERR(p);
		if (!p || IS_ERR(p))
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (unlikely(err))
			m->count = 0;
		if (unlikely(!m->count)) {
			p = m->op->next(m, p, &m->index);
			continue;
		}
		if (!seq_has_overflowed(m))
			goto fill;
		/* The record did not fit: show it again into a buffer twice as large. */
		m->op->stop(m, p);
		kvfree(m->buf);
		m->count = 0;
		m->size <<= 1;
		m->buf = seq_buf_alloc(m->size);
		if (!m->buf)
			goto enomem;
		p = m->op->start(m, &m->index);
	}
	m->op->stop(m, p);
	m->count = 0;
	goto done;

fill:
	/*
	 * One record is in the buffer.  Add whole records while the reader wants more, advancing
	 * the iterator once for every record shown.
	 */
	while (1) {
		size_t offs = m->count;
		loff_t pos = m->index;

		p = m->op->next(m, p, &m->index);
		if (pos == m->index) {
			pr_info("buggy seq_file .next function %ps did not update position index\n",
				(void *)m->op->next);
			m->index++;
		}
		if (!p || IS_ERR(p))
			break;
		if (m->count >= sink->left)
			break;
		err = m->op->show(m, p);
		if (err > 0) {
			m->count = offs;
		} else if (err || seq_has_overflowed(m)) {
			m->count = offs;
			break;
		}
	}
	m->op->stop(m, p);
	n = sink_copy(sink, m->buf, m->count);
	copied += (ssize_t)n;
	m->count -= n;
	m->from = n;

done:
	if (unlikely(!copied)) {
		copied = m->count ? -EFAULT : err;
	} else {
		*ppos += copied;
		m->read_pos += copied;
	}
	mutex_unlock(&m->lock);
	return copied;

enomem:
	err = -ENOMEM;
	goto done;
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	struct seq_sink sink = { (char *)buf, size, true };

	return seq_read_sink(file, &sink, ppos);
}

ssize_t seq_read_kernel(struct file *file, char *buf, size_t size, loff_t *ppos)
{
	struct seq_sink sink = { buf, size, false };

	return seq_read_sink(file, &sink, ppos);
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	loff_t retval = -EINVAL;

	mutex_lock(&m->lock);
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != m->read_pos) {
			while ((retval = traverse(m, offset)) == -EAGAIN)
				;
			if (retval) {
				/* Start again from the beginning on the next read. */
				file->f_pos = 0;
				m->read_pos = 0;
				m->index = 0;
				m->count = 0;
			} else {
				m->read_pos = offset;
				retval = file->f_pos = offset;
			}
		} else {
			file->f_pos = offset;
		}
		break;
	default:
		break;
	}
	mutex_unlock(&m->lock);
	return retval;
}

int seq_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;

	(void)inode;
	kvfree(m->buf);
	kfree(m);
	file->private_data = nullptr;
	return 0;
}

int seq_release_private(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;

	kfree(seq->private_);
	seq->private_ = nullptr;
	return seq_release(inode, file);
}

/* single_open(): one record, the token SEQ_START_TOKEN standing for it. */
static void *single_start(struct seq_file *p, loff_t *pos)
{
	(void)p;
	return *pos ? nullptr : SEQ_START_TOKEN;
}

static void *single_next(struct seq_file *p, void *v, loff_t *pos)
{
	(void)p;
	(void)v;
	++*pos;
	return nullptr;
}

static void single_stop(struct seq_file *p, void *v)
{
	(void)p;
	(void)v;
}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	struct seq_operations *op;
	int res;

	op = (struct seq_operations *)kmalloc(sizeof(*op), GFP_KERNEL);
	if (!op)
		return -ENOMEM;
	op->start = single_start;
	op->next = single_next;
	op->stop = single_stop;
	op->show = show;
	res = seq_open(file, op);
	if (!res)
		((struct seq_file *)file->private_data)->private_ = data;
	else
		kfree(op);
	return res;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
		     size_t size)
{
	char *buf = seq_buf_alloc(size);
	int ret;

	if (!buf)
		return -ENOMEM;
	ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	((struct seq_file *)file->private_data)->buf = buf;
	((struct seq_file *)file->private_data)->size = size;
	return 0;
}

int single_release(struct inode *inode, struct file *file)
{
	const struct seq_operations *op = ((struct seq_file *)file->private_data)->op;
	int res = seq_release(inode, file);

	kfree(op);
	return res;
}

void seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
	int len;

	if (m->count < m->size) {
		len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
		if (m->count + (size_t)len < m->size) {
			m->count += (size_t)len;
			return;
		}
	}
	seq_set_overflow(m);
}

void seq_printf(struct seq_file *m, const char *f, ...)
{
	va_list args;

	va_start(args, f);
	seq_vprintf(m, f, args);
	va_end(args);
}

void seq_putc(struct seq_file *m, char c)
{
	if (m->count >= m->size)
		return;
	m->buf[m->count++] = c;
}

void seq_puts(struct seq_file *m, const char *s)
{
	size_t len = strlen(s);

	if (m->count + len >= m->size) {
		seq_set_overflow(m);
		return;
	}
	memcpy(m->buf + m->count, s, len);
	m->count += len;
}

int seq_write(struct seq_file *seq, const void *data, size_t len)
{
	if (seq->count + len < seq->size) {
		memcpy(seq->buf + seq->count, data, len);
		seq->count += len;
		return 0;
	}
	seq_set_overflow(seq);
	return -1;
}

void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width)
{
	int len;

	if (m->count + 2 >= m->size)	/* at least the delimiter and one digit */
		goto overflow;

	if (delimiter && delimiter[0]) {
		if (delimiter[1] == 0)
			seq_putc(m, delimiter[0]);
		else
			seq_puts(m, delimiter);
	}

	if (!width)
		width = 1;

	if (m->count + width >= m->size)
		goto overflow;

	len = num_to_str(m->buf + m->count, (int)(m->size - m->count), num, width);
	if (!len)
		goto overflow;

	m->count += (size_t)len;
	return;

overflow:
	seq_set_overflow(m);
}

void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num)
{
	seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num)
{
	if (num < 0) {
		if (delimiter && delimiter[0])
			seq_puts(m, delimiter);
		seq_putc(m, '-');
		seq_put_decimal_ull_width(m, "", 0ULL - (unsigned long long)num, 0);
		return;
	}
	seq_put_decimal_ull_width(m, delimiter, (unsigned long long)num, 0);
}

void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v,
		    unsigned int width)
{
	if (delimiter && delimiter[0])
		seq_puts(m, delimiter);
	seq_printf(m, "%0*llx", (int)width, v);
}

void seq_pad(struct seq_file *m, char c)
{
	if (m->pad_until > m->count) {
		size_t size = m->pad_until - m->count;

		if (size + m->count >= m->size) {
			seq_set_overflow(m);
			return;
		}
		memset(m->buf + m->count, ' ', size);
		m->count += size;
	}
	if (c)
		seq_putc(m, c);
}

struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
	struct list_head *lh;

	list_for_each(lh, head)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = ((struct list_head *)v)->next;

	++*ppos;
	return lh == head ? nullptr : lh;
}

char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;

		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = (char)('0' + ((c & 0300) >> 6));
			*s++ = (char)('0' + ((c & 070) >> 3));
			*s++ = (char)('0' + (c & 07));
		}
	}
	return nullptr;
}
