/* The clock framework: so far only the names of clocks. */
#include <norvu/clk.h>

const char *__clk_get_name(const struct clk *clk)
{
	return !clk ? nullptr : clk->core->name;
}
