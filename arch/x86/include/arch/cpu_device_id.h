/*
 * Tables of CPU models: x86_match_cpu() returns the first entry that matches the boot CPU.
 * Every real entry carries the valid flag (X86_MATCH_* set it); the first entry without it
 * ends the table, so a table ends with an empty entry.
 */
#pragma once

#include <norvu/types.h>

struct x86_cpu_id {
	u16 vendor;
	u16 family;
	u16 model;
	u16 steppings;
	u16 feature;
	u16 flags;
	u8 type;
	unsigned long driver_data;
};

#define X86_VENDOR_ANY			0xffff
#define X86_FAMILY_ANY			0
#define X86_MODEL_ANY			0
#define X86_STEPPING_ANY		0
#define X86_FEATURE_ANY			0
#define X86_CPU_TYPE_ANY		0
#define X86_CPU_ID_FLAG_ENTRY_VALID	(1 << 0)

#define X86_MATCH_VENDOR_FAM_MODEL_STEPS_FEATURE(v, f, m, s, feat, data)	\
	{ .vendor = (u16)(v), .family = (u16)(f), .model = (u16)(m),		\
	  .steppings = (u16)(s), .feature = (u16)(feat),			\
	  .flags = X86_CPU_ID_FLAG_ENTRY_VALID,					\
	  .type = X86_CPU_TYPE_ANY, .driver_data = (unsigned long)(data) }

#define X86_MATCH_VENDOR_FAM_MODEL(v, f, m, data)				\
	X86_MATCH_VENDOR_FAM_MODEL_STEPS_FEATURE(v, f, m, X86_STEPPING_ANY, X86_FEATURE_ANY, data)
#define X86_MATCH_VENDOR_FAM(v, f, data)					\
	X86_MATCH_VENDOR_FAM_MODEL(v, f, X86_MODEL_ANY, data)
#define X86_MATCH_FEATURE(feat, data)						\
	X86_MATCH_VENDOR_FAM_MODEL_STEPS_FEATURE(X86_VENDOR_ANY, X86_FAMILY_ANY,	\
		X86_MODEL_ANY, X86_STEPPING_ANY, feat, data)

const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match);
bool x86_match_min_microcode_rev(const struct x86_cpu_id *table);
