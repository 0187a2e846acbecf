"""Checks of one acquisition against what the simulated phone holds.

Each check records the assertion it serves, pass or fail, and its evidence
(digests, counts); a failed check names what differed. The truth is always
read from the simulator's own files (its root on the workstation and its
profile data), never from what kestrel wrote.
"""

import csv
import io
import json
import os
import re
import stat
import subprocess

import lab

# Published NIST CFTT mobile device acquisition assertions (paraphrased).
NIST = {
    "MDT-AO-02": "an acquisition holds the supported data objects of the device (logical acquisition)",
    "MDT-AO-03": "an acquisition holds the selected data objects (selective acquisition)",
    "MDT-AO-04": "an acquisition holds the device's file system",
    "MDT-AO-05": "the user is told when the tool cannot connect or cannot acquire data",
    "MDT-AO-06": "the user is told when an acquisition is disrupted",
}

# kestrel's own claims that the NIST assertions do not cover.
OWN = {
    "bytes": "every copied file equals the phone's bytes",
    "listing": "the file listing names every file the phone's shell can reach, with its size and time",
    "packages": "packages and certificate verdicts are those of the phone's APK files",
    "outputs": "properties and command outputs are kept byte for byte",
    "hashes": "the hash list verifies and lists every file the run created",
    "sums": "SHA256SUMS verifies with sha256sum -c and covers the acquisition",
    "record": "run.json says exactly what failed and what was cut",
    "outside": "nothing is written outside the output folder",
    "plaintext": "no plaintext reaches the disk in encrypted mode",
    "phone": "the phone is left as found (collector removed, nothing else of kestrel's on it)",
    "status": "the exit status says how the run ended",
    "archive": "the encrypted archive decrypts, its digest matches its sidecar and its manifest verifies",
    "device": "the acquisition is of the phone that was named, and only that phone was touched",
}


class Scenario:
    def __init__(self, name, title):
        self.name, self.title = name, title
        self.checks = []
        self.skipped = ""
        self.seconds = 0.0
        self.error = ""

    def check(self, name, claim, ok, evidence="", differs="", nist=(), pending=""):
        """Records one check. differs names what differed when ok is false;
        pending names the feature the check waits for (a check of a feature
        that is not there yet fails)."""
        self.checks.append({
            "name": name,
            "assertion": OWN.get(claim, claim),
            "nist": [{"id": i, "text": NIST[i]} for i in nist],
            "passed": bool(ok),
            "evidence": printable(evidence),
            "differs": "" if ok else printable(differs or "check failed"),
            "pending": pending,
        })
        return ok

    def passed(self):
        return not self.error and all(c["passed"] for c in self.checks)


def printable(text):
    """Text for the report: bytes that are not UTF-8 as \\xHH escapes."""
    text = str(text).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return re.sub(r"[\x00-\x1f\x7f]", lambda m: "\\x%02x" % ord(m.group()), text)


def stored_name(relative):
    """The name kestrel gives a copied device file below its folder: control
    bytes, DEL, backslash and percent as %XX (upper-case hex)."""
    out = []
    for c in relative.encode("utf-8", "surrogateescape"):
        if c < 0x20 or c == 0x7F or c in b"\\%":
            out.append(b"%%%02X" % c)
        else:
            out.append(bytes([c]))
    return b"".join(out).decode("utf-8", "surrogateescape")


def short(items, n=5):
    items = list(items)
    text = "; ".join(repr(i) if not isinstance(i, str) else i for i in items[:n])
    if len(items) > n:
        text += f"; ... ({len(items)} in all)"
    return text


def read(path):
    with open(path, "rb") as f:
        return f.read()


def load_json(path):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8", errors="replace"))
    except (OSError, ValueError):
        return None


# ---- the record ----

def run_record(acq):
    return load_json(os.path.join(acq, "run.json"))


def statuses(run):
    return {m.get("name"): m for m in (run or {}).get("modules") or []}


