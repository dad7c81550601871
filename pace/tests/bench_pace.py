"""Benchmarks of qv_pace's offline mix beside sox, on the same material in the same run.

Runs pace_bench.exe under Wine (the real qv_pace.dll with the bass.dll stand-in beside
it decoding through miniaudio) and sox on the Linux side, and prints seconds, peak memory and the ratio ours / sox for
the same work:
  - the reverb over a 30-minute 44.1 kHz stereo mix: sox's reverb with one filter bank
    per channel (stereo depth 0) and no dither into its null output, less the time sox
    takes only to read that file (ours works on the mix in memory);
  - saving a 30-minute mix as 16-bit WAV: sox converting the same mix from float WAV with
    no dither, less its read time; beside it our conversion and write alone, with the
    flush to the disk (which sox does not do) timed apart; in rounds after a sync of the
    disk, each side's median printed with every round.
Also: the reverb's frame-by-frame reference beside the blocked pass, the floor (one pass
that only reads and writes the mix in memory), what still differs between the two
sides, our time for 100 placements (no peer resamples the same way), and the peak
memory of one 5-minute sound placed into a 30-minute mix.

Usage (inside scripts/test-env, so Wine has its prefix):
  python3 pace/tests/bench_pace.py build/test/pace/tests/pace_bench.exe build/test/pace/tests/rig/current/qv_pace.dll
Needs about 2 GB of free space in the temporary folder.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Rounds of the save against sox: enough for a median that one disturbed run cannot move.
SAVE_ROUNDS = 5


def timed(command, cwd, cpu=None):
    """Wall seconds and peak resident megabytes of one Linux-side command; its processor
    seconds (user and system) go into cpu[0] when a list is given."""
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.monotonic() - start
    if status != 0:
        raise RuntimeError("%s failed with %d" % (command[0], status))
    if cpu is not None:
        cpu[:] = [usage.ru_utime + usage.ru_stime]
    return elapsed, usage.ru_maxrss / 1024.0


def ours(bench, dll, folder, *step):
    """pace_bench.exe's figures, plus rss_mb: the peak resident memory of its process."""
    process = subprocess.Popen(["wine", bench, dll, folder] + list(step), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    figures = {"rss_mb": usage.ru_maxrss / 1024.0}
    for line in output.splitlines():
        parts = line.split()
        if len(parts) == 2:
            try:
                figures[parts[0]] = float(parts[1])
            except ValueError:
                pass
    if status != 0:
        raise RuntimeError("pace_bench %s failed: %s" % (step[0], output))
    return figures


def sox(*arguments):
    return ["sox", "-q"] + list(arguments)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    bench, dll = (os.path.abspath(p) for p in sys.argv[1:3])
    folder = tempfile.mkdtemp(prefix="pace-bench-")
    try:
        run = lambda *c: subprocess.run(c, cwd=folder, check=True, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Material: a minute of music-like stereo, short sounds in four shapes, a 5-minute sound.
        run("sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "music.wav", "synth", "60", "sine", "200-800",
            "sine", "300-1200", "tremolo", "3", "gain", "-9")
        shapes = [("s44s.wav", "44100", "2"), ("s48s.wav", "48000", "2"), ("s44m.wav", "44100", "1"),
                  ("s48m.wav", "48000", "1")]
        for name, rate, channels in shapes:
            run("sox", "-n", "-r", rate, "-c", channels, "-b", "16", name, "synth", "8", "pluck", "220", "gain", "-6")
        run("sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "five.wav", "synth", "300", "sine", "440", "gain", "-6")
        placements = [(shapes[i % 4][0], i * 5900) for i in range(100)]
        with open(os.path.join(folder, "place.txt"), "w") as listing:
            for name, offset in placements:
                listing.write("%s %d\n" % (name, offset))

        rows = []
        notes = []
        # Reverb kernels (no I/O on either side of the comparison).
        kernels = ours(bench, "-", "-", "kernels")
        rows.append(("reverb, 30 min: frame-by-frame reference / blocked pass", kernels["reverb_reference_s"],
                     kernels["reverb_blocked_s"], None, None))
        notes.append("blocked pass, 30 min: baseline (SSE2) loops %.3f s, AVX2/FMA loops %.3f s, the widest loops "
                     "this processor runs (%s) %.3f s; ht_mix_reverb runs the widest" % (
                         kernels["reverb_baseline_s"], kernels["reverb_wide_s"],
                         ["SSE2", "AVX2/FMA", "AVX-512F"][int(kernels["reverb_loops_here"])],
                         kernels["reverb_blocked_s"]))

        long_run = ours(bench, dll, folder, "long", "music.wav")
        # sox's reverb matched to ours: one filter bank per channel (stereo depth 0), no
        # dither (-D), into the null output; the time sox takes only to read the same file
        # into the null output is subtracted, since ours works on the mix in memory.
        # (With no effect at all sox does not read its input for the null output: a gain of
        # 0 dB makes it read and pass every sample.)
        read_cpu, reverb_cpu = [0.0], [0.0]
        sox_read, _ = timed(sox("-D", "long_ours.wav", "-n", "gain", "0"), folder, read_cpu)
        sox_reverb, sox_reverb_mb = timed(sox("-D", "long_ours.wav", "-n", "reverb", "50", "50", "100", "0"), folder,
                                          reverb_cpu)
        rows.append(("ht_mix_reverb, 30 min / matched sox reverb, read time taken off", long_run["reverb_s"],
                     sox_reverb - sox_read, long_run["rss_mb"], sox_reverb_mb))
        # The same in processor seconds on both sides (our reverb call's thread; the sox
        # process, less its read): on a shared machine, wall time also counts waiting.
        rows.append(("  the same in processor seconds (user + system)", long_run["reverb_cpu_s"],
                     reverb_cpu[0] - read_cpu[0], None, None))
        notes.append("sox reading the 30-minute file into the null output through a 0 dB gain: %.3f s (taken off above); "
                     "sox reverb with its defaults (two banks per channel, stereo depth 100) into the null "
                     "output, read time taken off: %.3f s" % (
                         sox_read, timed(sox("-D", "long_ours.wav", "-n", "reverb"), folder)[0] - sox_read))
        notes.append("still differs in the reverb row: sox's reverb is its own design (a pre-delay line, "
                     "different comb and allpass lengths and gains, 32-bit integer samples between effects); "
                     "ours is eight combs and four allpasses per channel in float")
        notes.append("floor: one pass that only reads and writes the 30-minute mix in memory: %.3f s; "
                     "ht_mix_reverb is %.1f times that" % (kernels["floor_s"], long_run["reverb_s"] / kernels["floor_s"]))

        run("sox", "long_ours.wav", "-e", "floating-point", "-b", "32", "long_float.wav")
        # The save against sox in rounds, each side's output removed and the disk synced
        # before every timed run: a run right after another's 300 MB write otherwise pays
        # for the writeback of that data, and on a shared machine one run of either side
        # can take several times its usual wall time. Each figure below is the median of
        # the rounds on its side; every round is printed.
        rounds = []
        for _ in range(SAVE_ROUNDS):
            figures = {}
            for name in ("long_sox.wav", "save_ours.wav"):
                if os.path.exists(os.path.join(folder, name)):
                    os.remove(os.path.join(folder, name))
            os.sync()
            read_cpu, save_cpu = [0.0], [0.0]
            read_s, _ = timed(sox("long_float.wav", "-n", "gain", "0"), folder, read_cpu)
            os.sync()
            save_s, figures["sox_mb"] = timed(sox("-D", "long_float.wav", "-e", "signed-integer", "-b", "16",
                                                  "long_sox.wav"), folder, save_cpu)
            figures["sox_s"], figures["sox_cpu_s"] = save_s - read_s, save_cpu[0] - read_cpu[0]
            # The conversion and the write without the flush, which sox does not do: the
            # same functions as ht_mix_save, linked into pace_bench, on a synthetic
            # 30-minute mix, with the flush timed apart.
            os.sync()
            saved = ours(bench, dll, folder, "save")
            figures.update(saved)
            rounds.append(figures)
        median = lambda key: statistics.median(r[key] for r in rounds)
        rows.append(("ht_mix_save, 30 min, with its flush / sox float WAV to 16-bit WAV, no dither, read time "
                     "taken off (median of the rounds)", long_run["save_s"], median("sox_s"), long_run["rss_mb"],
                     median("sox_mb")))
        rows.append(("  the same in processor seconds (user + system)", long_run["save_cpu_s"], median("sox_cpu_s"),
                     None, None))
        rows.append(("save, 30 min, conversion + write (flush apart) / the same sox runs",
                     median("save_without_flush_s"), median("sox_s"), median("rss_mb"), median("sox_mb")))
        rows.append(("  the same in processor seconds (user + system; flush apart)",
                     median("save_without_flush_cpu_s"), median("sox_cpu_s"), None, None))
        for number, r in enumerate(rounds, 1):
            notes.append("save round %d: sox %.3f s (processor %.3f s); ours conversion + write %.3f s (of it in "
                         "WriteFile %.3f s; processor %.3f s), flush %.3f s (processor %.3f s)" % (
                             number, r["sox_s"], r["sox_cpu_s"], r["save_without_flush_s"], r["save_write_s"],
                             r["save_without_flush_cpu_s"], r["save_flush_s"], r["save_flush_cpu_s"]))
        least = lambda key: min(r[key] for r in rounds)
        notes.append("the least disturbed round of each side (the minimum, the same rule on both): ours conversion + "
                     "write %.3f s, sox %.3f s, ratio %.3f; ours is bounded below by reading the mix from memory, "
                     "which sox's figure does not pay (floor above %.3f s; the conversion alone, in memory, piece by "
                     "piece %.3f s)" % (least("save_without_flush_s"), least("sox_s"),
                                        least("save_without_flush_s") / least("sox_s"), kernels["floor_s"],
                                        kernels["save_conversion_s"]))
        notes.append("the save's flush to the disk (FlushFileBuffers, which sox does not do), timed apart: %.3f s "
                     "(median); ht_mix_save's own row above includes it, and ran once, after the reverb's material "
                     "was written" % median("save_flush_s"))
        notes.append("still differs in the save rows: ours also writes a LIST/INFO chunk and scales each sample "
                     "in double; both write the 16-bit file to the same disk; sox reads its input from a file "
                     "(that read time, with its conversion to sox's 32-bit integers, taken off), ours converts the "
                     "mix from memory, so ours alone pays for reading 635 MB of floats from memory")
        os.remove(os.path.join(folder, "save_ours.wav"))
        for name in ("long_float.wav", "long_sox.wav", "long_ours.wav"):
            os.remove(os.path.join(folder, name))

        # Placement has no matched peer: sox resamples with its own filters (not linear
        # interpolation) and mixes through pipes, so only our figure is printed.
        place = ours(bench, dll, folder, "place", "place.txt")
        notes.append("100 placements (44.1/48 kHz, mono/stereo, linear interpolation) into a 10-minute mix: "
                     "%.3f s, then its save %.3f s; no peer does the same resampling, so no ratio" % (
                         place["place_s"], place["place_save_s"]))

        one = ours(bench, dll, folder, "one", "five.wav")

        print("peak MB: resident memory of the whole process (ours: the Wine process of that run, which")
        print("holds the 30-minute mix for the reverb and save rows; sox: the sox process)")
        print("%-62s %10s %10s %7s %12s %12s" % ("work", "ours s", "peer s", "ratio", "ours peak MB", "peer peak MB"))
        for name, mine, peer, mine_mb, peer_mb in rows:
            print("%-62s %10.3f %10.3f %7.3f %12s %12s" % (
                name, mine, peer, mine / peer, "%.0f" % mine_mb if mine_mb else "-", "%.0f" % peer_mb if peer_mb else "-"))
        for note in notes:
            print("- " + note)
        print()
        print("30-minute run, peak private memory as Windows counts it (MB): loaded %.0f; mix open %.0f (pages "
              "are committed as they are first written); filled by 30 one-minute placements %.0f; after save %.0f; "
              "after reverb %.0f; whole run resident %.0f" % (
                  long_run["peak_mb_loaded"], long_run["long_mix_peak_mb"], long_run["long_filled_peak_mb"],
                  long_run["save_peak_mb"], long_run["reverb_peak_mb"], long_run["rss_mb"]))
        print("one 5-minute 48 kHz stereo sound placed into a 30-min mix: %.3f s, peak private %.0f MB, "
              "resident %.0f MB" % (one["one_place_s"], one["one_place_peak_mb"], one["rss_mb"]))
    finally:
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
