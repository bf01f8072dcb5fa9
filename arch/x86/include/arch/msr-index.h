/* Model-specific register numbers and bits. */
#pragma once

#define MSR_EFER		0xc0000080	/* extended features */
#define MSR_STAR		0xc0000081	/* legacy-mode SYSCALL target */
#define MSR_LSTAR		0xc0000082	/* long-mode SYSCALL target */
#define MSR_CSTAR		0xc0000083	/* compat-mode SYSCALL target */
#define MSR_SYSCALL_MASK	0xc0000084	/* RFLAGS bits cleared by SYSCALL */
#define MSR_FS_BASE		0xc0000100
#define MSR_GS_BASE		0xc0000101	/* the kernel's GS base while in the kernel */
#define MSR_KERNEL_GS_BASE	0xc0000102	/* the other GS base (SWAPGS) */
#define MSR_TSC_AUX		0xc0000103

#define _EFER_SCE		0	/* SYSCALL/SYSRET */
#define _EFER_LME		8	/* long mode enable */
#define _EFER_LMA		10	/* long mode active */
#define _EFER_NX		11	/* no-execute enable */
#define EFER_SCE		(1 << _EFER_SCE)
#define EFER_LME		(1 << _EFER_LME)
#define EFER_LMA		(1 << _EFER_LMA)
#define EFER_NX			(1 << _EFER_NX)

#define MSR_IA32_TSC		0x00000010
#define MSR_IA32_TSC_ADJUST	0x0000003b
#define MSR_IA32_APICBASE	0x0000001b
#define MSR_IA32_APICBASE_BSP	(1 << 8)
#define MSR_IA32_APICBASE_ENABLE (1 << 11)
#define MSR_IA32_APICBASE_BASE	(0xfffffUL << 12)
#define MSR_IA32_XAPIC_DISABLE_STATUS 0x000000bd
#define LEGACY_XAPIC_DISABLED	(1UL << 0)
#define ARCH_CAP_XAPIC_DISABLE	(1UL << 21)
#define MSR_IA32_FEAT_CTL	0x0000003a
#define MSR_IA32_SPEC_CTRL	0x00000048
#define MSR_IA32_PRED_CMD	0x00000049
#define MSR_IA32_UCODE_REV	0x0000008b
#define MSR_IA32_ARCH_CAPABILITIES 0x0000010a
#define MSR_IA32_SYSENTER_CS	0x00000174
#define MSR_IA32_SYSENTER_ESP	0x00000175
#define MSR_IA32_SYSENTER_EIP	0x00000176
#define MSR_IA32_MISC_ENABLE	0x000001a0
#define MSR_IA32_CR_PAT		0x00000277
#define MSR_IA32_TSC_DEADLINE	0x000006e0
