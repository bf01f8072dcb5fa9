/*
 * get_user() and put_user(): every size reads and writes a user page mapped by hand; an
 * unmapped user address, a page-straddling access, a kernel address, an address whose last
 * byte passes the user limit, a wrapping and a non-canonical address all give -EFAULT without
 * an oops (and a failed read zeroes the value); with page faults disabled a fault is not
 * resolved either; the accessors keep every register outside their convention.
 *
 * The block copies, clear_user() and the string functions, on a user page followed by an
 * unmapped one: the short count up to the exact byte that faults, the zero-filled tail of
 * _copy_from_user(), nothing touched outside user space, and no oops.
 */
#include <norvu/kernel.h>
#include <norvu/mm_types.h>
#include <norvu/preempt.h>
#include <norvu/sched.h>
#include <norvu/errno.h>
#include <norvu/ktest.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>
#include <arch/page.h>
#include <arch/page_types.h>
#include <arch/pgtable.h>
#include <arch/pgtable_types.h>
#include <arch/paravirt.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>
#include <arch/uaccess.h>

/* A user page at the start of the third top-level slot, which nothing else uses. */
#define UA_VADDR	(2UL << PGDIR_SHIFT)
static unsigned long ua_pud[512] __aligned(PAGE_SIZE);
static unsigned long ua_pmd[512] __aligned(PAGE_SIZE);
static unsigned long ua_pte[512] __aligned(PAGE_SIZE);
static u8 ua_page[PAGE_SIZE] __aligned(PAGE_SIZE);

static unsigned long *ua_slot(void)
{
	unsigned long *pgd = (unsigned long *)__va(__read_cr3() & PTE_PFN_MASK);

	return &pgd[(UA_VADDR >> PGDIR_SHIFT) & 511];
}

static bool ua_map(void)
{
	const unsigned long flags = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;

	if (*ua_slot())
		return false;
	memset(ua_pte, 0, sizeof(ua_pte));
	ua_pte[0] = __pa(ua_page) | flags | _PAGE_DIRTY;
	ua_pmd[0] = __pa(ua_pte) | flags;
	ua_pud[0] = __pa(ua_pmd) | flags;
	*ua_slot() = __pa(ua_pud) | flags;
	write_cr3(__read_cr3());
	return true;
}

static void ua_unmap(void)
{
	*ua_slot() = 0;
	write_cr3(__read_cr3());
}

KTEST(uaccess, get_and_put_user_on_a_user_page)
{
	KASSERT_TRUE(ua_map());
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		ua_page[i] = (u8)(i * 7 + 1);

	u8 v1 = 0;
	u16 v2 = 0;
	u32 v4 = 0;
	u64 v8 = 0;
	KEXPECT_EQ(get_user(v1, (u8 __user *)(UA_VADDR + 3)), 0);
	KEXPECT_EQ(v1, ua_page[3]);
	KEXPECT_EQ(get_user(v2, (u16 __user *)(UA_VADDR + 10)), 0);
	KEXPECT_EQ(v2, *(u16 *)&ua_page[10]);
	KEXPECT_EQ(get_user(v4, (u32 __user *)(UA_VADDR + 4092)), 0);	/* the page's last word */
	KEXPECT_EQ(v4, *(u32 *)&ua_page[4092]);
	KEXPECT_EQ(get_user(v8, (u64 __user *)(UA_VADDR + 17)), 0);	/* unaligned */
	KEXPECT_EQ(v8, *(u64 *)&ua_page[17]);

	/* A signed read extends as its type says. */
	int s4 = 0;
	*(int *)&ua_page[64] = -5;
	KEXPECT_EQ(get_user(s4, (int __user *)(UA_VADDR + 64)), 0);
	KEXPECT_EQ(s4, -5);

	KEXPECT_EQ(put_user((u8)0xa5, (u8 __user *)(UA_VADDR + 100)), 0);
	KEXPECT_EQ(put_user((u16)0xbeef, (u16 __user *)(UA_VADDR + 200)), 0);
	KEXPECT_EQ(put_user(0xdeadbeefu, (u32 __user *)(UA_VADDR + 300)), 0);
	KEXPECT_EQ(put_user(0x0123456789abcdefUL, (u64 __user *)(UA_VADDR + 4088)), 0);
	KEXPECT_EQ(ua_page[100], 0xa5);
	KEXPECT_EQ(ua_page[99], (u8)(99 * 7 + 1));	/* neighbours untouched */
	KEXPECT_EQ(ua_page[101], (u8)(101 * 7 + 1));
	KEXPECT_EQ(*(u16 *)&ua_page[200], 0xbeef);
	KEXPECT_EQ(*(u32 *)&ua_page[300], 0xdeadbeefu);
	KEXPECT_EQ(ua_page[304], (u8)(304 * 7 + 1));
	KEXPECT_EQ(*(u64 *)&ua_page[4088], 0x0123456789abcdefUL);
	ua_unmap();
}

