/*
 * Oops reports, register and stack dumps, and the stacks a CPU may run on.
 *
 * An oops prints "Oops: <what>: <error code> [#<n>]", the registers and the call trace of the
 * interrupted context; the kernel then panics when the oops cannot be survived: in interrupt
 * context, with panic_on_oops, or when the task to kill is the boot (idle) task.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/dump_stack.h>
#include <norvu/panic.h>
#include <norvu/preempt.h>
#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <arch/cpu_entry_area.h>
#include <arch/desc.h>
#include <arch/irqflags.h>
#include <arch/page_types.h>
#include <arch/percpu.h>
#include <arch/processor.h>
#include <arch/sections.h>
#include <arch/special_insns.h>
#include <arch/traps.h>
#include <arch/unwind.h>

/* Parts of the oops sequence that the kernel log's panic code may supply. */
extern int panic_on_oops __weak;
extern void oops_enter(void) __weak;
extern void oops_exit(void) __weak;

int die_counter;
/* Whether an oops was reported: the kernel is then tainted "D" (the taint mask is not here yet). */
bool die_tainted;
static int die_owner = -1;
static unsigned int die_nest_count;

const char *stack_type_name(enum stack_type type)
{
	static const char *const exception_names[] = { "#DF", "NMI", "#DB", "#MC", "#VC", "#VC2" };

	if (type == STACK_TYPE_TASK)
		return "TASK";
	if (type == STACK_TYPE_IRQ)
		return "IRQ";
	if (type == STACK_TYPE_SOFTIRQ)
		return "SOFTIRQ";
	if (type == STACK_TYPE_ENTRY)
		return "ENTRY_TRAMPOLINE";
	if (type >= STACK_TYPE_EXCEPTION && type <= STACK_TYPE_EXCEPTION_LAST)
		return exception_names[type - STACK_TYPE_EXCEPTION];
	return nullptr;
}

static bool in_range(unsigned long *stack, unsigned long begin, unsigned long end)
{
	return (unsigned long)stack >= begin && (unsigned long)stack < end;
}

/* The task's stack (the boot task's before start-up has recorded it). */
static bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	unsigned long begin = task && task->stack ? (unsigned long)task->stack : INIT_STACK_VADDR;

	if (!in_range(stack, begin, begin + THREAD_SIZE))
		return false;
	info->type = STACK_TYPE_TASK;
	info->begin = (unsigned long *)begin;
	info->end = (unsigned long *)(begin + THREAD_SIZE);
	info->next_sp = nullptr;
	return true;
}

static bool in_exception_stack(unsigned long *stack, struct stack_info *info)
{
	struct cea_exception_stacks *es = arch_this_cpu_read(cea_exception_stacks);
	struct {
		const char *bottom;
		enum stack_type type;
	} stacks[] = {
		{ es ? es->DF_stack : nullptr, STACK_TYPE_EXCEPTION },
		{ es ? es->NMI_stack : nullptr, (enum stack_type)(STACK_TYPE_EXCEPTION + 1) },
		{ es ? es->DB_stack : nullptr, (enum stack_type)(STACK_TYPE_EXCEPTION + 2) },
		{ es ? es->MCE_stack : nullptr, (enum stack_type)(STACK_TYPE_EXCEPTION + 3) },
	};

	if (!es)
		return false;
	for (const auto &s : stacks) {
		unsigned long begin = (unsigned long)s.bottom;

		if (!in_range(stack, begin, begin + EXCEPTION_STKSZ))
			continue;
		info->type = s.type;
		info->begin = (unsigned long *)begin;
		info->end = (unsigned long *)(begin + EXCEPTION_STKSZ);
		/* The interrupted stack pointer sits in the frame at the top. */
		info->next_sp = (unsigned long *)((struct pt_regs *)info->end - 1)->sp;
		return true;
	}
	return false;
}

bool get_stack_info_noinstr(unsigned long *stack, struct task_struct *task,
			    struct stack_info *info)
{
	if (in_task_stack(stack, task ? task : current, info))
		return true;
	if (in_exception_stack(stack, info))
		return true;
	info->type = STACK_TYPE_UNKNOWN;
	return false;
}

bool get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		    unsigned long *visit_mask)
{
	if (!stack || !get_stack_info_noinstr(stack, task, info))
		goto unknown;
	/* Each stack is visited once: a loop between stacks is a corrupt chain. */
	if (visit_mask) {
		if (*visit_mask & (1UL << info->type))
			goto unknown;
		*visit_mask |= 1UL << info->type;
	}
	return true;
unknown:
	info->type = STACK_TYPE_UNKNOWN;
	return false;
}

/* The bytes around the faulting instruction, when they are in the kernel's text. */
void show_opcodes(struct pt_regs *regs, const char *loglvl)
{
	enum { PROLOGUE = 42, EPILOGUE = 21 };
	unsigned long start = regs->ip - PROLOGUE;

	if (start < (unsigned long)_stext || regs->ip + EPILOGUE > (unsigned long)_etext) {
		printk("%sCode: Unable to access opcode bytes at 0x%lx.\n", loglvl, start);
		return;
	}
	char line[(PROLOGUE + EPILOGUE) * 3 + 8];
	int n = 0;
	const unsigned char *p = (const unsigned char *)start;

	for (int i = 0; i < PROLOGUE + EPILOGUE; i++) {
		n += scnprintf(line + n, sizeof(line) - n, i == PROLOGUE ? "<%02x> " : "%02x ",
			       p[i]);
	}
	if (n)
		line[n - 1] = '\0';
	printk("%sCode: %s\n", loglvl, line);
}

