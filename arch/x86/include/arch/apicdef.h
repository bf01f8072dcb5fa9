/*
 * Local APIC register layout: register offsets of the memory-mapped (xAPIC) page, the bits of
 * the local vector table entries and of the command register, and the x2APIC MSR numbering
 * (MSR 0x800 + offset / 16).
 */
#pragma once

#include <norvu/types.h>

#define APIC_DEFAULT_PHYS_BASE		0xfee00000UL
#define APIC_ID				0x020
#define APIC_LVR			0x030
#define		APIC_LVR_MASK		0xFF00FF
#define		GET_APIC_VERSION(x)	((x) & 0xFFu)
#define		GET_APIC_MAXLVT(x)	(((x) >> 16) & 0xFFu)
#define		APIC_INTEGRATED(x)	((x) & 0xF0u)
#define APIC_TASKPRI			0x080
#define		APIC_TPRI_MASK		0xFFu
#define APIC_ARBPRI			0x090
#define APIC_PROCPRI			0x0A0
#define APIC_EOI			0x0B0
#define		APIC_EOI_ACK		0x0
#define APIC_LDR			0x0D0
#define APIC_DFR			0x0E0
#define		APIC_DFR_FLAT		0xFFFFFFFFu
#define APIC_SPIV			0x0F0
#define		APIC_SPIV_APIC_ENABLED	(1u << 8)
#define APIC_ISR			0x100
#define APIC_ISR_NR			0x8	/* 32 bits each */
#define APIC_TMR			0x180
#define APIC_IRR			0x200
#define APIC_ESR			0x280
#define		APIC_ESR_SEND_CS	0x00001
#define		APIC_ESR_RECV_CS	0x00002
#define		APIC_ESR_SEND_ACC	0x00004
#define		APIC_ESR_RECV_ACC	0x00008
#define		APIC_ESR_SENDILL	0x00020
#define		APIC_ESR_RECVILL	0x00040
#define		APIC_ESR_ILLREGA	0x00080
#define APIC_LVTCMCI			0x2f0
#define APIC_ICR			0x300
#define		APIC_DEST_SELF		0x40000
#define		APIC_DEST_ALLINC	0x80000
#define		APIC_DEST_ALLBUT	0xC0000
#define		APIC_ICR_RR_MASK	0x30000
#define		APIC_ICR_BUSY		0x01000
#define		APIC_DEST_LOGICAL	0x00800
#define		APIC_DEST_PHYSICAL	0x00000
#define		APIC_DM_FIXED		0x00000
#define		APIC_DM_LOWEST		0x00100
#define		APIC_DM_SMI		0x00200
#define		APIC_DM_NMI		0x00400
#define		APIC_DM_INIT		0x00500
#define		APIC_DM_STARTUP		0x00600
#define		APIC_DM_EXTINT		0x00700
#define		APIC_VECTOR_MASK	0x000FF
#define APIC_ICR2			0x310
#define		SET_XAPIC_DEST_FIELD(x)	((u32)(x) << 24)
#define APIC_LVTT			0x320
#define APIC_LVTTHMR			0x330
#define APIC_LVTPC			0x340
#define APIC_LVT0			0x350
#define		APIC_LVT_TIMER_ONESHOT		(0u << 17)
#define		APIC_LVT_TIMER_PERIODIC		(1u << 17)
#define		APIC_LVT_TIMER_TSCDEADLINE	(2u << 17)
#define		APIC_LVT_MASKED			(1u << 16)
#define		APIC_LVT_LEVEL_TRIGGER		(1u << 15)
#define		APIC_LVT_REMOTE_IRR		(1u << 14)
#define		APIC_INPUT_POLARITY		(1u << 13)
#define		APIC_SEND_PENDING		(1u << 12)
#define		APIC_MODE_MASK			0x700u
#define		GET_APIC_DELIVERY_MODE(x)	(((x) >> 8) & 0x7u)
#define		SET_APIC_DELIVERY_MODE(x, y)	(((x) & ~0x700u) | ((y) << 8))
#define			APIC_MODE_FIXED		0x0
#define			APIC_MODE_NMI		0x4
#define			APIC_MODE_EXTINT	0x7
#define APIC_LVT1			0x360
#define APIC_LVTERR			0x370
#define APIC_TMICT			0x380
#define APIC_TMCCT			0x390
#define APIC_TDCR			0x3E0
#define APIC_SELF_IPI			0x3F0
#define		APIC_TDR_DIV_TMBASE	(1u << 2)
#define		APIC_TDR_DIV_1		0xB
#define		APIC_TDR_DIV_2		0x0
#define		APIC_TDR_DIV_4		0x1
#define		APIC_TDR_DIV_8		0x2
#define		APIC_TDR_DIV_16		0x3
#define		APIC_TDR_DIV_32		0x8
#define		APIC_TDR_DIV_64		0x9
#define		APIC_TDR_DIV_128	0xA
#define APIC_EFEAT			0x400
#define APIC_ECTRL			0x410
#define APIC_EILVTn(n)			(0x500 + 0x10 * (n))
#define		APIC_EILVT_NR_AMD_K8	1
#define		APIC_EILVT_NR_AMD_10H	4
#define		APIC_EILVT_NR_MAX	APIC_EILVT_NR_AMD_10H
#define		APIC_EILVT_LVTOFF(x)	(((x) >> 4) & 0xF)
#define		APIC_EILVT_MSG_FIX	0x0
#define		APIC_EILVT_MSG_SMI	0x2
#define		APIC_EILVT_MSG_NMI	0x4
#define		APIC_EILVT_MSG_EXT	0x7
#define		APIC_EILVT_MASKED	(1u << 16)

#define APIC_BASE			(fix_to_virt(FIX_APIC_BASE))
#define APIC_BASE_MSR			0x800
#define APIC_X2APIC_ID_MSR		0x802
#define X2APIC_ENABLE			(1UL << 10)

/* The x2APIC register file is the xAPIC page folded onto MSRs, one per 16 bytes. */
static inline constexpr u32 apic_reg_to_msr(u32 reg)
{
	return APIC_BASE_MSR + (reg >> 4);
}
static_assert(apic_reg_to_msr(APIC_EOI) == 0x80B && apic_reg_to_msr(APIC_ICR) == 0x830 &&
	      apic_reg_to_msr(APIC_SELF_IPI) == 0x83F && apic_reg_to_msr(APIC_ID) == 0x802);

/* APIC ID that marks "no such processor". */
#define BAD_APICID			0xFFFFu

/* Dest modes and delivery modes used by the IPI code. */
enum apic_delivery_modes {
	APIC_DELIVERY_MODE_FIXED	= 0,
	APIC_DELIVERY_MODE_LOWESTPRIO	= 1,
	APIC_DELIVERY_MODE_SMI		= 2,
	APIC_DELIVERY_MODE_NMI		= 4,
	APIC_DELIVERY_MODE_INIT		= 5,
	APIC_DELIVERY_MODE_EXTINT	= 7,
};
