#!/usr/bin/env python3
"""Checks a ZIP archive with Python's zipfile against a manifest.

Usage: check_zip.py ARCHIVE MANIFEST [MTIME_FROM MTIME_TO]

MANIFEST has one line per expected entry, in archive order:
    <name as hex> <size> <sha256 hex>
Every entry must be there in that order and nothing else, compressed with
Deflate, with exactly that content (zipfile also checks each CRC-32). With
the time window (Unix seconds), each entry's local modification time must
lie in it, within the two-second granularity of the ZIP time fields.
Prints the first mismatch and exits 1; exits 0 when everything matches.
"""
import hashlib
import sys
import time
import zipfile


def main():
    archive, manifest = sys.argv[1], sys.argv[2]
    window = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else None
    expected = []
    with open(manifest) as f:
        for line in f:
            name_hex, size, digest = line.split()
            expected.append((bytes.fromhex(name_hex), int(size), digest))

    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
        if len(infos) != len(expected):
            return f"{len(infos)} entries, expected {len(expected)}"
        for info, (name, size, digest) in zip(infos, expected):
            raw = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
            if raw != name:
                return f"entry {raw!r}, expected {name!r}"
            if info.compress_type != zipfile.ZIP_DEFLATED:
                return f"{name!r}: method {info.compress_type}"
            if info.file_size != size:
                return f"{name!r}: size {info.file_size}, expected {size}"
            h = hashlib.sha256()
            with z.open(info) as f:
                while True:
                    block = f.read(1 << 20)
                    if not block:
                        break
                    h.update(block)
            if h.hexdigest() != digest:
                return f"{name!r}: content differs"
            if window:
                t = time.mktime(info.date_time + (0, 0, -1))
                if not (window[0] - 2 <= t <= window[1] + 2):
                    return f"{name!r}: modified {info.date_time}, outside {window}"
    return None


if __name__ == "__main__":
    error = main()
    if error:
        print(error)
        sys.exit(1)
