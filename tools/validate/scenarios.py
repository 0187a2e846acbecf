"""The fixed scenarios: each starts the simulated phone with its switches,
runs kestrel against it through the real adb client and checks the result
against what the simulator holds."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import zipfile

import checks
import lab

ANSWERS = ["-backup", "sms", "-intrusion-logs", "no", "-download", "all", "-remove", "no"]
MODULES = ["backup", "intrusion_logs", "packages", "getprop", "dumpsys", "processes", "services",
           "bugreport", "files", "settings", "selinux", "environment", "root_binaries", "mounts",
           "logcat", "logs", "temp"]
ALL_COMPLETED = {m: "completed" for m in MODULES}
CUT = {"incomplete", "failed"}

# The folders the logs module copies: device folder, path below logs/.
LOG_SOURCES = [("/data/system/uiderrors.txt", "data/system/uiderrors.txt"),
               ("/data/anr/", "data/anr/"), ("/data/log/", "data/log/"),
               ("/sdcard/log/", "sdcard/log/")]
TMP_SOURCES = [("/data/local/tmp/", "")]


def start(lab_, switches=()):
    phone = lab_.phone(switches)
    if not lab_.connect(phone):
        raise RuntimeError("adb did not attach the simulated phone " + phone.serial)
    return phone, lab.snapshot(phone.root)


def console(r):
    return (r.out + r.err).decode("utf-8", errors="replace")


def said(r):
    """The run's ERROR lines (or, without any, its last output), on one line."""
    text = console(r)
    errors = [l.strip() for l in text.splitlines()
              if "ERROR" in l or l.startswith(("flag provided", "kestrel:", "error"))]
    return " | ".join(errors)[:400] if errors else text[-300:].replace("\n", " | ")


def check_status(sc, r, want, nist=()):
    sc.check("exit status", "status", r.status == want, evidence=f"exit status {r.status}",
             differs=f"exit status {r.status}, expected {want}; kestrel said: {said(r)}", nist=nist)


def check_acquisition(sc, lab_, phone, before, r, acq, run, hash_prefix="case/", copies=True,
                      verdicts=True):
    """The checks every whole acquisition of the ordinary phone gets."""
    checks.check_outputs(sc, acq, phone, run)
    checks.check_copies(sc, acq, phone, run, LOG_SOURCES, os.path.join(acq, "logs"), before,
                        "logs")
    checks.check_copies(sc, acq, phone, run, TMP_SOURCES, os.path.join(acq, "tmp"), before,
                        "temp")
    checks.check_single(sc, acq, "backup.ab", phone.etc("backup_sms.ab"))
    checks.check_single(sc, acq, "bugreport.zip", phone.etc("bugreport.zip"))
    checks.check_packages(sc, acq, phone, copied=verdicts)
    checks.check_listing(sc, acq, phone, before)
    checks.check_hash_list(sc, acq, hash_prefix)
    checks.check_sums(sc, acq)


# ---- the scenarios ----

def folder_mode(sc, lab_, opts):
    phone, before = start(lab_)
    watched = lab_.watched()
    log = os.path.join(lab_.scratch, "strace.log")
    import trace
    r = lab_.run(["-c", phone.serial, "-o", "case"] + ANSWERS,
                 trace_log=log if trace.available() else "")
    acq = os.path.join(lab_.work, "case")
    check_status(sc, r, 0, nist=("MDT-AO-02",))
    run = checks.check_statuses(sc, acq, ALL_COMPLETED, nist=("MDT-AO-02",))
    check_acquisition(sc, lab_, phone, before, r, acq, run)
    checks.check_outside(sc, lab_, watched)
    checks.check_traced(sc, lab_, log)
    checks.check_phone(sc, run, phone, before)


