/*
 * Shell-style pattern matching against a whole string:
 *   ?      any one byte              *    any run of bytes, the empty one too
 *   [abc]  one byte of the class     [a-z] a range (unsigned bytes)   [!...] not in the class
 *   \x     the byte x itself
 * In a class, the first byte is a member even if it is "]", and a "-" just before the closing
 * "]" is a member.  A "[" without its "]" is an ordinary byte.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

/*
 * The common worker: @str ends at its NUL, or at @str_end when that is not NULL (a NUL before
 * @str_end also ends it).
 */
bool glob_match_str(const char *pat, const char *str, const char *str_end) __pure;
/* @str up to its NUL. */
bool glob_match(const char *pat, const char *str) __pure;
/* The first @len bytes of @str. */
bool glob_match_len(const char *pat, const char *str, size_t len) __pure;
