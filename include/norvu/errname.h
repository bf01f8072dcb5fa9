/* The symbolic names of error numbers, for messages ("-ENOSPC" rather than -28). */
#pragma once

/*
 * errname(): the name of @err: "-ENOENT" for -2, "ENOENT" for 2; NULL for a number that has
 * no name.
 */
const char *errname(int err);
