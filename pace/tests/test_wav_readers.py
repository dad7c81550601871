"""Mixes written by the real qv_pace.dll under Wine (driven by pace_mix_writer.exe with
the bass.dll stand-in decoding), read back by real Linux readers: soxi and ffprobe for the
format and length, ffprobe for the INFO tags (sox does not read LIST chunks), sox for the
samples.

Arguments: pace_mix_writer.exe qv_pace.dll, then unittest's own arguments.
Run inside scripts/test-env (WINEPREFIX set).
"""

import array
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

WRITER = DLL = None


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL).stdout


def samples(path):
    """The file's samples as 16-bit integers, interleaved, decoded by sox."""
    data = array.array("h")
    data.frombytes(run("sox", path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-"))
    return data


class WavReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pace-wav-")
        f = lambda name: os.path.join(cls.folder, name)
        # Two different tones per side, 1 s; lossless copies keep the exact samples.
        run("sox", "-n", "-r", "44100", "-c", "2", "-b", "16", f("tone.wav"), "synth", "1", "sine", "440", "sine", "660",
            "gain", "-3")
        run("sox", f("tone.wav"), f("tone.flac"))
        run("ffmpeg", "-nostdin", "-loglevel", "error", "-i", f("tone.wav"), "-ar", "48000", "-ac", "1",
            "-c:a", "libmp3lame", "-b:a", "128k", f("tone.mp3"))
        run("ffmpeg", "-nostdin", "-loglevel", "error", "-i", f("tone.wav"), "-c:a", "libvorbis", "-q:a", "5",
            f("tone.ogg"))
        steps = [
            "begin", "3000", "add", "tone.wav", "500", "1000", "0",
            "tag", "Night Rain\\r\\nAnna Lee\\r\\n", "save", "tagged.wav", "1000",
            "notag", "save", "plain.wav", "500",
            "tag", "\u00c9t\u00e9 \u00e0 la mer", "save", "utf8.wav", "1000",
            "tag", "Odd\\nEven", "save", "odd_even.wav", "1000",
            "begin", "2000", "add", "tone.flac", "0", "1000", "0", "save", "flac.wav", "1000",
            "begin", "3000", "add", "tone.mp3", "0", "1000", "0", "add", "tone.ogg", "1500", "1000", "0",
            "peak", "save", "lossy.wav", "1000",
        ]
        result = subprocess.run(["wine", WRITER, DLL] + steps, cwd=cls.folder, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=120)
        cls.log = result.stdout
        if result.returncode != 0:
            raise AssertionError("writer failed (%d):\n%s%s" % (result.returncode, result.stdout, result.stderr))
        cls.source = samples(f("tone.wav"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def soxi(self, option, name):
        return run("soxi", option, self.path(name)).decode().strip()

    def tags(self, name):
        out = run("ffprobe", "-v", "error", "-show_entries", "format=format_name,duration:format_tags",
                  "-show_entries", "stream=sample_rate,channels,codec_name", "-of", "json", self.path(name))
        return json.loads(out)

    def test_format_and_length_as_the_readers_see_them(self):
        for name, frames in [("tagged.wav", 132300), ("plain.wav", 132300), ("flac.wav", 88200)]:
            with self.subTest(name):
                self.assertEqual(self.soxi("-r", name), "44100")
                self.assertEqual(self.soxi("-c", name), "2")
                self.assertEqual(self.soxi("-b", name), "16")
                self.assertEqual(self.soxi("-e", name), "Signed Integer PCM")
                self.assertEqual(self.soxi("-s", name), str(frames))
                info = self.tags(name)
                stream = info["streams"][0]
                self.assertEqual((stream["codec_name"], stream["sample_rate"], stream["channels"]),
                                 ("pcm_s16le", "44100", 2))
                self.assertAlmostEqual(float(info["format"]["duration"]), frames / 44100, places=3)

    def test_title_and_artist_tags(self):
        cases = [
            ("tagged.wav", "Night Rain", "Anna Lee"),
            ("plain.wav", "Hollow Reach", "Hollow Reach"),
            ("utf8.wav", "\u00c9t\u00e9 \u00e0 la mer", "Hollow Reach"),
            ("odd_even.wav", "Odd", "Even"),
        ]
        for name, title, artist in cases:
            with self.subTest(name):
                tags = {k.lower(): v for k, v in self.tags(name)["format"].get("tags", {}).items()}
                self.assertEqual(tags.get("title"), title)
                self.assertEqual(tags.get("artist"), artist)
                self.assertEqual(tags.get("comment"), "Made in Hollow Reach")

    def assert_placed(self, name, offset_frames, scale):
        out = samples(self.path(name))
        source = self.source
        start = 2 * offset_frames
        # The last source frame only ends the final interpolation.
        placed = len(source) - 2
        self.assertTrue(all(v == 0 for v in out[:start]), "silence before the offset")
        worst = max(abs(out[start + i] - source[i] * scale) for i in range(placed))
        self.assertLessEqual(worst, 1.0, "samples differ by more than one step")
        self.assertTrue(all(v == 0 for v in out[start + placed:]), "silence after the sound")

    def test_samples_match_the_placed_sound(self):
        for name, offset, scale in [("tagged.wav", 22050, 1.0), ("plain.wav", 22050, 0.5), ("flac.wav", 0, 1.0)]:
            with self.subTest(name):
                self.assert_placed(name, offset, scale)

    def test_lossy_sounds_are_decoded_and_placed(self):
        out = samples(self.path("lossy.wav"))
        peak = int(self.log.split("peak ")[1].split()[0])
        self.assertGreater(peak, 500)
        self.assertLess(peak, 1500)
        # The 48 kHz mono MP3 feeds both sides; the Vorbis sound starts at 1.5 s.
        first = out[2 * 4410:2 * 4410 + 200]
        self.assertGreater(max(abs(v) for v in first), 5000)
        self.assertEqual(list(first[0::2]), list(first[1::2]))
        vorbis = out[2 * (66150 + 4410):2 * (66150 + 4410) + 400]
        self.assertGreater(max(abs(v) for v in vorbis), 5000)


class ShortOfMemory(unittest.TestCase):
    """Under an address-space limit, with all but a little memory taken by the program
    itself: a mix that cannot be allocated fails cleanly, and a mix that fits is saved
    without needing a second copy of itself."""

    def test_failed_allocations_are_reported_and_the_mix_still_saves(self):
        folder = tempfile.mkdtemp(prefix="pace-memory-")
        self.addCleanup(shutil.rmtree, folder, True)
        # 5 minutes of 48 kHz stereo decode to 110 MB of floats.
        run("sox", "-n", "-r", "48000", "-c", "2", "-b", "16", os.path.join(folder, "long.wav"), "synth", "300",
            "sine", "440", "gain", "-6")
        run("sox", "-n", "-r", "44100", "-c", "2", "-b", "16", os.path.join(folder, "short.wav"), "synth", "2",
            "sine", "440", "gain", "-6")
        # 240 MB left: room for a 10-minute mix (212 MB) but not for the 30-minute one, nor
        # for a 16-bit copy of the 10-minute mix (106 MB) beside it.
        steps = ["crowd", "240", "begin", "1800000", "begin", "600000", "add", "long.wav", "0", "1000", "0",
                 "add", "short.wav", "1000", "1000", "0", "save", "kept.wav", "1000"]
        result = subprocess.run(["prlimit", "--as=3000000000", "wine", WRITER, DLL] + steps, cwd=folder,
                                capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        lines = [line for line in result.stdout.splitlines() if not line.startswith("crowd")]
        self.assertEqual(lines, [
            "begin 0 error -12",
            "begin 1 error -12",
            "add 0 error -12",
            "add 1 error -12",
            "save 1 error -12",
        ], result.stdout + result.stderr)
        path = os.path.join(folder, "kept.wav")
        self.assertEqual(run("soxi", "-s", path).decode().strip(), str(600 * 44100))
        out = samples(path)
        self.assertEqual(max(abs(v) for v in out[:2 * 44100]), 0, "the failed placement left no trace")
        self.assertGreater(max(abs(v) for v in out[2 * 44100:2 * 88200]), 10000)


class FailedSaves(unittest.TestCase):
    """A save that fails part-way through (here: the disk refuses to let the file grow
    past 1 MB, as a full disk would) reports -6 and leaves the earlier recording of that
    name byte for byte, with no temporary file beside it."""

    def test_an_earlier_recording_survives_a_save_that_fails_part_way(self):
        folder = tempfile.mkdtemp(prefix="pace-full-")
        self.addCleanup(shutil.rmtree, folder, True)
        run("sox", "-n", "-r", "44100", "-c", "2", "-b", "16", os.path.join(folder, "tone.wav"), "synth", "1",
            "sine", "440", "gain", "-6")
        # The earlier recording: a 3-second mix of the same tone (529 KB).
        run("sox", os.path.join(folder, "tone.wav"), os.path.join(folder, "recording.wav"), "pad", "0", "2")
        with open(os.path.join(folder, "recording.wav"), "rb") as earlier:
            before = earlier.read()

        def full_disk():
            # Writing past the limit then fails with EFBIG instead of killing the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        # 10 s of mix make a 1.7 MB file.
        steps = ["begin", "10000", "add", "tone.wav", "0", "1000", "0", "save", "recording.wav", "1000"]
        result = subprocess.run(["wine", WRITER, DLL] + steps, cwd=folder, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=120, preexec_fn=full_disk)
        self.assertIn("save 0 error -6", result.stdout, result.stdout + result.stderr)
        with open(os.path.join(folder, "recording.wav"), "rb") as after:
            self.assertEqual(after.read(), before, "the earlier recording was changed")
        self.assertEqual(sorted(os.listdir(folder)), ["qv_pace_path.tmp", "recording.wav", "tone.wav"])

        # Without the limit the same save replaces the recording.
        result = subprocess.run(["wine", WRITER, DLL] + steps, cwd=folder, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=120)
        self.assertIn("save 1 error 0", result.stdout, result.stdout + result.stderr)
        self.assertEqual(run("soxi", "-s", os.path.join(folder, "recording.wav")).decode().strip(), "441000")
        self.assertEqual(sorted(os.listdir(folder)), ["qv_pace_path.tmp", "recording.wav", "tone.wav"])


def main():
    global WRITER, DLL
    if len(sys.argv) < 3:
        sys.exit("usage: %s pace_mix_writer.exe qv_pace.dll [unittest args]" % sys.argv[0])
    WRITER, DLL = sys.argv[1:3]
    if not os.environ.get("WINEPREFIX"):
        sys.exit("run inside scripts/test-env (WINEPREFIX is not set)")
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
