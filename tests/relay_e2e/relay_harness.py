"""Drives a real streamgate.exe under Wine the way the game does, with the yt-dlp and
ffmpeg stand-ins beside it, and checks it with real clients from the Linux side.

Every run gets its own temporary tool folder <tmp>/tools/lib/ (so ctest -j2 is safe),
a private copy of the executables and scenario files, and is ended by yt_quit.txt with
a kill of its Wine process as the fallback. Run inside scripts/test-env (WINEPREFIX set).

Command-line arguments of every test script: streamgate.exe yt-dlp.exe ffmpeg.exe
relay_pid_probe.exe, then unittest's own arguments.
"""

import atexit
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

STREAMGATE = YTDLP = FFMPEG = PID_PROBE = None

VIDEO_LINK = "https://www.youtube.com/watch?v=abc123"

ANSWER_204 = b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
ANSWER_404 = b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"
ANSWER_ICY = (b"ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-name: YouTube Audio\r\n"
              b"icy-br: 128\r\n\r\n")

_fixture_dir = None


def main():
    """Entry point of each test script: takes the three executables off argv."""
    global STREAMGATE, YTDLP, FFMPEG, PID_PROBE
    if len(sys.argv) < 5:
        sys.exit("usage: %s streamgate.exe yt-dlp.exe ffmpeg.exe relay_pid_probe.exe [unittest args]"
                 % sys.argv[0])
    STREAMGATE, YTDLP, FFMPEG, PID_PROBE = sys.argv[1:5]
    if not os.environ.get("WINEPREFIX"):
        sys.exit("run inside scripts/test-env (WINEPREFIX is not set)")
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)


def fixture(name="tone.mp3"):
    """The real MP3 fixture, made once per process by the Linux ffmpeg: a 60-second
    440 Hz tone, 128 kbit/s CBR, no Xing frame and no ID3 tag, so that 16,000 bytes are
    one second and any frame-aligned piece of it is a playable stream."""
    global _fixture_dir
    if _fixture_dir is None:
        _fixture_dir = tempfile.mkdtemp(prefix="relay-e2e-fixtures-")
        atexit.register(shutil.rmtree, _fixture_dir, True)
    path = os.path.join(_fixture_dir, name)
    if not os.path.exists(path):
        seconds = {"tone.mp3": 60}[name]
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "sine=f=440:d=%d" % seconds, "-ac", "2", "-ar", "44100", "-c:a", "libmp3lame",
                        "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3", path],
                       check=True, stdin=subprocess.DEVNULL)
    return path


def rule(**keys):
    """One scenario line; values are percent-encoded so they may hold anything."""
    parts = []
    for key, value in keys.items():
        if key == "if_":
            key = "if"
        if isinstance(value, bool):
            value = "1" if value else "0"
        parts.append("%s=%s" % (key, urllib.parse.quote(str(value), safe="")))
    return " ".join(parts)


def resolved(url, duration="60.0", is_live="False", format_id="140", headers=None):
    """The five lines yt-dlp prints for a worked-out link."""
    if headers is None:
        headers = {"User-Agent": "Mozilla/5.0 (stand-in)", "Accept": "*/*"}
    return "%s\n%s\n%s\n%s\n%s\n" % (is_live, duration, format_id,
                                     json.dumps(headers, separators=(",", ":")), url)


def expiring_url(seconds_ahead=6 * 3600, path="videoplayback"):
    return "https://media.example/%s?expire=%d&id=1" % (path, int(time.time()) + seconds_ahead)


