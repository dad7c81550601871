"""Figures for the recorder, measured through the real recorder under Wine (its test build,
which captures the null sink's monitor) beside parec recording the same monitor. Not a
test: it prints numbers and asserts nothing.

Run by hand from the repository root after building the test preset:

    bash -c 'source scripts/test-env; trap qv_env_stop EXIT; qv_env_start;
             python3 taper/tests/bench_taper.py build/test/taper/tests/qv_taper_monitor.exe \
                 build/test/taper/tests/taper_test_game.exe \
                 build/test/taper/tests/taper_alignment_bench.exe \
                 build/test/taper/tests/taper_wine_floor_bench.exe [seconds]'

Figures, for a recording of `seconds` (default 60) with a tone, silent stretches and a
stalled source (the null sink suspended, so neither recorder receives anything):
  1. CPU time as a share of one core, of the recorder's process, of the floor under it
     here (a bare WASAPI capture of the same monitor into a file with the same 10-ms sleep
     and stop-file check, taper_wine_floor_bench.exe, whose calls cost far more under
     Wine than on Windows) and of parec on the same monitor: all three running at once,
     each read from /proc over the same window, after the recorder's marker, so neither
     Wine's start-up nor the device's activation is counted for any of them; the
     wineserver's share is printed apart, since every Wine process uses it;
  2. the file's length against the clock: for the voice path the recording's start is
     known to the frame (from a voice burst's position and its time stamp), so the file's
     end is compared with the moment the stop file was written; the direct path has no
     such anchor, so its length is printed against the launch-to-exit and
     marker-to-stop times of the game's own clock (the difference of those two is the
     slack). parec is no length reference: it writes nothing while the sink is suspended;
  3. voice-to-game alignment: a voice packet and a game click stamped at the same moment,
     through the real capture loop with scripted packets, beside sox placing and
     resampling the same voice (taper_alignment_bench.exe prints its half);
  4. clicks after silences: the timing error of each click's first frame against its true
     time, through the real capture loop with a drifting, jittering device, beside sox
     placing the same clicks at the same times.
"""

import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

from taper_e2e import read_report

MONITOR = GAME = ALIGN = FLOOR = None
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return None


def find_pids(program):
    """Linux processes whose program (the first word of the command line; a Wine process
    shows its Windows path there) ends with this name; the game's own command line names
    the recorder too, but not first."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                first = f.read().split(b"\0", 1)[0].replace(b"\\", b"/")
            if first.endswith(program.encode()):
                pids.append(int(entry))
        except OSError:
            pass
    return pids


def own_wineserver():
    """The wineserver of this run's prefix (others may run beside it): it works in a
    folder named after the prefix's device and inode."""
    st = os.stat(os.environ["WINEPREFIX"])
    folder = "server-%x-%x" % (st.st_dev, st.st_ino)
    found = []
    for pid in find_pids("wineserver64") + find_pids("wineserver"):
        try:
            if os.readlink("/proc/%d/cwd" % pid).endswith(folder):
                found.append(pid)
        except OSError:
            pass
    return found


def suspend(on):
    flag = "1" if on else "0"
    # The monitor follows its sink: both recorders then receive nothing.
    subprocess.run(["pactl", "suspend-sink", "qv_null", flag], check=True)


def wav_frames(path):
    with wave.open(path) as w:
        return w.getnframes(), w.getframerate()