/* The address of every failing case, per size; the value must stay or come back zero. */
KTEST(uaccess, bad_addresses_give_efault)
{
	unsigned long kernel_word = 0x1122334455667788UL;
	struct {
		const char *what;
		unsigned long addr;
		unsigned int sizes;	/* bit n: an access of 1 << n bytes fails */
	} cases[] = {
		{ "null", 0, 0xf },
		{ "unmapped user page", UA_VADDR + PAGE_SIZE, 0xf },
		{ "straddles into an unmapped page", UA_VADDR + PAGE_SIZE - 1, 0xe },
		{ "kernel address", (unsigned long)&kernel_word, 0xf },
		{ "last byte above the limit", USER_PTR_MAX - 2, 0xf },
		{ "at the limit (unmapped)", USER_PTR_MAX, 0xf },
		{ "first byte above the limit", USER_PTR_MAX + 1, 0xf },
		{ "non-canonical", 0x8000000000000000UL, 0xf },
		{ "wraps around", ~0UL - 2, 0xf },
	};

	KASSERT_TRUE(ua_map());
	memset(ua_page, 0x77, sizeof(ua_page));
	for (auto &c : cases) {
		for (unsigned int n = 0; n < 4; n++) {
			unsigned long a = c.addr;
			bool fails = c.sizes & (1u << n);
			int err = 0;
			u64 v = ~0UL;

			switch (n) {
			case 0: { u8 x = 0xff; err = get_user(x, (u8 __user *)a); v = x; break; }
			case 1: { u16 x = 0xffff; err = get_user(x, (u16 __user *)a); v = x; break; }
			case 2: { u32 x = ~0u; err = get_user(x, (u32 __user *)a); v = x; break; }
			case 3: { u64 x = ~0UL; err = get_user(x, (u64 __user *)a); v = x; break; }
			}
			if (fails) {
				KEXPECT_EQ(err, -EFAULT);
				KEXPECT_EQ(v, 0UL);
			} else {
				KEXPECT_EQ(err, 0);
			}
			switch (n) {
			case 0: err = put_user((u8)0, (u8 __user *)a); break;
			case 1: err = put_user((u16)0, (u16 __user *)a); break;
			case 2: err = put_user(0u, (u32 __user *)a); break;
			case 3: err = put_user(0UL, (u64 __user *)a); break;
			}
			KEXPECT_EQ(err, fails ? -EFAULT : 0);
			if (err != (fails ? -EFAULT : 0))
				pr_info("ktest: %s, %u bytes\n", c.what, 1u << n);
		}
	}
	/* Kernel memory was neither read into the value nor written. */
	KEXPECT_EQ(kernel_word, 0x1122334455667788UL);
	ua_unmap();
}

/* With page faults disabled, a fault on an unmapped user address fails at once. */
KTEST(uaccess, no_fault_resolution_while_disabled)
{
	u32 v = 1;

	pagefault_disable();
	KEXPECT_EQ(get_user(v, (u32 __user *)(UA_VADDR + 8)), -EFAULT);
	KEXPECT_EQ(put_user(5u, (u32 __user *)(UA_VADDR + 8)), -EFAULT);
	pagefault_enable();
	KEXPECT_EQ(v, 0u);
}

