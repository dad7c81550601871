#!/usr/bin/env python3
"""Runs the soak host under Wine in a fresh working folder beside its kit.

    run_soak.py KIT_FOLDER [--phonon] [soak_host arguments...]

The working folder gets an Ogg Vorbis sound made by sox; the relay's program folder
tools/lib/ as the relay's own tests lay it out (streamgate.exe, the yt-dlp and ffmpeg
stand-ins with scenario files that resolve every video link and serve one MP3 sound,
made by the Linux ffmpeg, for every fetch); and with --phonon the stand-in
phonon.dll as lib/phonon.dll (one of the places qv_space looks), so that emitters render
binaurally. The stand-in keeps every object it ever handed out, to catch a call on a
released one, so private memory then grows by design with every emitter played; runs
that measure memory leave it out. The host writes its other files itself.
Exits with the host's code: 0 passed, 1 a check failed or something grew, 3 a crash,
4 a hang (also one at exit); the last line says it. Run inside scripts/test-env (or any environment with Wine, a PulseAudio null
sink and an X display).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

# 8 s of pink noise at 128 kbit/s CBR, no Xing frame and no ID3 tag: 16,000 bytes are a
# second, and no two pieces of it are alike, so the host can tell where a stream begins.
SOUND_SECONDS = 8


def lay_out_relay(kit, folder):
    """The relay's program folder, tools/lib/ under the working folder."""
    relay_kit = os.path.join(kit, "relay")
    if not os.path.isdir(relay_kit):
        return
    lib = os.path.join(folder, "tools", "lib")
    os.makedirs(lib)
    for name in ("streamgate.exe", "yt-dlp.exe", "ffmpeg.exe"):
        shutil.copy(os.path.join(relay_kit, name), os.path.join(lib, name))
    sound = os.path.join(lib, "soak.mp3")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "anoisesrc=d=%d:c=pink:a=0.2:seed=1" % SOUND_SECONDS, "-ac", "2", "-ar", "44100",
                    "-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3",
                    sound], check=True, stdin=subprocess.DEVNULL)
    shutil.copy(sound, os.path.join(lib, "yt_local.soak.mp3"))
    seconds = os.path.getsize(sound) / 16000.0
    # What yt-dlp prints for a worked-out link: live, duration, format, headers, address.
    printed = "False\n%.3f\n140\n{\"User-Agent\":\"Mozilla/5.0 (soak)\",\"Accept\":\"*/*\"}\n" \
              "https://media.example/videoplayback?expire=%d&id=1\n" % (seconds, int(time.time()) + 7 * 86400)
    with open(os.path.join(lib, "yt-dlp.scenario"), "w") as f:
        f.write("stdout=%s\n" % urllib.parse.quote(printed, safe=""))
    # Four times faster than it plays, so a stream ends within a scene or two.
    with open(os.path.join(lib, "ffmpeg.scenario"), "w") as f:
        f.write("file=soak.mp3 seek=1 rate=64000\n")


def main():
    kit = os.path.abspath(sys.argv[1])
    arguments = sys.argv[2:]
    phonon = "--phonon" in arguments
    if phonon:
        arguments.remove("--phonon")
    with tempfile.TemporaryDirectory(prefix="qv_soak_") as folder:
        if phonon:
            os.makedirs(os.path.join(folder, "lib"))
            shutil.copy(os.path.join(kit, "lib", "phonon.dll"), os.path.join(folder, "lib", "phonon.dll"))
        lay_out_relay(kit, folder)
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", os.path.join(folder, "soak_tone.ogg"),
                        "synth", "0.5", "sine", "330", "vol", "0.3"], check=True, stderr=subprocess.DEVNULL)
        returncode = run_host(folder, [os.path.join(kit, "soak_host.exe"), *arguments])
        for name in ("qv_space_log.failed.txt", "qv_space_log.txt"):
            if returncode != 0 and os.path.exists(os.path.join(folder, name)):
                with open(os.path.join(folder, name), errors="replace") as log:
                    print(name, "(last lines):", *log.readlines()[-10:], sep="\n  ")
        print("soak_host exited with", returncode, flush=True)
        return returncode


def run_host(folder, command):
    """Runs the host with its output in a file, copied here as it comes, and returns when
    the host's own process ends. Every Windows process the host starts gets the host's
    output as its own; one that outlives the host (Wine's desktop process explorer.exe,
    started by whichever process first needs the desktop and living while any process
    uses it) would otherwise hold the pipe of whoever runs this script, and ctest waits
    for that pipe to close."""
    output = os.path.join(folder, "soak_host.out")
    with open(output, "wb") as sink, open(output, "rb") as source:
        host = subprocess.Popen(["wine", *command], cwd=folder, stdin=subprocess.DEVNULL, stdout=sink,
                                stderr=subprocess.STDOUT)
        hung_at_exit = False
        tail = b""
        while True:
            ended = host.poll() is not None
            chunk = source.read()
            if chunk:
                sys.stdout.buffer.write(chunk)
                sys.stdout.flush()
                hung_at_exit = hung_at_exit or b"HANG AT EXIT" in tail + chunk
                tail = chunk[-16:]
            if ended:
                # A process already exiting keeps the code it exits with when its exit
                # watcher ends it: the watcher's report says it hung.
                return 4 if hung_at_exit else host.returncode
            time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
