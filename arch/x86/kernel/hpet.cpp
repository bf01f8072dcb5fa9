/*
 * The HPET: finding and starting the main counter, the "hpet" clock source with the counter
 * read that many CPUs share, and timer 0 in legacy-replacement mode as the global clock event
 * device of interrupt 0.
 */
#define pr_fmt(fmt) "hpet: " fmt

#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/printk.h>
#include <norvu/string.h>
#include <norvu/smp.h>
#include <norvu/errno.h>
#include <norvu/preempt.h>
#include <norvu/irqflags.h>
#include <norvu/acpi.h>
#include <norvu/jiffies.h>
#include <norvu/clocksource.h>
#include <norvu/clockchips.h>
#include <arch/hpet.h>
#include <arch/io.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/tsc.h>

unsigned long hpet_address;
int boot_hpet_disable;
static void __iomem *hpet_virt_address;
static u32 hpet_period;		/* femtoseconds per tick */
static unsigned long hpet_freq;
static bool hpet_legacy_int_enabled;

unsigned int hpet_readl(unsigned int a)
{
	return readl((const volatile u8 __iomem *)hpet_virt_address + a);
}

void hpet_writel(unsigned int d, unsigned int a)
{
	writel(d, (volatile u8 __iomem *)hpet_virt_address + a);
}

bool is_hpet_enabled(void)
{
	return hpet_address && hpet_virt_address;
}

static int __init hpet_setup(char *str)
{
	if (str && !strncmp("disable", str, 7))
		boot_hpet_disable = 1;
	return 0;
}
early_param("hpet", hpet_setup);

static int __init disable_hpet(char *str)
{
	boot_hpet_disable = 1;
	return 0;
}
early_param("nohpet", disable_hpet);

/* The HPET description table: the timer block's address after the event-timer ID. */
static int __init hpet_parse_table(struct acpi_table_header *table)
{
	const u8 *p = (const u8 *)table;
	struct acpi_generic_address addr;

	if (table->length < sizeof(*table) + 4 + sizeof(addr))
		return -EINVAL;
	memcpy(&addr, p + sizeof(*table) + 4, sizeof(addr));
	if (addr.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY || !addr.address)
		return -EINVAL;
	hpet_address = (unsigned long)addr.address;
	return 0;
}

static void hpet_stop_counter(void)
{
	u32 cfg = hpet_readl(HPET_CFG);

	cfg &= ~HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

static void hpet_reset_counter(void)
{
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
}

static void hpet_start_counter(void)
{
	u32 cfg = hpet_readl(HPET_CFG);

	cfg |= HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

static void hpet_restart_counter(void)
{
	hpet_stop_counter();
	hpet_reset_counter();
	hpet_start_counter();
}

void hpet_disable(void)
{
	if (!is_hpet_enabled())
		return;
	hpet_stop_counter();
}

/* The counter must move within about 200 µs (timed by the TSC); some firmware leaves it dead. */
static bool __init hpet_counting(void)
{
	u64 start, now, window = tsc_khz ? (u64)tsc_khz / 5 : 1000000;
	u32 t1 = hpet_readl(HPET_COUNTER);

	start = rdtsc();
	do {
		if (hpet_readl(HPET_COUNTER) != t1)
			return true;
		now = rdtsc();
	} while (now - start < window * 5);
	return false;
}

/* ---- The shared counter read --------------------------------------------------------------- */

static union hpet_lock hpet __aligned(64);

static void hpet_relax(void)
{
	cpu_relax();
}

u32 hpet_shared_read(union hpet_lock *hl, u32 (*read_counter)(void), void (*relax)(void))
{
	union hpet_lock old, cur;
	unsigned long flags;

	old.lockval = READ_ONCE(hl->lockval);

	if (!READ_ONCE(old.lock)) {
		u32 unlocked = 0;

		local_irq_save(flags);
		if (__atomic_compare_exchange_n(&hl->lock, &unlocked, 1u, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED)) {
			cur.value = read_counter();
			/* One 32-bit store, seen together with the lock by every reader. */
			WRITE_ONCE(hl->value, cur.value);
			__atomic_store_n(&hl->lock, 0u, __ATOMIC_RELEASE);
			local_irq_restore(flags);
			return cur.value;
		}
		local_irq_restore(flags);
	}

	/*
	 * Another CPU is reading the counter: wait for its value, or for the lock to go away
	 * (then the value it left is recent enough).
	 */
	do {
		relax();
		cur.lockval = READ_ONCE(hl->lockval);
	} while (cur.value == old.value && cur.lock);

	return cur.value;
}

static u32 hpet_read_counter(void)
{
	return hpet_readl(HPET_COUNTER);
}

u64 read_hpet(struct clocksource *cs)
{
	/* Never wait in NMI context: the lock holder may be the interrupted code. */
	if (in_nmi())
		return (u64)hpet_readl(HPET_COUNTER);
	return hpet_shared_read(&hpet, hpet_read_counter, hpet_relax);
}

static constexpr struct clocksource hpet_clocksource_init(void)
{
	struct clocksource cs{};

	cs.read = read_hpet;
	cs.mask = CLOCKSOURCE_MASK(32);
	cs.name = "hpet";
	cs.rating = 250;
	cs.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	return cs;
}

static struct clocksource clocksource_hpet = hpet_clocksource_init();

/* ---- Timer 0 as the legacy-replacement clock event device -------------------------------- */

static int hpet_clkevt_set_state_shutdown(struct clock_event_device *evt)
{
	u32 cfg = hpet_readl(HPET_Tn_CFG(0));

	cfg &= ~HPET_TN_ENABLE;
	hpet_writel(cfg, HPET_Tn_CFG(0));
	return 0;
}

static int hpet_clkevt_set_state_periodic(struct clock_event_device *evt)
{
	unsigned int cfg, cmp, now;
	u64 delta = (u64)((NSEC_PER_SEC / HZ) * (u64)evt->mult) >> evt->shift;

	hpet_stop_counter();
	now = hpet_readl(HPET_COUNTER);
	cmp = now + (unsigned int)delta;
	cfg = hpet_readl(HPET_Tn_CFG(0));
	cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(0));
	hpet_writel(cmp, HPET_Tn_CMP(0));
	/* The second write sets the period (HPET_TN_SETVAL cleared by hardware). */
	hpet_writel((unsigned int)delta, HPET_Tn_CMP(0));
	hpet_start_counter();
	return 0;
}

static int hpet_clkevt_set_state_oneshot(struct clock_event_device *evt)
{
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(0));

	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(0));
	return 0;
}