/*
 * The register convention: besides the documented result and scratch registers, every
 * register keeps its value across a call (a successful one and a faulting one).
 */
static unsigned long call_with_patterns(void (*fn)(void), unsigned long ax, unsigned long cx)
{
	unsigned long diff;

	__asm__ __volatile__(
		"pushq %%rbx\n\t"
		"pushq %%rbp\n\t"
		"pushq %%r12\n\t"
		"movabsq $0x5151515151515151, %%rbx\n\t"
		"movabsq $0x5252525252525252, %%rbp\n\t"
		"movabsq $0x5353535353535353, %%rsi\n\t"
		"movabsq $0x5454545454545454, %%rdi\n\t"
		"movabsq $0x5858585858585858, %%r8\n\t"
		"movabsq $0x5959595959595959, %%r9\n\t"
		"movabsq $0x5a5a5a5a5a5a5a5a, %%r10\n\t"
		"movabsq $0x5b5b5b5b5b5b5b5b, %%r11\n\t"
		"movq %%rdx, %%r12\n\t"
		"call *%%r12\n\t"
		"xorl %%edx, %%edx\n\t"
		"movabsq $0x5151515151515151, %%r12\n\t"
		"xorq %%r12, %%rbx\n\t orq %%rbx, %%rdx\n\t"
		"movabsq $0x5252525252525252, %%r12\n\t"
		"xorq %%r12, %%rbp\n\t orq %%rbp, %%rdx\n\t"
		"movabsq $0x5353535353535353, %%r12\n\t"
		"xorq %%r12, %%rsi\n\t orq %%rsi, %%rdx\n\t"
		"movabsq $0x5454545454545454, %%r12\n\t"
		"xorq %%r12, %%rdi\n\t orq %%rdi, %%rdx\n\t"
		"movabsq $0x5858585858585858, %%r12\n\t"
		"xorq %%r12, %%r8\n\t orq %%r8, %%rdx\n\t"
		"movabsq $0x5959595959595959, %%r12\n\t"
		"xorq %%r12, %%r9\n\t orq %%r9, %%rdx\n\t"
		"movabsq $0x5a5a5a5a5a5a5a5a, %%r12\n\t"
		"xorq %%r12, %%r10\n\t orq %%r10, %%rdx\n\t"
		"movabsq $0x5b5b5b5b5b5b5b5b, %%r12\n\t"
		"xorq %%r12, %%r11\n\t orq %%r11, %%rdx\n\t"
		"popq %%r12\n\t"
		"popq %%rbp\n\t"
		"popq %%rbx\n\t"
		: "=d"(diff), "+a"(ax), "+c"(cx)
		: "d"(fn)
		: "rsi", "rdi", "r8", "r9", "r10", "r11", "cc", "memory");
	return diff;
}

KTEST(uaccess, accessors_keep_other_registers)
{
	KASSERT_TRUE(ua_map());
	*(u64 *)ua_page = 42;
	KEXPECT_EQ(call_with_patterns(__get_user_8, UA_VADDR, 0), 0UL);
	KEXPECT_EQ(call_with_patterns(__get_user_8, UA_VADDR + PAGE_SIZE, 0), 0UL);
	KEXPECT_EQ(call_with_patterns(__put_user_4, 7, UA_VADDR), 0UL);
	KEXPECT_EQ(call_with_patterns(__put_user_4, 7, UA_VADDR + PAGE_SIZE), 0UL);
	KEXPECT_EQ(*(u32 *)ua_page, 7u);
	ua_unmap();
}

/* The block operations, each as (kernel buffer, user address, length) -> bytes not done. */
enum ua_dir { UA_FROM, UA_TO, UA_CLEAR };

static unsigned long op_raw_from(void *k, unsigned long u, unsigned long n)
{
	return raw_copy_from_user(k, (const void __user *)u, n);
}

static unsigned long op_copy_from(void *k, unsigned long u, unsigned long n)
{
	return _copy_from_user(k, (const void __user *)u, n);
}

