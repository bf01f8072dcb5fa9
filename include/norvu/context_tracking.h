/*
 * Context tracking for idle: the idle loop and the interrupt and NMI entry code tell RCU when
 * the CPU stops and starts being watched.  All of these run with interrupts disabled (the
 * _irqson forms and ct_idle_exit() disable them themselves).
 */
#pragma once

#include <norvu/context_tracking_state.h>

void ct_idle_enter(void);
void ct_idle_exit(void);
void ct_irq_enter(void);
void ct_irq_exit(void);
void ct_irq_enter_irqson(void);
void ct_irq_exit_irqson(void);
void ct_nmi_enter(void);
void ct_nmi_exit(void);
