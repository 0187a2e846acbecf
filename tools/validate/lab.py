"""The lab: a simulated phone, an adb server of its own and kestrel runs.

Every scenario gets a scratch folder of its own that holds everything a run
may touch on the workstation: the kestrel executable (a copy, so that its
folder can be watched), HOME (adb's key), TMPDIR, XDG_RUNTIME_DIR (kestrel's
lock files) and the working folder the acquisition lands in. The adb server
listens on a loopback port of the lab's own (ANDROID_ADB_SERVER_PORT), so
the examiner's own adb server and real phones are never touched.
"""

import hashlib
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time


def free_port():
    # Below the ephemeral range, so that no program bound to port 0 takes it
    # in the meantime.
    while True:
        p = random.randrange(20000, 32000)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", p))
            return p
        except OSError:
            pass
        finally:
            s.close()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


class Phone:
    """One kestrel-devsim process; its TMPDIR is a folder of its own, so that
    the phone's root on the workstation can be found and read as the truth."""

    def __init__(self, devsim, scratch, switches=(), name="phone", profile=""):
        self.tmp = os.path.join(scratch, name)
        os.makedirs(self.tmp)
        self.services_log = os.path.join(self.tmp, "services.log")
        args = [devsim, "--services", self.services_log]
        if profile:
            args += ["--profile", profile]
        for s in switches:
            args += ["--set", s]
        env = dict(os.environ, TMPDIR=self.tmp)
        self.out = open(os.path.join(self.tmp, "devsim.out"), "w+b")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.out,
                                     stdin=subprocess.DEVNULL, env=env)
        line = self.proc.stdout.readline().decode(errors="replace").strip()
        if not line.startswith("ready "):
            self.proc.wait(10) if self.proc.poll() is None and not line else None
            self.out.flush()
            self.out.seek(0)
            said = self.out.read().decode(errors="replace")[-500:]
            self.stop()
            raise RuntimeError("kestrel-devsim did not start: " + (line + " " + said).strip())
        self.serial = line.split()[1]
        self.root = ""
        for n in os.listdir(self.tmp):
            if n.startswith("kestrel-devsim."):
                self.root = os.path.join(self.tmp, n, "root")
        if not self.root:
            self.stop()
            raise RuntimeError("the simulated phone's root was not found in " + self.tmp)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.out.close()

    def services(self):
        try:
            with open(self.services_log, "rb") as f:
                return [l for l in f.read().split(b"\n") if l]
        except OSError:
            return []

    def switch(self, name, fallback=""):
        """A value of the profile's switch file (NAME=VALUE lines)."""
        for line in self.etc("switches").decode(errors="replace").splitlines():
            k, _, v = line.partition("=")
            if k.strip().removeprefix("export ") == name:
                return v.strip().strip("'\"")
        return fallback

    def etc(self, name):
        """A file of the profile's own data (what the phone's tools print)."""
        with open(os.path.join(self.root, "system/etc/devsim", name), "rb") as f:
            return f.read()

    def real(self, device_path, follow_last=True):
        """The workstation path of device_path, its links followed inside the
        phone's root ("" when it leads nowhere); with follow_last false, a
        link at the end is the answer itself (as lstat sees it)."""
        parts = [p for p in device_path.split("/") if p]
        done = []
        hops = 0
        while parts:
            p = parts.pop(0)
            if not parts and not follow_last:
                done.append(p)
                break
            if p == ".":
                continue
            if p == "..":
                if done:
                    done.pop()
                continue
            here = os.path.join(self.root, *done, p)
            if os.path.islink(here):
                hops += 1
                if hops > 40:
                    return ""
                target = os.readlink(here)
                if target.startswith("/"):
                    done = []
                parts = [q for q in target.split("/") if q] + parts
                continue
            done.append(p)
        return os.path.join(self.root, *done)


# The shell user of the simulated phone and its groups.
SHELL_UID = 2000
SHELL_GIDS = {2000, 1004, 1007, 1011, 1015, 1028, 3001, 3002, 3003, 3006, 3009}


def shell_may(st, want):
    """Whether the phone's shell user has the access `want` (a mask of
    4 read, 2 write, 1 execute) to a file with status st. Unprivileged, the
    simulator gives every file to the shell user."""
    if os.geteuid() != 0 or st.st_uid == SHELL_UID:
        bits = (st.st_mode >> 6) & 7
    elif st.st_gid in SHELL_GIDS:
        bits = (st.st_mode >> 3) & 7
    else:
        bits = st.st_mode & 7
    return bits & want == want


# Folders of the phone's root that the sandbox binds from the workstation.
BOUND = ("proc", "dev", "sys")