class Relay:
    """One streamgate process in a private tool folder."""

    def __init__(self, test, prefix="relay e2e-"):
        self.test = test
        # A blank in the folder name checks that every path the relay hands a tool is quoted.
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.lib = os.path.join(self.root, "tools", "lib")
        os.makedirs(self.lib)
        shutil.copy(STREAMGATE, os.path.join(self.lib, "streamgate.exe"))
        shutil.copy(YTDLP, os.path.join(self.lib, "yt-dlp.exe"))
        shutil.copy(FFMPEG, os.path.join(self.lib, "ffmpeg.exe"))
        shutil.copy(fixture("tone.mp3"), os.path.join(self.lib, "tone.mp3"))
        self.proc = None
        self.port = None
        self.win_lib = None
        self._alive_stop = threading.Event()
        self._alive_thread = None
        test.addCleanup(self.close)

    # --- files -------------------------------------------------------------------
    def path(self, name):
        return os.path.join(self.lib, name)

    def exists(self, name):
        return os.path.exists(self.path(name))

    def read(self, name):
        """The file as text with its CRs kept, or None when it does not exist."""
        data = self.read_bytes(name)
        return None if data is None else data.decode("utf-8", "replace")

    def read_bytes(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def write(self, name, content):
        """Writes atomically (the relay reads a control file as soon as it exists)."""
        tmp = self.path(name + ".writing")
        with open(tmp, "wb") as f:
            f.write(content.encode("utf-8") if isinstance(content, str) else content)
        os.replace(tmp, self.path(name))

    def scenario(self, tool, *rules):
        self.write(tool + ".scenario", "\n".join(rules) + "\n")

    def records(self, tool):
        text = self.read(tool + ".record")
        return [json.loads(line) for line in (text or "").splitlines() if line.strip()]

    def tool_pids(self, tool):
        """Every process id of a stand-in tool: each run's, then each launched worker's."""
        workers = [int(line) for line in (self.read(tool + ".workers") or "").split() if line.strip()]
        return [rec["pid"] for rec in self.records(tool)] + workers

    def tool_path(self, tool):
        return self.win_lib + "\\" + tool + ".exe"

    # --- process -----------------------------------------------------------------
    def start(self):
        self._out = open(os.path.join(self.root, "wine-stdout.txt"), "wb")
        self._err = open(os.path.join(self.root, "wine-stderr.txt"), "wb")
        self.touch_alive()
        self.proc = subprocess.Popen(["wine", self.path("streamgate.exe")], cwd=self.root,
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err)
        def port_probe():
            text = self.read("yt_port.txt")
            return text if text and text.isdigit() else None
        port_text = self.wait_for(port_probe, 30, "yt_port.txt")
        self.port = int(port_text)
        self.win_lib = self.wait_for(lambda: self._lib_dir_line(), 5, "lib_dir line")
        self._alive_thread = threading.Thread(target=self._keep_alive, daemon=True)
        self._alive_thread.start()
        return self

    def _lib_dir_line(self):
        for line in (self.read("streamgate.log") or "").splitlines():
            if line.startswith("lib_dir: "):
                return line[len("lib_dir: "):]
        return None

    def touch_alive(self):
        with open(self.path("yt_alive.txt"), "w") as f:
            f.write("alive")

    def _keep_alive(self):
        while not self._alive_stop.wait(1.0):
            try:
                self.touch_alive()
            except OSError:
                pass

    def stop_alive(self):
        self._alive_stop.set()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def quit(self, timeout=15):
        """Asks the relay to quit; returns its exit code (None if it did not end)."""
        self.write("yt_quit.txt", "quit")
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.running():
            self.proc.send_signal(signal.SIGKILL)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass

    def close(self):
        self.stop_alive()
        if self.running():
            if self.quit(10) is None:
                self.kill()
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f:
                f.close()
        failed = self._test_failed()
        if failed or os.environ.get("RELAY_E2E_KEEP"):
            sys.stderr.write("\n--- streamgate.log of %s (%s) ---\n%s\n" % (
                self.test.id(), self.root, self.read("streamgate.log") or "(none)"))
            for tool in ("yt-dlp", "ffmpeg"):
                for rec in self.records(tool):
                    sys.stderr.write("%s run %d: %s\n" % (tool, rec["run"], rec["cmdline"]))
        if not os.environ.get("RELAY_E2E_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)

    def _test_failed(self):
        outcome = getattr(self.test, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return False
        for failed_test, _ in list(result.failures) + list(result.errors):
            if getattr(failed_test, "test_case", failed_test) is self.test:
                return True
        return False

    # --- waiting -----------------------------------------------------------------
    def wait_for(self, probe, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = probe()
            if value:
                return value
            if self.proc is not None and self.proc.poll() is not None and what != "exit":
                # Its own words say why it ended; a start that fails leaves no other trace.
                raise AssertionError("streamgate ended (code %s) while waiting for %s; log:\n%s\nWine's stderr:\n%s"
                                     % (self.proc.returncode, what,
                                        self.read("streamgate.log") or
                                        "(none: the relay never ran; was this prefix's wineserver ended?)",
                                        self._wine_stderr_tail()))
            if time.monotonic() > deadline:
                raise AssertionError("timed out after %.1f s waiting for %s; log:\n%s"
                                     % (timeout, what, self.read("streamgate.log")))
            time.sleep(0.05)

    def _wine_stderr_tail(self, limit=4000):
        try:
            with open(os.path.join(self.root, "wine-stderr.txt"), "rb") as f:
                return f.read()[-limit:].decode("utf-8", "replace")
        except OSError:
            return "(none)"

    def log_messages(self):
        """Log lines without their time stamps (the two heading lines have none)."""
        out = []
        for line in (self.read("streamgate.log") or "").splitlines():
            out.append(re.sub(r"^\[\d\d:\d\d:\d\d\] ", "", line))
        return out

    def wait_log(self, text, timeout=20, count=1):
        """Waits until `count` log lines contain `text`; returns the last of them."""
        def probe():
            hits = [m for m in self.log_messages() if text in m]
            return hits[count - 1] if len(hits) >= count else None
        return self.wait_for(probe, timeout, "log line %r" % text)

    def log_has(self, text):
        return any(text in m for m in self.log_messages())

    def request(self, link, *lines, wait_pickup=True):
        """Writes yt_request.txt. With wait_pickup, returns once the watcher has taken
        it (and so deleted the previous yt_ready.txt and yt_error.txt)."""
        self.write("yt_request.txt", "\n".join((link,) + lines) + "\n")
        if wait_pickup:
            self.wait_for(lambda: not self.exists("yt_request.txt"), 5, "the request to be picked up")
            time.sleep(0.05)

    def wait_outcome(self, timeout=30):
        """Waits for yt_ready.txt or yt_error.txt; returns ("ready"|"error", text). The error
        wins: a refused request leaves the playing stream's ready file in place beside it."""
        def probe():
            for kind, name in (("error", "yt_error.txt"), ("ready", "yt_ready.txt")):
                text = self.read(name)
                if text:
                    return kind, text
            return None
        return self.wait_for(probe, timeout, "yt_ready.txt or yt_error.txt")

    def wait_ready(self, timeout=30):
        kind, text = self.wait_outcome(timeout)
        if kind != "ready":
            raise AssertionError("expected yt_ready.txt, got yt_error.txt: %r; log:\n%s"
                                 % (text, self.read("streamgate.log")))
        return parse_ready(text)

    def wait_error(self, timeout=30):
        kind, text = self.wait_outcome(timeout)
        if kind != "error":
            raise AssertionError("expected yt_error.txt, got yt_ready.txt: %r" % text)
        return text

    def wait_records(self, tool, count, timeout=20):
        return self.wait_for(lambda: (lambda r: r if len(r) >= count else None)(self.records(tool)),
                             timeout, "%d %s runs" % (count, tool))

    # --- HTTP --------------------------------------------------------------------
    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.sendall(b"GET / HTTP/1.0\r\nIcy-MetaData: 0\r\n\r\n")
        return s

    def fetch(self, timeout=20, max_bytes=None):
        """One whole connection: everything received until the relay closes it."""
        s = self.connect(timeout)
        data = bytearray()
        try:
            while max_bytes is None or len(data) < max_bytes:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        return bytes(data)


def alive_pids(pids):
    """The ones among these Windows process ids that still run, asked from inside Wine."""
    if not pids:
        return []
    done = subprocess.run(["wine", PID_PROBE] + [str(p) for p in pids], capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    alive = [int(line.split()[0]) for line in done.stdout.decode().splitlines() if line.endswith("alive")]
    if done.returncode != len(alive):
        raise AssertionError("pid probe failed (%d): %r" % (done.returncode, done.stderr))
    return alive


def recv_exact(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def parse_ready(text):
    lines = text.split("\n")
    fields = {"port": int(lines[0])}
    for line in lines[1:]:
        if "=" in line:
            key, value = line.split("=", 1)
            fields[key] = value
    fields["raw"] = text
    return fields


def decode_mp3(data):
    """Decodes MP3 bytes with the real ffmpeg; returns (seconds of audio, error text)."""
    with tempfile.NamedTemporaryFile(suffix=".mp3") as f:
        f.write(data)
        f.flush()
        done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "mp3", "-i", f.name,
                               "-f", "s16le", "-ac", "1", "-ar", "8000", "-"],
                              stdin=subprocess.DEVNULL, capture_output=True)
    return len(done.stdout) / 16000.0, done.stderr.decode("utf-8", "replace")


def ffmpeg_direct_fetch(relay, url, start=None, speed=None, user_agent=None, headers=None,
                        live=False, restart=False, local=False):
    """The direct-fetch command line as the relay must build it, for plain values."""
    cmd = '"%s" -hide_banner -loglevel error -nostdin' % relay.tool_path("ffmpeg")
    if user_agent:
        cmd += ' -user_agent "%s"' % user_agent
    if headers:
        cmd += ' -headers "%s"' % headers
    if live:
        cmd += " -live_start_index %d -analyzeduration 1000000" % (-1 if restart else -3)
    elif local:
        if start is not None and start > 0.5:
            cmd += " -ss %.3f" % start
    else:
        cmd += " -reconnect 1 -reconnect_streamed 1 -reconnect_delay_max 5"
        if start is not None and start > 0.5:
            cmd += " -seek2any 1 -ss %.3f" % start
    if not local:
        cmd += " -rw_timeout 10000000"
    cmd += " -protocol_whitelist %s" % ("file" if local else "http,https,httpproxy,tls,tcp,crypto")
    cmd += ' -i "%s" -vn' % url
    if not live and speed is not None and not (0.999 < speed < 1.001):
        cmd += " -af atempo=%.3f" % speed
    cmd += " -c:a libmp3lame -b:a 128k -flush_packets 1 -write_xing 0 -id3v2_version 0 -f mp3 pipe:1"
    return cmd


def ytdlp_resolution(relay, link, client, cookies=False):
    cmd = ('"%s" --simulate --no-warnings --no-playlist --no-check-certificates'
           % relay.tool_path("yt-dlp"))
    if cookies:
        cmd += ' --cookies "%s\\yt_cookies_relay.txt"' % relay.win_lib
    cmd += (' -f "bestaudio[ext=m4a][protocol=https]/bestaudio[protocol=https]/93/94/92/91/'
            'best[protocol=https]/best"')
    if client:
        cmd += ' --extractor-args "youtube:player_client=%s"' % client
    cmd += (' --print "%(is_live)s" --print "%(duration)s" --print "%(format_id)s"'
            ' --print "%(http_headers)j" --print "%(url)s"')
    cmd += ' "%s"' % link
    return cmd


class RelayTest(unittest.TestCase):
    maxDiff = None

    def relay(self, start=True, **options):
        r = Relay(self, **options)
        return r.start() if start else r
