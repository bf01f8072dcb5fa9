/*
 * Processor hot-plug: the table of states and the registration of their callbacks.
 *
 * cpuhp_state_mutex protects the table; callbacks run with it held and may sleep.
 */
#include <norvu/cpuhotplug.h>
#include <norvu/errno.h>
#include <norvu/mutex.h>
#include <norvu/smp.h>

struct cpuhp_step {
	const char *name;
	int (*startup)(unsigned int cpu);
	int (*teardown)(unsigned int cpu);
	bool multi_instance;
};

static DEFINE_MUTEX(cpuhp_state_mutex);
static struct cpuhp_step cpuhp_states[CPUHP_NR_STATES];

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance)
{
	struct cpuhp_step *step;
	int cpu, ret = 0;

	if (state <= CPUHP_OFFLINE || state >= CPUHP_NR_STATES || !name)
		return -EINVAL;

	mutex_lock(&cpuhp_state_mutex);
	step = &cpuhp_states[state];
	if (step->name) {
		ret = -EBUSY;
		goto out;
	}

	if (invoke && startup) {
		for_each_online_cpu(cpu) {
			ret = startup((unsigned int)cpu);
			if (ret)
				break;
		}
		if (ret) {
			/* Undo the processors that did start, in reverse order. */
			while (--cpu >= 0) {
				if (teardown)
					teardown((unsigned int)cpu);
			}
			goto out;
		}
	}

	step->name = name;
	step->startup = startup;
	step->teardown = teardown;
	step->multi_instance = multi_instance;
out:
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	struct cpuhp_step *step;
	int cpu;

	if (state <= CPUHP_OFFLINE || state >= CPUHP_NR_STATES)
		return;

	mutex_lock(&cpuhp_state_mutex);
	step = &cpuhp_states[state];
	if (invoke && step->name && step->teardown) {
		for_each_online_cpu(cpu)
			step->teardown((unsigned int)cpu);
	}
	step->name = nullptr;
	step->startup = nullptr;
	step->teardown = nullptr;
	step->multi_instance = false;
	mutex_unlock(&cpuhp_state_mutex);
}
