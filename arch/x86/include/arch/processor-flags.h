/* Control-register and flag bits. */
#pragma once

#define X86_EFLAGS_IF		0x00000200

#define X86_CR0_PE		0x00000001
#define X86_CR0_WP		0x00010000
#define X86_CR0_PG		0x80000000

#define X86_CR4_PAE		0x00000020
#define X86_CR4_PGE		0x00000080
