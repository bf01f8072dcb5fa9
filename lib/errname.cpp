/*
 * Error names: the table behind %pe.  Each slot holds the name with its leading '-', so that the
 * negative form is the string itself and the positive form skips one character.  The tables are
 * filled by error number at compile time, so a name can never sit in the wrong slot.
 */
#include <norvu/kernel.h>
#include <norvu/errname.h>
#include <norvu/errno.h>

/* Slots 0 to 133 and 512 to 530; the gaps (0, 41, 58, 520) stay NULL. */
#define ERRNAME_LOW_MAX		133
#define ERRNAME_HIGH_BASE	512
#define ERRNAME_HIGH_MAX	530

struct errname_table {
	const char *names_0[ERRNAME_LOW_MAX + 1];
	const char *names_512[ERRNAME_HIGH_MAX - ERRNAME_HIGH_BASE + 1];

	constexpr void set(int err, const char *name)
	{
		if (err <= ERRNAME_LOW_MAX)
			names_0[err] = name;
		else
			names_512[err - ERRNAME_HIGH_BASE] = name;
	}

	constexpr errname_table() : names_0(), names_512()
	{
#define E(err)	set(err, "-" #err)
		E(EPERM); E(ENOENT); E(ESRCH); E(EINTR); E(EIO); E(ENXIO); E(E2BIG);
		E(ENOEXEC); E(EBADF); E(ECHILD); E(EAGAIN); E(ENOMEM); E(EACCES); E(EFAULT);
		E(ENOTBLK); E(EBUSY); E(EEXIST); E(EXDEV); E(ENODEV); E(ENOTDIR); E(EISDIR);
		E(EINVAL); E(ENFILE); E(EMFILE); E(ENOTTY); E(ETXTBSY); E(EFBIG); E(ENOSPC);
		E(ESPIPE); E(EROFS); E(EMLINK); E(EPIPE); E(EDOM); E(ERANGE); E(EDEADLK);
		E(ENAMETOOLONG); E(ENOLCK); E(ENOSYS); E(ENOTEMPTY); E(ELOOP); E(ENOMSG);
		E(EIDRM); E(ECHRNG); E(EL2NSYNC); E(EL3HLT); E(EL3RST); E(ELNRNG); E(EUNATCH);
		E(ENOCSI); E(EL2HLT); E(EBADE); E(EBADR); E(EXFULL); E(ENOANO); E(EBADRQC);
		E(EBADSLT); E(EBFONT); E(ENOSTR); E(ENODATA); E(ETIME); E(ENOSR); E(ENONET);
		E(ENOPKG); E(EREMOTE); E(ENOLINK); E(EADV); E(ESRMNT); E(ECOMM); E(EPROTO);
		E(EMULTIHOP); E(EDOTDOT); E(EBADMSG); E(EOVERFLOW); E(ENOTUNIQ); E(EBADFD);
		E(EREMCHG); E(ELIBACC); E(ELIBBAD); E(ELIBSCN); E(ELIBMAX); E(ELIBEXEC);
		E(EILSEQ); E(ERESTART); E(ESTRPIPE); E(EUSERS); E(ENOTSOCK); E(EDESTADDRREQ);
		E(EMSGSIZE); E(EPROTOTYPE); E(ENOPROTOOPT); E(EPROTONOSUPPORT);
		E(ESOCKTNOSUPPORT); E(EOPNOTSUPP); E(EPFNOSUPPORT); E(EAFNOSUPPORT);
		E(EADDRINUSE); E(EADDRNOTAVAIL); E(ENETDOWN); E(ENETUNREACH); E(ENETRESET);
		E(ECONNABORTED); E(ECONNRESET); E(ENOBUFS); E(EISCONN); E(ENOTCONN);
		E(ESHUTDOWN); E(ETOOMANYREFS); E(ETIMEDOUT); E(ECONNREFUSED); E(EHOSTDOWN);
		E(EHOSTUNREACH); E(EALREADY); E(EINPROGRESS); E(ESTALE); E(EUCLEAN);
		E(ENOTNAM); E(ENAVAIL); E(EISNAM); E(EREMOTEIO); E(EDQUOT); E(ENOMEDIUM);
		E(EMEDIUMTYPE); E(ECANCELED); E(ENOKEY); E(EKEYEXPIRED); E(EKEYREVOKED);
		E(EKEYREJECTED); E(EOWNERDEAD); E(ENOTRECOVERABLE); E(ERFKILL); E(EHWPOISON);
		E(ERESTARTSYS); E(ERESTARTNOINTR); E(ERESTARTNOHAND); E(ENOIOCTLCMD);
		E(ERESTART_RESTARTBLOCK); E(EPROBE_DEFER); E(EOPENSTALE); E(ENOPARAM);
		E(EBADHANDLE); E(ENOTSYNC); E(EBADCOOKIE); E(ENOTSUPP); E(ETOOSMALL);
		E(ESERVERFAULT); E(EBADTYPE); E(EJUKEBOX); E(EIOCBQUEUED); E(ERECALLCONFLICT);
#undef E
	}
};
static constexpr errname_table errname_tables;

static_assert(EHWPOISON == ERRNAME_LOW_MAX && ERECALLCONFLICT == ERRNAME_HIGH_MAX);

const char *errname(int err)
{
	unsigned int pos = err < 0 ? -(unsigned int)err : (unsigned int)err;
	const char *name;

	if (pos <= ERRNAME_LOW_MAX)
		name = errname_tables.names_0[pos];
	else if (pos >= ERRNAME_HIGH_BASE && pos <= ERRNAME_HIGH_MAX)
		name = errname_tables.names_512[pos - ERRNAME_HIGH_BASE];
	else
		return nullptr;
	if (!name)
		return nullptr;
	/* The positive form is the name without its '-'. */
	return err > 0 ? name + 1 : name;
}
