"""mkcpio writes archives that GNU cpio reads back exactly, in the "newc" layout."""

import io
import os
import stat
import subprocess
import tempfile
import unittest

import mkcpio


def entries(data):
    """Parse a newc archive: (name, mode, size, data, rdevmajor, rdevminor) per entry."""
    out, off = [], 0
    while True:
        hdr = data[off:off + 110]
        assert hdr[:6] == b"070701", hdr[:6]
        f = [int(hdr[6 + 8 * i:14 + 8 * i], 16) for i in range(13)]
        namesize, filesize = f[11], f[6]
        name = data[off + 110:off + 110 + namesize - 1].decode()
        off = (off + 110 + namesize + 3) & ~3
        body = data[off:off + filesize]
        off = (off + filesize + 3) & ~3
        if name == "TRAILER!!!":
            return out, off
        out.append((name, f[1], filesize, body, f[9], f[10]))


class MkcpioTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.src = os.path.join(self.dir, "src.txt")
        with open(self.src, "w") as f:
            f.write("hello\n")

    def tearDown(self):
        self.tmp.cleanup()

    def build(self, listing, root=None):
        lst = os.path.join(self.dir, "list")
        with open(lst, "w") as f:
            f.write(listing)
        out = os.path.join(self.dir, "out.cpio")
        args = ["-o", out, lst] + (["--root", root] if root else [])
        mkcpio.main(args)
        with open(out, "rb") as f:
            return out, f.read()

    def test_layout_of_each_kind_of_entry(self):
        _, data = self.build(f"""# a comment
dir /etc 0755
file /etc/hello {self.src} 0644
slink /hello etc/hello 0777
nod /dev/console 0600 c 5 1
""")
        got, end = entries(data)
        self.assertEqual(end, len(data), "the trailer ends the archive")
        self.assertEqual(len(data) % 4, 0)
        self.assertEqual([(n, m) for n, m, *_ in got], [
            ("etc", stat.S_IFDIR | 0o755),
            ("etc/hello", stat.S_IFREG | 0o644),
            ("hello", stat.S_IFLNK | 0o777),
            ("dev/console", stat.S_IFCHR | 0o600),
        ])
        self.assertEqual(got[1][3], b"hello\n")
        self.assertEqual(got[2][3], b"etc/hello")
        self.assertEqual(got[3][4:], (5, 1))

    def test_gnu_cpio_extracts_the_same_files(self):
        out, _ = self.build(f"dir /a 0750\nfile /a/b {self.src} 0600\nslink /c a/b 0777\n")
        dest = os.path.join(self.dir, "x")
        os.mkdir(dest)
        with open(out, "rb") as f:
            subprocess.run(["cpio", "-idm", "--quiet"], stdin=f, cwd=dest, check=True)
        with open(os.path.join(dest, "a", "b")) as f:
            self.assertEqual(f.read(), "hello\n")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(dest, "a", "b")).st_mode), 0o600)
        self.assertEqual(os.readlink(os.path.join(dest, "c")), "a/b")

    def test_tree_and_reproducibility(self):
        root = os.path.join(self.dir, "tree")
        os.makedirs(os.path.join(root, "sub"))
        with open(os.path.join(root, "sub", "f"), "w") as f:
            f.write("x")
        os.symlink("sub/f", os.path.join(root, "l"))
        _, first = self.build("", root=root)
        _, second = self.build("", root=root)
        self.assertEqual(first, second)
        names = [n for n, *_ in entries(first)[0]]
        self.assertEqual(sorted(names), ["l", "sub", "sub/f"])

    def test_bad_lines_are_reported_with_their_number(self):
        with self.assertRaises(SystemExit) as cm:
            self.build("dir /a 0755\nfile /b\n")
        self.assertIn(":2:", str(cm.exception))
        with self.assertRaises(SystemExit):
            self.build("nod /d 0600 x 1 2\n")


if __name__ == "__main__":
    unittest.main()
