/* Early command-line lookups (before the generic option parser). */
#pragma once

/* 1 when the word @option appears on its own (not as "option=..."), else 0. */
int cmdline_find_option_bool(const char *cmdline, const char *option);

/*
 * Copies the value of the last "option=value" into @buffer (NUL-terminated, cut to
 * @bufsize - 1 characters) and returns the value's full length; -1 when absent.
 */
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize);
