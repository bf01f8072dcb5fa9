/*
 * sanitize_boot_params(): a boot loader that does not know every field of the boot-parameters
 * page may leave garbage in the ones it does not know.  Such a loader is recognised by a
 * non-zero sentinel byte (offset 0x1ef), which loaders that clear the page leave at 0: every
 * field outside the list below is then reset to 0, the sentinel included.
 */
#pragma once

#include <norvu/string.h>
#include <arch/bootparam.h>

struct boot_params_to_save {
	unsigned int start;
	unsigned int len;
};

#define BOOT_PARAM_PRESERVE(field)						\
	{ __builtin_offsetof(struct boot_params, field),			\
	  sizeof(((struct boot_params *)0)->field) }

static inline void sanitize_boot_params(struct boot_params *boot_params)
{
	static struct boot_params scratch;
	static const struct boot_params_to_save to_save[] = {
		BOOT_PARAM_PRESERVE(screen_info),
		BOOT_PARAM_PRESERVE(apm_bios_info),
		BOOT_PARAM_PRESERVE(tboot_addr),
		BOOT_PARAM_PRESERVE(ist_info),
		BOOT_PARAM_PRESERVE(hd0_info),
		BOOT_PARAM_PRESERVE(hd1_info),
		BOOT_PARAM_PRESERVE(sys_desc_table),
		BOOT_PARAM_PRESERVE(olpc_ofw_header),
		BOOT_PARAM_PRESERVE(efi_info),
		BOOT_PARAM_PRESERVE(alt_mem_k),
		BOOT_PARAM_PRESERVE(scratch),
		BOOT_PARAM_PRESERVE(e820_entries),
		BOOT_PARAM_PRESERVE(eddbuf_entries),
		BOOT_PARAM_PRESERVE(edd_mbr_sig_buf_entries),
		BOOT_PARAM_PRESERVE(edd_mbr_sig_buffer),
		BOOT_PARAM_PRESERVE(secure_boot),
		BOOT_PARAM_PRESERVE(hdr),
		BOOT_PARAM_PRESERVE(e820_table),
		BOOT_PARAM_PRESERVE(eddbuf),
		BOOT_PARAM_PRESERVE(cc_blob_address),
	};

	if (!boot_params->sentinel)
		return;

	memset(&scratch, 0, sizeof(scratch));
	for (const struct boot_params_to_save &f : to_save)
		memcpy((char *)&scratch + f.start, (const char *)boot_params + f.start, f.len);
	memcpy(boot_params, &scratch, sizeof(scratch));
}
