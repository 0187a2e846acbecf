"""kestrel-validate's own readers: the names kestrel gives copies, strace's
record of what a run wrote, and links followed inside the phone's root."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, sys.argv.pop(1))
sys.dont_write_bytecode = True

import checks  # noqa: E402
import lab  # noqa: E402
import trace  # noqa: E402


class StoredName(unittest.TestCase):
    def test_table(self):
        for device, stored in [("plain name.txt", "plain name.txt"), ("back\\slash", "back%5Cslash"),
                               ("line\nfeed", "line%0Afeed"), ("50%", "50%25"), ("tab\there", "tab%09here"),
                               ("del\x7f", "del%7F"), ("caf\u00e9", "caf\u00e9"),
                               ("bad\udcff", "bad\udcff"), ("sub/dir\\x", "sub/dir%5Cx")]:
            self.assertEqual(checks.stored_name(device), stored, repr(device))

    def test_printable(self):
        self.assertEqual(checks.printable("a\nb\udce9"), "a\\x0ab\\xe9")


class Trace(unittest.TestCase):
    LOG = r'''100 execve("/work/bin/kestrel", ["kestrel"], 0x7ffd /* 3 vars */) = 0
100 openat(AT_FDCWD</work>, "case/getprop.txt", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0600) = 3</work/case/getprop.txt>
100 openat(AT_FDCWD</work>, "/etc/hosts", O_RDONLY|O_CLOEXEC) = 3</etc/hosts>
100 openat(AT_FDCWD</work>, "/no/such", O_WRONLY|O_CREAT, 0600) = -1 ENOENT (No such file or directory)
100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 101
101 openat(5</tmp/out dir>, "a \"quoted\"\nname", O_RDWR|O_CREAT, 0600) = 4</tmp/out dir/a>
102 execve("/usr/bin/adb", ["adb"], 0x7ffd /* 3 vars */) = 0
102 mkdir("/home/x/.android", 0750) = 0
100 rename("case/x.tmp", "/elsewhere/x") = 0
100 symlink("/target", "case/link") = 0
'''

    def test_writes(self):
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            f.write(self.LOG)
        try:
            got = trace.writes(f.name, "/work")
        finally:
            os.unlink(f.name)
        self.assertEqual(got, [
            ("100", "kestrel", "/work/case/getprop.txt"),
            ("101", "kestrel", '/tmp/out dir/a "quoted"\nname'),
            ("102", "adb", "/home/x/.android"),
            ("100", "kestrel", "/work/case/x.tmp"),
            ("100", "kestrel", "/elsewhere/x"),
            ("100", "kestrel", "/work/case/link"),
        ])


class PhoneRoot(unittest.TestCase):
    def test_links_followed_inside_the_root(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "storage/emulated/0/log"))
            os.makedirs(os.path.join(root, "storage/self"))
            os.symlink("/storage/self/primary", os.path.join(root, "sdcard"))
            os.symlink("/storage/emulated/0", os.path.join(root, "storage/self/primary"))
            os.symlink("../../../../etc", os.path.join(root, "storage/emulated/0/up"))
            phone = lab.Phone.__new__(lab.Phone)
            phone.root = root
            self.assertEqual(phone.real("/sdcard/log/x"), os.path.join(root, "storage/emulated/0/log/x"))
            self.assertEqual(phone.real("/sdcard", follow_last=False), os.path.join(root, "sdcard"))
            # A link never leads out of the root.
            self.assertEqual(phone.real("/sdcard/up/passwd"), os.path.join(root, "etc/passwd"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