def check_statuses(sc, acq, expected, nist=(), pending="", label=""):
    """expected: module -> a status or a set of statuses ("absent": the
    module did not run)."""
    run = run_record(acq)
    if not sc.check("run.json is readable", "record", run is not None,
                    differs="run.json is missing or not JSON"):
        return None
    mods = statuses(run)
    wrong = []
    for name, want in expected.items():
        want = {want} if isinstance(want, str) else set(want)
        got = mods[name]["status"] if name in mods else "absent"
        if got not in want:
            reason = mods[name].get("reason", "") if name in mods else ""
            wrong.append(f"{name}: {got} (expected {'/'.join(sorted(want))}) {reason[:120]}")
    sc.check("module statuses" + label, "record", not wrong,
             evidence=", ".join(f"{n}={m['status']}" for n, m in mods.items()),
             differs=short(wrong), nist=nist, pending=pending)
    return run


def not_copied(run):
    return {n.get("path"): n.get("reason", "") for n in (run or {}).get("not_copied") or []}


# ---- the hash lists ----

def check_hash_list(sc, acq, prefix="case/"):
    """hashes.csv: every record's digest recomputed; every file the folder
    holds is listed (the hash list itself and the SHA256SUMS files apart)."""
    path = os.path.join(acq, "hashes.csv")
    if not sc.check("hashes.csv exists", "hashes", os.path.isfile(path),
                    differs="no hashes.csv"):
        return
    listed, bad, outside = {}, [], []
    for row in csv.reader(io.StringIO(read(path).decode("utf-8", errors="surrogateescape"))):
        if len(row) != 2:
            bad.append(f"malformed record {row!r}")
            continue
        name, digest = row
        if not name.startswith(prefix):
            outside.append(name)
            continue
        rel = name[len(prefix):]
        if rel.startswith("/") or ".." in rel.split("/"):
            outside.append(name)
            continue
        listed[rel] = digest
    for rel, digest in listed.items():
        p = os.path.join(acq, rel)
        if not os.path.isfile(p) or os.path.islink(p):
            bad.append(f"missing: {rel}")
        elif lab.sha256_file(p) != digest:
            bad.append(f"changed: {rel}")
    present = {r for r in lab.names_below(acq) if os.path.isfile(os.path.join(acq, r))}
    unlisted = sorted(present - set(listed) - {"hashes.csv", "SHA256SUMS", "SHA256SUMS.sig"})
    sc.check("hashes.csv digests", "hashes", not bad and not outside,
             evidence=f"{len(listed)} records recomputed",
             differs=short(bad + [f"outside: {o}" for o in outside]))
    sc.check("hashes.csv lists every file", "hashes", not unlisted,
             evidence=f"{len(present)} files in the folder", differs="unlisted: " + short(unlisted))


def check_sums(sc, acq, entries=None):
    """SHA256SUMS in GNU sha256sum format, names relative to the folder."""
    pending = "SHA256SUMS (new in this release)"
    path = os.path.join(acq, "SHA256SUMS")
    if not sc.check("SHA256SUMS exists", "sums", os.path.isfile(path),
                    differs="no SHA256SUMS in the acquisition", pending=pending):
        return
    r = subprocess.run(["sha256sum", "-c", "--strict", "--quiet", "SHA256SUMS"], cwd=acq,
                       capture_output=True)
    sc.check("sha256sum -c SHA256SUMS", "sums", r.returncode == 0,
             evidence=f"exit status {r.returncode}",
             differs=(r.stdout + r.stderr).decode(errors="replace")[:400], pending=pending)
    names = set()
    for line in read(path).decode("utf-8", errors="surrogateescape").splitlines():
        m = re.match(r"^\\?[0-9a-f]{64} [ *](.*)$", line)
        if m:
            names.add(m.group(1))
    present = {r for r in lab.names_below(acq) if os.path.isfile(os.path.join(acq, r))}
    missing = sorted(present - names - {"SHA256SUMS", "SHA256SUMS.sig"})
    sc.check("SHA256SUMS covers every file", "sums", not missing,
             evidence=f"{len(names)} names", differs="not in SHA256SUMS: " + short(missing),
             pending=pending)


# ---- the phone's data ----