void show_iret_regs(struct pt_regs *regs, const char *log_lvl)
{
	printk("%sRIP: %04x:%pS\n", log_lvl, (int)regs->cs, (void *)regs->ip);
	show_opcodes(regs, log_lvl);
	printk("%sRSP: %04lx:%016lx EFLAGS: %08lx\n", log_lvl, regs->ss, regs->sp, regs->flags);
}

void __show_regs(struct pt_regs *regs, bool all, const char *log_lvl)
{
	show_iret_regs(regs, log_lvl);
	if (regs->orig_ax != (unsigned long)-1)
		printk("%sORIG_RAX: %016lx\n", log_lvl, regs->orig_ax);
	printk("%sRAX: %016lx RBX: %016lx RCX: %016lx\n", log_lvl, regs->ax, regs->bx, regs->cx);
	printk("%sRDX: %016lx RSI: %016lx RDI: %016lx\n", log_lvl, regs->dx, regs->si, regs->di);
	printk("%sRBP: %016lx R08: %016lx R09: %016lx\n", log_lvl, regs->bp, regs->r8, regs->r9);
	printk("%sR10: %016lx R11: %016lx R12: %016lx\n", log_lvl, regs->r10, regs->r11, regs->r12);
	printk("%sR13: %016lx R14: %016lx R15: %016lx\n", log_lvl, regs->r13, regs->r14, regs->r15);
	if (!all)
		return;

	unsigned short ds, es, fs, gs;
	__asm__ __volatile__("mov %%ds, %0" : "=r"(ds));
	__asm__ __volatile__("mov %%es, %0" : "=r"(es));
	__asm__ __volatile__("mov %%fs, %0" : "=r"(fs));
	__asm__ __volatile__("mov %%gs, %0" : "=r"(gs));
	unsigned long gsbase = arch_this_cpu_read(this_cpu_off);

	printk("%sFS:  %016lx(%04x) GS:%016lx(%04x) knlGS:%016lx\n", log_lvl, 0UL, fs, gsbase,
	       gs, 0UL);
	printk("%sCS:  %04lx DS: %04x ES: %04x CR0: %016lx\n", log_lvl, regs->cs, ds, es,
	       read_cr0());
	printk("%sCR2: %016lx CR3: %016lx CR4: %016lx\n", log_lvl, read_cr2(), __read_cr3(),
	       __read_cr4());
}

void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl)
{
	struct unwind_state state;

	printk("%sCall Trace:\n", log_lvl);
	printk("%s <TASK>\n", log_lvl);
	if (regs)
		printk("%s  %pS\n", log_lvl, (void *)regs->ip);
	for (__unwind_start(&state, task, regs, stack); !unwind_done(&state);
	     unwind_next_frame(&state)) {
		unsigned long addr = unwind_get_return_address(&state);

		if (!addr)
			break;
		/* A return address: the call may be a function's last instruction. */
		printk("%s  %pBb\n", log_lvl, (void *)addr);
	}
	printk("%s </TASK>\n", log_lvl);
}

void show_regs(struct pt_regs *regs)
{
	show_regs_print_info(KERN_DEFAULT);
	__show_regs(regs, user_mode(regs) ? false : true, KERN_DEFAULT);
	/* A call trace only for a kernel-mode frame. */
	if (!user_mode(regs))
		show_trace_log_lvl(nullptr, regs, nullptr, KERN_DEFAULT);
}

void show_stack_regs(struct pt_regs *regs)
{
	__show_regs(regs, false, KERN_DEFAULT);
	show_trace_log_lvl(nullptr, regs, nullptr, KERN_DEFAULT);
}

void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl)
{
	show_trace_log_lvl(task, nullptr, sp, loglvl);
}

unsigned long oops_begin(void)
{
	unsigned long flags;
	int cpu = arch_smp_processor_id();

	flags = native_save_fl();
	native_irq_disable();
	/* One CPU at a time; an oops inside an oops on the same CPU nests. */
	if (die_owner != cpu) {
		while (__atomic_load_n(&die_owner, __ATOMIC_ACQUIRE) != -1)
			cpu_relax();
		die_owner = cpu;
	}
	die_nest_count++;
	console_loglevel = 15;
	if (oops_enter)
		oops_enter();
	return flags;
}

void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
	die_tainted = true;
	if (oops_exit)
		oops_exit();
	else
		printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ULL);

	if (!--die_nest_count)
		__atomic_store_n(&die_owner, -1, __ATOMIC_RELEASE);
	if (flags & 0x200)
		native_irq_enable();

	if (!signr)
		return;
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (&panic_on_oops && panic_on_oops)
		panic("Fatal exception");
	make_task_dead(signr);
}

int __die(const char *str, struct pt_regs *regs, long err)
{
	printk(KERN_DEFAULT "Oops: %s: %04lx [#%d]\n", str, err & 0xffff, ++die_counter);
	show_regs(regs);
	/* No die notifier can veto the report yet. */
	return 0;
}

void die(const char *str, struct pt_regs *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = 11;	/* SIGSEGV */

	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}

void die_addr(const char *str, struct pt_regs *regs, long err, long gp_addr)
{
	die(str, regs, err);
}

void handle_stack_overflow(struct pt_regs *regs, unsigned long fault_address,
			   struct stack_info *info)
{
	const char *name = stack_type_name(info->type);

	printk(KERN_EMERG "BUG: %s stack guard page was hit at 0x%016lx "
	       "(stack is 0x%016lx..0x%016lx)\n",
	       name, fault_address, (unsigned long)info->begin, (unsigned long)info->end);
	die("stack guard page", regs, 0);
	panic("%s stack guard page was hit", name);
}