def encrypted_mode(sc, lab_, opts):
    phone, before = start(lab_)
    ident = os.path.join(lab_.keys, "id.txt")
    pub = os.path.join(lab_.keys, "key.txt")
    subprocess.run(["age-keygen", "-o", ident], check=True, capture_output=True)
    with open(pub, "wb") as f:
        f.write(subprocess.run(["age-keygen", "-y", ident], check=True, capture_output=True).stdout)
    watched = lab_.watched()
    log = os.path.join(lab_.scratch, "strace.log")
    import trace
    r = lab_.run(["-c", phone.serial, "-o", "case", "-key", pub] + ANSWERS,
                 trace_log=log if trace.available() else "")
    checks.check_traced(sc, lab_, log, encrypted=True)
    check_status(sc, r, 0, nist=("MDT-AO-02",))
    archives = [n for n in os.listdir(lab_.work) if n.endswith(".zip.age")]
    if not sc.check("one encrypted archive", "archive", len(archives) == 1,
                    evidence=", ".join(archives), differs=f"{len(archives)} archives in the working folder"):
        checks.check_outside(sc, lab_, watched)
        return
    archive = os.path.join(lab_.work, archives[0])
    # Before anything is decrypted: the workstation holds no plaintext.
    plain = []
    for d, names in lab_.watched().items():
        for n in sorted(names - watched.get(d, set())):
            p = os.path.join(d, n)
            if not os.path.isfile(p) or os.path.islink(p):
                continue
            if p in (archive, archive + ".sha256") or checks.ADB_NAMES.match(n):
                continue
            plain.append(os.path.relpath(p, lab_.scratch))
    head = checks.read(archive)[:21]
    sc.check("no plaintext file on disk", "plaintext", not plain and head == b"age-encryption.org/v1",
             evidence=f"archive starts with {head!r}",
             differs="files beside the archive: " + checks.short(plain) if plain
             else f"the archive starts with {head!r}")
    checks.check_outside(sc, lab_, watched, allowed=(r"^work/[^/]+\.zip\.age(\.sha256)?$",
                                                     r"^work/case$"))
    side = archive + ".sha256"
    ok = os.path.isfile(side) and subprocess.run(["sha256sum", "-c", "--strict", "--quiet", side],
                                                 cwd=lab_.work, capture_output=True).returncode == 0
    sc.check("archive digest matches its sidecar", "archive", ok,
             evidence=f"sha256 {lab.sha256_file(archive)}", differs="sha256sum -c of the sidecar failed")
    zpath = os.path.join(lab_.scratch, "decrypted.zip")
    d = subprocess.run(["age", "-d", "-i", ident, "-o", zpath, archive], capture_output=True)
    if not sc.check("archive decrypts with the examiner's identity", "archive", d.returncode == 0,
                    differs=d.stderr.decode(errors="replace")[:300]):
        return
    acq = os.path.join(lab_.scratch, "decrypted")
    try:
        with zipfile.ZipFile(zpath) as z:
            bad = z.testzip()
            names = [i.filename for i in z.infolist()]
            z.extractall(acq)
    except (zipfile.BadZipFile, OSError) as e:
        sc.check("archive is a sound ZIP", "archive", False, differs=str(e))
        return
    sc.check("archive is a sound ZIP", "archive", bad is None, evidence=f"{len(names)} entries",
             differs=f"CRC error in {bad}")
    sc.check("SHA256SUMS is the archive's last entry", "sums", names and names[-1] == "SHA256SUMS",
             evidence=f"last entry {names[-1] if names else ''}",
             differs=f"the last entry is {names[-1] if names else 'none'}",
             pending="SHA256SUMS (new in this release)")
    run = checks.check_statuses(sc, acq, ALL_COMPLETED, nist=("MDT-AO-02",))
    check_acquisition(sc, lab_, phone, before, r, acq, run, hash_prefix="", verdicts=False)
    checks.check_phone(sc, run, phone, before)


