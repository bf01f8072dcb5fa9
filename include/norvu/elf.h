/* ELF in the kernel's word size: the names the module loader and its helpers use. */
#pragma once

#include <uapi/elf.h>

typedef Elf64_Ehdr Elf_Ehdr;
typedef Elf64_Shdr Elf_Shdr;
typedef Elf64_Addr Elf_Addr;
