/*
 * The 64-bit ELF file format: the file header and the section header, as the module loader
 * and the bug-table and exception-table code read them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint64_t Elf64_Addr;
typedef uint16_t Elf64_Half;
typedef uint64_t Elf64_Off;
typedef int32_t Elf64_Sword;
typedef uint32_t Elf64_Word;
typedef uint64_t Elf64_Xword;
typedef int64_t Elf64_Sxword;

#define EI_NIDENT	16

#define ELFMAG0		0x7f
#define ELFMAG1		'E'
#define ELFMAG2		'L'
#define ELFMAG3		'F'
#define ELFCLASS64	2
#define ELFDATA2LSB	1
#define EV_CURRENT	1
#define ET_REL		1
#define EM_X86_64	62

typedef struct elf64_hdr {
	unsigned char e_ident[EI_NIDENT];	/* magic, class, data, version ... */
	Elf64_Half e_type;
	Elf64_Half e_machine;
	Elf64_Word e_version;
	Elf64_Addr e_entry;
	Elf64_Off e_phoff;
	Elf64_Off e_shoff;
	Elf64_Word e_flags;
	Elf64_Half e_ehsize;
	Elf64_Half e_phentsize;
	Elf64_Half e_phnum;
	Elf64_Half e_shentsize;
	Elf64_Half e_shnum;
	Elf64_Half e_shstrndx;		/* section holding the section names */
} Elf64_Ehdr;

static_assert(sizeof(Elf64_Ehdr) == 64 && offsetof(Elf64_Ehdr, e_shoff) == 40 &&
	      offsetof(Elf64_Ehdr, e_shnum) == 60 && offsetof(Elf64_Ehdr, e_shstrndx) == 62,
	      "Elf64_Ehdr is the ELF file header");

#define SHT_NULL	0
#define SHT_PROGBITS	1
#define SHT_SYMTAB	2
#define SHT_STRTAB	3
#define SHT_NOBITS	8

#define SHF_WRITE	0x1
#define SHF_ALLOC	0x2
#define SHF_EXECINSTR	0x4

typedef struct elf64_shdr {
	Elf64_Word sh_name;		/* offset of the name in the section-name table */
	Elf64_Word sh_type;
	Elf64_Xword sh_flags;
	Elf64_Addr sh_addr;		/* address once loaded */
	Elf64_Off sh_offset;		/* offset in the file */
	Elf64_Xword sh_size;
	Elf64_Word sh_link;
	Elf64_Word sh_info;
	Elf64_Xword sh_addralign;
	Elf64_Xword sh_entsize;
} Elf64_Shdr;

static_assert(sizeof(Elf64_Shdr) == 64 && offsetof(Elf64_Shdr, sh_addr) == 16 &&
	      offsetof(Elf64_Shdr, sh_size) == 32 && offsetof(Elf64_Shdr, sh_entsize) == 56,
	      "Elf64_Shdr is the ELF section header");
