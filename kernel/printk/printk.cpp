/*
 * printk: formats a message, strips its level header and writes it to every enabled console
 * whose log level lets it through.  Messages at the console log level or above (less urgent)
 * are dropped from the consoles.
 */
#include <norvu/kernel.h>
#include <norvu/console.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/ratelimit.h>

#define PRINTK_LINE_MAX 1024

int console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;

static struct console *console_list;

void register_console(struct console *newcon)
{
	newcon->flags |= CON_ENABLED;
	newcon->next = console_list;
	console_list = newcon;
}

int unregister_console(struct console *console)
{
	for (struct console **pp = &console_list; *pp; pp = &(*pp)->next) {
		if (*pp == console) {
			*pp = console->next;
			console->next = nullptr;
			console->flags &= ~CON_ENABLED;
			return 0;
		}
	}
	return -1;
}

static void console_emit(const char *text, unsigned int len)
{
	for (struct console *con = console_list; con; con = con->next) {
		if ((con->flags & CON_ENABLED) && con->write)
			con->write(con, text, len);
	}
}

asmlinkage int vprintk(const char *fmt, va_list args)
{
	char line[PRINTK_LINE_MAX];
	int len = vscnprintf(line, sizeof(line), fmt, args);
	const char *text = line;
	int level = MESSAGE_LOGLEVEL_DEFAULT;

	/* The level header may be followed by KERN_CONT's; the first one counts. */
	while (int kern_level = printk_get_level(text)) {
		if (kern_level >= '0' && kern_level <= '7' && text == line)
			level = kern_level - '0';
		text += 2;
	}
	len -= (int)(text - line);

	if (level < console_loglevel && len > 0)
		console_emit(text, (unsigned int)len);
	return len;
}

asmlinkage int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

/* The shared limit of printk_ratelimit() callers: 10 messages in 5 seconds. */
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

int __printk_ratelimit(const char *func)
{
	return ___ratelimit(&printk_ratelimit_state, func);
}