def signed(sc, lab_, opts):
    """kestrel -sign KEY: SHA256SUMS.sig, an OpenSSH signature (namespace
    "file") that ssh-keygen verifies with the examiner's public key."""
    pending = "kestrel -sign and SHA256SUMS.sig (new in this release)"
    phone, before = start(lab_)
    key = os.path.join(lab_.keys, "examiner")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "examiner", "-f", key],
                   check=True, capture_output=True)
    watched = lab_.watched()
    r = lab_.run(["-c", phone.serial, "-o", "case", "-m", "getprop", "-sign", key] + ANSWERS)
    acq = os.path.join(lab_.work, "case")
    sc.check("exit status", "status", r.status == 0, evidence=f"exit status {r.status}",
             differs=f"exit status {r.status}; kestrel said: {said(r)}", pending=pending)
    checks.check_sums(sc, acq)
    sig = os.path.join(acq, "SHA256SUMS.sig")
    ok, why = False, "no SHA256SUMS.sig"
    if os.path.isfile(sig) and os.path.isfile(os.path.join(acq, "SHA256SUMS")):
        allowed = os.path.join(lab_.keys, "allowed_signers")
        with open(allowed, "w") as f:
            f.write("examiner " + open(key + ".pub").read())
        with open(os.path.join(acq, "SHA256SUMS"), "rb") as data:
            v = subprocess.run(["ssh-keygen", "-Y", "verify", "-f", allowed, "-I", "examiner",
                                "-n", "file", "-s", sig], stdin=data, capture_output=True)
        ok, why = v.returncode == 0, (v.stdout + v.stderr).decode(errors="replace").strip()[:200]
    sc.check("SHA256SUMS.sig verifies with ssh-keygen -Y verify", "sums", ok, evidence=why,
             differs=why, pending=pending)
    checks.check_outside(sc, lab_, watched)


def age_keys(lab_):
    """A fresh age identity and its public key file."""
    ident = os.path.join(lab_.keys, "id.txt")
    pub = os.path.join(lab_.keys, "key.txt")
    if not os.path.exists(ident):
        subprocess.run(["age-keygen", "-o", ident], check=True, capture_output=True)
        with open(pub, "wb") as f:
            f.write(subprocess.run(["age-keygen", "-y", ident], check=True,
                                   capture_output=True).stdout)
    return ident, pub


def open_archive(sc, lab_, ident, into):
    """The one archive in the working folder, decrypted and unpacked into
    `into` (None when there is none or it cannot be read)."""
    archives = [n for n in os.listdir(lab_.work) if n.endswith(".zip.age")]
    if not sc.check("one encrypted archive", "archive", len(archives) == 1,
                    evidence=", ".join(archives), differs=f"{len(archives)} archives"):
        return None
    zpath = into + ".zip"
    d = subprocess.run(["age", "-d", "-i", ident, "-o", zpath, os.path.join(lab_.work, archives[0])],
                       capture_output=True)
    if not sc.check("archive decrypts", "archive", d.returncode == 0,
                    differs=d.stderr.decode(errors="replace")[:300]):
        return None
    try:
        with zipfile.ZipFile(zpath) as z:
            z.extractall(into)
    except (zipfile.BadZipFile, OSError) as e:
        sc.check("archive is a sound ZIP", "archive", False, differs=str(e))
        return None
    for n in archives:
        os.unlink(os.path.join(lab_.work, n))
        if os.path.exists(os.path.join(lab_.work, n + ".sha256")):
            os.unlink(os.path.join(lab_.work, n + ".sha256"))
    return into


def hostile_names(sc, lab_, opts):
    phone, before = start(lab_, ["files.hostile=1"])
    watched = lab_.watched()
    r = lab_.run(["-c", phone.serial, "-o", "case"] + ANSWERS)
    acq = os.path.join(lab_.work, "case")
    check_status(sc, r, 0)
    run = checks.check_statuses(sc, acq, ALL_COMPLETED)
    hostile = [k for k in before if re.search(r"[\n\\]|[^\x00-\x7f]", k)
               and k.startswith(("data/local/tmp", "data/log"))]
    sc.check("the phone holds hostile names", "bytes", len(hostile) >= 2,
             evidence=checks.short(hostile), differs="the hostile switch made no such files")
    checks.check_copies(sc, acq, phone, run, LOG_SOURCES, os.path.join(acq, "logs"), before, "logs")
    checks.check_copies(sc, acq, phone, run, TMP_SOURCES, os.path.join(acq, "tmp"), before, "temp")
    checks.check_listing(sc, acq, phone, before)
    checks.check_hash_list(sc, acq)
    checks.check_outside(sc, lab_, watched)
    checks.check_phone(sc, run, phone, before, pending_record=False)


