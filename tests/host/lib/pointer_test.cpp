/*
 * Pointer output once the hashing key exists: plain %p hashes and never shows the address,
 * %px is raw, %pK follows kptr_restrict and the reader's credentials, %pe names errors; the
 * start-up options; SipHash itself and the error-name table.
 */
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_cred.h"
#include "host_support.h"

#include <norvu/cred.h>
#include <norvu/err.h>
#include <norvu/errname.h>
#include <norvu/errno.h>
#include <norvu/preempt.h>
#include <norvu/siphash.h>
#include <norvu/sprintf.h>

#include "../../../lib/vsprintf.h"

namespace {

template <typename... Args> std::string fmt(const char *f, Args... args)
{
	char buf[256];
	int n = norvu_snprintf(buf, sizeof(buf), f, args...);
	EXPECT_LT(n, (int)sizeof(buf));
	return std::string(buf);
}

std::string hex16(unsigned long v)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%016lx", v);
	return buf;
}

class Pointer : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(vsprintf_init_hashval(), 0);
		kptr_restrict = 0;
		no_hash_pointers = false;
		debug_boot_weak_hash = 0;
	}
	void TearDown() override
	{
		kptr_restrict = 0;
		no_hash_pointers = false;
		debug_boot_weak_hash = 0;
		host::set_current_cred(nullptr);
	}
};

TEST(Siphash, ReferenceVectors)
{
	siphash_key_t key;
	unsigned char msg[64];

	for (int i = 0; i < 16; i++)
		((unsigned char *)&key)[i] = (unsigned char)i;
	for (int i = 0; i < 64; i++)
		msg[i] = (unsigned char)i;

	EXPECT_EQ(siphash(msg, 0, &key), 0x726fdb47dd0e0e31ULL);
	EXPECT_EQ(siphash(msg, 15, &key), 0xa129ca6149be45e5ULL);
	EXPECT_EQ(siphash(msg, 8, &key), 0x93f5f5799a932462ULL);
	EXPECT_EQ(siphash_1u64(0x0706050403020100ULL, &key), siphash(msg, 8, &key));
	EXPECT_EQ(siphash_2u64(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, &key),
		  siphash(msg, 16, &key));
	EXPECT_NE(siphash(msg, 16, &key), siphash(msg, 17, &key));
}

