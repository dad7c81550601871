"""The world misbehaving at each of the relay's OS seams, as a loop: the fault-injection
build of the relay (streamgate_faults.exe) fails, and then stalls, the Nth use of one seam
(a hand-off file's write, rename and delete, the request's claim, the stream file's open,
read and size, a tool's start and wait, the socket's accept, receive and send, the clock)
for N = 1, 2, ... until the scenario runs clean: a request to ready, a restart after a
drop, a stop and a quit. Every run checks that the relay neither hangs nor goes silent
without a file that says why, and that no tool process outlives its request."""

import os
import re
import socket
import time

import relay_harness
from relay_harness import ANSWER_ICY, Relay, RelayTest, main, recv_exact, rule

SEAMS = ["write", "rename", "claim", "delete", "open", "read", "size", "start", "wait", "accept", "receive",
         "send", "clock"]
# A scenario that has not run clean by then is looping on the fault, not running out of uses.
MOST_USES = 400


class Outcome:
    def __init__(self):
        self.injected = False
        self.uses = {}


def one_run(test, fault):
    """Runs the scenario once with `fault` (seam:use:mode) armed; fails the test on a broken rule."""
    os.environ["QV_RELAY_FAULT"] = fault
    relay = Relay(test)
    relay.start()
    with open(relay.path("yt_local.a.mp3"), "wb") as f:
        f.write(relay.read_bytes("tone.mp3"))
    # The first run writes 4 s of audio at once and breaks off as a network drop does;
    # later runs play on. Short runs keep each seam's uses, and so the loop, short.
    relay.scenario("ffmpeg",
                   rule(times=1, file="tone.mp3", limit=64000, stderr="Connection reset by peer", code=1),
                   rule(file="tone.mp3", seek=True, rate=64000))
    relay.request("", "local=yt_local.a.mp3", "duration=60", wait_pickup=False)
    kind, text = relay.wait_outcome(30)
    test.assertTrue(text.strip(), "the game's file says nothing")
    if kind == "ready":
        heard = bytearray()
        for _ in range(3):  # the game connects again when a connection breaks
            s = None
            try:
                s = relay.connect(timeout=10)
                head = recv_exact(s, len(ANSWER_ICY))
                if head == ANSWER_ICY:
                    while len(heard) < 48000:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        heard += chunk
            except (OSError, AssertionError):
                pass
            finally:
                if s:
                    s.close()
            if len(heard) >= 48000:
                break
        test.assertGreaterEqual(len(heard), 48000, "the game heard no stream though it was told it was ready")
        # The drop is picked back up, or the game is told the stream is lost.
        said = relay.wait_for(lambda: next((m for m in relay.log_messages() if "picking it back up" in m
                                            or "the stream is lost" in m), None), 20, "the drop to be handled")
        if "the stream is lost" in said:
            test.assertTrue(relay.read("yt_error.txt"), "a lost stream must be told to the game")
    relay.write("yt_stop.txt", "stop")
    relay.wait_log("stop signal received", timeout=10)
    pids = relay.tool_pids("ffmpeg")
    relay.wait_for(lambda: not relay_harness.alive_pids(pids), 10, "no tool to outlive the stopped stream")
    code = relay.quit(20)
    test.assertEqual(code, 0, "the relay must end when told to quit")
    test.assertEqual(relay_harness.alive_pids(relay.tool_pids("ffmpeg") + relay.tool_pids("yt-dlp")), [])
    outcome = Outcome()
    messages = relay.log_messages()
    outcome.injected = any(m.startswith("injected a fault:") for m in messages)
    for m in messages:
        if m.startswith("fault layer uses:"):
            outcome.uses = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", m))
    return outcome


class Faults(RelayTest):
    def loop(self, mode, seams):
        only = os.environ.get("RELAY_FAULT_SEAMS")
        for seam in (only.split(",") if only else seams):
            n = 1
            while True:
                outcome = None
                with self.subTest(seam=seam, mode=mode, use=n):
                    outcome = one_run(self, "%s:%d:%s" % (seam, n, mode))
                # A run that failed is recorded by its subtest; the loop goes on to the next use.
                if outcome is not None and not outcome.injected:
                    print("  %s %s: clean after %d runs (a clean run uses it %d times)"
                          % (seam, mode, n - 1, outcome.uses.get(seam, -1)))
                    break
                n += 1
                self.assertLess(n, MOST_USES, "%s never runs clean" % seam)

    def test_each_seam_failing_at_each_use(self):
        self.loop("fail", SEAMS)

    def test_each_seam_stalling_at_each_use(self):
        self.loop("stall", SEAMS)


if __name__ == "__main__":
    main()
