"""The sample host under Wine, in the folder a game would ship: the deliverables with the
test stand-ins of bass.dll, bass_fx.dll and whisper.dll beside them. Linux-side readers
check what came out: parec on the null sink's monitor for the emitter qv_space played,
soxi, ffprobe and sox for the mix qv_pace saved.

Argument: the host program inside that folder. Run inside scripts/test-env.
"""
import array
import hashlib
import json
import math
import os
import subprocess
import sys
import tempfile
import time

RATE = 48000
WINDOW = 4800  # 100 ms


def check(condition, message):
    if not condition:
        print("FAIL:", message)
        sys.exit(1)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL).stdout


def rms(values):
    return math.sqrt(sum(v * v for v in values) / max(1, len(values)))


def run_host_recording(host, folder, arguments):
    raw = os.path.join(folder, "capture.raw")
    with open(raw, "wb") as sink:
        parec = subprocess.Popen(["parec", "--device=qv_null.monitor", "--format=float32le", f"--rate={RATE}",
                                  "--channels=2", "--raw", "--latency-msec=20"], stdout=sink)
    try:
        time.sleep(0.5)
        result = subprocess.run(["wine", host, *arguments], cwd=folder, capture_output=True, text=True,
                                timeout=240, stdin=subprocess.DEVNULL)
        time.sleep(0.3)
    finally:
        parec.terminate()
        parec.wait(timeout=10)
    samples = array.array("f")
    with open(raw, "rb") as f:
        data = f.read()
    samples.frombytes(data[: len(data) // 8 * 8])
    return result, samples[0::2], samples[1::2]


def channel_levels(path, start, end):
    """RMS of each channel of a WAV file between two times, as sox decodes it."""
    data = array.array("h")
    data.frombytes(run("sox", path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-",
                       "trim", str(start), str(end - start)))
    left, right = data[0::2], data[1::2]
    return rms(left) / 32768, rms(right) / 32768


def main():
    host = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="qv-host-")
    # A stand-in speech model: the check reads the size and the SHA-256 of any bytes.
    model = os.path.join(folder, "model.bin")
    with open(model, "wb") as f:
        f.write(os.urandom(3 * 1024 * 1024 + 17))
    with open(model, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()

    result, left, right = run_host_recording(host, folder, ["model.bin", digest])
    print(result.stdout)
    print(result.stderr[-2000:], file=sys.stderr)
    check(result.returncode == 0, f"the host exited with {result.returncode}")
    out = result.stdout
    for expected in ("pager: pumped 20 frames, closed on line 3",
                     "space: emitter 0 played an 880 Hz tone on the right and ended",
                     'verify with the right digest: state 4, "verified"',
                     'verify with a wrong digest: state -1, "The speech model failed its safety check. '
                     'Delete it and download it again."',
                     "pace: mix peak ", "pace: saved sample_mix.wav", "sample host: every flow worked"):
        check(expected in out, f"missing from the host's output: {expected}")

    # The emitter to the listener's right is heard on the right only.
    with open(os.path.join(folder, "qv_space_log.txt")) as log:
        check("ha_init OK" in log.read(), "qv_space_log.txt has no ha_init OK")
    windows = [(rms(left[i:i + WINDOW]), rms(right[i:i + WINDOW])) for i in range(0, len(left) - WINDOW, WINDOW)]
    loud = [(l, r) for l, r in windows if r > 0.05]
    print("right-channel levels:", [round(r, 2) for _, r in windows])
    # 1.5 s of tone; Wine's output starts late and parec drops its last buffer.
    check(len(loud) >= 5, f"the tone was heard in only {len(loud)} windows of 100 ms")
    check(all(l < 0.01 for l, _ in loud), "the emitter on the right was heard on the left")

    # The mix: 16-bit stereo 44.1 kHz, one second, tagged, the tone left then right.
    mix = os.path.join(folder, "sample_mix.wav")
    check(os.path.exists(mix), "no sample_mix.wav")
    check(run("soxi", "-r", mix).strip() == b"44100", "mix rate")
    check(run("soxi", "-c", mix).strip() == b"2", "mix channels")
    check(run("soxi", "-b", mix).strip() == b"16", "mix sample size")
    check(run("soxi", "-s", mix).strip() == b"44100", "mix length in samples")
    tags = json.loads(run("ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", mix))["format"]["tags"]
    check(tags.get("title") == "Sample mix" and tags.get("artist") == "Sample host", f"mix tags {tags}")
    left_first, right_first = channel_levels(mix, 0.25, 0.55)
    left_second, right_second = channel_levels(mix, 0.65, 0.95)
    print("mix levels", left_first, right_first, left_second, right_second)
    # A half-scale sine has an RMS of about 0.354.
    check(0.33 < left_first < 0.37 and right_first < 0.001, "the first tone is on the left only")
    check(0.33 < right_second < 0.37 and left_second < 0.001, "the second tone is on the right only")
    print("OK")


if __name__ == "__main__":
    main()
