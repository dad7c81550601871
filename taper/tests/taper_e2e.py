"""The recorder under Wine, checked from the Linux side with real readers (soxi, ffprobe,
Python's wave module) of the files it writes.

Arguments: qv_taper.exe qv_taper_monitor.exe taper_test_game.exe mmdevapi.dll (a DLL to
plant beside the recorder), then unittest's own.
The shipped program takes its real paths (Wine has no loopback capture); the test build,
whose capture is the PulseAudio null sink's monitor, records real sound played into the
sink from the Linux side, as the child of taper_test_game.exe, which plays the game:
it creates the voice block, publishes voice packets, writes the stop file, exits or kills
the recorder. Run inside scripts/test-env.
"""

import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

SHIPPED = MONITOR = GAME = PLANTED = None

VOICE_MESSAGE = b"the transmitted voice recorder is unavailable. Update the game and its voice library together"
GAME_ONLY_MESSAGE = b"this copy of Windows can't record only the game. Choose everything you hear instead"
NOT_FOUND_MESSAGE = b"the game could not be found"
NOT_STARTED_MESSAGE = b"the recording could not start"
BROKE_MESSAGE = b"the recording stopped because of an error"
DEVICE_LOST_MESSAGE = b"the recording stopped because the sound device went away"
NOT_WRITTEN_MESSAGE = b"the recording stopped because its file could not be written. The disk may be full"


def now_100ns():
    """Wine's performance counter here: the raw monotonic clock in 100-ns units."""
    return int(time.clock_gettime(time.CLOCK_MONOTONIC_RAW) * 1e7)


def wine(args, cwd, timeout=120, env=None):
    with open(os.path.join(cwd, "wine-output.txt"), "ab") as out:
        return subprocess.run(["wine"] + args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                              timeout=timeout, env=env).returncode


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def read_report(path):
    report = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            report.setdefault(key, []).append(value)
    return report


def number(report, key, index=0):
    return int(report[key][index])