TEST(Errname, EveryNameInTheTable)
{
	struct {
		int err;
		const char *name;
	} names[] = {
#define N(e) { e, #e }
		N(EPERM), N(ENOENT), N(ESRCH), N(EINTR), N(EIO), N(ENXIO), N(E2BIG), N(ENOEXEC),
		N(EBADF), N(ECHILD), N(EAGAIN), N(ENOMEM), N(EACCES), N(EFAULT), N(ENOTBLK),
		N(EBUSY), N(EEXIST), N(EXDEV), N(ENODEV), N(ENOTDIR), N(EISDIR), N(EINVAL),
		N(ENFILE), N(EMFILE), N(ENOTTY), N(ETXTBSY), N(EFBIG), N(ENOSPC), N(ESPIPE),
		N(EROFS), N(EMLINK), N(EPIPE), N(EDOM), N(ERANGE), N(EDEADLK), N(ENAMETOOLONG),
		N(ENOLCK), N(ENOSYS), N(ENOTEMPTY), N(ELOOP), N(ENOMSG), N(EIDRM), N(ECHRNG),
		N(EL2NSYNC), N(EL3HLT), N(EL3RST), N(ELNRNG), N(EUNATCH), N(ENOCSI), N(EL2HLT),
		N(EBADE), N(EBADR), N(EXFULL), N(ENOANO), N(EBADRQC), N(EBADSLT), N(EBFONT),
		N(ENOSTR), N(ENODATA), N(ETIME), N(ENOSR), N(ENONET), N(ENOPKG), N(EREMOTE),
		N(ENOLINK), N(EADV), N(ESRMNT), N(ECOMM), N(EPROTO), N(EMULTIHOP), N(EDOTDOT),
		N(EBADMSG), N(EOVERFLOW), N(ENOTUNIQ), N(EBADFD), N(EREMCHG), N(ELIBACC),
		N(ELIBBAD), N(ELIBSCN), N(ELIBMAX), N(ELIBEXEC), N(EILSEQ), N(ERESTART),
		N(ESTRPIPE), N(EUSERS), N(ENOTSOCK), N(EDESTADDRREQ), N(EMSGSIZE), N(EPROTOTYPE),
		N(ENOPROTOOPT), N(EPROTONOSUPPORT), N(ESOCKTNOSUPPORT), N(EOPNOTSUPP),
		N(EPFNOSUPPORT), N(EAFNOSUPPORT), N(EADDRINUSE), N(EADDRNOTAVAIL), N(ENETDOWN),
		N(ENETUNREACH), N(ENETRESET), N(ECONNABORTED), N(ECONNRESET), N(ENOBUFS),
		N(EISCONN), N(ENOTCONN), N(ESHUTDOWN), N(ETOOMANYREFS), N(ETIMEDOUT),
		N(ECONNREFUSED), N(EHOSTDOWN), N(EHOSTUNREACH), N(EALREADY), N(EINPROGRESS),
		N(ESTALE), N(EUCLEAN), N(ENOTNAM), N(ENAVAIL), N(EISNAM), N(EREMOTEIO), N(EDQUOT),
		N(ENOMEDIUM), N(EMEDIUMTYPE), N(ECANCELED), N(ENOKEY), N(EKEYEXPIRED),
		N(EKEYREVOKED), N(EKEYREJECTED), N(EOWNERDEAD), N(ENOTRECOVERABLE), N(ERFKILL),
		N(EHWPOISON), N(ERESTARTSYS), N(ERESTARTNOINTR), N(ERESTARTNOHAND),
		N(ENOIOCTLCMD), N(ERESTART_RESTARTBLOCK), N(EPROBE_DEFER), N(EOPENSTALE),
		N(ENOPARAM), N(EBADHANDLE), N(ENOTSYNC), N(EBADCOOKIE), N(ENOTSUPP), N(ETOOSMALL),
		N(ESERVERFAULT), N(EBADTYPE), N(EJUKEBOX), N(EIOCBQUEUED), N(ERECALLCONFLICT),
#undef N
	};
	std::vector<bool> named(600);

	EXPECT_EQ(std::size(names), 131u + 18u);
	for (const auto &n : names) {
		ASSERT_NE(errname(-n.err), nullptr) << n.name;
		EXPECT_EQ(std::string(errname(-n.err)), std::string("-") + n.name);
		EXPECT_STREQ(errname(n.err), n.name);
		EXPECT_EQ(fmt("%pe", (void *)ERR_PTR(-n.err)), std::string("-") + n.name);
		named[n.err] = true;
	}
	/* Everything else has no name; %pe prints the number. */
	for (int e = 0; e < 600; e++) {
		if (named[e])
			continue;
		EXPECT_EQ(errname(-e), nullptr) << e;
		EXPECT_EQ(errname(e), nullptr) << e;
		if (e) {
			EXPECT_EQ(fmt("%pe", (void *)ERR_PTR(-e)), "-" + std::to_string(e));
		}
	}
	EXPECT_EQ(errname(-1000), nullptr);
	EXPECT_EQ(errname(INT32_MIN), nullptr);
	EXPECT_STREQ(errname(-517), "-EPROBE_DEFER");
}

TEST_F(Pointer, PlainPointersPrintAStableHash)
{
	int object = 0, other = 0;
	unsigned long hash;

	EXPECT_EQ(fmt("%p", (void *)nullptr), "0000000000000000");
	EXPECT_EQ(fmt("%p", (void *)ERR_PTR(-12)), "fffffffffffffff4");

	std::string once = fmt("%p", (void *)&object);
	ASSERT_EQ(once.size(), 16u);
	EXPECT_EQ(once.substr(0, 8), "00000000");
	EXPECT_EQ(fmt("%p", (void *)&object), once) << "the same address, the same text";
	EXPECT_NE(once, hex16((unsigned long)&object));
	ASSERT_EQ(ptr_to_hashval(&object, &hash), 0);
	EXPECT_EQ(once, hex16(hash));
	EXPECT_LE(hash, 0xffffffffUL);
	EXPECT_NE(fmt("%p", (void *)&other), once);
	/* A given width and flags are honoured. */
	/* A given width replaces the zero padding: the hash prints without leading zeros. */
	char padded[32];
	snprintf(padded, sizeof(padded), "%-20lx|", hash);
	EXPECT_EQ(fmt("%-20p|", (void *)&object), padded);
}