/* As seen from a task whose own address space is the one loaded. */
static unsigned long op_nmi_from(void *k, unsigned long u, unsigned long n)
{
	struct mm_struct *saved = current->mm;
	unsigned long ret;

	preempt_disable();
	current->mm = this_cpu_read(cpu_tlbstate.loaded_mm);
	ret = copy_from_user_nmi(k, (const void __user *)u, n);
	current->mm = saved;
	preempt_enable();
	return ret;
}

static unsigned long op_flushcache_from(void *k, unsigned long u, unsigned long n)
{
	return (unsigned long)copy_user_flushcache(k, (const void __user *)u, (unsigned int)n);
}

static unsigned long op_nontemporal_from(void *k, unsigned long u, unsigned long n)
{
	__uaccess_begin();
	unsigned long ret = copy_to_nontemporal(k, (const void *)u, n);
	__uaccess_end();
	return ret;
}

static unsigned long op_raw_to(void *k, unsigned long u, unsigned long n)
{
	return raw_copy_to_user((void __user *)u, k, n);
}

static unsigned long op_copy_to(void *k, unsigned long u, unsigned long n)
{
	return _copy_to_user((void __user *)u, k, n);
}

static unsigned long op_mc_to(void *k, unsigned long u, unsigned long n)
{
	return copy_mc_to_user((void __user *)u, k, (unsigned int)n);
}

static unsigned long op_clear(void *k, unsigned long u, unsigned long n)
{
	return clear_user((void __user *)u, n);
}

static const struct ua_op {
	const char *name;
	unsigned long (*fn)(void *k, unsigned long u, unsigned long n);
	enum ua_dir dir;
	bool zero_tail;		/* the uncopied part of the kernel buffer becomes zero */
	bool checked;		/* refuses any range outside user space by itself */
} ua_ops[] = {
	{ "raw_copy_from_user", op_raw_from, UA_FROM, false, false },
	{ "_copy_from_user", op_copy_from, UA_FROM, true, true },
	{ "copy_from_user_nmi", op_nmi_from, UA_FROM, false, true },
	{ "copy_user_flushcache", op_flushcache_from, UA_FROM, false, false },
	{ "copy_to_nontemporal", op_nontemporal_from, UA_FROM, false, false },
	{ "raw_copy_to_user", op_raw_to, UA_TO, false, false },
	{ "_copy_to_user", op_copy_to, UA_TO, false, true },
	{ "copy_mc_to_user", op_mc_to, UA_TO, false, false },
	{ "clear_user", op_clear, UA_CLEAR, false, true },
};

static u8 ua_kbuf[PAGE_SIZE + 64];
static u8 ua_kernel_target[128];

#define UA_PAGE_FILL(i)	((u8)((i) * 13 + 5) | 1)	/* never zero */
#define UA_KBUF_FILL	0xcc
#define UA_USER_FILL	0x77

static void ua_fill(void)
{
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		ua_page[i] = UA_PAGE_FILL(i);
	for (unsigned int i = 0; i < sizeof(ua_kbuf); i++)
		ua_kbuf[i] = UA_KBUF_FILL;
}

/*
 * One operation on the @n bytes that start @avail bytes before the unmapped page: exactly
 * min(@n, @avail) bytes are done, the rest reported.  Returns whether everything matched.
 */
static bool ua_check_straddle(const struct ua_op *op, unsigned long avail, unsigned long n)
{
	unsigned long start = PAGE_SIZE - avail;
	unsigned long done = min(n, avail);
	unsigned long ret;
	bool ok = true;

	ua_fill();
	if (op->dir != UA_FROM) {
		memset(ua_page, UA_USER_FILL, sizeof(ua_page));
		for (unsigned int i = 0; i < sizeof(ua_kbuf); i++)
			ua_kbuf[i] = UA_PAGE_FILL(i + 1000);
	}
	ret = op->fn(ua_kbuf, UA_VADDR + start, n);
	if (ret != n - done)
		ok = false;

	for (unsigned long i = 0; i < sizeof(ua_kbuf) && op->dir == UA_FROM; i++) {
		u8 want = UA_KBUF_FILL;

		if (i < done)
			want = ua_page[start + i];
		else if (i < n && op->zero_tail)
			want = 0;
		if (ua_kbuf[i] != want)
			ok = false;
	}
	for (unsigned long i = 0; i < PAGE_SIZE && op->dir != UA_FROM; i++) {
		u8 want = UA_USER_FILL;

		if (i >= start && i < start + done)
			want = op->dir == UA_CLEAR ? 0 : UA_PAGE_FILL(i - start + 1000);
		if (ua_page[i] != want)
			ok = false;
	}
	if (!ok)
		pr_info("ktest: %s, %lu bytes at %lu before the hole: returned %lu\n", op->name, n,
			avail, ret);
	return ok;
}

