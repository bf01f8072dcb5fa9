/*
 * The log on the host: the kernel's own printk runs, and this console collects what it writes.
 * NORVU_HOST_LOG=1 in the environment also copies it to standard error.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "host_support.h"

#include <norvu/console.h>

namespace {

std::mutex log_lock;
std::string &log_text()
{
	static std::string text;
	return text;
}

void capture_write(struct console *, const char *s, unsigned int count)
{
	static const bool echo = getenv("NORVU_HOST_LOG") != nullptr;
	std::lock_guard<std::mutex> guard(log_lock);
	log_text().append(s, count);
	if (echo)
		fwrite(s, 1, count, stderr);
}

struct console capture_console = {
	.name = "hostlog",
	.write = capture_write,
	.flags = CON_ENABLED,
	.index = -1,
	.next = nullptr,
};

struct register_capture {
	register_capture()
	{
		register_console(&capture_console);
	}
} registered;

} /* namespace */

namespace host {

std::string log()
{
	std::lock_guard<std::mutex> guard(log_lock);
	return log_text();
}

void clear_log()
{
	std::lock_guard<std::mutex> guard(log_lock);
	log_text().clear();
}

} /* namespace host */