TEST_F(Pointer, RawAndExtensionForms)
{
	int object = 0;

	EXPECT_EQ(fmt("%px", (void *)0x1234), "0000000000001234");
	EXPECT_EQ(fmt("%8px", (void *)0x1234), "    1234");
	EXPECT_EQ(fmt("%px", (void *)&object), hex16((unsigned long)&object));
	EXPECT_EQ(fmt("%pks", "kernel"), "kernel");
	EXPECT_EQ(fmt("%8pus|%-4.2pks|", "user", "kernel"), "    user|ke  |");
	EXPECT_EQ(fmt("%pks", (const char *)nullptr), "(null)");
	EXPECT_EQ(fmt("%pus", (const char *)16), "(efault)");
	EXPECT_EQ(fmt("%pkx|%pu|", "a", "b"), "(einval)|(einval)|");
	/* The letters and digits after the extension are skipped. */
	EXPECT_EQ(fmt("%pks1x!", "s"), "s!");

	host::clear_log();
	EXPECT_EQ(fmt("%pA", (void *)&object), "(%pA?)");
	EXPECT_NE(host::log().find("Please remove %pA from non-Rust code"), std::string::npos)
		<< host::log();
	host::clear_log();
	EXPECT_EQ(fmt("%pA", (void *)&object), "(%pA?)");
	EXPECT_EQ(host::log().find("Please remove"), std::string::npos) << "warned once";

	/* Letters that select no extension print the hash. */
	EXPECT_EQ(fmt("%pF", (void *)&object), fmt("%p", (void *)&object));
}

TEST_F(Pointer, ErrorPointers)
{
	int object = 0;

	EXPECT_EQ(fmt("%pe", (void *)ERR_PTR(-ENOSPC)), "-ENOSPC");
	EXPECT_EQ(fmt("%pe", (void *)ERR_PTR(-EPROBE_DEFER)), "-EPROBE_DEFER");
	EXPECT_EQ(fmt("%pe", (void *)ERR_PTR(-41)), "-41");
	EXPECT_EQ(fmt("%10pe|%-9pe|%.3pe", (void *)ERR_PTR(-ENOSPC), (void *)ERR_PTR(-EIO),
		      (void *)ERR_PTR(-ENOMEM)),
		  "   -ENOSPC|-EIO     |-EN");
	EXPECT_EQ(fmt("%6pe", (void *)ERR_PTR(-4000)), " -4000");
	EXPECT_EQ(fmt("%pe", (void *)&object), fmt("%p", (void *)&object));
	EXPECT_EQ(fmt("%pe", (void *)nullptr), "0000000000000000");
}

TEST_F(Pointer, RestrictedPointersFollowKptrRestrict)
{
	int object = 0;
	const std::string raw = hex16((unsigned long)&object);
	const std::string zeros(16, '0');

	kptr_restrict = 0;
	EXPECT_EQ(fmt("%pK", (void *)&object), fmt("%p", (void *)&object));

	kptr_restrict = 2;
	EXPECT_EQ(fmt("%pK", (void *)&object), zeros);
	EXPECT_EQ(fmt("%6pK", (void *)&object), "     0");

	kptr_restrict = 1;
	EXPECT_EQ(fmt("%pK", (void *)&object), raw) << "the super-user may read the address";

	struct cred no_syslog = init_cred;
	no_syslog.cap_effective.val &= ~(1ULL << CAP_SYSLOG);
	host::set_current_cred(&no_syslog);
	EXPECT_EQ(fmt("%pK", (void *)&object), zeros);

	struct cred setuid = init_cred;
	setuid.uid.val = 1000;
	host::set_current_cred(&setuid);
	EXPECT_EQ(fmt("%pK", (void *)&object), zeros);

	struct cred setgid = init_cred;
	setgid.egid.val = 5;
	host::set_current_cred(&setgid);
	EXPECT_EQ(fmt("%pK", (void *)&object), zeros);
	host::set_current_cred(nullptr);

	/* No credentials to check in interrupt context. */
	for (int offset : { HARDIRQ_OFFSET, SOFTIRQ_OFFSET, NMI_OFFSET }) {
		preempt_count_add(offset);
		std::string in_irq = fmt("%pK|%-9pK|", (void *)&object, (void *)&object);
		preempt_count_sub(offset);
		EXPECT_EQ(in_irq, "        pK-error|pK-error |") << offset;
	}
	/* Softirqs merely disabled are not interrupt context. */
	preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	std::string bh_off = fmt("%pK", (void *)&object);
	preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
	EXPECT_EQ(bh_off, raw);
}

/*
 * Whatever the flags, width and precision, plain %p (and the letters that select no extension)
 * never shows an address: neither in full nor its low half.  The symbol forms do show an
 * address that lies in no symbol; the other extensions read through the pointer.
 */