def unreadable(sc, lab_, opts):
    phone, before = start(lab_, ["unreadable=1"])
    watched = lab_.watched()
    r = lab_.run(["-c", phone.serial, "-o", "case"] + ANSWERS)
    acq = os.path.join(lab_.work, "case")
    check_status(sc, r, 0)
    run = checks.check_statuses(sc, acq, {**ALL_COMPLETED, "logs": CUT | {"completed"}})
    noted = checks.not_copied(run)
    for path in ("/data/log/private.log", "/data/anr/anr_2024-12-16-21-03-11-458"):
        sc.check(f"{path} named as not copied", "record", bool(noted.get(path)),
                 evidence=noted.get(path, "")[:120], differs=f"run.json does not name {path}",
                 nist=("MDT-AO-05",))
        local = os.path.join(acq, "logs", path.lstrip("/"))
        sc.check(f"{path}: no copy holding an error text", "bytes", not os.path.exists(local),
                 differs=f"{local} exists")
    checks.check_copies(sc, acq, phone, run, LOG_SOURCES, os.path.join(acq, "logs"), before, "logs")
    checks.check_listing(sc, acq, phone, before)
    checks.check_hash_list(sc, acq)
    checks.check_outside(sc, lab_, watched)
    checks.check_phone(sc, run, phone, before, pending_record=False)


def refused_backup(sc, lab_, opts):
    phone, before = start(lab_, ["backup=refuse"])
    watched = lab_.watched()
    r = lab_.run(["-c", phone.serial, "-o", "case", "-m", "backup"] + ANSWERS)
    acq = os.path.join(lab_.work, "case")
    check_status(sc, r, 0)
    run = checks.check_statuses(sc, acq, {"backup": "failed"}, nist=("MDT-AO-05",))
    p = os.path.join(acq, "backup.ab")
    size = os.path.getsize(p) if os.path.isfile(p) else -1
    sc.check("no backup data invented", "bytes", size <= 0, evidence=f"backup.ab: {size} bytes",
             differs=f"backup.ab holds {size} bytes for a refused backup")
    sc.check("the console names the failure", "status", "backup" in console(r).lower()
             and "ERROR" in console(r), differs="no ERROR line about the backup",
             nist=("MDT-AO-05",))
    checks.check_hash_list(sc, acq)
    checks.check_outside(sc, lab_, watched)
    checks.check_phone(sc, run, phone, before, pending_record=False)


def cut_listing(sc, lab_, opts):
    phone, before = start(lab_, ["fault.drop=3000000"])
    watched = lab_.watched()
    r = lab_.run(["-c", phone.serial, "-o", "case", "-m", "files"] + ANSWERS)
    acq = os.path.join(lab_.work, "case")
    check_status(sc, r, 0)
    run = checks.check_statuses(sc, acq, {"files": CUT}, nist=("MDT-AO-06",))
    reason = checks.statuses(run).get("files", {}).get("reason", "")
    sc.check("the reason says the listing was cut", "record", "incomplete" in reason,
             evidence=reason[:160], differs=f"reason: {reason[:160]!r}", nist=("MDT-AO-06",))
    n, _ = checks.check_listing(sc, acq, phone, before, expect_cut=True) or (0, 0)
    # Later start folders may reach again what the cut one missed, so the
    # records that arrived are kept and counted, not required to be fewer.
    sc.check("what arrived is kept", "record", n > 0, evidence=f"{n} records in files.json",
             differs="files.json holds no records after the cut")
    checks.check_hash_list(sc, acq)
    checks.check_outside(sc, lab_, watched)


