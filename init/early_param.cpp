/*
 * Early start-up options and early initcalls.
 *
 * parse_early_param() cuts a copy of the command line into words ("name", "name=value", with
 * double quotes around words or values that contain blanks) and hands each word to the handler
 * of the early option of that name; '-' and '_' are the same character in option names.  A
 * lone "--" ends the kernel's part of the command line.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/string.h>
#include <arch/setup.h>

static bool __init is_blank(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

static char *__init skip_blanks(char *s)
{
	while (is_blank(*s))
		s++;
	return s;
}

/* Whether the option name @a equals @b, counting '-' and '_' as equal. */
static bool __init parameq(const char *a, const char *b)
{
	for (;; a++, b++) {
		char ca = *a == '-' ? '_' : *a;
		char cb = *b == '-' ? '_' : *b;

		if (ca != cb)
			return false;
		if (!ca)
			return true;
	}
}

static void __init do_early_param(char *param, char *val)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (!p->early || !parameq(param, p->str))
			continue;
		if (p->setup_func(val) != 0)
			pr_warn("Malformed early option '%s'\n", param);
	}
}

void __init parse_early_options(char *cmdline)
{
	char *param, *val;

	cmdline = skip_blanks(cmdline);
	while (*cmdline) {
		cmdline = next_arg(cmdline, &param, &val);
		if (!val && !strcmp(param, "--"))
			break;
		do_early_param(param, val);
	}
}

void __init parse_early_param(void)
{
	static bool done __initdata;
	static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

	if (done)
		return;
	strscpy(tmp_cmdline, boot_command_line);
	parse_early_options(tmp_cmdline);
	done = true;
}

void __init do_early_initcalls(void)
{
	for (const initcall_t *fn = __initcall_early_start; fn < __initcall_early_end; fn++)
		(*fn)();
}
