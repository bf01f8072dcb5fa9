/*
 * Path names of dentries: the names from the root down to the dentry, built backwards from the
 * end of the caller's buffer.  Names and parents are read under RCU without references, so a
 * concurrent rename may give a mixed but well-formed name.
 */
#include <norvu/dcache.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/fs.h>
#include <norvu/path.h>
#include <norvu/rcupdate.h>
#include <norvu/string.h>

char *d_path(const struct path *path, char *buf, int buflen)
{
	const struct dentry *dentry = path->dentry;
	char *end, *p;

	if (buflen < 2)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	end = buf + buflen;
	p = end - 1;
	*p = '\0';

	rcu_read_lock();
	while (!IS_ROOT(dentry)) {
		const struct dentry *parent = READ_ONCE(dentry->d_parent);
		const unsigned char *name = READ_ONCE(dentry->d_name.name);
		size_t len = strlen((const char *)name);

		if ((size_t)(p - buf) < len + 1) {
			rcu_read_unlock();
			return (char *)ERR_PTR(-ENAMETOOLONG);
		}
		p -= len;
		memcpy(p, name, len);
		*--p = '/';
		dentry = parent;
	}
	rcu_read_unlock();

	/* The root itself. */
	if (p == end - 1)
		*--p = '/';
	return p;
}

char *file_path(struct file *file, char *buf, int buflen)
{
	return d_path(&file->f_path, buf, buflen);
}