def cut_copy(sc, lab_, opts):
    phone, before = start(lab_, ["fault.drop=5000"])
    watched = lab_.watched()
    r = lab_.run(["-c", phone.serial, "-o", "case", "-m", "logs"] + ANSWERS)
    acq = os.path.join(lab_.work, "case")
    check_status(sc, r, 0)
    run = checks.check_statuses(sc, acq, {"logs": CUT}, nist=("MDT-AO-06",),
                                pending="statuses incomplete/failed for cut copies (new in this release)")
    whole, cut, named = checks.check_copies(sc, acq, phone, run, LOG_SOURCES,
                                            os.path.join(acq, "logs"), before, "logs", cut_ok=True)
    sc.check("the cut is named in run.json", "record", cut + named >= 1,
             evidence=f"{whole} whole, {cut} cut, {named} named",
             differs="no file named as cut or not copied", nist=("MDT-AO-06",))
    checks.check_hash_list(sc, acq)
    checks.check_outside(sc, lab_, watched)
    # Cut command outputs and a cut bug report: what arrived is kept, as a
    # prefix of the phone's bytes, and the module is not reported complete.
    for module, drop, result, truth in (("dumpsys", "300000", "dumpsys.txt", "dumpsys.txt"),
                                        ("bugreport", "100000", "bugreport.zip", "bugreport.zip")):
        lab_.clear("case")
        lab_.adb(["disconnect", phone.serial])
        phone = lab_.phone([f"fault.drop={drop}"], name=module)
        if not lab_.connect(phone):
            raise RuntimeError("adb did not attach the simulated phone " + phone.serial)
        before = lab.snapshot(phone.root)
        r = lab_.run(["-c", phone.serial, "-o", "case", "-m", module] + ANSWERS)
        check_status(sc, r, 0)
        run = checks.check_statuses(sc, acq, {module: CUT}, nist=("MDT-AO-06",),
                                    label=f" ({module} cut)")
        p = os.path.join(acq, result)
        got = checks.read(p) if os.path.isfile(p) else b""
        want = phone.etc(truth)
        sc.check(f"{result}: what arrived is kept and is not whole", "record",
                 0 < len(got) < len(want.strip()) and want.startswith(got),
                 evidence=f"{len(got)} of {len(want)} bytes kept",
                 differs=f"{result}: {len(got)} bytes kept of the phone's {len(want)}"
                 + ("" if want.startswith(got) else ", not a prefix of the phone's bytes"),
                 nist=("MDT-AO-06",))
        checks.check_hash_list(sc, acq)
        checks.check_phone(sc, run, phone, before, pending_record=False, link_cut=True)
    # An APK copy cut: the cut file kept apart and named, every other whole.
    lab_.clear("case")
    lab_.adb(["disconnect", phone.serial])
    phone = lab_.phone(["apk.large=3m", "fault.drop=1500000"], name="apk")
    if not lab_.connect(phone):
        raise RuntimeError("adb did not attach the simulated phone " + phone.serial)
    r = lab_.run(["-c", phone.serial, "-o", "case", "-m", "packages"] + ANSWERS)
    check_status(sc, r, 0)
    run = checks.check_statuses(sc, acq, {"packages": CUT}, nist=("MDT-AO-06",),
                                label=" (APK copy cut)",
                                pending="statuses incomplete/failed for cut copies (new in this release)")
    large = [d for n, files in checks.apk_truth(phone).items() if n == "org.example.large"
             for d, _ in files]
    noted = checks.not_copied(run)
    sc.check("the cut APK is named in run.json", "record", any(d in noted for d in large),
             evidence="; ".join(noted.get(d, "")[:120] for d in large),
             differs=f"run.json names none of {checks.short(large)}", nist=("MDT-AO-06",))
    checks.check_packages(sc, acq, phone, copied=True)
    checks.check_hash_list(sc, acq)
    # The same cut of the logs in encrypted mode: the archive's entries.
    lab_.clear("case")
    lab_.adb(["disconnect", phone.serial])
    phone = lab_.phone(["fault.drop=5000"], name="encrypted")
    if not lab_.connect(phone):
        raise RuntimeError("adb did not attach the simulated phone " + phone.serial)
    before = lab.snapshot(phone.root)
    ident, pub = age_keys(lab_)
    r = lab_.run(["-c", phone.serial, "-o", "case", "-m", "logs", "-key", pub] + ANSWERS)
    check_status(sc, r, 0)
    acq = open_archive(sc, lab_, ident, os.path.join(lab_.scratch, "cut-archive"))
    if acq:
        run = checks.check_statuses(
            sc, acq, {"logs": CUT}, nist=("MDT-AO-06",), label=" (logs cut, encrypted)",
            pending="statuses incomplete/failed for cut copies (new in this release)")
        whole, cut, named = checks.check_copies(sc, acq, phone, run, LOG_SOURCES,
                                                os.path.join(acq, "logs"), before,
                                                "logs (encrypted)", cut_ok=True)
        sc.check("the cut is named in run.json (encrypted)", "record", cut + named >= 1,
                 evidence=f"{whole} whole, {cut} cut, {named} named",
                 differs="no file named as cut or not copied", nist=("MDT-AO-06",))
        checks.check_hash_list(sc, acq, "")


