/*
 * Clocks.  A consumer holds a struct clk handle on a clock of the clock tree (a clk_core); so
 * far only a clock's name can be asked for.
 */
#pragma once

struct clk_core {
	const char *name;
};

struct clk {
	struct clk_core *core;
};

/* The name of @clk's clock; NULL for a NULL clock. */
const char *__clk_get_name(const struct clk *clk);
