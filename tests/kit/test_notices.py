#!/usr/bin/env python3
"""The third-party notices generated from this build: each outside component that a
deliverable links is listed with its version, the files it is in, and the licence text
of its Debian package.

    test_notices.py NOTICES_SCRIPT BUILD_DIR DEPS_DIR
"""
import os
import subprocess
import sys
import tempfile

DELIVERABLES = ["streamgate.exe", "qv_scribe.dll", "qv_scribe_fast.dll", "qv_space.dll", "qv_pace.dll",
                "qv_taper.exe", "qv_keybed.dll", "qv_pager.dll"]

# component heading, a file it must be listed in, a file it must not be listed in,
# a phrase of its licence text
EXPECTED = [
    ("PortAudio 19.", "qv_scribe_fast.dll", "qv_space.dll", "Ross Bencina"),
    ("miniaudio 0.", "qv_space.dll", "qv_pace.dll", "License: MIT-0"),
    ("stb_vorbis v1.", "qv_space.dll", "qv_scribe.dll", "Sean Barrett"),
    ("GCC runtime (libgcc, libstdc++) of MinGW-w64 ", "streamgate.exe", None, "Runtime Library Exception"),
    ("MinGW-w64 runtime and winpthreads ", "qv_pager.dll", None, "winpthreads"),
]


def main():
    script, build_dir, deps_dir = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "THIRD_PARTY_NOTICES.txt")
        subprocess.run([sys.executable, script, build_dir, deps_dir, out] + DELIVERABLES, check=True)
        text = open(out, encoding="utf-8").read()
    failures = []
    summary = [line for line in text.splitlines() if line.startswith("- ")]
    for heading, listed_in, not_in, phrase in EXPECTED:
        line = next((l for l in summary if l.startswith("- " + heading)), None)
        if line is None:
            failures.append(f"{heading!r} not listed")
            continue
        files = line.split(": in ", 1)[1].split(", ")
        if listed_in not in files:
            failures.append(f"{heading!r} not listed in {listed_in}: {line}")
        if not_in and not_in in files:
            failures.append(f"{heading!r} listed in {not_in}, which does not link it: {line}")
        section = text.split("\n" + heading, 1)
        if len(section) < 2 or phrase not in section[1].split("=" * 78 + "\n\n", 1)[-1].split("\n" + "=" * 78, 1)[0]:
            failures.append(f"{heading!r}: its licence text lacks {phrase!r}")
    if len(summary) != len(EXPECTED):
        failures.append(f"{len(summary)} components listed, expected {len(EXPECTED)}: {summary}")
    for f in failures:
        print("FAILED:", f)
    print(f"{len(EXPECTED) - len(failures)} passed, {len(failures)} failed" if failures else "notices complete")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