def interrupt(sc, lab_, opts):
    phone, before = start(lab_, ["fault.rate=1m"])
    watched = lab_.watched()
    marker = b"Collecting list of files"
    seen = {}

    def when(text):
        if marker in text:
            seen.setdefault("at", time.time())
            return time.time() - seen["at"] > 1.5
        return False

    r = lab_.run(["-c", phone.serial, "-o", "case", "-m", "files"] + ANSWERS, interrupt_when=when)
    acq = os.path.join(lab_.work, "case")
    check_status(sc, r, 130, nist=("MDT-AO-06",))
    run = checks.check_statuses(sc, acq, {"files": "interrupted"}, nist=("MDT-AO-06",))
    if run is not None:
        sc.check("run.json says interrupted by SIGINT", "record",
                 run.get("interrupted") is True and "INT" in str(run.get("interrupted_by")),
                 evidence=f"interrupted={run.get('interrupted')} by {run.get('interrupted_by')!r}",
                 differs=f"interrupted={run.get('interrupted')} by {run.get('interrupted_by')!r}")
    checks.check_hash_list(sc, acq)
    checks.check_outside(sc, lab_, watched)
    checks.check_phone(sc, run, phone, before)


def no_tar(sc, lab_, opts):
    phone, before = start(lab_, ["tar=absent"])
    watched = lab_.watched()
    r = lab_.run(["-c", phone.serial, "-o", "case"] + ANSWERS)
    acq = os.path.join(lab_.work, "case")
    check_status(sc, r, 0)
    run = checks.check_statuses(sc, acq, ALL_COMPLETED)
    checks.check_copies(sc, acq, phone, run, LOG_SOURCES, os.path.join(acq, "logs"), before, "logs")
    checks.check_copies(sc, acq, phone, run, TMP_SOURCES, os.path.join(acq, "tmp"), before, "temp")
    checks.check_packages(sc, acq, phone, copied=True)
    checks.check_hash_list(sc, acq)
    checks.check_outside(sc, lab_, watched)
    checks.check_phone(sc, run, phone, before, pending_record=False)


def no_printf(sc, lab_, opts):
    # An ABI the collector is not built for: the phone's own find lists.
    phone, before = start(lab_, ["abi=x86_64", "find.printf=0"])
    watched = lab_.watched()
    r = lab_.run(["-c", phone.serial, "-o", "case", "-m", "files"] + ANSWERS)
    acq = os.path.join(lab_.work, "case")
    check_status(sc, r, 0)
    run = checks.check_statuses(sc, acq, {"files": "completed"})
    checks.check_listing(sc, acq, phone, before, with_metadata=False, links=False)
    checks.check_hash_list(sc, acq)
    checks.check_outside(sc, lab_, watched)
    checks.check_phone(sc, run, phone, before, pending_record=False)


