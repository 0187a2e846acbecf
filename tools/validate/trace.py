"""What a traced run wrote: strace's record of every call that creates,
opens for writing, renames or links a file, by process."""

import codecs
import os
import re
import shutil

CALLS = ("open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,symlink,"
         "symlinkat,execve,clone,clone3,fork,vfork,unlink,unlinkat")
WRITE_FLAGS = ("O_WRONLY", "O_RDWR", "O_CREAT")
LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
QUOTED = re.compile(r'(?:(-?\d+|AT_FDCWD)<([^>]*)>|AT_FDCWD)?,?\s*"((?:[^"\\]|\\.)*)"')


def available():
    return shutil.which("strace") is not None


def wrap(argv, log):
    return ["strace", "-f", "-qq", "-y", "-e", "signal=none", "-e", "trace=" + CALLS, "-o", log] + argv


def unquote(s):
    return codecs.escape_decode(s.encode("latin-1", "backslashreplace"))[0].decode(
        "utf-8", "surrogateescape")


def writes(log, cwd, removed=None):
    """(pid, program, absolute path) of every successful write-class call;
    the paths removed (unlink) are added to the set `removed` when given."""
    programs, out = {}, []
    try:
        with open(log, "r", encoding="latin-1") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        pid, call, args, ret = m.group(1), m.group(2), m.group(3), int(m.group(4))
        if ret < 0:
            continue
        if call in ("clone", "clone3", "fork", "vfork"):
            programs[str(ret)] = programs.get(pid, "?")
            continue
        paths = []
        for q in QUOTED.finditer(args):
            base, name = q.group(2), unquote(q.group(3))
            if not name.startswith("/"):
                name = os.path.join(unquote(base) if base else cwd, name)
            paths.append(os.path.normpath(name))
        if call == "execve":
            if paths:
                programs[pid] = os.path.basename(paths[0])
            continue
        if call in ("unlink", "unlinkat"):
            if removed is not None:
                removed.update(paths)
            continue
        if call in ("open", "openat") and not any(f in args for f in WRITE_FLAGS):
            continue
        if call in ("symlink", "symlinkat"):
            paths = paths[1:]  # the link, not its target
        for p in paths:
            out.append((pid, programs.get(pid, "?"), p))
    return out
