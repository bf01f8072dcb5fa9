/* Model-specific register numbers and bits. */
#pragma once

#define MSR_EFER		0xc0000080
#define _EFER_LME		8
#define _EFER_NX		11
#define EFER_LME		(1 << _EFER_LME)
#define EFER_NX			(1 << _EFER_NX)
