/*
 * GDT layout and segment selectors.
 *
 *   1  32-bit kernel code   (used only on the way into long mode)
 *   2  64-bit kernel code   __KERNEL_CS 0x10
 *   3  kernel data          __KERNEL_DS 0x18
 *   4  32-bit user code     __USER32_CS 0x23
 *   5  user data            __USER_DS   0x2b
 *   6  64-bit user code     __USER_CS   0x33
 *   8  TSS (two entries)
 *  10  LDT (two entries)
 *  15  CPU number (limit field), read with LSL
 */
#pragma once

#define GDT_ENTRY_KERNEL32_CS	1
#define GDT_ENTRY_KERNEL_CS	2
#define GDT_ENTRY_KERNEL_DS	3
#define GDT_ENTRY_DEFAULT_USER32_CS 4
#define GDT_ENTRY_DEFAULT_USER_DS 5
#define GDT_ENTRY_DEFAULT_USER_CS 6
#define GDT_ENTRY_TSS		8
#define GDT_ENTRY_LDT		10
#define GDT_ENTRY_CPUNODE	15
#define GDT_ENTRIES		16
#define GDT_SIZE		(GDT_ENTRIES * 8)

#define __KERNEL32_CS		(GDT_ENTRY_KERNEL32_CS * 8)
#define __KERNEL_CS		(GDT_ENTRY_KERNEL_CS * 8)
#define __KERNEL_DS		(GDT_ENTRY_KERNEL_DS * 8)
#define __USER32_CS		(GDT_ENTRY_DEFAULT_USER32_CS * 8 + 3)
#define __USER_DS		(GDT_ENTRY_DEFAULT_USER_DS * 8 + 3)
#define __USER_CS		(GDT_ENTRY_DEFAULT_USER_CS * 8 + 3)
#define __TSS_ENTRY_SEL		(GDT_ENTRY_TSS * 8)
