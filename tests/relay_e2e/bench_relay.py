"""Figures for the relay, measured through the real streamgate.exe under Wine. Not a test:
it prints numbers and asserts nothing.

Run by hand from the repository root, after building streamgate and the stand-ins:

    export QV_DEPS_DIR=$(bash scripts/setup | tail -n1)
    cmake --preset test && cmake --build --preset test --target streamgate standin_ytdlp standin_ffmpeg \
        relay_spawn_timer
    bash -c 'source scripts/test-env; trap qv_env_stop EXIT; qv_env_start;
             python3 tests/relay_e2e/bench_relay.py build/test/relay/streamgate.exe \
                 build/test/tests/relay_tools/yt-dlp.exe build/test/tests/relay_tools/ffmpeg.exe \
                 build/test/tests/relay_tools/relay_spawn_timer.exe'

Figures:
  1. request-to-yt_ready.txt time for a local file, and request to the first audio byte at
     a client that connects once it sees yt_ready.txt, median of 20; beside them the floor
     under both: the ffmpeg stand-in started bare inside the same prefix and waited for
     (CreateProcess to its end), which is Wine's process start plus the stand-in's own work;
  2. time from bytes being appended to yt_stream.mp3 to a connected client receiving them;
  3. burst throughput of a client connecting to a complete 50 MB stream file, beside
     `python3 -m http.server` serving the same file on this machine, the two taking turns.
"""

import os
import pathlib
import random
import shutil
import socket
import statistics
import subprocess
import sys
import time
import unittest

import relay_harness
from relay_harness import Relay, fixture, recv_exact, rule

BURST_BYTES = 50 * 1000 * 1000
BURST_ROUNDS = 9
SPAWN_TIMER = None


class _Holder(unittest.TestCase):
    """Relay wants a test case for its clean-up; the benchmark owns one."""

    def runTest(self):
        pass


def new_relay():
    holder = _Holder()
    relay = Relay(holder)
    return holder, relay.start()


def finish(holder):
    holder.doCleanups()


def spawn_and_wait(relay):
    """Milliseconds from CreateProcess to the end of one bare run of the ffmpeg stand-in."""
    timed = subprocess.run(["wine", SPAWN_TIMER, "1", relay.win_lib + "\\spawn_timer_output.mp3",
                            relay.tool_path("ffmpeg"), "-i", "bench"],
                           cwd=relay.root, capture_output=True, text=True, timeout=120)
    try:
        return float(timed.stdout)
    except ValueError:
        raise RuntimeError("the spawn timer failed: %r %r" % (timed.stdout, timed.stderr))


def request_to_ready():
    holder, relay = new_relay()
    try:
        shutil.copy(fixture("tone.mp3"), relay.path("yt_local.bench.mp3"))
        relay.scenario("ffmpeg", rule(file="tone.mp3"))
        to_ready = []
        to_audio = []
        floor = []
        for _ in range(20):
            # A stop removes the previous yt_ready.txt, so the next one seen is new.
            relay.write("yt_stop.txt", "x")
            relay.wait_for(lambda: not relay.exists("yt_ready.txt") and not relay.exists("yt_stop.txt"), 5,
                           "the stop to be handled")
            # Land the request at a random phase of the watcher's 500 ms poll, as the game does.
            time.sleep(random.uniform(0.0, 0.5))
            started = time.monotonic()
            relay.write("yt_request.txt", "\nlocal=yt_local.bench.mp3\nduration=60\n")
            while not relay.exists("yt_ready.txt"):
                time.sleep(0.002)
            to_ready.append((time.monotonic() - started) * 1000)
            # The game connects as soon as it sees the ready file.
            sock = relay.connect()
            recv_exact(sock, 78 + 1)
            to_audio.append((time.monotonic() - started) * 1000)
            sock.close()
            # The floor, taken beside each request so both see the same load: the same
            # stand-in with the same rule, started bare in the same prefix and waited for.
            floor.append(spawn_and_wait(relay))
        for name, times in (("yt_ready.txt", to_ready), ("first audio byte at the client", to_audio)):
            print("1. request -> %s, local file, stand-ins that answer at once, 20 requests: "
                  "median %.0f ms, min %.0f ms, max %.0f ms" % (name, statistics.median(times), min(times), max(times)))
        print("   floor: the ffmpeg stand-in alone, CreateProcess to its end, beside each request: "
              "median %.0f ms, min %.0f ms, max %.0f ms" % (statistics.median(floor), min(floor), max(floor)))
        print("   the relay's own share, request -> yt_ready.txt minus the floor beside it: median %.0f ms"
              % statistics.median(r - f for r, f in zip(to_ready, floor)))
    finally:
        finish(holder)