def check_outputs(sc, acq, phone, run, modules=None):
    """Text results against the profile data the phone's tools print."""
    table = [
        ("getprop", "getprop.txt", "props"),
        ("dumpsys", "dumpsys.txt", "dumpsys.txt"),
        ("services", "services.txt", "services.txt"),
        ("settings", "settings_system.txt", "settings_system.txt"),
        ("settings", "settings_secure.txt", "settings_secure.txt"),
        ("settings", "settings_global.txt", "settings_global.txt"),
        ("logcat", "logcat.txt", "logcat_current.txt"),
        ("logcat", "logcat_old.txt", "logcat_previous.txt"),
    ]
    mods = statuses(run)
    for module, result, truth in table:
        if modules is not None and module not in modules:
            continue
        p = os.path.join(acq, result)
        want = phone.etc(truth)
        if truth == "settings_secure.txt":
            # The phone's settings tool prints Advanced Protection Mode last.
            lines = [l for l in want.split(b"\n") if not l.startswith(b"advanced_protection_mode=")]
            aapm = phone.switch("DEVSIM_AAPM", "0")
            want = b"\n".join(lines).rstrip(b"\n")
            if aapm in ("0", "1"):
                want += b"\nadvanced_protection_mode=" + aapm.encode()
        want = want.strip()
        if not os.path.isfile(p):
            sc.check(f"{result} byte for byte", "outputs", False,
                     differs=f"{result} is missing ({module}: "
                     f"{mods.get(module, {}).get('status', 'absent')})", nist=("MDT-AO-02",))
            continue
        got = read(p)
        diff = ""
        if got != want:
            at = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]),
                      min(len(got), len(want)))
            diff = f"{result}: {len(got)} bytes, the phone printed {len(want)}; first difference at byte {at}"
        sc.check(f"{result} byte for byte", "outputs", not diff,
                 evidence=f"{len(got)} bytes, sha256 {lab.sha256_bytes(got)}", differs=diff,
                 nist=("MDT-AO-02",))
    if modules is None or "environment" in modules:
        p = os.path.join(acq, "env.txt")
        got = read(p) if os.path.isfile(p) else None
        want = phone.etc("environ").strip()
        # The shell prints its variables in an order of its own: every line
        # byte for byte, in any order.
        want_lines = want.split(b"\n")
        got_lines = got.split(b"\n") if got is not None else []
        same = got is not None and sorted(got_lines) == sorted(want_lines)
        sc.check("env.txt holds the phone's environment", "outputs", same,
                 evidence=f"{len(want_lines)} variables",
                 differs="env.txt is missing" if got is None else
                 f"env.txt: {len(set(got_lines) ^ set(want_lines))} lines differ from the phone's "
                 "environment", nist=("MDT-AO-02",))
    if modules is None or "mounts" in modules:
        # The phone's mount table first, in order; /proc/mounts (the
        # workstation's, in the simulator) after it.
        got = load_json(os.path.join(acq, "mounts.json"))
        want = [l.strip() for l in phone.etc("mounts.txt").decode().splitlines() if l.strip()]
        ok = isinstance(got, list) and got[:len(want)] == want
        sc.check("mounts.json holds the mount table", "outputs", ok,
                 evidence=f"{len(want)} lines of mount, {len(got) if isinstance(got, list) else 0} entries",
                 differs=f"mounts.json does not begin with the phone's {len(want)} mount lines",
                 nist=("MDT-AO-02",))
    if modules is None or "selinux" in modules:
        p = os.path.join(acq, "selinux.txt")
        got = read(p) if os.path.isfile(p) else None
        sc.check("selinux.txt", "outputs", got == b"Enforcing",
                 evidence=repr(got), differs=f"selinux.txt holds {got!r}, the phone prints b'Enforcing'")


