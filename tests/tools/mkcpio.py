#!/usr/bin/env python3
"""Write a "newc" cpio archive (the initial RAM file system format) from a list of files.

    mkcpio.py -o initramfs.cpio [--root DIR] [LIST]

LIST (a file, or "-" for standard input) has one entry per line; "#" starts a comment:

    dir   <name> <mode>
    file  <name> <source> <mode>
    slink <name> <target> <mode>
    nod   <name> <mode> <c|b> <major> <minor>

Modes are octal, names are paths inside the archive.  --root adds every file, directory and
symbolic link below DIR, with its own mode.  All entries belong to root (uid and gid 0) and
carry mtime 0, so the same input always gives the same archive.
"""

import argparse
import os
import stat
import sys

MAGIC = b"070701"
TRAILER = "TRAILER!!!"


class Writer:
    def __init__(self, out):
        self.out = out
        self.offset = 0
        self.ino = 721  # the first inode number; any distinct numbers will do

    def _write(self, data):
        self.out.write(data)
        self.offset += len(data)

    def _pad(self):
        if self.offset % 4:
            self._write(b"\0" * (4 - self.offset % 4))

    def entry(self, name, mode, data=b"", rdev=(0, 0), nlink=1):
        name = name.lstrip("/") if name != TRAILER else name
        if not name:
            raise ValueError("an entry needs a name")
        encoded = name.encode() + b"\0"
        ino = 0 if name == TRAILER else self.ino
        self.ino += 1
        fields = [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, rdev[0], rdev[1], len(encoded), 0]
        self._write(MAGIC + b"".join(b"%08X" % f for f in fields))
        self._write(encoded)
        self._pad()
        self._write(data)
        self._pad()

    def dir(self, name, mode):
        self.entry(name, stat.S_IFDIR | mode, nlink=2)

    def file(self, name, source, mode):
        with open(source, "rb") as f:
            self.entry(name, stat.S_IFREG | mode, f.read())

    def slink(self, name, target, mode):
        self.entry(name, stat.S_IFLNK | mode, target.encode())

    def nod(self, name, mode, kind, major, minor):
        fmt = {"c": stat.S_IFCHR, "b": stat.S_IFBLK}[kind]
        self.entry(name, fmt | mode, rdev=(major, minor))

    def tree(self, root):
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            rel = os.path.relpath(dirpath, root)
            if rel != ".":
                self.dir(rel, stat.S_IMODE(os.lstat(dirpath).st_mode))
            for name in sorted(filenames) + sorted(d for d in dirnames
                                                   if os.path.islink(os.path.join(dirpath, d))):
                path = os.path.join(dirpath, name)
                arc = os.path.normpath(os.path.join(rel, name))
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    self.slink(arc, os.readlink(path), 0o777)
                elif stat.S_ISREG(st.st_mode):
                    self.file(arc, path, stat.S_IMODE(st.st_mode))

    def finish(self):
        self.entry(TRAILER, 0)


def parse_list(lines, writer, where="<list>"):
    for number, line in enumerate(lines, 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        kind, args = words[0], words[1:]
        try:
            if kind == "dir" and len(args) == 2:
                writer.dir(args[0], int(args[1], 8))
            elif kind == "file" and len(args) == 3:
                writer.file(args[0], args[1], int(args[2], 8))
            elif kind == "slink" and len(args) == 3:
                writer.slink(args[0], args[1], int(args[2], 8))
            elif kind == "nod" and len(args) == 5 and args[2] in ("c", "b"):
                writer.nod(args[0], int(args[1], 8), args[2], int(args[3]), int(args[4]))
            else:
                raise ValueError(f"cannot read entry '{line.strip()}'")
        except (ValueError, OSError) as e:
            raise SystemExit(f"mkcpio: {where}:{number}: {e}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--root", help="add every file below this directory")
    parser.add_argument("list", nargs="?", help="entry list, or - for standard input")
    args = parser.parse_args(argv)
    if not args.root and not args.list:
        parser.error("give an entry list, --root, or both")

    with open(args.output, "wb") as out:
        writer = Writer(out)
        if args.root:
            writer.tree(args.root)
        if args.list == "-":
            parse_list(sys.stdin, writer, "<stdin>")
        elif args.list:
            with open(args.list) as f:
                parse_list(f, writer, args.list)
        writer.finish()


if __name__ == "__main__":
    main()
