/*
 * Layout of the kernel image.  Linked at __START_KERNEL_map + 16 MiB and loaded at 16 MiB
 * physical; every output section names its segment, so that nothing lands in the note segment.
 *
 * Text, read-only data and data each start on a 2 MiB boundary, so that each keeps its own
 * large pages once the image is made read-only and non-executable where it holds no text;
 * the start-up sections follow the data, then .bss and the break area.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(startup_64)

__START_KERNEL_map = 0xffffffff80000000;

PHDRS
{
	text PT_LOAD FLAGS(5);		/* R_E */
	rodata PT_LOAD FLAGS(4);	/* R__ */
	data PT_LOAD FLAGS(6);		/* RW_ */
	inittext PT_LOAD FLAGS(5);	/* R_E */
	initdata PT_LOAD FLAGS(6);	/* RW_ */
	note PT_NOTE FLAGS(4);
}

SECTIONS
{
	. = __START_KERNEL_map + 0x1000000;

	_text = .;
	.text : AT(ADDR(.text) - __START_KERNEL_map) {
		_stext = .;
		KEEP(*(.head.text))
		. = ALIGN(16);
		__entry_text_start = .;
		*(.entry.text)
		__entry_text_end = .;
		__irqentry_text_start = .;
		*(.irqentry.text)
		__irqentry_text_end = .;
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		*(.text .text.*)
		_etext = .;
	} :text

	/* Read-only data starts on a 2 MiB boundary: text and rodata keep their own large pages. */
	. = ALIGN(0x200000);
	__start_rodata = .;
	.rodata : AT(ADDR(.rodata) - __START_KERNEL_map) {
		*(.rodata .rodata.*)
	} :rodata

	.note.Xen : AT(ADDR(.note.Xen) - __START_KERNEL_map) {
		KEEP(*(.note.Xen))
	} :rodata :note

	/* Instructions that may fault, and where to resume (sorted at start-up). */
	__ex_table : AT(ADDR(__ex_table) - __START_KERNEL_map) {
		. = ALIGN(4);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	} :rodata

	.ktest_cases : AT(ADDR(.ktest_cases) - __START_KERNEL_map) {
		. = ALIGN(8);
		__start_ktest_cases = .;
		KEEP(*(.ktest_cases))
		__stop_ktest_cases = .;
	} :rodata
	__end_rodata = .;

	/* The data starts on the next 2 MiB boundary; the padding is given back at start-up. */
	. = ALIGN(0x200000);
	__end_rodata_hpage_align = .;
	__end_rodata_aligned = .;

	/* The per-CPU template: each CPU's per-CPU area starts as a copy of it. */
	_sdata = .;
	.data..percpu : AT(ADDR(.data..percpu) - __START_KERNEL_map) {
		__per_cpu_load = .;
		__per_cpu_start = .;
		*(.data..percpu..page_aligned)
		. = ALIGN(64);
		*(.data..percpu)
		. = ALIGN(4096);
		__per_cpu_end = .;
	} :data

	.data : AT(ADDR(.data) - __START_KERNEL_map) {
		*(.data .data.*)
	} :data

	/* BUG and WARN trap sites: written at run time (one-time warnings). */
	__bug_table : AT(ADDR(__bug_table) - __START_KERNEL_map) {
		. = ALIGN(4);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
	} :data

	_edata = .;

	/* Start-up code and data, given back once start-up is over. */
	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - __START_KERNEL_map) {
		*(.init.text .init.text.*)
	} :inittext
	. = ALIGN(4096);
	.init.data : AT(ADDR(.init.data) - __START_KERNEL_map) {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(8);
		__init_array_start = .;
		KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
		KEEP(*(.init_array))
		__init_array_end = .;
		. = ALIGN(8);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		__initcall_early_start = .;
		KEEP(*(.initcallearly.init))
		__initcall_early_end = .;
	} :initdata
	. = ALIGN(4096);
	__init_end = .;

	. = ALIGN(4096);
	.bss : AT(ADDR(.bss) - __START_KERNEL_map) {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		__bss_stop = .;
	} :initdata

	/* The break area: start-up allocations (page tables of the direct map) before memblock. */
	. = ALIGN(4096);
	.brk (NOLOAD) : AT(ADDR(.brk) - __START_KERNEL_map) {
		__brk_base = .;
		. += 32 * 4096;
		__brk_limit = .;
	} :initdata
	. = ALIGN(4096);
	_end = .;

	ASSERT(__per_cpu_end - __per_cpu_start <= 0x20000,
	       "per-CPU template larger than the boot area")

	/DISCARD/ : {
		*(.fini_array .fini_array.* .dtors .dtors.*)
		*(.eh_frame .eh_frame_hdr)
		*(.comment)
		*(.note.GNU-stack)
		*(.note.gnu.property)
		*(.note.gnu.build-id)
	}
}