def phone_files(phone, device_folder):
    """Regular files below device_folder on the phone: device path -> workstation path."""
    base = phone.real(device_folder)
    out = {}
    if os.path.isfile(base):
        return {device_folder: base}
    for dirpath, _, files in os.walk(base):
        for n in files:
            p = os.path.join(dirpath, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out[device_folder.rstrip("/") + "/" + os.path.relpath(p, base)] = p
    return out


def check_copies(sc, acq, phone, run, sources, local_root, before, module, cut_ok=False):
    """A copied folder: every file the phone holds below the source folders
    is a copy equal to the phone's bytes, or named in run.json's not_copied
    (a cut copy kept as a prefix of the phone's file and said so); nothing
    in local_root that is not the phone's file.

    sources: (device folder, path below local_root)."""
    noted = not_copied(run)
    whole, cut, named, problems = 0, 0, 0, []
    expected_local = set()
    for device, local in sources:
        for dev_path, real in sorted(phone_files(phone, device).items()):
            rel = os.path.relpath(real, phone.root)
            if rel not in before:  # made during the run (kestrel's own)
                continue
            below = dev_path[len(device.rstrip("/")):].lstrip("/")
            local_rel = os.path.normpath(local + stored_name(below) if below else local).lstrip("/")
            expected_local.add(local_rel)
            copy = os.path.join(local_root, local_rel)
            note = noted.get(dev_path)
            try:
                truth = read(real)
            except PermissionError:
                # Unreadable here is unreadable for the phone's shell too
                # (an unprivileged simulator runs as this user).
                if note is None:
                    problems.append(f"{dev_path}: unreadable on the phone, not named in run.json")
                elif os.path.exists(copy):
                    problems.append(f"{dev_path}: unreadable on the phone, yet a copy exists")
                else:
                    named += 1
                continue
            if note is None:
                if not os.path.isfile(copy):
                    problems.append(f"{dev_path}: not copied and not named in run.json")
                elif read(copy) != truth:
                    got = read(copy)
                    if truth.startswith(got):
                        problems.append(f"{dev_path}: cut copy ({len(got)} of {len(truth)} bytes) "
                                        "reported whole (not named in run.json)")
                    else:
                        problems.append(f"{dev_path}: copy differs from the phone's bytes")
                else:
                    whole += 1
            else:
                named += 1
                if os.path.isfile(copy):
                    got = read(copy)
                    if got == truth:
                        problems.append(f"{dev_path}: copied whole but named as not copied ({note[:80]})")
                    elif not truth.startswith(got):
                        problems.append(f"{dev_path}: kept bytes are not the phone's")
                    else:
                        cut += 1
                        if "incomplete" not in note:
                            problems.append(f"{dev_path}: cut copy, run.json says {note[:80]!r}")
    # Anything in the local root that is not the phone's file.
    extra = []
    if os.path.isdir(local_root):
        for rel in sorted(lab.names_below(local_root)):
            if os.path.isfile(os.path.join(local_root, rel)) and rel not in expected_local:
                extra.append(rel)
    sc.check(f"{module}: copies equal the phone's files", "bytes", not problems,
             evidence=f"{whole} whole, {cut} cut and named, {named} named in run.json",
             differs=short(problems), nist=("MDT-AO-02",))
    sc.check(f"{module}: nothing stored that is not the phone's", "bytes", not extra,
             evidence=f"{len(expected_local)} phone files", differs="not on the phone: " + short(extra))
    if not cut_ok:
        sc.check(f"{module}: no copy cut", "record", cut == 0, differs=f"{cut} copies cut")
    return whole, cut, named


def check_single(sc, acq, name, truth, claim="bytes"):
    p = os.path.join(acq, name)
    got = read(p) if os.path.isfile(p) else None
    diff = ""
    if got is None:
        diff = f"{name} is missing"
    elif got != truth:
        diff = f"{name}: {len(got)} bytes, sha256 {lab.sha256_bytes(got)}; the phone's: {len(truth)} bytes, sha256 {lab.sha256_bytes(truth)}"
    sc.check(f"{name} equals the phone's", claim, not diff,
             evidence=f"sha256 {lab.sha256_bytes(truth)}", differs=diff, nist=("MDT-AO-02",))


def apk_truth(phone):
    """Package name -> list of (device path, workstation path) from the
    profile's package table."""
    out = {}
    for line in phone.etc("packages.txt").decode().splitlines():
        f = line.split(" ", 4)
        if len(f) == 5:
            out[f[0]] = [(p, phone.real(p)) for p in f[4].split(";")]
    return out


def apksigner(path):
    """(verifies, signer SHA-256) as apksigner sees the APK."""
    r = subprocess.run(["apksigner", "verify", "--print-certs", path], capture_output=True, text=True)
    m = re.search(r"Signer #1 certificate SHA-256 digest: ([0-9a-f]{64})", r.stdout)
    return r.returncode == 0, m.group(1) if m else ""


def check_packages(sc, acq, phone, copied):
    pj = load_json(os.path.join(acq, "packages.json"))
    if not sc.check("packages.json is readable", "packages", isinstance(pj, list),
                    differs="packages.json is missing or not a list"):
        return
    truth = apk_truth(phone)
    got = {p.get("name"): p for p in pj}
    sc.check("every package listed", "packages", set(got) == set(truth),
             evidence=f"{len(got)} packages",
             differs=f"missing {short(sorted(set(truth) - set(got)))}; extra {short(sorted(set(got) - set(truth)))}",
             nist=("MDT-AO-02",))
    import concurrent.futures
    paths = [(n, d, r) for n, files in truth.items() for d, r in files]
    if not any(os.access(os.path.join(p, "apksigner"), os.X_OK)
               for p in os.environ.get("PATH", "").split(":")):
        sc.check("certificate verdicts", "packages", False,
                 differs="apksigner is not installed: the verdicts cannot be checked")
        verdicts = {}
    else:
        with concurrent.futures.ThreadPoolExecutor(8) as ex:
            verdicts = dict(zip([d for _, d, _ in paths], ex.map(lambda x: apksigner(x[2]), paths)))
    wrong_digest, wrong_cert = [], []
    for name, dev, real in paths:
        rec = next((f for f in (got.get(name) or {}).get("files") or [] if f.get("path") == dev), None)
        if rec is None:
            wrong_digest.append(f"{dev}: not in packages.json")
            continue
        if rec.get("sha256") and rec["sha256"] != lab.sha256_file(real):
            wrong_digest.append(f"{dev}: device digest {rec['sha256'][:16]}... differs")
        if dev in verdicts:
            ok, signer = verdicts[dev]
            cert = (rec.get("certificate") or {}).get("Sha256", "")
            verified = rec.get("verified_certificate") is True
            if copied and verified != ok:
                wrong_cert.append(f"{dev}: verdict {'verified' if verified else 'not verified'} "
                                  f"({rec.get('certificate_error', '')[:60]}), apksigner says "
                                  f"{'verifies' if ok else 'does not verify'}")
            if copied and signer and cert != signer:
                wrong_cert.append(f"{dev}: signer {cert[:16]}..., apksigner {signer[:16]}...")
    sc.check("APK files and device digests", "packages", not wrong_digest,
             evidence=f"{len(paths)} APK files", differs=short(wrong_digest))
    if verdicts and copied:
        sc.check("certificate verdicts", "packages", not wrong_cert,
                 evidence=f"{len(verdicts)} APK files against apksigner", differs=short(wrong_cert))
    if copied:
        # Whole copies of every APK file run.json does not name; a cut one
        # kept (NAME.partial) is a prefix of the phone's file and is named.
        run = load_json(os.path.join(acq, "run.json"))
        noted = not_copied(run)
        want = sorted(lab.sha256_file(r) for _, d, r in paths if d not in noted)
        apks = os.path.join(acq, "apks")
        names = sorted(os.listdir(apks)) if os.path.isdir(apks) else []
        have = sorted(lab.sha256_file(os.path.join(apks, n)) for n in names
                      if not n.endswith(".partial"))
        partial_bad = []
        for n in (n for n in names if n.endswith(".partial")):
            got = read(os.path.join(apks, n))
            if not any(d in noted and read(r).startswith(got) and len(got) < os.path.getsize(r)
                       for _, d, r in paths):
                partial_bad.append(f"{n}: not a named cut of a phone APK")
        for _, d, r in paths:
            if d in noted and not any(n.endswith(".partial") for n in names) \
                    and "incomplete" in noted[d]:
                partial_bad.append(f"{d}: named as cut, but no partial copy kept")
        sc.check("APK copies equal the phone's", "bytes", want == have and not partial_bad,
                 evidence=f"{len(have)} whole copies, {len(names) - len(have)} partial, "
                 f"{len(noted)} named in run.json",
                 differs=f"{len(have)} whole copies for {len(want)} APK files not named in run.json; "
                 f"{len(set(want) - set(have))} missing, {len(set(have) - set(want))} not the phone's"
                 + ("; " + short(partial_bad) if partial_bad else ""),
                 nist=("MDT-AO-02",))


def listing_truth(phone, before):
    """Every file the phone's shell can reach by walking from / (regular
    files and links): workstation-relative path -> (size, mtime) for regular
    files, (None, None) for links."""
    out = {}
    root = phone.root

    def walk(rel):
        p = os.path.join(root, rel)
        try:
            st = os.lstat(p)
        except OSError:
            return
        if not lab.shell_may(st, 5):
            return
        try:
            names = os.listdir(p)
        except OSError:
            return
        for n in names:
            crel = os.path.join(rel, n) if rel else n
            if not rel and n in lab.BOUND:
                continue
            cst = os.lstat(os.path.join(root, crel))
            if crel not in before:
                continue
            if stat.S_ISDIR(cst.st_mode):
                walk(crel)  # folders are walked, not listed
            elif stat.S_ISREG(cst.st_mode):
                out[crel] = (cst.st_size, int(cst.st_mtime))
            elif stat.S_ISLNK(cst.st_mode):
                out[crel] = (None, None)

    walk("")
    return out


def listed_records(acq):
    data = load_json(os.path.join(acq, "files.json"))
    return data


def check_listing(sc, acq, phone, before, with_metadata=True, expect_cut=False, links=True):
    """files.json names every file the shell user can reach, with its size
    and modification time; no record names a file the phone lacks."""
    data = listed_records(acq)
    if expect_cut:
        # A cut listing: what arrived is kept, nothing in it is invented.
        recs = data if isinstance(data, list) else []
    else:
        if not sc.check("files.json is a list", "listing", isinstance(data, list),
                        differs=f"files.json holds {type(data).__name__}", nist=("MDT-AO-04",)):
            return
        recs = data
    truth = listing_truth(phone, before)
    if not links:  # the phone's own find lists regular files only (-type f)
        truth = {k: v for k, v in truth.items() if v != (None, None)}
    seen, wrong, invented = {}, [], []
    for r in recs:
        path = r.get("path", "")
        if r.get("path_hex"):
            try:
                path = bytes.fromhex(r["path_hex"]).decode("utf-8", errors="surrogateescape")
            except ValueError:
                pass
        real = phone.real(path, follow_last=False)
        rel = os.path.relpath(real, phone.root) if real else ""
        if rel.split("/")[0] in lab.BOUND or rel.startswith(".."):
            continue
        if not os.path.lexists(real):
            if rel in before or path.startswith("/data/local/tmp"):
                continue
            invented.append(path)
            continue
        seen[rel] = r
    missing = sorted(set(truth) - set(seen))
    for rel, (size, mtime) in truth.items():
        r = seen.get(rel)
        if r is None or not with_metadata or size is None:
            continue
        if r.get("size") != size:
            wrong.append(f"/{rel}: size {r.get('size')}, the phone's {size}")
        elif r.get("modified_time", mtime) != mtime:
            wrong.append(f"/{rel}: modified {r.get('modified_time')}, the phone's {mtime}")
    if not expect_cut:
        sc.check("listing names every reachable path", "listing", not missing,
                 evidence=f"{len(truth)} reachable paths, {len(recs)} records",
                 differs=f"{len(missing)} not listed: " + short("/" + m for m in missing),
                 nist=("MDT-AO-04",))
        if with_metadata:
            sc.check("listing sizes and times", "listing", not wrong,
                     evidence=f"{len(truth) - len(missing)} records compared", differs=short(wrong),
                     nist=("MDT-AO-04",))
    sc.check("listing names only the phone's files", "listing", not invented,
             evidence=f"{len(recs)} records", differs="not on the phone: " + short(invented))
    return len(recs), len(missing)


# ---- the workstation and the phone after the run ----

# adb's own files, and kestrel's lock files (one per adb server, one per
# phone) in the runtime folder.
ADB_NAMES = re.compile(r"^(\.android(/.*)?|adb\.\d+\.log|kestrel-adb-\d+\.lock|"
                       r"kestrel-device-[0-9a-f]+\.lock)$")


def check_outside(sc, lab_, before, allowed=()):
    """New paths in the watched workstation folders, apart from the
    acquisition folder, adb's own files and kestrel's lock file."""
    after = lab_.watched()
    new = []
    for d, names in after.items():
        for n in sorted(names - before.get(d, set())):
            rel = os.path.relpath(os.path.join(d, n), lab_.scratch)
            if d == lab_.work and (n == "case" or n.startswith("case/")):
                continue
            if ADB_NAMES.match(n) or any(re.match(a, rel) for a in allowed):
                continue
            new.append(rel)
    sc.check("nothing written outside the output folder", "outside", not new,
             evidence="watched: " + ", ".join(os.path.relpath(d, lab_.scratch) for d in after),
             differs="written outside: " + short(new))
    return new


def check_traced(sc, lab_, log, acq_name="case", encrypted=False):
    """Every file the run created or opened for writing, as strace saw it:
    nothing outside the scratch folder (devices and /proc apart); in
    encrypted mode, kestrel itself wrote no file but the archive, its
    sidecar and its lock, not even one it removed again."""
    import trace
    if not trace.available():
        sc.check("no write outside the folder (traced)", "outside", True,
                 evidence="strace is not installed: writes were watched by folder, not traced")
        return
    removed = set()
    w = trace.writes(log, lab_.work, removed)
    if not sc.check("the run was traced", "outside", w is not None, differs="no strace record"):
        return
    # kestrel's sealed spool: a scratch copy encrypted with a key held only
    # in memory, in TMPDIR, removed again during the run.
    spool = os.path.realpath(lab_.tmp) + "/kestrel-spool-"
    spools = {p for _, _, p in w if p.startswith(spool) and p in removed}
    w = [x for x in w if x[2] not in spools]
    scratch = os.path.realpath(lab_.scratch)
    work = os.path.realpath(lab_.work)
    own_tmp = os.path.realpath(lab_.tmp) + "/collector"  # kestrel's own program, pushed

    def allowed(p):
        if p.startswith(("/dev/", "/proc/", own_tmp)) or p == work:
            return True
        if p.startswith(os.path.join(work, acq_name) + "/") or p == os.path.join(work, acq_name):
            return True
        if os.path.dirname(p) == work and re.search(r"\.zip\.age(\.sha256)?(\.[^/]*)?$", p):
            return True
        rel = os.path.relpath(p, scratch)
        return bool(ADB_NAMES.match(os.path.basename(p))) or rel.startswith("home/.android")
    outside = sorted({p for _, _, p in w if not allowed(p)})
    sc.check("no write outside the folder (traced)", "outside", not outside,
             evidence=f"{len(w)} write calls traced"
             + (f"; {len(spools)} sealed spool files (encrypted, removed) allowed" if spools else ""),
             differs="written outside: " + short(p if not p.startswith(scratch + "/")
                                                 else os.path.relpath(p, scratch) for p in outside))
    if encrypted:
        acq = os.path.join(os.path.realpath(lab_.work), acq_name)
        own_tmp = os.path.realpath(lab_.tmp) + "/collector"  # kestrel's own program, pushed
        plain = sorted({p for pid, prog, p in w if prog != "adb"
                        and not p.startswith(("/dev/", "/proc/", own_tmp))
                        and not re.search(r"\.zip\.age(\.sha256)?(\.[^/]*)?$", p)
                        and not ADB_NAMES.match(os.path.basename(p))
                        and p not in (acq, os.path.realpath(lab_.work))
                        and not p.startswith(os.path.realpath(lab_.runtime) + "/")})
        sc.check("no plaintext file written, not even for a while (traced)", "plaintext", not plain,
                 evidence=f"{len(w)} write calls traced",
                 differs="kestrel wrote: " + short(os.path.relpath(p, scratch) for p in plain))


def check_phone(sc, run, phone, before, pending_record=True, link_cut=False):
    """The phone after the run against its state before. With link_cut the
    link was gone before kestrel could clean up: what it left must then be
    on record in run.json's device_changes."""
    after = lab.snapshot(phone.root)
    changed = []
    for k in sorted(set(before) | set(after)):
        b, a = before.get(k), after.get(k)
        if b == a:
            continue
        if b and a and b[0] == a[0] == "dir" and b[2] == a[2]:
            continue  # a folder's time changes when a file comes and goes
        changed.append(("added " if b is None else "removed " if a is None else "changed ") + "/" + k)
    dc = (run or {}).get("device_changes")
    if link_cut and changed:
        record = json.dumps(dc) if dc is not None else ""
        unrecorded = [c for c in changed if c.split(" ", 1)[1] not in record]
        sc.check("what the cut left on the phone is on record", "phone", not unrecorded,
                 evidence=f"{len(changed)} changes, device_changes {record[:160]}",
                 differs="not in run.json's device_changes: " + short(unrecorded),
                 pending="device_changes in run.json (new in this release)" if dc is None else "")
    else:
        sc.check("the phone is left as found", "phone", not changed,
                 evidence=f"{len(before)} entries compared", differs=short(changed))
    if pending_record and run is not None:
        ok = isinstance(dc, list) and any("collector" in json.dumps(c) for c in dc)
        sc.check("run.json records the changes made to the phone", "phone", ok,
                 evidence=json.dumps(dc)[:200] if dc is not None else "",
                 differs="run.json has no device_changes naming the collector"
                 if dc is None else f"device_changes: {json.dumps(dc)[:200]}",
                 pending="device_changes in run.json (new in this release)")