KTEST(uaccess, block_ops_stop_at_the_unmapped_page)
{
	static const unsigned long avails[] = { 0, 1, 7, 8, 60, 61, PAGE_SIZE };
	static const unsigned long lengths[] = { 0, 1, 7, 8, 9, 100, PAGE_SIZE };

	KASSERT_TRUE(ua_map());
	for (auto &op : ua_ops)
		for (unsigned long avail : avails)
			for (unsigned long n : lengths)
				KEXPECT_TRUE(ua_check_straddle(&op, avail, n));
	ua_unmap();
}

/*
 * Ranges outside user space.  The checked operations refuse them all without touching either
 * side (_copy_from_user zero-fills its buffer); the raw ones are tried only where the access
 * itself faults (the unmapped guard page above the limit).
 */
KTEST(uaccess, block_ops_refuse_ranges_outside_user_space)
{
	const struct {
		const char *what;
		unsigned long addr, n;
		bool raw_too;
	} cases[] = {
		{ "kernel address", (unsigned long)ua_kernel_target, 100, false },
		{ "kernel address, 1 byte", (unsigned long)ua_kernel_target, 1, false },
		{ "guard page above the limit", USER_PTR_MAX + 1, 100, true },
		{ "guard page above the limit, 1 byte", USER_PTR_MAX + 1, 1, true },
		{ "ends above the limit", USER_PTR_MAX - 10, 100, true },
		{ "wraps around", ~0UL - 10, 100, false },
		{ "non-canonical", 1UL << 47, 100, false },
		{ "non-canonical high", 0x8000000000000000UL, 100, false },
	};

	KASSERT_TRUE(ua_map());
	for (auto &c : cases) {
		for (auto &op : ua_ops) {
			if (!op.checked && !c.raw_too)
				continue;
			memset(ua_kernel_target, 0x5a, sizeof(ua_kernel_target));
			memset(ua_kbuf, UA_KBUF_FILL, sizeof(ua_kbuf));
			unsigned long ret = op.fn(ua_kbuf, c.addr, c.n);
			bool ok = ret == c.n;

			for (unsigned long i = 0; i < sizeof(ua_kbuf); i++) {
				u8 want = op.zero_tail && i < c.n ? 0 : UA_KBUF_FILL;

				if (op.dir == UA_FROM && ua_kbuf[i] != want)
					ok = false;
			}
			for (u8 b : ua_kernel_target)
				if (b != 0x5a)
					ok = false;
			KEXPECT_TRUE(ok);
			if (!ok)
				pr_info("ktest: %s, %s: returned %lu\n", op.name, c.what, ret);
		}
	}
	ua_unmap();
}

/* Outside its own address space (a kernel thread has none), copy_from_user_nmi() copies nothing. */
KTEST(uaccess, copy_from_user_nmi_needs_the_tasks_own_mm)
{
	KASSERT_TRUE(ua_map());
	ua_fill();
	KEXPECT_TRUE(current->mm == NULL);
	KEXPECT_EQ(copy_from_user_nmi(ua_kbuf, (const void __user *)UA_VADDR, 16), 16UL);
	KEXPECT_EQ(ua_kbuf[0], UA_KBUF_FILL);
	KEXPECT_EQ(op_nmi_from(ua_kbuf, UA_VADDR, 16), 0UL);
	KEXPECT_EQ(ua_kbuf[15], ua_page[15]);
	KEXPECT_FALSE(pagefault_disabled());
	ua_unmap();
}

