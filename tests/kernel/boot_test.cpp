/* What start-up was given: the boot parameters, the memory map, the command line, the initrd. */
#include <norvu/ktest.h>
#include <norvu/initrd.h>
#include <norvu/string.h>
#include <arch/e820.h>
#include <arch/page_types.h>
#include <arch/sections.h>
#include <arch/setup.h>

KTEST(boot, params_come_from_the_pvh_entry)
{
	KEXPECT_EQ(boot_params.hdr.boot_flag, 0xAA55);
	KEXPECT_EQ(boot_params.hdr.header, 0x53726448u);
	KEXPECT_GE(boot_params.hdr.version, 0x20c);
	KEXPECT_GT(boot_params.e820_entries, 1);
}

KTEST(boot, memory_map_is_sorted_and_disjoint)
{
	KASSERT_GT(e820_table->nr_entries, 1u);
	for (u32 i = 1; i < e820_table->nr_entries; i++) {
		const struct e820_entry *prev = &e820_table->entries[i - 1];
		const struct e820_entry *e = &e820_table->entries[i];
		KEXPECT_GE(e->addr, prev->addr + prev->size);
		KEXPECT_NE(e->size, 0ull);
	}
}

KTEST(boot, kernel_image_lies_in_usable_ram)
{
	KEXPECT_TRUE(e820__mapped_all(__pa(_text), __pa(_end), E820_TYPE_RAM));
	/* The ISA hole never counts as RAM. */
	KEXPECT_FALSE(e820__mapped_any(0xa0000, 0x100000, E820_TYPE_RAM));
}

KTEST(boot, command_line_is_copied)
{
	KEXPECT_LT(strlen(boot_command_line), (size_t)COMMAND_LINE_SIZE);
	KEXPECT_TRUE(strstr(boot_command_line, "console=ttyS0") != nullptr);
}

KTEST(boot, initrd_is_the_cpio_archive_passed)
{
	/* The boot scenario of this image always passes a "newc" archive. */
	KASSERT_NE(phys_initrd_start, 0ull);
	KASSERT_GT(phys_initrd_size, 110ul);
	KEXPECT_TRUE(e820__mapped_all(phys_initrd_start, phys_initrd_start + phys_initrd_size,
				      E820_TYPE_RAM));
	const char *archive = (const char *)__va(phys_initrd_start);
	KEXPECT_EQ(memcmp(archive, "070701", 6), 0);
}
