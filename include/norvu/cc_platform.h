/*
 * Confidential computing: which memory-encryption attributes hold, and protections made
 * private (encrypted) or shared.  No encryption technology is supported yet: no attribute
 * holds and protections are left as they are.
 */
#pragma once

#include <norvu/types.h>
#include <arch/pgtable_types.h>

enum cc_attr {
	CC_ATTR_MEM_ENCRYPT = 0,
	CC_ATTR_HOST_MEM_ENCRYPT = 1,
	CC_ATTR_GUEST_MEM_ENCRYPT = 2,
	CC_ATTR_GUEST_STATE_ENCRYPT = 3,
	CC_ATTR_GUEST_UNROLL_STRING_IO = 4,
	CC_ATTR_GUEST_SEV_SNP = 5,
	CC_ATTR_HOST_SEV_SNP = 7,
};

static inline bool cc_platform_has(enum cc_attr attr)
{
	(void)attr;
	return false;
}

static inline pgprot_t cc_mkenc(pgprot_t prot)
{
	return prot;
}

static inline pgprot_t cc_mkdec(pgprot_t prot)
{
	return prot;
}
