/*
 * The protections of user mappings: sixteen values indexed by a mapping's read, write,
 * execute and shared flags, plus its protection key and the memory-encryption bit.  Private
 * writable mappings are read-only here: copy on write supplies the write.
 */
#include <norvu/cc_platform.h>
#include <norvu/mm.h>
#include <arch/pgtable_types.h>

#define _PAGE_BIT_PKEY_BIT0	59

#define P_NONE		(_PAGE_ACCESSED | _PAGE_PROTNONE)
#define P_RO_NX		(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define P_RO_X		(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED)
#define P_RW_NX		(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define P_RW_X		(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED)

pgprot_t protection_map[16] = {
	__pgprot(P_NONE),	/* none */
	__pgprot(P_RO_NX),	/* R */
	__pgprot(P_RO_NX),	/* W: copy on write */
	__pgprot(P_RO_NX),	/* RW: copy on write */
	__pgprot(P_RO_X),	/* X */
	__pgprot(P_RO_X),	/* RX */
	__pgprot(P_RO_X),	/* WX: copy on write */
	__pgprot(P_RO_X),	/* RWX: copy on write */
	__pgprot(P_NONE),	/* shared none */
	__pgprot(P_RO_NX),	/* shared R */
	__pgprot(P_RW_NX),	/* shared W */
	__pgprot(P_RW_NX),	/* shared RW */
	__pgprot(P_RO_X),	/* shared X */
	__pgprot(P_RO_X),	/* shared RX */
	__pgprot(P_RW_X),	/* shared WX */
	__pgprot(P_RW_X),	/* shared RWX */
};
static_assert(P_NONE == 0x120 && P_RO_NX == 0x8000000000000025ULL && P_RO_X == 0x25 &&
	      P_RW_NX == 0x8000000000000027ULL && P_RW_X == 0x27);

/* Memory encryption is active: every user protection carries the encryption bit. */
void add_encrypt_protection_map(void)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(protection_map); i++)
		protection_map[i] = cc_mkenc(protection_map[i]);
}

pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	pgprotval_t val = pgprot_val(protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC |
								VM_SHARED)]);

	/* The protection key: mapping flags 32..35 become entry bits 59..62. */
	val |= (pgprotval_t)((vm_flags & ARCH_VM_PKEY_FLAGS) >> VM_PKEY_SHIFT) <<
	       _PAGE_BIT_PKEY_BIT0;
	val = pgprot_val(cc_mkenc(__pgprot(val)));

	/* Only the bits this processor has (no NX without no-execute support). */
	if (val & _PAGE_PRESENT)
		val &= __supported_pte_mask;
	return __pgprot(val);
}
