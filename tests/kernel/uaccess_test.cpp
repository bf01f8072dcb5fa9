/*
 * get_user() and put_user(): every size reads and writes a user page mapped by hand; an
 * unmapped user address, a page-straddling access, a kernel address, an address whose last
 * byte passes the user limit, a wrapping and a non-canonical address all give -EFAULT without
 * an oops (and a failed read zeroes the value); with page faults disabled a fault is not
 * resolved either; the accessors keep every register outside their convention.
 */
#include <norvu/kernel.h>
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