def second_phone(sc, lab_, opts):
    phone, before = start(lab_)
    other = lab_.phone(["abi=armeabi-v7a"], name="other")
    if not lab_.connect(other):
        raise RuntimeError("adb did not attach the second simulated phone")
    other_before = lab.snapshot(other.root)
    other_services = len(other.services())
    watched = lab_.watched()
    r = lab_.run(["-c", phone.serial, "-o", "case", "-m", "getprop"] + ANSWERS)
    acq = os.path.join(lab_.work, "case")
    check_status(sc, r, 0)
    run = checks.check_statuses(sc, acq, {"getprop": "completed"})
    serial = ((run or {}).get("device") or {}).get("adb_serial")
    sc.check("the named phone was acquired", "device", serial == phone.serial,
             evidence=f"adb_serial {serial}", differs=f"adb_serial {serial}, named {phone.serial}")
    checks.check_outputs(sc, acq, phone, run, modules={"getprop"})
    extra = other.services()[other_services:]
    sc.check("no command reached the other phone", "device", not extra,
             evidence=f"{len(extra)} services opened on {other.serial}",
             differs="the other phone got: " + checks.short(e.decode(errors="replace") for e in extra))
    after = lab.snapshot(other.root)
    sc.check("the other phone is left as found", "phone", after == other_before,
             evidence=f"{len(after)} entries compared", differs="the other phone's files changed")
    checks.check_hash_list(sc, acq)
    checks.check_outside(sc, lab_, watched)
    checks.check_phone(sc, run, phone, before, pending_record=False)


def full_disk(sc, lab_, opts):
    """The output folder on a file system of 1 MiB (a tmpfs in a mount
    namespace of the run's own), and a dumpsys of 4 MiB."""
    probe = subprocess.run(["unshare", "-r", "-m", "sh", "-c",
                            f"mount -t tmpfs -o size=1m tmpfs '{lab_.work}'"], capture_output=True)
    if probe.returncode != 0:
        sc.skipped = ("a small file system cannot be mounted here (unshare -r -m, mount -t tmpfs: "
                      + probe.stderr.decode(errors="replace").strip()[:160] + ")")
        return
    phone, before = start(lab_, ["dumpsys.bytes=4m"])
    out = lab_.dir("full-disk-out")
    script = ("mount -t tmpfs -o size=1m tmpfs \"$WORK\" || exit 97; cd \"$WORK\"; \"$@\"; s=$?; "
              "cp case/run.json \"$OUT/\" 2>/dev/null; ls -la case > \"$OUT/listing\" 2>&1; exit $s")
    r = lab_.run(["-c", phone.serial, "-o", "case", "-m", "dumpsys"] + ANSWERS,
                 wrap=lambda argv: ["unshare", "-r", "-m", "env", f"WORK={lab_.work}", f"OUT={out}",
                                    "sh", "-c", script, "sh"] + argv)
    sc.check("the run ends by itself", "status", r.status in (0, 1),
             evidence=f"exit status {r.status}",
             differs=f"exit status {r.status}: " + console(r)[-300:].replace("\n", " | "),
             nist=("MDT-AO-05",))
    text = console(r)
    sc.check("the examiner is told the disk is full", "status",
             "no space left on device" in text.lower() and "ERROR" in text,
             differs="no message names the full disk", nist=("MDT-AO-05",))
    run = checks.load_json(os.path.join(out, "run.json"))
    status = checks.statuses(run).get("dumpsys", {}).get("status", "absent")
    sc.check("dumpsys is not reported complete", "record", status != "completed",
             evidence=f"dumpsys: {status} (run.json {'kept' if run is not None else 'not written'})",
             differs="run.json says dumpsys completed on a full disk")
    checks.check_phone(sc, run, phone, before, pending_record=False)


# name, title, in the quick set, function
SCENARIOS = [
    ("folder", "the ordinary phone, folder mode", True, folder_mode),
    ("encrypted", "the ordinary phone, encrypted mode (-key)", True, encrypted_mode),
    ("cut-copy", "the link cut in the middle of a copy", True, cut_copy),
    ("signed", "the hash list signed with the examiner's SSH key (-sign)", True, signed),
    ("hostile-names", "file names with line feeds, backslashes and bytes that are not UTF-8", False,
     hostile_names),
    ("unreadable", "files and folders the shell user cannot read", False, unreadable),
    ("refused-backup", "a backup refused on the phone", False, refused_backup),
    ("cut-listing", "the link cut in the middle of the file listing", False, cut_listing),
    ("interrupt", "Ctrl+C (SIGINT) during the file listing", False, interrupt),
    ("no-tar", "a phone without tar", False, no_tar),
    ("no-printf", "a phone whose find has no -printf (and no collector)", False, no_printf),
    ("second-phone", "a second phone attached to the same adb server", False, second_phone),
    ("full-disk", "a full output disk", False, full_disk),
]