TEST_F(Pointer, NoFormatShowsARawAddress)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	static const char *const formats[] = {
		"%p", "%16p", "%-20p", "%020p", "%.4p", "%#p", "%+p", "% p", "%pe", "%pK", "%pF",
		"%p0", "%pO", "%pOF", "%pZ", "%p_",
	};
	std::vector<unsigned long> addrs = { (unsigned long)&seed, (unsigned long)&rng,
					     (unsigned long)this, (unsigned long)formats,
					     0xffffffff81000000UL, 0xffff888000000000UL, 4096 };

	SCOPED_TRACE(testing::Message() << "seed " << seed);
	/* Anything but NULL and the error values, which print raw by design. */
	for (int i = 0; i < 2000; i++)
		addrs.push_back(4096 + rng() % (~0UL - 8192));

	for (unsigned long a : addrs) {
		char padded[32], bare[32], low[16];
		snprintf(padded, sizeof(padded), "%016lx", a);
		snprintf(bare, sizeof(bare), "%lx", a);
		snprintf(low, sizeof(low), "%08lx", a & 0xffffffff);
		for (const char *f : formats) {
			std::string out = fmt(f, (void *)a);
			ASSERT_EQ(out.find(padded), std::string::npos) << f << " of " << padded;
			/* Shorter texts would turn up in a hash by chance. */
			if (a > 0xffffffffffUL) {
				ASSERT_EQ(out.find(bare), std::string::npos) << f << " of " << padded;
			}
			if ((a & 0xffffffff) >= 0x10000000) {
				ASSERT_EQ(out.find(low), std::string::npos) << f << " of " << padded;
			}
		}
	}
}

TEST_F(Pointer, WeakHashForEarlyDebugging)
{
	int object = 0;
	unsigned long a = (unsigned long)&object;

	host::clear_log();
	EXPECT_EQ(debug_boot_weak_hash_enable(nullptr), 0);
	EXPECT_NE(host::log().find("debug_boot_weak_hash enabled\n"), std::string::npos);
	EXPECT_EQ(fmt("%p", (void *)&object), hex16((a * 0x61C8864680B583EBUL) >> 32));
	EXPECT_EQ(fmt("%p", (void *)nullptr), "0000000000000000");
}

/* The banner that says addresses are shown unhashed. */
const char *const banner[] = {
	"**********************************************************",
	"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
	"**                                                      **",
	"** This system shows unhashed kernel memory addresses   **",
	"** via the console, logs, and other interfaces. This    **",
	"** might reduce the security of your system.            **",
	"**                                                      **",
	"** If you see this message and you are not debugging    **",
	"** the kernel, report this immediately to your system   **",
	"** administrator!                                       **",
	"**                                                      **",
	"** Use hash_pointers=always to force this mode off      **",
	"**                                                      **",
	"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
	"**********************************************************",
};

std::string banner_text()
{
	std::string t;
	for (const char *line : banner) {
		EXPECT_EQ(strlen(line), 58u);
		t += line;
		t += "\n";
	}
	return t;
}

TEST_F(Pointer, HashPointersOptionAndFinalize)
{
	struct {
		char *value;
		const char *message;
		bool slub_debug;
		bool unhashed;
	} cases[] = {
		{ (char *)"never", "Hash pointers mode set to never.\n", false, true },
		{ (char *)"neverland", "Hash pointers mode set to never.\n", false, true },
		{ (char *)"always", "Hash pointers mode set to always.\n", true, false },
		{ (char *)"auto", "Hash pointers mode set to auto.\n", true, true },
		{ (char *)"auto", "Hash pointers mode set to auto.\n", false, false },
		{ nullptr, "Hash pointers mode empty; falling back to auto.\n", true, true },
		{ (char *)"", "Hash pointers mode empty; falling back to auto.\n", false, false },
		{ (char *)"x", "Unknown hash_pointers mode 'x' specified; assuming auto.\n", true,
		  true },
	};
	int object = 0;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.value ? c.value : "(no value)");
		host::clear_log();
		EXPECT_EQ(hash_pointers_mode_parse(c.value), 0);
		EXPECT_EQ(host::log(), c.message);
		host::clear_log();
		hash_pointers_finalize(c.slub_debug);
		EXPECT_EQ(no_hash_pointers, c.unhashed);
		EXPECT_EQ(host::log(), c.unhashed ? banner_text() : "");
		EXPECT_EQ(fmt("%p", (void *)&object) == hex16((unsigned long)&object), c.unhashed);
	}

	host::clear_log();
	EXPECT_EQ(no_hash_pointers_enable(nullptr), 0);
	EXPECT_EQ(host::log(), "Hash pointers mode set to never.\n");
	hash_pointers_finalize(false);
	EXPECT_TRUE(no_hash_pointers);
	EXPECT_EQ(hash_pointers_mode_parse((char *)"always"), 0);
	hash_pointers_finalize(true);
	EXPECT_FALSE(no_hash_pointers);
}

} /* namespace */
