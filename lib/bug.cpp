/*
 * The bug table and warning reports.
 *
 * Every BUG and WARN site of the kernel image and of each module is a trap instruction with an
 * entry in a "__bug_table" section.  When a trap fires, the architecture's handler calls
 * report_bug(), which finds the entry, decides whether to report (one-time warnings report
 * once), prints the header lines, hands warnings to the warning printer and tells the handler
 * whether to continue (a warning), to kill the task or stop (a BUG), or that the trap was no
 * known site.
 *
 * The kernel's table is fixed at link time; module tables are listed in module_bug_list, which
 * only the module loader changes (serialised by its own lock) and readers walk under RCU, so a
 * report can be made from any context.  Only the BUG_ENTRY_DONE bits change at run time.
 *
 * The warning printers themselves (__warn_printk, __warn and the direct BUG report of host
 * builds) are here too.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/ftrace.h>
#include <norvu/list.h>
#include <norvu/module.h>
#include <norvu/panic.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/rculist.h>
#include <norvu/rcupdate.h>
#include <norvu/sched.h>
#include <norvu/smp.h>
#include <norvu/string.h>
#include <arch/traps.h>

/*
 * The kernel's own table, between the linker's __start___bug_table and __stop___bug_table.
 * Weak, so that an image (or a host test binary) without trap sites links too.
 */
extern struct bug_entry kernel_bug_table[] __asm__("__start___bug_table") __weak;
extern struct bug_entry kernel_bug_table_end[] __asm__("__stop___bug_table") __weak;

/* Modules with bug tables, newest first. */
static LIST_HEAD(module_bug_list);

void __warn_printk(const char *fmt, ...)
{
	va_list args;

	printk(KERN_WARNING CUT_HERE);
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
	    struct warn_args *args)
{
	if (file)
		printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS\n",
		       raw_smp_processor_id(), current->pid, file, line, caller);
	else
		printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %pS\n",
		       raw_smp_processor_id(), current->pid, caller);
	/* A trapping site has the registers of the warning; a direct call has none to show. */
	if (regs)
		show_regs(regs);
	printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ULL);
}

void __bug_at(const char *file, unsigned int line)
{
	printk(KERN_DEFAULT CUT_HERE);
	printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
	panic("Fatal exception");
}

void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line)
{
	unsigned long field = (unsigned long)bug + __builtin_offsetof(struct bug_entry, file_disp);

	*file = (const char *)(field + (long)bug->file_disp);
	*line = bug->line;
}

/* The entry of a module whose trap is at bugaddr, or null. */
static struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	struct bug_entry *found = nullptr;
	struct module *mod;

	rcu_read_lock();
	list_for_each_entry_rcu(mod, &module_bug_list, bug_list) {
		for (unsigned int i = 0; i < mod->num_bugs; i++) {
			if (bug_addr(&mod->bug_table[i]) == bugaddr) {
				found = &mod->bug_table[i];
				goto out;
			}
		}
	}
out:
	rcu_read_unlock();
	return found;
}

/*
 * find_bug - the kernel's entry for the trap at bugaddr (a linear scan of the unsorted table),
 * else the first module entry for it, else null.
 */
struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (struct bug_entry *bug = kernel_bug_table; bug < kernel_bug_table_end; bug++)
		if (bug_addr(bug) == bugaddr)
			return bug;
	return module_find_bug(bugaddr);
}

/*
 * module_bug_finalize - find the module's "__bug_table" section (after relocation) and list
 * the module, also when it has none.
 */
void module_bug_finalize(const Elf_Ehdr *hdr, const Elf_Shdr *sechdrs, struct module *mod)
{
	const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;

	mod->bug_table = nullptr;
	mod->num_bugs = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table"))
			continue;
		mod->bug_table = (struct bug_entry *)sechdrs[i].sh_addr;
		mod->num_bugs = (unsigned int)(sechdrs[i].sh_size / sizeof(struct bug_entry));
		break;
	}

	/* The module's links are set before list_add_rcu() makes it reachable. */
	list_add_rcu(&mod->bug_list, &module_bug_list);
}

/* module_bug_cleanup - unlist the module; readers on it may still follow its forward link. */
void module_bug_cleanup(struct module *mod)
{
	list_del_rcu(&mod->bug_list);
}

static enum bug_trap_type __report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	struct bug_entry *bug;
	const char *file;
	unsigned int line;
	bool warning, once, done, no_cut;

	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;

	bug = find_bug(bugaddr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;

	disable_trace_on_warning();

	bug_get_file_line(bug, &file, &line);
	warning = bug->flags & BUG_ENTRY_WARNING;
	once = bug->flags & BUG_ENTRY_ONCE;
	done = bug->flags & BUG_ENTRY_DONE;
	no_cut = bug->flags & BUG_ENTRY_NO_CUT_HERE;

	if (warning && once) {
		if (done)
			return BUG_TRAP_TYPE_WARN;
		/* A plain store: racing first hits may each report, which is accepted. */
		bug->flags |= BUG_ENTRY_DONE;
	}

	if (!no_cut)
		printk(KERN_DEFAULT CUT_HERE);

	if (warning) {
		__warn(file, (int)line, (void *)bugaddr, BUG_ENTRY_GET_TAINT(bug->flags), regs,
		       nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
	return BUG_TRAP_TYPE_BUG;
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	enum bug_trap_type ret;

	preempt_disable();
	ret = __report_bug(bugaddr, regs);
	preempt_enable();
	return ret;
}

static void clear_once_table(struct bug_entry *start, struct bug_entry *end)
{
	for (struct bug_entry *bug = start; bug < end; bug++)
		bug->flags &= (u16)~BUG_ENTRY_DONE;
}

void generic_bug_clear_once(void)
{
	struct module *mod;

	rcu_read_lock();
	list_for_each_entry_rcu(mod, &module_bug_list, bug_list)
		clear_once_table(mod->bug_table, mod->bug_table + mod->num_bugs);
	rcu_read_unlock();

	clear_once_table(kernel_bug_table, kernel_bug_table_end);
}