def append_to_client():
    holder, relay = new_relay()
    try:
        relay.scenario("ffmpeg", rule(file="tone.mp3", limit=8192, hang=True))
        relay.request("http://127.0.0.1:9/a.mp3")
        relay.wait_ready()
        sock = relay.connect()
        recv_exact(sock, 78 + 8192)
        delays = []
        with open(relay.path("yt_stream.mp3"), "ab", buffering=0) as stream:
            for i in range(60):
                time.sleep(0.05 + (i % 7) * 0.013)
                marker = b"%08d" % i * 25
                started = time.monotonic()
                stream.write(marker)
                got = recv_exact(sock, len(marker))
                delays.append((time.monotonic() - started) * 1000)
                if got != marker:
                    raise RuntimeError("the client received other bytes than were appended")
        sock.close()
        delays.sort()
        print("2. append to yt_stream.mp3 -> client receives it, 60 samples: median %.1f ms, p95 %.1f ms, max %.1f ms"
              % (statistics.median(delays), delays[int(len(delays) * 0.95) - 1], delays[-1]))
    finally:
        finish(holder)


def receive_all(port, expected, request=b"GET /stream.mp3 HTTP/1.0\r\n\r\n"):
    """Seconds from connecting until `expected` body bytes have arrived."""
    started = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(request)
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    total = 0
    header_end = None
    head = bytearray()
    while True:
        n = sock.recv_into(view)
        if n == 0:
            break
        if header_end is None:
            head += view[:n]
            at = head.find(b"\r\n\r\n")
            if at >= 0:
                header_end = at + 4
                total = len(head) - header_end
        else:
            total += n
        if total >= expected:
            break
    elapsed = time.monotonic() - started
    sock.close()
    if total < expected:
        raise RuntimeError("received only %d of %d bytes" % (total, expected))
    return elapsed


def burst_throughput():
    holder, relay = new_relay()
    server = None
    try:
        tone = pathlib.Path(fixture("tone.mp3")).read_bytes()
        big = (tone * (BURST_BYTES // len(tone) + 1))[:BURST_BYTES]
        with open(relay.path("big.mp3"), "wb") as f:
            f.write(big)
        relay.scenario("ffmpeg", rule(file="big.mp3"))
        relay.request("http://127.0.0.1:9/big.mp3")
        relay.wait_ready()
        relay.wait_log("reached the end of the track", timeout=120)
        serve_dir = os.path.join(relay.root, "served")
        os.makedirs(serve_dir)
        shutil.copy(relay.path("yt_stream.mp3"), os.path.join(serve_dir, "stream.mp3"))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"],
                                  cwd=serve_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # The two servers take turns, each going first every other round, so a change in
        # the machine's load falls on both rather than on whichever ran second.
        relay_runs = []
        http_runs = []
        for round_number in range(BURST_ROUNDS):
            turns = [(relay.port, relay_runs), (port, http_runs)]
            for serve_port, runs in turns if round_number % 2 == 0 else reversed(turns):
                runs.append(receive_all(serve_port, BURST_BYTES))

        def mbps(runs):
            return "best %.0f MB/s, median %.0f MB/s" % (BURST_BYTES / min(runs) / 1e6,
                                                        BURST_BYTES / statistics.median(runs) / 1e6)
        print("3. burst of a complete 50 MB stream file, %d connections each, taking turns:" % BURST_ROUNDS)
        print("   streamgate under Wine:   %s (%.2f s best)" % (mbps(relay_runs), min(relay_runs)))
        print("   python3 -m http.server:  %s (%.2f s best)" % (mbps(http_runs), min(http_runs)))
        print("   ratio streamgate / http.server: median %.2f, best %.2f"
              % (statistics.median(http_runs) / statistics.median(relay_runs), min(http_runs) / min(relay_runs)))
        print("   ratio within each round, median: %.2f"
              % statistics.median(h / r for h, r in zip(http_runs, relay_runs)))
    finally:
        if server is not None:
            server.kill()
            server.wait()
        finish(holder)


def main():
    global SPAWN_TIMER
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    relay_harness.STREAMGATE, relay_harness.YTDLP, relay_harness.FFMPEG = sys.argv[1:4]
    SPAWN_TIMER = os.path.abspath(sys.argv[4])
    if not os.environ.get("WINEPREFIX"):
        sys.exit("run inside scripts/test-env (WINEPREFIX is not set)")
    request_to_ready()
    append_to_client()
    burst_throughput()


if __name__ == "__main__":
    main()
