/*
 * The host support layer: the services kernel code calls (the log, panic, ...) supplied for
 * host unit tests, in the kernel's own names.  This header is what tests use to look at them.
 */
#pragma once

#include <string>

namespace host {

/* Everything printk has written to the consoles since the last clear_log(), levels stripped. */
std::string log();
void clear_log();

} /* namespace host */