def record(seconds, voice):
    work = tempfile.mkdtemp(prefix="taper-bench-")
    tone = os.path.join(work, "tone.wav")
    stretch = seconds / 6.0
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", tone, "synth", str(stretch), "sine", "1000", "vol", "0.3"],
                   check=True)
    report = os.path.join(work, "report.txt")
    game_args = ["wine", GAME, "game", "--report", report, "--stop-after", str(int(seconds * 1000))]
    if voice:
        # An anchor burst, then voice all along.
        game_args += ["--block", "--voice", "1000", "200", "8000", "--voice", "1500", str(int(seconds * 1000)), "500"]
    game_args += ["--", "Z:" + MONITOR.replace("/", "\\"), "game" if voice else "everything", "out.wav", "stop.txt"]
    game_args += ["voice"] if voice else []

    peer_path = os.path.join(work, "peer.wav")
    peer = subprocess.Popen(["parec", "-d", "qv_null.monitor", "--file-format=wav", peer_path])
    log = open(os.path.join(work, "wine.txt"), "wb")
    # The floor runs past the window on both sides; only the window is measured.
    floor = subprocess.Popen(["wine", FLOOR, str(seconds + 5)], cwd=work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=log)
    game = subprocess.Popen(game_args, cwd=work, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    while not os.path.exists(os.path.join(work, "out.wav.ok")):
        time.sleep(0.005)
    marker = time.monotonic()
    pids = find_pids("qv_taper_monitor.exe")
    floor_pids = find_pids(os.path.basename(FLOOR))
    server = own_wineserver()
    time.sleep(0.5)
    start_cpu = {pid: cpu_seconds(pid) for pid in pids + floor_pids + server + [peer.pid]}
    window_start = time.monotonic()

    def at(moment):
        while time.monotonic() < marker + moment:
            time.sleep(0.005)

    # Tone, silence, stall; twice over, by the clock, ending a second before the stop.
    players = []
    for half in (0, 3):
        # With voice, the first tone waits until the anchor burst is over (paplay takes up
        # to two seconds to sound anyway), so the burst sounds over silence.
        at(half * stretch + (1.5 if voice and half == 0 else 0))
        players.append(subprocess.Popen(["paplay", tone]))
        at((half + 2) * stretch)
        suspend(True)
        at(min((half + 3) * stretch, seconds - 1.0))
        suspend(False)
    at(seconds - 0.3)
    end_cpu = {pid: cpu_seconds(pid) for pid in start_cpu}
    window = time.monotonic() - window_start
    game.wait(120)
    for player in players:
        player.wait(30)
    floor.communicate(timeout=120)
    peer.send_signal(signal.SIGINT)
    peer.wait(30)

    def share(pids):
        used = sum(end_cpu[p] - start_cpu[p] for p in pids if end_cpu.get(p) is not None and start_cpu.get(p) is not None)
        return 100.0 * used / window

    figures = {
        "recorder_cpu": share(pids),
        "wineserver_cpu": share(server),
        "parec_cpu": share([peer.pid]),
        "floor_cpu": share(floor_pids),
    }
    r = read_report(report)
    frames, rate = wav_frames(os.path.join(work, "out.wav"))
    length = frames / rate
    stop = int(r["stop_100ns"][0])
    end = int(r["exit_100ns"][0])
    if voice:
        with open(os.path.join(work, "out.wav"), "rb") as f:
            body = f.read()[44:]
        samples = struct.unpack("<%dh" % (len(body) // 2), body)
        # The burst over silence: both channels exactly its value, a hundred frames on.
        onset = next(i for i in range(0, len(samples) - 200, 2)
                     if all(samples[i + k] == 8000 for k in range(0, 200)))
        start = int(r["voice_100ns"][0]) - onset // 2 * 1e7 / rate
        figures["end_after_stop_ms"] = (length - (stop - start) / 1e7) * 1000
        figures["end_before_exit_ms"] = ((end - start) / 1e7 - length) * 1000
    else:
        launch, mark = int(r["launch_100ns"][0]), int(r["marker_100ns"][0])
        figures["length_minus_stop_window_max_ms"] = (length - (stop - mark) / 1e7) * 1000
        figures["length_minus_exit_window_min_ms"] = (length - (end - launch) / 1e7) * 1000
    figures["length_s"] = length
    subprocess.run(["rm", "-rf", work])
    return figures


def sox_onset(samples_raw, rate, offset_seconds, threshold=8000):
    placed = subprocess.run(["sox", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "1", samples_raw,
                             "-t", "raw", "-", "rate", "-v", str(rate), "pad", "%.9f" % offset_seconds],
                            capture_output=True, check=True).stdout
    samples = struct.unpack("<%dh" % (len(placed) // 2), placed)
    return next(i for i in range(len(samples)) if samples[i] >= threshold)


def alignment():
    work = tempfile.mkdtemp(prefix="taper-align-")
    trials = os.path.join(work, "trials.txt")
    clicks = os.path.join(work, "clicks.txt")
    out = subprocess.run(["wine", ALIGN, "Z:" + trials.replace("/", "\\"), "Z:" + clicks.replace("/", "\\")],
                         capture_output=True, text=True, check=True)
    print(out.stdout.strip())
    # sox on the same work: the voice click resampled to the recording's rate and padded to
    # the stamp's offset; its onset (half height) against the game click's.
    errors = []
    with open(trials) as f:
        for line in f:
            rate, offset_seconds, game_frame = line.split()
            rate, offset_seconds, game_frame = int(rate), float(offset_seconds), int(game_frame)
            voice = os.path.join(work, "voice.raw")
            with open(voice, "wb") as v:
                v.write(struct.pack("<960h", *([16000] * 48 + [0] * 912)))
            placed = subprocess.run(["sox", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "1", voice,
                                     "-t", "raw", "-", "rate", "-v", str(rate), "pad", "%.9f" % offset_seconds],
                                    capture_output=True, check=True).stdout
            samples = struct.unpack("<%dh" % (len(placed) // 2), placed)
            onset = next(i for i in range(len(samples)) if samples[i] >= 8000)
            errors.append(abs(onset - game_frame) / rate * 1000)
    print("sox: voice-to-click offset max %.4f ms, mean %.4f ms over %d trials" %
          (max(errors), sum(errors) / len(errors), len(errors)))
    # sox on the clicks: a 10-ms click padded to each click's true time at the same rate;
    # its first frame against that time.
    click = os.path.join(work, "click.raw")
    with open(click, "wb") as c:
        c.write(struct.pack("<480h", *([16000] * 480)))
    ours, theirs = [], []
    with open(clicks) as f:
        lines = [line.split() for line in f]
    for rate, true_seconds, frame in lines[::8]:  # every eighth click: sox runs are slow here
        rate, true_seconds, frame = int(rate), float(true_seconds), int(frame)
        ours.append(abs(frame / rate - true_seconds) * 1000)
        theirs.append(abs(sox_onset(click, rate, true_seconds) / rate - true_seconds) * 1000)
    print("clicks after silences, the same %d clicks: recorder max %.4f ms, mean %.4f ms from their true time;"
          " sox max %.4f ms, mean %.4f ms (ratio of means %.2f); what differs: sox is given the true time,"
          " the recorder a stamp jittered by up to 20 us and a device clock 50 ppm off" %
          (len(ours), max(ours), sum(ours) / len(ours), max(theirs), sum(theirs) / len(theirs),
           (sum(ours) / len(ours)) / (sum(theirs) / len(theirs)) if sum(theirs) else float("inf")))
    subprocess.run(["rm", "-rf", work])
    return max(errors)


def main():
    global MONITOR, GAME, ALIGN, FLOOR
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    MONITOR, GAME, ALIGN, FLOOR = (os.path.abspath(p) for p in sys.argv[1:5])
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 60.0
    for voice in (False, True):
        figures = record(seconds, voice)
        name = "voice path" if voice else "direct path"
        ratio = figures["recorder_cpu"] / figures["parec_cpu"] if figures["parec_cpu"] else float("inf")
        print("%s, %.1f s recorded, CPU over the same window read the same way: recorder %.3f %% of one core;"
              " bare WASAPI capture into a file under Wine (the floor) %.3f %% (ratio %.2f, target 1.1 or less);"
              " parec %.3f %% (ratio %.2f); wineserver %.3f %%" %
              (name, figures["length_s"], figures["recorder_cpu"], figures["floor_cpu"],
               figures["recorder_cpu"] / figures["floor_cpu"] if figures["floor_cpu"] else float("inf"),
               figures["parec_cpu"], ratio, figures["wineserver_cpu"]))
        print("  what differs: the floor converts nothing, places nothing and refreshes no header (it makes the"
              " same calls per cycle: capture, stop file, a wait on a process)%s" %
              ("; the recorder here is in game mode (woken by the capture event), the floor polls every 10 ms"
               if voice else ""))
        if voice:
            ours = figures["end_after_stop_ms"]
            print("  length against the clock: the file ends %.1f ms after the stop file was written, %.1f ms before"
                  " the recorder had exited" % (ours, figures["end_before_exit_ms"]))
        else:
            print("  length against the game's clock (no anchor on this path): %.1f ms beyond the marker-to-stop"
                  " time, %.1f ms within the launch-to-exit time" %
                  (figures["length_minus_stop_window_max_ms"], -figures["length_minus_exit_window_min_ms"]))
    alignment()


if __name__ == "__main__":
    main()
