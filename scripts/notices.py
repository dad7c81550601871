#!/usr/bin/env python3
"""Writes the third-party notices of the deliverables from what a build links.

    notices.py BUILD_DIR DEPS_DIR OUTPUT DELIVERABLE...

Reads BUILD_DIR/build.ninja (each deliverable's link statement, its static libraries,
their objects and link flags) and compile_commands.json (the source of each object),
and lists each outside component compiled or linked into a deliverable, with its
version and the licence text of the Debian package it came from: PortAudio and
miniaudio from the licence files scripts/setup keeps in DEPS_DIR/notices/, stb_vorbis
and the MinGW-w64 runtime (libgcc, libstdc++, winpthreads, the CRT) from the installed
packages. Exits with 1 when a licence file is missing.
"""
import json
import os
import re
import subprocess
import sys


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def package_version(name):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                          text=True, check=True).stdout.strip()


def build_statements(ninja_text):
    """output -> (explicit and implicit inputs, variables of the statement)."""
    statements = {}
    lines = ninja_text.replace("$\n", "").splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not line.startswith("build "):
            continue
        head, _, rest = line[len("build "):].partition(": ")
        outputs = [o for o in re.split(r"(?<!\$) ", head.replace("|", " ")) if o]
        inputs = [t.replace("$ ", " ") for t in re.split(r"(?<!\$) ", rest) if t and t not in ("|", "||")]
        variables = {}
        while i < len(lines) and lines[i].startswith("  "):
            key, _, value = lines[i].strip().partition(" = ")
            variables[key] = value
            i += 1
        for output in outputs:
            statements[output] = (inputs[1:], variables)
    return statements


def linked_sources(build_dir, deliverables):
    """The sources compiled into the deliverables, and whether each links statically."""
    statements = build_statements(read(os.path.join(build_dir, "build.ninja")))
    by_object = {}
    for entry in json.loads(read(os.path.join(build_dir, "compile_commands.json"))):
        found = re.search(r"-o (\S+)", entry.get("command", ""))
        output = entry.get("output") or (found and found.group(1))
        if not output:
            continue
        by_object[os.path.abspath(os.path.join(entry["directory"], output))] = entry["file"]
    sources, static_runtime, outside_libraries = set(), True, set()
    for name in deliverables:
        matches = [o for o in statements if os.path.basename(o) == name]
        if not matches:
            sys.exit(f"notices: {name} is not built in {build_dir}")
        inputs, variables = statements[matches[0]]
        if "-static" not in variables.get("LINK_FLAGS", "").split():
            static_runtime = False
        pending = list(inputs)
        seen = set()
        while pending:
            item = pending.pop()
            if item in seen:
                continue
            seen.add(item)
            path = os.path.abspath(os.path.join(build_dir, item))
            if path in by_object:
                sources.add(by_object[path])
            elif item.endswith(".a") and item in statements:
                pending.extend(statements[item][0])
            elif item.endswith(".a"):
                outside_libraries.add(os.path.basename(item))
    return sources, static_runtime, outside_libraries


def includes(source, header):
    return re.search(r'#\s*include\s*[<"]' + re.escape(header) + r'[>"]', read(source)) is not None


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    build_dir, deps_dir, output = sys.argv[1:4]
    versions = dict(line.rsplit(" ", 1) for line in read(os.path.join(deps_dir, "versions.txt")).splitlines() if line)
    kept = os.path.join(deps_dir, "notices")

    users = {"portaudio": [], "miniaudio": [], "stb_vorbis": [], "runtime": []}
    for name in sys.argv[4:]:
        sources, static_runtime, outside = linked_sources(build_dir, [name])
        if "libportaudio.a" in outside:
            users["portaudio"].append(name)
        if any(includes(s, "miniaudio.h") for s in sources):
            users["miniaudio"].append(name)
        if any(includes(s, "stb_vorbis.h") for s in sources):
            users["stb_vorbis"].append(name)
        if static_runtime:
            users["runtime"].append(name)

    components = []  # (name, version, in which files, where from, licence file)
    if users["portaudio"]:
        components.append(("PortAudio", versions["portaudio"], users["portaudio"],
                           f"Debian source package portaudio19 {versions['portaudio']}",
                           os.path.join(kept, "portaudio.copyright")))
    if users["miniaudio"]:
        components.append(("miniaudio", versions["miniaudio"], users["miniaudio"],
                           f"Debian package libminiaudio-dev {versions['miniaudio']}",
                           os.path.join(kept, "miniaudio.copyright")))
    if users["stb_vorbis"]:
        version = package_version("libstb-dev")
        header = re.search(r"decoder - (v[0-9.]+)", read("/usr/include/stb/stb_vorbis.h"))
        components.append(("stb_vorbis", (header.group(1) + " " if header else "") + f"(stb {version})",
                           users["stb_vorbis"], f"Debian package libstb-dev {version}",
                           "/usr/share/doc/libstb-dev/copyright"))
    if users["runtime"]:
        gcc = package_version("g++-mingw-w64-x86-64-posix")
        mingw = package_version("mingw-w64-x86-64-dev")
        components.append(("GCC runtime (libgcc, libstdc++) of MinGW-w64", gcc, users["runtime"],
                           f"Debian package g++-mingw-w64-x86-64-posix {gcc}, under the GCC Runtime Library Exception",
                           "/usr/share/doc/g++-mingw-w64-x86-64-posix/copyright"))
        components.append(("MinGW-w64 runtime and winpthreads", mingw, users["runtime"],
                           f"Debian package mingw-w64-x86-64-dev {mingw}", "/usr/share/doc/mingw-w64-common/copyright"))

    missing = [c[4] for c in components if not os.path.isfile(c[4])]
    if missing:
        sys.exit("notices: licence files missing (run scripts/setup): " + ", ".join(missing))

    parts = ["Third-party notices\n\n"
             "The DLLs and programs of this kit contain the following outside software, compiled\n"
             "or linked in statically. Each is listed with its version and the licence text of\n"
             "the Debian package it was built from.\n\n"]
    for name, version, files, origin, _ in components:
        parts.append(f"- {name} {version}: in {', '.join(files)}\n")
    for name, version, _, origin, licence in components:
        parts.append("\n" + "=" * 78 + f"\n{name} {version}\nFrom: {origin}\n" + "=" * 78 + "\n\n")
        parts.append(read(licence).rstrip("\n") + "\n")
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("".join(parts))
    os.replace(tmp, output)
    for name, version, *_ in components:
        print(f"{name} {version}")


if __name__ == "__main__":
    main()