def snapshot(root, digests=True):
    """Every entry below root (except the bound folders): relative path ->
    (kind, size, mode, mtime, sha256 or link target)."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            dirs[:] = [d for d in dirs if d not in BOUND]
            rel_dir = ""
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            rel = os.path.join(rel_dir, n) if rel_dir else n
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", 0, st.st_mode, int(st.st_mtime), os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", 0, st.st_mode, int(st.st_mtime), "")
            elif stat.S_ISREG(st.st_mode):
                d = ""
                if digests:
                    try:
                        d = sha256_file(p)
                    except OSError:
                        d = "?"
                out[rel] = ("file", st.st_size, st.st_mode, int(st.st_mtime), d)
            else:
                out[rel] = ("other", 0, st.st_mode, int(st.st_mtime), "")
    return out


def names_below(folder):
    """Every path below folder (relative), without digests."""
    out = set()
    for dirpath, dirs, files in os.walk(folder):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(dirpath, n), folder))
    return out


class Result:
    def __init__(self, status, out, err, seconds):
        self.status, self.out, self.err, self.seconds = status, out, err, seconds


class Lab:
    """The scratch folder of one scenario with its adb server."""

    def __init__(self, adb, kestrel, devsim, parent, profile=""):
        self.adb_exe, self.devsim, self.profile = adb, devsim, profile
        self.scratch = tempfile.mkdtemp(prefix="kestrel-validate.", dir=parent)
        self.bin = self.dir("bin")
        self.home = self.dir("home")
        self.tmp = self.dir("tmp")
        self.runtime = self.dir("runtime")
        os.chmod(self.runtime, 0o700)
        self.work = self.dir("work")
        self.keys = self.dir("keys")
        self.kestrel = os.path.join(self.bin, "kestrel")
        shutil.copy2(kestrel, self.kestrel)
        self.port = str(free_port())
        self.phones = []

    def dir(self, name):
        p = os.path.join(self.scratch, name)
        os.makedirs(p, exist_ok=True)
        return p

    def env(self):
        e = dict(os.environ)
        for k in ("ANDROID_SERIAL", "ANDROID_ADB_SERVER_ADDRESS"):
            e.pop(k, None)
        e.update(ANDROID_ADB_SERVER_PORT=self.port, HOME=self.home, TMPDIR=self.tmp,
                 XDG_RUNTIME_DIR=self.runtime, LC_ALL="C.UTF-8")
        return e

    def watched(self):
        """The workstation folders a run may write to, with the names in them."""
        return {d: names_below(d) for d in (self.bin, self.home, self.tmp, self.runtime, self.work)}

    def phone(self, switches=(), name="phone"):
        p = Phone(self.devsim, self.scratch, switches, name, self.profile)
        self.phones.append(p)
        return p

    def adb(self, args, timeout=60):
        r = subprocess.run([self.adb_exe] + args, env=self.env(), capture_output=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr

    def connect(self, phone):
        """adb connect, then waits until the phone is listed as a device."""
        self.adb(["start-server"])
        deadline = time.time() + 20
        while time.time() < deadline:
            self.adb(["connect", phone.serial])
            _, out, _ = self.adb(["devices"])
            for line in out.decode(errors="replace").splitlines():
                if line.split() == [phone.serial, "device"]:
                    return True
            time.sleep(0.2)
        return False

    def run(self, args, timeout=240, interrupt_when=None, interrupt_signal=signal.SIGINT,
            wrap=None, trace_log=""):
        """Runs kestrel with args in the working folder, stdin from /dev/null.
        interrupt_when(text so far) -> True sends interrupt_signal once;
        trace_log: run it under strace, writing its record there."""
        argv = [self.kestrel] + args
        if wrap:
            argv = wrap(argv)
        if trace_log:
            import trace
            argv = trace.wrap(argv, trace_log)
        start = time.time()
        outf = open(os.path.join(self.scratch, "kestrel.out"), "w+b")
        errf = open(os.path.join(self.scratch, "kestrel.err"), "w+b")
        proc = subprocess.Popen(argv, cwd=self.work, env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=outf, stderr=errf, start_new_session=True)
        sent = False
        while proc.poll() is None:
            if time.time() - start > timeout:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                break
            if interrupt_when and not sent:
                outf.flush()
                with open(outf.name, "rb") as f:
                    if interrupt_when(f.read()):
                        proc.send_signal(interrupt_signal)
                        sent = True
            time.sleep(0.05)
        status = proc.returncode if proc.returncode >= 0 else 128 - proc.returncode
        outf.seek(0)
        errf.seek(0)
        r = Result(status, outf.read(), errf.read(), time.time() - start)
        outf.close()
        errf.close()
        return r

    def clear(self, name):
        """Removes a finished acquisition from the working folder (kestrel
        leaves its files read-only)."""
        p = os.path.join(self.work, name)
        for dirpath, dirs, _ in os.walk(p):
            for d in dirs:
                os.chmod(os.path.join(dirpath, d), 0o700)
        shutil.rmtree(p, ignore_errors=True)

    def close(self):
        try:
            self.adb(["kill-server"], timeout=20)
        except Exception:
            pass
        for p in self.phones:
            p.stop()
        # Make what kestrel left read-only removable again.
        for dirpath, dirs, _ in os.walk(self.scratch):
            for d in dirs:
                try:
                    os.chmod(os.path.join(dirpath, d), 0o700)
                except OSError:
                    pass
        shutil.rmtree(self.scratch, ignore_errors=True)
