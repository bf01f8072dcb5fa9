/*
 * Consoles: the devices printk writes the log to.  A console registers itself once it can
 * write; boot consoles (CON_BOOT) serve until the real driver of the same device takes over.
 */
#pragma once

#include <norvu/types.h>

enum cons_flags : short {
	CON_PRINTBUFFER = 1,
	CON_CONSDEV = 2,
	CON_ENABLED = 4,
	CON_BOOT = 8,
	CON_ANYTIME = 16,
};

struct console {
	char name[16];
	void (*write)(struct console *co, const char *s, unsigned int count);
	short flags;
	short index;
	struct console *next;
};

void register_console(struct console *newcon);
int unregister_console(struct console *console);