class Wav:
    """The header fields, the frames and what real readers make of the file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.raw = f.read()
        (self.riff, self.riff_size, self.wave_fmt, self.fmt_size, self.tag, self.channels, self.rate,
         self.byte_rate, self.block_align, self.bits, self.data_tag, self.data_size) = struct.unpack(
            "<4sI8sIHHIIHH4sI", self.raw[:44])
        body = self.raw[44:]
        self.frames = len(body) // 4
        samples = struct.unpack("<%dh" % (2 * self.frames), body[:4 * self.frames])
        self.left = samples[0::2]
        self.right = samples[1::2]
        self.soxi_seconds = float(subprocess.run(["soxi", "-D", path], capture_output=True, text=True,
                                                 check=True).stdout)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels,codec_name",
                                "-of", "default=nw=1", path], capture_output=True, text=True, check=True).stdout
        self.ffprobe = dict(line.split("=", 1) for line in probe.split())

    def check_canonical(self, test):
        test.assertEqual(self.raw[:4], b"RIFF")
        test.assertEqual(self.wave_fmt, b"WAVEfmt ")
        test.assertEqual((self.fmt_size, self.tag, self.channels, self.block_align, self.bits), (16, 1, 2, 4, 16))
        test.assertEqual(self.byte_rate, self.rate * 4)
        test.assertEqual(self.data_tag, b"data")
        test.assertEqual(self.ffprobe, {"codec_name": "pcm_s16le", "sample_rate": str(self.rate), "channels": "2"})

    def check_complete(self, test):
        self.check_canonical(test)
        test.assertEqual(len(self.raw) % 4, 0)
        test.assertEqual(self.data_size, len(self.raw) - 44, "the header does not count every frame")
        test.assertEqual(self.riff_size, len(self.raw) - 8)
        test.assertAlmostEqual(self.soxi_seconds, self.frames / self.rate, places=3)

    def first(self, predicate, start=0):
        for i in range(start, self.frames):
            if predicate(self.left[i], self.right[i]):
                return i
        return None


class Recording(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="taper-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_game(self, args, tone_seconds=None, tone_frequency=1000, env=None):
        """Runs the test game under Wine; when asked, plays a tone (at 0.3 of full scale) into
        the null sink from the Linux side as soon as the started marker appears, and keeps
        when paplay was started (on the recorder's clock) in self.tone_100ns."""
        if tone_seconds:
            tone = self.path("tone.wav")
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", tone, "synth", str(tone_seconds), "sine",
                            str(tone_frequency), "vol", "0.3"], check=True)
        with open(self.path("wine-output.txt"), "ab") as out:
            game = subprocess.Popen(["wine", GAME] + args, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=out, env=None if env is None else dict(os.environ, **env))
        if tone_seconds:
            while not os.path.exists(self.path("out.wav.ok")) and game.poll() is None:
                time.sleep(0.005)
            self.tone_100ns = now_100ns()
            subprocess.run(["paplay", tone], check=True)
        self.assertEqual(game.wait(120), 0, "the test game failed")

    def run_recorder(self, game_options, recorder_args, **options):
        report = self.path("report.txt")
        self.run_game(["game", "--report", report] + game_options + ["--", windows_path(MONITOR)] + recorder_args,
                      **options)
        return read_report(report)

    def check_tone_whole(self, wav, samples, rate_hz):
        """The tone from its first loud sample to its last: no run of zeros (a frame held once
        more at a zero crossing makes two) and no step larger than the sine itself takes (a
        hole, an overlap or a shift shows as one), allowing one dropped frame at a seam."""
        onset = wav.first(lambda l, r: abs(l) > 0.25 * 32767)
        self.assertIsNotNone(onset, "the tone is missing")
        end = max(i for i in range(onset, wav.frames) if abs(samples[i]) > 0.25 * 32767)
        self.assertGreater((end - onset) / wav.rate, 0.9, "the tone is cut short")
        steepest = 0.3 * 32767 * 2 * math.pi * rate_hz / wav.rate
        zeros = 0
        for i in range(onset, end):
            zeros = zeros + 1 if samples[i] == 0 else 0
            self.assertLess(zeros, 3, "a run of zeros inside the tone at frame %d" % i)
            self.assertLessEqual(abs(samples[i + 1] - samples[i]), 2.2 * steepest, "a break at frame %d" % i)
        return onset

    def test_stopped_by_the_stop_file_with_voice_in_game_mode(self):
        report = self.run_recorder(["--block", "--voice", "3500", "200", "8000", "--voice", "4500", "200", "-8000",
                                    "--stop-after", "5600"], ["game", "out.wav", "stop.txt", "voice"], tone_seconds=1)
        self.assertEqual(number(report, "recorder_exit"), 0)
        self.assertEqual(report["marker_text"], ["voice-v1"])
        self.assertEqual(number(report, "active"), 0, "the session was left active")
        self.assertEqual(number(report, "session_counter"), 1)
        self.assertFalse(os.path.exists(self.path("stop.txt")), "the stop file was not deleted")
        self.assertFalse(os.path.exists(self.path("out.wav.err")))
        self.assertFalse(os.path.exists(self.path("out.wav.ok.tmp")))
        with open(self.path("out.wav.ok"), "rb") as f:
            self.assertEqual(f.read(), b"voice-v1")

        wav = Wav(self.path("out.wav"))
        wav.check_complete(self)
        launch, marker = number(report, "launch_100ns"), number(report, "marker_100ns")
        stop, end = number(report, "stop_100ns"), number(report, "exit_100ns")
        # The recording starts between the launch and the marker and ends between the stop
        # file and the exit; its length follows that clock.
        seconds = wav.frames / wav.rate
        self.assertGreaterEqual(seconds, (stop - marker) / 1e7 - 0.05)
        self.assertLessEqual(seconds, (end - launch) / 1e7 + 0.05)

        # The tone played into the sink is there, at about its level, whole, and never before
        # paplay started it (the recording began between the launch and the marker). paplay
        # buffers up to two seconds before it sounds.
        tone_peak = max(abs(x) for x in wav.left[:int(3.0 * wav.rate)])
        self.assertGreater(tone_peak, 0.25 * 32767)
        self.assertLess(tone_peak, 0.35 * 32767)
        onset = self.check_tone_whole(wav, wav.left, 1000)
        self.assertGreaterEqual(onset / wav.rate, (self.tone_100ns - marker) / 1e7 - 0.002)
        self.assertLessEqual(onset / wav.rate, (self.tone_100ns - launch) / 1e7 + 2.5)

        # The two voice bursts: constant samples, mixed into both channels, 200 ms long, one
        # second apart to the frame, and where their time stamps put them.
        first = wav.first(lambda l, r: l == 8000 and r == 8000)
        second = wav.first(lambda l, r: l == -8000 and r == -8000)
        self.assertIsNotNone(first, "the first voice burst is missing")
        self.assertIsNotNone(second, "the second voice burst is missing")
        self.assertLessEqual(abs((second - first) - wav.rate), 1)
        for onset, value in ((first, 8000), (second, -8000)):
            length = wav.first(lambda l, r: l != value, onset) - onset
            self.assertLessEqual(abs(length - 0.2 * wav.rate), 2)
        stamp = number(report, "voice_100ns", 0)
        self.assertGreaterEqual(first / wav.rate, (stamp - marker) / 1e7 - 0.002)
        self.assertLessEqual(first / wav.rate, (stamp - launch) / 1e7 + 0.002)

    def test_ended_by_the_games_exit_in_everything_mode(self):
        report_path = self.path("watch.txt")
        self.run_game(["watch", report_path, "handover.txt", "--", "game", "--report", self.path("game.txt"),
                       "--hand-over", "handover.txt", "--exit-after", "3000", "--", windows_path(MONITOR),
                       "everything", "out.wav", "stop.txt"], tone_seconds=1, tone_frequency=500)
        watch = read_report(report_path)
        game = read_report(self.path("game.txt"))
        self.assertEqual(number(watch, "recorder_exit"), 0)
        self.assertEqual(game["marker_text"], ["playback-v1"])
        wav = Wav(self.path("out.wav"))
        wav.check_complete(self)
        # The file ends at the clock when the game's end is noticed.
        seconds = wav.frames / wav.rate
        self.assertGreaterEqual(seconds, (number(game, "game_exit_100ns") - number(game, "marker_100ns")) / 1e7 - 0.05)
        self.assertLessEqual(seconds, (number(watch, "exit_100ns") - number(game, "launch_100ns")) / 1e7 + 0.05)
        self.assertGreater(max(abs(x) for x in wav.right), 0.25 * 32767, "the tone is missing")
        onset = self.check_tone_whole(wav, wav.right, 500)
        self.assertGreaterEqual(onset / wav.rate, (self.tone_100ns - number(game, "marker_100ns")) / 1e7 - 0.002)
        self.assertLessEqual(onset / wav.rate, (self.tone_100ns - number(game, "launch_100ns")) / 1e7 + 2.5)

    def test_killed_mid_way_leaves_a_file_counted_to_the_last_refresh(self):
        report = self.run_recorder(["--kill-after", "7000"], ["everything", "out.wav", "stop.txt"])
        self.assertEqual(number(report, "recorder_exit"), 99)
        wav = Wav(self.path("out.wav"))
        wav.check_canonical(self)
        counted = wav.data_size // 4
        self.assertEqual(wav.riff_size, wav.data_size + 36)
        self.assertLess(counted, wav.frames, "frames after the last refresh are in the file")
        # The refresh came a little more than five seconds into the recording.
        self.assertGreater(counted / wav.rate, 4.6)
        self.assertLess(counted / wav.rate, 5.5)
        self.assertAlmostEqual(wav.soxi_seconds, counted / wav.rate, places=3)
        self.assertTrue(os.path.exists(self.path("out.wav.ok")))

    def test_an_unexpected_failure_reports_finalises_and_releases_the_game(self):
        # The test build throws where nothing reported can fail: mid-recording (the first
        # packet) and while finishing (stopping the stream, after the stop file appeared).
        for where, options in (("packet", []), ("stop", ["--stop-after", "1000"])):
            with self.subTest(where=where):
                for name in ("out.wav", "out.wav.err", "out.wav.ok", "stop.txt"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                report = self.run_recorder(options, ["everything", "out.wav", "stop.txt"],
                                           env={"QV_TAPER_TEST_THROW": where})
                self.assertEqual(number(report, "recorder_exit"), 2)
                with open(self.path("out.wav.err"), "rb") as f:
                    self.assertEqual(f.read(), BROKE_MESSAGE)
                self.assertTrue(os.path.exists(self.path("out.wav.ok")))
                self.assertFalse(os.path.exists(self.path("stop.txt")), "the game is left waiting on its stop file")
                wav = Wav(self.path("out.wav"))
                wav.check_complete(self)
                if where == "stop":
                    self.assertGreater(wav.frames / wav.rate, 0.8)

    def test_a_device_that_goes_away_is_opened_again_or_ends_the_recording_in_words(self):
        # Recording everything, the default device is opened again and the recording goes
        # on; recording the game alone cannot follow it, and says so.
        for mode, code in (("everything", 0), ("game", 2)):
            with self.subTest(mode=mode):
                for name in ("out.wav", "out.wav.err", "out.wav.ok", "stop.txt"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                report = self.run_recorder(["--stop-after", "2000"], [mode, "out.wav", "stop.txt"],
                                           env={"QV_TAPER_TEST_THROW": "lose"})
                self.assertEqual(number(report, "recorder_exit"), code)
                self.assertFalse(os.path.exists(self.path("stop.txt")), "the game is left waiting on its stop file")
                wav = Wav(self.path("out.wav"))
                wav.check_complete(self)
                if code == 0:
                    self.assertFalse(os.path.exists(self.path("out.wav.err")))
                    # The file follows the clock across the gap.
                    self.assertGreater(wav.frames / wav.rate, 1.9)
                else:
                    with open(self.path("out.wav.err"), "rb") as f:
                        self.assertEqual(f.read(), DEVICE_LOST_MESSAGE)
                    self.assertLess(wav.frames / wav.rate, 1.9)

    def test_a_stopped_audio_service_ends_the_recording_in_words(self):
        # Every call of the stream fails from then on: the recording must not go on as
        # hours of silence that end as if all went well.
        report = self.run_recorder(["--stop-after", "2000"], ["game", "out.wav", "stop.txt"],
                                   env={"QV_TAPER_TEST_THROW": "service"})
        self.assertEqual(number(report, "recorder_exit"), 2)
        self.assertFalse(os.path.exists(self.path("stop.txt")), "the game is left waiting on its stop file")
        with open(self.path("out.wav.err"), "rb") as f:
            self.assertEqual(f.read(), DEVICE_LOST_MESSAGE)
        wav = Wav(self.path("out.wav"))
        wav.check_complete(self)
        self.assertLess(wav.frames / wav.rate, 1.9)

    def test_a_full_disk_ends_the_recording_in_words_with_a_true_header(self):
        # The test build's disk takes no file past QV_TAPER_TEST_DISK_ROOM bytes: it fills
        # mid-way (the game's stop file is seconds away), or in the last writes, after a
        # stop file that was there from the start.
        room_mid_way = 44 + 44100 * 4 // 2
        for when, room, options in (("mid-way", room_mid_way, ["--stop-after", "5000"]), ("finishing", 44 + 4 * 25, [])):
            with self.subTest(when=when):
                for name in ("out.wav", "out.wav.err", "out.wav.ok", "stop.txt"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                if when == "finishing":
                    with open(self.path("stop.txt"), "w") as f:
                        f.write("x")
                report = self.run_recorder(options, ["everything", "out.wav", "stop.txt"],
                                           env={"QV_TAPER_TEST_DISK_ROOM": str(room)})
                self.assertEqual(number(report, "recorder_exit"), 2)
                with open(self.path("out.wav.err"), "rb") as f:
                    self.assertEqual(f.read(), NOT_WRITTEN_MESSAGE)
                self.assertFalse(os.path.exists(self.path("stop.txt")), "the game is left waiting on its stop file")
                wav = Wav(self.path("out.wav"))
                wav.check_complete(self)
                self.assertLessEqual(len(wav.raw), room)
                if when == "mid-way":
                    # All that fitted but the failed write (a packet, or 0.1 s of silence).
                    self.assertGreaterEqual(len(wav.raw), room - 4800 * 4)
                    self.assertLess((number(report, "exit_100ns") - number(report, "marker_100ns")) / 1e7, 4,
                                    "the recording went on after the disk filled")

    def test_a_stop_file_already_there_ends_at_once(self):
        with open(self.path("stop.txt"), "w") as f:
            f.write("x")
        os.mkdir(self.path("stopdir"))
        for stop in ("stop.txt", "stopdir"):
            with self.subTest(stop=stop):
                report = self.run_recorder([], ["everything", "out.wav", stop])
                self.assertEqual(number(report, "recorder_exit"), 0)
                # A file is deleted to say the recording is complete; a directory ends the
                # recording too, but only a file can be deleted.
                self.assertEqual(os.path.exists(self.path(stop)), stop == "stopdir")
                wav = Wav(self.path("out.wav"))
                wav.check_complete(self)
                self.assertLess(wav.frames / wav.rate, 0.5)


class ShippedProgram(unittest.TestCase):
    """The shipped program's real paths under Wine, which can capture neither the game's
    process tree nor the playback device in loopback."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="taper-shipped-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def stale_answers(self):
        for suffix, content in ((".err", b"old error"), (".ok", b"old marker")):
            with open(self.path("out.wav" + suffix), "wb") as f:
                f.write(content)

    def test_failures_report_their_code_and_message(self):
        cases = [
            # (name, game options or None to start the recorder without a parent, args, code, message)
            ("game mode under the game", [], ["game", "out.wav", "stop"], 3, GAME_ONLY_MESSAGE),
            ("game mode without a parent", None, ["game", "out.wav", "stop"], 3, NOT_FOUND_MESSAGE),
            ("everything mode", [], ["everything", "out.wav", "stop"], 2, NOT_STARTED_MESSAGE),
            ("a mode word in other case is everything mode", [], ["Game", "out.wav", "stop"], 2, NOT_STARTED_MESSAGE),
            ("voice without a block", [], ["game", "out.wav", "stop", "voice"], 2, VOICE_MESSAGE),
            ("voice with a wrong magic", ["--block", "51565232"], ["everything", "out.wav", "stop", "voice"], 2,
             VOICE_MESSAGE),
            ("voice without a parent, before the mode is looked at", None, ["game", "out.wav", "stop", "voice"], 2,
             VOICE_MESSAGE),
            ("a voice word in other case leaves the voice off", [], ["game", "out.wav", "stop", "Voice"], 3,
             GAME_ONLY_MESSAGE),
        ]
        for name, game_options, args, code, message in cases:
            with self.subTest(name):
                self.stale_answers()
                if game_options is None:
                    got = wine([SHIPPED] + args, self.dir)
                else:
                    args = [GAME, "game", "--report", "report.txt"] + game_options + ["--", windows_path(SHIPPED)] + args
                    self.assertEqual(wine(args, self.dir), 0)
                    got = number(read_report(self.path("report.txt")), "recorder_exit")
                self.assertEqual(got, code)
                with open(self.path("out.wav.err"), "rb") as f:
                    self.assertEqual(f.read(), message)
                self.assertFalse(os.path.exists(self.path("out.wav.ok")), "the stale marker was kept")
                self.assertFalse(os.path.exists(self.path("out.wav")))

    def test_a_system_dll_planted_beside_the_program_is_never_loaded(self):
        # The game's folder may be writable by anyone: a file named like a system DLL there
        # must never run inside the recorder, in either mode.
        program = self.path("qv_taper.exe")
        shutil.copy(SHIPPED, program)
        shutil.copy(PLANTED, self.path("mmdevapi.dll"))
        # Wine prefers its own copy of a DLL it implements, wherever the file lies; told to
        # prefer files, it loads the planted one as Windows would from a search that
        # reaches the program's folder.
        env = dict(os.environ)
        env["WINEDLLOVERRIDES"] = ";".join(filter(None, [env.get("WINEDLLOVERRIDES"), "mmdevapi=n,b"]))
        for mode, code in (("game", 3), ("everything", 2)):
            with self.subTest(mode=mode):
                if os.path.exists(self.path("planted-loaded.txt")):
                    os.remove(self.path("planted-loaded.txt"))
                args = [GAME, "game", "--report", "report.txt", "--", windows_path(program), mode, "out.wav", "stop"]
                self.assertEqual(wine(args, self.dir, env=env), 0)
                self.assertEqual(number(read_report(self.path("report.txt")), "recorder_exit"), code)
                self.assertFalse(os.path.exists(self.path("planted-loaded.txt")), "the planted DLL was loaded")

    def test_too_few_arguments_touch_no_file(self):
        for args in ([], ["game"], ["game", "out.wav"]):
            with self.subTest(args=args):
                self.stale_answers()
                self.assertEqual(wine([SHIPPED] + args, self.dir), 1)
                with open(self.path("out.wav.err"), "rb") as f:
                    self.assertEqual(f.read(), b"old error")
                with open(self.path("out.wav.ok"), "rb") as f:
                    self.assertEqual(f.read(), b"old marker")
                self.assertFalse(os.path.exists(self.path("out.wav")))


def main():
    global SHIPPED, MONITOR, GAME, PLANTED
    if len(sys.argv) < 5:
        sys.exit("usage: %s qv_taper.exe qv_taper_monitor.exe taper_test_game.exe mmdevapi.dll [unittest args]"
                 % sys.argv[0])
    SHIPPED, MONITOR, GAME, PLANTED = sys.argv[1:5]
    if not os.environ.get("WINEPREFIX"):
        sys.exit("run inside scripts/test-env (WINEPREFIX is not set)")
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)


if __name__ == "__main__":
    main()
