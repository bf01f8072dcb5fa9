/*
 * Kernel code built for the host: the kernel's functions that share a name with the C library
 * get a "norvu_" prefix, so that they do not clash with the host's in a test binary.  Only
 * kernel translation units see these macros (they never include a host header); host test units
 * reach the same functions as norvu_<name> through __libc_name() in the kernel headers.
 *
 * Add a name here, and declare it with __libc_name() in its header, whenever the kernel defines
 * a function that the C library also has.
 */
#pragma once

#define memcpy		norvu_memcpy
#define memmove		norvu_memmove
#define memset		norvu_memset
#define memcmp		norvu_memcmp
#define memchr		norvu_memchr
#define bcmp		norvu_bcmp
#define strlen		norvu_strlen
#define strnlen		norvu_strnlen
#define strcmp		norvu_strcmp
#define strncmp		norvu_strncmp
#define strcasecmp	norvu_strcasecmp
#define strncasecmp	norvu_strncasecmp
#define strcpy		norvu_strcpy
#define strncpy		norvu_strncpy
#define strcat		norvu_strcat
#define strncat		norvu_strncat
#define strchr		norvu_strchr
#define strchrnul	norvu_strchrnul
#define stpcpy		norvu_stpcpy
#define strrchr		norvu_strrchr
#define strstr		norvu_strstr
#define strspn		norvu_strspn
#define strcspn		norvu_strcspn
#define strpbrk		norvu_strpbrk
#define strsep		norvu_strsep
#define strlcpy		norvu_strlcpy
#define strlcat		norvu_strlcat
#define snprintf	norvu_snprintf
#define vsnprintf	norvu_vsnprintf
#define sprintf		norvu_sprintf
#define vsprintf	norvu_vsprintf
#define sscanf		norvu_sscanf
#define vsscanf		norvu_vsscanf
#define sort		norvu_sort
#define bsearch		norvu_bsearch
#define isalnum		norvu_isalnum
#define isalpha		norvu_isalpha
#define iscntrl		norvu_iscntrl
#define isdigit		norvu_isdigit
#define isgraph		norvu_isgraph
#define islower		norvu_islower
#define isprint		norvu_isprint
#define ispunct		norvu_ispunct
#define isspace		norvu_isspace
#define isupper		norvu_isupper
#define isxdigit	norvu_isxdigit
#define isascii		norvu_isascii
#define tolower		norvu_tolower
#define toupper		norvu_toupper
#define ffs		norvu_ffs