/* copy_mc_to_kernel() on ordinary memory is a plain copy. */
KTEST(uaccess, copy_mc_to_kernel_copies)
{
	ua_fill();
	KEXPECT_EQ(copy_mc_to_kernel(ua_kbuf, ua_page + 3, 100), 0UL);
	KEXPECT_EQ(memcmp(ua_kbuf, ua_page + 3, 100), 0);
	KEXPECT_EQ(ua_kbuf[100], UA_KBUF_FILL);
	KEXPECT_EQ(copy_mc_to_kernel(ua_kbuf, ua_page, 0), 0UL);
}

/*
 * strncpy_from_user() and strnlen_user() on strings that run up to the unmapped page, with
 * (terminated) and without a terminator in the page's last byte.
 */
static bool ua_check_strings(unsigned long avail, long count, bool terminated)
{
	unsigned long start = PAGE_SIZE - avail;
	const char __user *src = (const char __user *)(UA_VADDR + start);
	long len = terminated ? (long)avail - 1 : -1;	/* without the terminator */
	long want_cpy, got_cpy, got_len;
	bool ok = true;

	ua_fill();
	if (terminated)
		ua_page[PAGE_SIZE - 1] = 0;

	got_cpy = strncpy_from_user((char *)ua_kbuf, src, count);
	if (count <= 0)
		want_cpy = 0;
	else if (len >= 0 && len < count)
		want_cpy = len;
	else if ((unsigned long)count <= avail)
		want_cpy = count;
	else
		want_cpy = -EFAULT;
	if (got_cpy != want_cpy)
		ok = false;
	if (count > 0 && got_cpy >= 0) {
		unsigned long stored = got_cpy == count ? (unsigned long)count : got_cpy + 1UL;

		if (memcmp(ua_kbuf, ua_page + start, stored))
			ok = false;
	}

	got_len = strnlen_user(src, count);
	if (count <= 0) {
		if (got_len != 0)
			ok = false;
	} else if (len >= 0 && len < count) {
		if (got_len != len + 1)
			ok = false;
	} else if ((unsigned long)count <= avail) {
		/* Too long: above count (the true length when the terminator shares a word). */
		if (got_len <= count || (got_len != count + 1 && got_len != len + 1))
			ok = false;
	} else if (got_len != 0) {
		ok = false;
	}
	if (!ok)
		pr_info("ktest: strings, count %ld at %lu before the hole%s: %ld, %ld\n", count,
			avail, terminated ? " (terminated)" : "", got_cpy, got_len);
	return ok;
}

KTEST(uaccess, strings_stop_at_the_unmapped_page)
{
	static const unsigned long avails[] = { 0, 1, 7, 8, 9, 60, 61 };
	static const long counts[] = { -1, 0, 1, 6, 7, 8, 9, 59, 60, 61, 100 };

	KASSERT_TRUE(ua_map());
	for (unsigned long avail : avails) {
		for (long count : counts) {
			KEXPECT_TRUE(ua_check_strings(avail, count, false));
			if (avail)
				KEXPECT_TRUE(ua_check_strings(avail, count, true));
		}
	}
	ua_unmap();
}

/* Strings outside user space: -EFAULT and 0, without reading kernel memory. */
KTEST(uaccess, strings_refuse_addresses_outside_user_space)
{
	const unsigned long addrs[] = {
		(unsigned long)ua_kernel_target, USER_PTR_MAX + 1, USER_PTR_MAX - 3, ~0UL - 10,
		1UL << 47, 0x8000000000000000UL,
	};

	memset(ua_kernel_target, 'k', sizeof(ua_kernel_target));
	ua_kernel_target[5] = 0;
	for (unsigned long a : addrs) {
		memset(ua_kbuf, UA_KBUF_FILL, sizeof(ua_kbuf));
		KEXPECT_EQ(strncpy_from_user((char *)ua_kbuf, (const char __user *)a, 100),
			   (long)-EFAULT);
		KEXPECT_NE(ua_kbuf[0], (u8)'k');
		KEXPECT_EQ(strnlen_user((const char __user *)a, 100), 0L);
	}
}
