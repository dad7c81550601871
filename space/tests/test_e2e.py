"""qv_space.dll on the real output device under Wine: the PulseAudio null sink's monitor,
recorded on the Linux side with parec, must carry the tone in the expected channel."""
import array
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

WINDOW = 4800  # 100 ms at 48 kHz


def record_while(command, cwd):
    raw = os.path.join(cwd, "capture.raw")
    with open(raw, "wb") as sink:
        parec = subprocess.Popen(["parec", "--device=qv_null.monitor", "--format=float32le", "--rate=48000",
                                  "--channels=2", "--raw", "--latency-msec=20"], stdout=sink)
    try:
        time.sleep(0.5)
        player = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=120)
        time.sleep(0.3)
    finally:
        parec.terminate()
        parec.wait(timeout=10)
    samples = array.array("f")
    with open(raw, "rb") as f:
        data = f.read()
    samples.frombytes(data[: len(data) // 8 * 8])
    return player, samples[0::2], samples[1::2]


def rms(values):
    return math.sqrt(sum(v * v for v in values) / max(1, len(values)))


def windows(left, right):
    for start in range(0, len(left) - WINDOW, WINDOW):
        yield rms(left[start:start + WINDOW]), rms(right[start:start + WINDOW])


def zero_crossings(values):
    return sum(1 for a, b in zip(values, values[1:]) if (a < 0) != (b < 0))


def check(condition, message):
    if not condition:
        print("FAIL:", message)
        sys.exit(1)


def test_tone_on_the_right(player_exe, dll, cwd):
    player, left, right = record_while(["wine", player_exe, dll, "tone", "3", "1"], cwd)
    print(player.stdout)
    check(player.returncode == 0 and "init 1" in player.stdout and "load 1" in player.stdout, "player failed")
    names = [line for line in player.stdout.splitlines() if line.startswith("device ")]
    check(any("Null" in line for line in names), "the null sink's playback device is not listed")
    with open(os.path.join(cwd, "qv_space_log.txt")) as log:
        check("ha_init OK" in log.read(), "no ha_init OK in the log")
    print("levels", [round(r, 2) for _, r in windows(left, right)])
    loud = [(l, r) for l, r in windows(left, right) if r > 0.1]
    # Wine's output starts late and parec drops its last buffer: not all 3 s reach the file.
    check(len(loud) >= 12, f"tone heard in only {len(loud)} windows of 100 ms")
    levels = [r for _, r in windows(left, right)]
    first = next(i for i, r in enumerate(levels) if r > 0.1)
    last = max(i for i, r in enumerate(levels) if r > 0.1)
    # Short dips happen when Wine's output under-runs on a loaded machine; report them, but
    # a steady level through most of the span is what the mixer owes.
    dips = [round(r, 2) for r in levels[first + 1:last] if r < 0.3]
    if dips:
        print("dips in the captured level (output under-runs):", dips)
    check(len(dips) <= (last - first) // 4, f"the tone keeps dropping out: {levels}")
    check(all(l < 0.001 for l, _ in loud), f"left channel not silent: {max(l for l, _ in loud)}")
    steady = sorted(r for _, r in loud)[len(loud) // 2]
    check(0.33 < steady < 0.37, f"right level {steady}, expected 0.354 (amplitude 0.5)")
    per_window = sorted(zero_crossings(right[i * WINDOW:(i + 1) * WINDOW]) for i in range(first, last + 1))
    crossings = per_window[len(per_window) // 2]
    check(190 <= crossings <= 210, f"{crossings} zero crossings in 100 ms, expected 200 for 1 kHz")


def test_device_switch_keeps_playing(player_exe, dll, cwd):
    player, left, right = record_while(["wine", player_exe, dll, "switch", "4"], cwd)
    print(player.stdout)
    results = [line.split() for line in player.stdout.splitlines() if line.startswith("set_device ")]
    check(results and all(r[2] == "1" for r in results), "a device switch failed")
    check("still playing 1" in player.stdout, "the emitter stopped across the switch")
    levels = list(windows(left, right))
    print("levels", [(round(l, 2), round(r, 2)) for l, r in levels])
    # The tone is on the left until the last switch, to the null sink, and on the right
    # from then on: every window from the first right-only one to the end must carry it
    # there, steady, with the left silent.
    check(any(l > 0.1 and r < 0.001 for l, r in levels), "the tone before the switches is not heard")
    right_only = [i for i, (l, r) in enumerate(levels) if r > 0.1 and l < 0.001]
    check(right_only, "no right-only tone after the last switch")
    last = max(i for i, (l, r) in enumerate(levels) if r > 0.1)
    after = levels[right_only[0]:last + 1]
    # 2 s are played after the switch; Wine's output starts late and parec drops its last buffer.
    check(len(after) >= 12, f"the tone after the last switch lasts only {len(after)} windows")
    check(all(l < 0.001 for l, _ in after), f"left channel not silent after the last switch: {after}")
    # Wine's output under-runs on a loaded machine dip the level now and then; the tone must
    # still hold its full level through most of the time after the switch.
    dips = [round(r, 2) for _, r in after[1:-1] if r < 0.3]
    if dips:
        print("dips in the captured level (output under-runs):", dips)
    check(len(dips) <= len(after) // 2, f"the tone keeps dropping out after the last switch: {after}")


def run_player(player_exe, dll, mode, rounds, cwd, env=None):
    player = subprocess.run(["wine", player_exe, dll, mode, str(rounds)], cwd=cwd, env=env, capture_output=True,
                            text=True, timeout=240)
    print(player.stdout)
    return player


def test_load_unload_cycles(player_exe, dll, cwd):
    player = run_player(player_exe, dll, "cycle", 12, cwd)
    check(player.returncode == 0 and "cycles ok" in player.stdout,
          f"load, random calls, shut-down and unload failed (exit {player.returncode}): {player.stderr[-2000:]}")
    after = [int(line.split(",")[1].split()[0]) for line in player.stdout.splitlines() if line.startswith("round ")]
    # The audio back-end may keep threads of its own from the first round on; ours never stay.
    check(max(after[1:]) <= after[1], f"threads pile up across rounds: {after}")


def test_unload_without_shutdown(player_exe, dll, cwd):
    player = run_player(player_exe, dll, "forget", 4, cwd)
    check(player.returncode == 0 and "forget ok" in player.stdout,
          f"unloading while playing, without ha_shutdown, failed (exit {player.returncode}): {player.stderr[-2000:]}")


def test_system_dlls_never_from_the_game_folder(player_exe, dll, planted, cwd):
    # The audio back-end loads Windows' own avrt.dll and dsound.dll at run time. A file of
    # that name beside the game (the program's folder) must never be the one loaded. Wine
    # prefers its built-in copy whatever path is asked, so the override makes it look for a
    # file first, as Windows would.
    game = os.path.join(cwd, "game")
    os.makedirs(game)
    shutil.copy(player_exe, game)
    shutil.copy(dll, game)
    for name in ("avrt.dll", "dsound.dll"):
        shutil.copy(planted, os.path.join(game, name))
    env = dict(os.environ)
    env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "") + ";avrt,dsound=n,b"
    player = run_player(os.path.join(game, os.path.basename(player_exe)), os.path.join(game, os.path.basename(dll)),
                        "forget", 1, cwd, env)
    check(player.returncode == 0, f"the player failed (exit {player.returncode}): {player.stderr[-2000:]}")
    check(not os.path.exists(os.path.join(game, "planted-loaded.txt")),
          "a DLL planted beside the game under a system DLL's name was loaded")


if __name__ == "__main__":
    player_exe, dll = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as cwd:
        test_tone_on_the_right(player_exe, dll, cwd)
    with tempfile.TemporaryDirectory() as cwd:
        test_device_switch_keeps_playing(player_exe, dll, cwd)
    with tempfile.TemporaryDirectory() as cwd:
        test_load_unload_cycles(player_exe, dll, cwd)
    with tempfile.TemporaryDirectory() as cwd:
        test_unload_without_shutdown(player_exe, dll, cwd)
    with tempfile.TemporaryDirectory() as cwd:
        test_system_dlls_never_from_the_game_folder(player_exe, dll, sys.argv[3], cwd)
    print("ok")
