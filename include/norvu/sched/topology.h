/*
 * Scheduling domains: each CPU's chain of domains, one per topology level, linked from the
 * bottom up by parent.  The chains are attached to the run queues (rq->sd) under RCU once the
 * domains are built; until then every chain is empty.  This is the part of the record the
 * wake-up and its statistics read.
 */
#pragma once

#include <norvu/cpumask.h>
#include <norvu/types.h>

struct sched_domain {
	struct sched_domain *parent;	/* the next level up; none at the top */
	struct sched_domain *child;	/* the next level down; none at the bottom */
	int flags;
	int level;
	unsigned int span_weight;

	/* Wake-up statistics (with scheduler statistics on). */
	unsigned int ttwu_wake_remote;	/* wake-ups of tasks on another CPU of the span */
	unsigned int ttwu_move_affine;
	unsigned int ttwu_move_balance;

	/* The CPUs of the domain; the record is allocated with room for nr_cpu_ids bits. */
	unsigned long span[];
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd)
{
	return (struct cpumask *)sd->span;
}