static int hpet_clkevt_set_next_event(unsigned long delta, struct clock_event_device *evt)
{
	u32 cnt = hpet_readl(HPET_COUNTER) + (u32)delta;
	s32 res;

	hpet_writel(cnt, HPET_Tn_CMP(0));
	/* The comparator must still be ahead, with some margin, or the event is lost. */
	res = (s32)(cnt - hpet_readl(HPET_COUNTER));
	return res < 8 ? -ETIME : 0;
}

static constexpr struct clock_event_device hpet_clockevent_init(void)
{
	struct clock_event_device evt{};

	evt.set_next_event = hpet_clkevt_set_next_event;
	evt.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT;
	evt.set_state_periodic = hpet_clkevt_set_state_periodic;
	evt.set_state_oneshot = hpet_clkevt_set_state_oneshot;
	evt.set_state_shutdown = hpet_clkevt_set_state_shutdown;
	evt.tick_resume = hpet_clkevt_set_state_shutdown;
	evt.name = "hpet";
	evt.rating = 50;
	evt.irq = 0;
	return evt;
}

static struct clock_event_device hpet_clockevent = hpet_clockevent_init();

static void __init hpet_legacy_clockevent_register(void)
{
	u32 cfg = hpet_readl(HPET_CFG);

	/* Timer 0 to interrupt 0 (and timer 1 to interrupt 8) instead of the PIT and RTC. */
	cfg |= HPET_CFG_LEGACY;
	hpet_writel(cfg, HPET_CFG);
	hpet_legacy_int_enabled = true;

	hpet_clockevent.cpumask = cpumask_of(raw_smp_processor_id());
	clockevents_config_and_register(&hpet_clockevent, (u32)hpet_freq, 8, 0x7FFFFFFF);
	global_clock_event = &hpet_clockevent;
	pr_info("Legacy timer interrupt via HPET timer 0\n");
}

/*
 * Maps the HPET, checks its period and that the counter runs, registers the clock source and,
 * when the block supports legacy replacement, timer 0 as the global clock event device.
 * Returns 1 when the HPET drives interrupt 0, else 0.
 */
int __init hpet_enable(void)
{
	u32 id;

	if (boot_hpet_disable)
		return 0;

	if (!hpet_address) {
		if (acpi_table_parse(ACPI_SIG_HPET, hpet_parse_table) || !hpet_address)
			hpet_address = HPET_DEFAULT_ADDRESS;
	}

	hpet_virt_address = ioremap(hpet_address, HPET_MMAP_SIZE);
	if (!hpet_virt_address)
		return 0;

	/* No HPET answers with all ones. */
	id = hpet_readl(HPET_ID);
	if (id == 0xFFFFFFFF || !id)
		goto out_nohpet;

	hpet_period = hpet_readl(HPET_PERIOD);
	if (hpet_period < HPET_MIN_PERIOD || hpet_period > HPET_MAX_PERIOD) {
		pr_warn("Invalid HPET period %u\n", hpet_period);
		goto out_nohpet;
	}
	hpet_freq = (unsigned long)(1000000000000000ULL / hpet_period);

	hpet_restart_counter();
	if (!hpet_counting()) {
		pr_warn("HPET counter not counting. HPET disabled\n");
		goto out_nohpet;
	}

	clocksource_register_hz(&clocksource_hpet, (u32)hpet_freq);

	if (id & HPET_ID_LEGSUP) {
		hpet_legacy_clockevent_register();
		return 1;
	}
	return 0;

out_nohpet:
	iounmap(hpet_virt_address);
	hpet_virt_address = NULL;
	boot_hpet_disable = 1;
	return 0;
}

u32 hpet_period_fs(void)
{
	return hpet_period;
}
