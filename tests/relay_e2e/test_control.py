"""Stop and quit during each waiting loop, the job that ends the tools with the relay,
the update command and the orderly shut-down."""

import os
import time

from relay_harness import (VIDEO_LINK, RelayTest, alive_pids, expiring_url, main, resolved, rule)

ABANDONED = "request abandoned, told to stop"

# Everything the relay deletes at start-up and at shut-down.
WORKING_FILES = ["yt_port.txt", "yt_ready.txt", "yt_request.txt", "yt_stop.txt", "yt_quit.txt", "yt_error.txt",
                 "yt_update.txt", "yt_info.txt", "yt_resolved.tmp", "yt_ytdlp_err.txt", "yt_ffmpeg_err.txt",
                 "yt_resolve.bat", "yt_ffmpeg.bat", "ytdlp_update.bat", "ytdlp_audio.m4a", "ytdlp_ap.m4a",
                 "ffmpeg_stderr.log", "yt_stream.mp3", "yt_cookies_relay.txt"]


def heartbeat_size(relay, tool):
    try:
        return os.path.getsize(relay.path(tool + ".heartbeat"))
    except FileNotFoundError:
        return 0


def wait_tool_ended(test, relay, tool, timeout=5):
    """A stand-in grows its heartbeat file every 100 ms while it lives."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        before = heartbeat_size(relay, tool)
        time.sleep(0.5)
        if heartbeat_size(relay, tool) == before:
            return
    test.fail("%s is still running %.0f s after it should have ended" % (tool, timeout))


def assert_tool_running(test, relay, tool):
    before = heartbeat_size(relay, tool)
    time.sleep(0.5)
    test.assertGreater(heartbeat_size(relay, tool), before, "%s should be running" % tool)


class StopAndQuit(RelayTest):
    # name, yt-dlp rules, ffmpeg rules, link, the tool whose run means the loop is waiting
    LOOPS = [
        ("waiting for yt-dlp to work the link out", [rule(hang=True)], [], VIDEO_LINK, "yt-dlp", 1),
        ("waiting for audio from the address", [], [rule(hang=True)], "http://127.0.0.1:9/a.mp3", "ffmpeg", 1),
        ("waiting for audio from the downloader",
         [rule(if_=" -o - ", hang=True), rule(stdout=resolved(expiring_url()))],
         [rule(if_="pipe:0", copystdin=True), rule(stderr="403 Forbidden\n", code=1)], VIDEO_LINK, "yt-dlp", 6),
    ]

    def test_stop_and_quit_abandon_each_waiting_loop_at_once(self):
        for name, ytdlp, ffmpeg, link, tool, runs in self.LOOPS:
            for signal_file in ("yt_stop.txt", "yt_quit.txt"):
                with self.subTest(loop=name, signal=signal_file):
                    relay = self.relay()
                    relay.scenario("yt-dlp", *(ytdlp or [rule(code=1)]))
                    relay.scenario("ffmpeg", *(ffmpeg or [rule(code=1)]))
                    relay.request(link)
                    relay.wait_records(tool, runs)
                    time.sleep(0.3)  # inside the waiting loop now
                    assert_tool_running(self, relay, tool)

                    written = time.monotonic()
                    relay.write(signal_file, "x")
                    relay.wait_for(lambda: relay.log_has(ABANDONED), 5, ABANDONED)
                    latency = time.monotonic() - written
                    self.assertLess(latency, 2.0, "abandoning took %.2f s" % latency)
                    wait_tool_ended(self, relay, tool)
                    self.assertFalse(relay.exists("yt_error.txt"), "an abandoned request reports no error")
                    self.assertFalse(relay.exists("yt_ready.txt"))
                    if signal_file == "yt_quit.txt":
                        self.assertEqual(relay.proc.wait(10), 0)
                        self.assertIn("quit signal received", relay.log_messages())
                    else:
                        relay.wait_log("stop signal received")
                        # The log line comes just before the file is removed.
                        relay.wait_for(lambda: not relay.exists("yt_stop.txt"), 5, "yt_stop.txt to be removed")
                        self.assertTrue(relay.running())
                    print("  %s, %s: abandoned after %.0f ms" % (name, signal_file, latency * 1000))
                    relay.close()

    def test_stop_while_streaming_ends_the_tool_and_the_stream(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request("http://127.0.0.1:9/a.mp3")
        relay.wait_ready()
        relay.write("yt_stop.txt", "x")
        relay.wait_log("stop signal received", timeout=3)
        wait_tool_ended(self, relay, "ffmpeg")
        relay.wait_for(lambda: not relay.exists("yt_ready.txt") and not relay.exists("yt_stream.mp3"), 3,
                       "the ready and stream files to go")
        self.assertEqual(relay.fetch()[:12], b"HTTP/1.1 204")


class NewRequestPreempts(RelayTest):
    """A new request is taken at once, whatever the relay is waiting on."""
    NEWER = "http://127.0.0.1:9/newer.mp3"
    RESET = "Connection reset by peer\n"

    def test_new_request_preempts_a_fetch_in_progress(self):
        relay = self.relay()
        # yt-dlp would take its whole 45 s time-out, for every client.
        relay.scenario("yt-dlp", rule(hang=True))
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request(VIDEO_LINK)
        relay.wait_records("yt-dlp", 1)
        relay.request(self.NEWER)
        # Every client's yt-dlp would run to its 45 s time-out.
        ready = relay.wait_ready(timeout=15)
        self.assertEqual(ready["duration"], "0.000")
        self.assertIn("request abandoned for a newer one", relay.log_messages())
        self.assertEqual(len(relay.records("yt-dlp")), 1)
        self.assertEqual(relay.records("ffmpeg")[-1]["argv"][relay.records("ffmpeg")[-1]["argv"].index("-i") + 1],
                         self.NEWER)

    def test_new_request_preempts_asking_afresh_for_a_spent_address(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(times=1, stdout=resolved(expiring_url(), duration="600")), rule(hang=True))
        relay.scenario("ffmpeg", rule(if_="newer.mp3", file="tone.mp3", rate=16000),
                       rule(times=1, file="tone.mp3", limit=32000, stderr=self.RESET),
                       rule(stderr="HTTP error 403 Forbidden\n", code=1))
        relay.request(VIDEO_LINK)
        relay.wait_ready()
        relay.wait_log("the address looks spent, asking for a fresh one", timeout=20)
        relay.wait_records("yt-dlp", 2)
        relay.request(self.NEWER)
        # Asking afresh would hold the relay for 5 x 45 s.
        relay.wait_ready(timeout=15)
        self.assertEqual(len(relay.records("yt-dlp")), 2, "asking afresh ended with the first client")


class Job(RelayTest):
    def test_killing_the_relay_ends_its_tools(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(if_="--update", hang=True),
                       rule(if_=" -o - ", file="tone.mp3", rate=16000),
                       rule(stdout=resolved(expiring_url())))
        relay.scenario("ffmpeg", rule(if_="pipe:0", copystdin=True), rule(stderr="403 Forbidden\n", code=1))
        relay.request(VIDEO_LINK)
        relay.wait_ready()
        relay.write("yt_update.txt", "x")
        relay.wait_log("yt-dlp update requested")
        relay.wait_records("yt-dlp", 7)
        assert_tool_running(self, relay, "yt-dlp")
        assert_tool_running(self, relay, "ffmpeg")

        relay.kill()
        self.assertFalse(relay.running())
        wait_tool_ended(self, relay, "yt-dlp")
        wait_tool_ended(self, relay, "ffmpeg")


class ToolsThatLaunchAWorker(RelayTest):
    """A tool whose launcher starts a worker holding the same output: a stop must end both,
    or the worker's late output lands in the next run's files."""

    CASES = [
        # name, yt-dlp rules, ffmpeg rules, link, the launching tool, wait for the stream
        ("yt-dlp working the link out", [rule(launch=True, hang=True)], [rule(code=1)], VIDEO_LINK, "yt-dlp", False),
        ("ffmpeg feeding the stream", [rule(code=1)], [rule(launch=True, file="tone.mp3", rate=16000)],
         "http://127.0.0.1:9/a.mp3", "ffmpeg", True),
    ]

    def test_stop_leaves_no_process_of_the_tool_behind(self):
        for name, ytdlp, ffmpeg, link, tool, streaming in self.CASES:
            with self.subTest(name):
                relay = self.relay()
                relay.scenario("yt-dlp", *ytdlp)
                relay.scenario("ffmpeg", *ffmpeg)
                relay.request(link)
                if streaming:
                    relay.wait_ready()
                pids = relay.wait_for(lambda: (lambda p: p if len(p) >= 2 else None)(relay.tool_pids(tool)), 20,
                                      "the launcher and its worker")
                self.assertEqual(sorted(alive_pids(pids)), sorted(pids), "both should be running")

                relay.write("yt_stop.txt", "x")
                relay.wait_log("stop signal received", timeout=5)
                relay.wait_for(lambda: not alive_pids(pids), 10, "every process of %s to end" % tool)
                self.assertTrue(relay.running())
                relay.close()


class Update(RelayTest):
    def test_update_file_starts_ytdlp_update(self):
        relay = self.relay()
        relay.write("yt_update.txt", "x")
        relay.wait_log("yt-dlp update requested", timeout=3)
        (run,) = relay.wait_records("yt-dlp", 1)
        self.assertEqual(run["cmdline"], '"%s" --update' % relay.tool_path("yt-dlp"))
        self.assertFalse(relay.exists("yt_update.txt"))

    def test_untracked_update_still_ends_with_the_relay(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(if_="--update", hang=True))
        relay.write("yt_update.txt", "x")
        relay.wait_records("yt-dlp", 1)
        assert_tool_running(self, relay, "yt-dlp")
        relay.stop_alive()
        self.assertEqual(relay.quit(), 0)
        wait_tool_ended(self, relay, "yt-dlp")


class ShutDown(RelayTest):
    def test_start_up_and_quit_remove_the_working_files_and_keep_the_cache(self):
        relay = self.relay(start=False)
        for name in WORKING_FILES + ["yt_cache.txt"]:
            relay.write(name, "stale")
        relay.start()
        self.assertEqual([n for n in WORKING_FILES if n != "yt_port.txt" and relay.exists(n)], [])
        self.assertEqual(relay.read("yt_port.txt"), str(relay.port))
        self.assertEqual(relay.log_messages()[:2], ["streamgate starting", "lib_dir: " + relay.win_lib])
        for message in ("listening on 127.0.0.1:%d" % relay.port, "http listener started on port %d" % relay.port,
                        "control watcher started"):
            relay.wait_log(message, timeout=3)

        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request("http://127.0.0.1:9/a.mp3")
        relay.wait_ready()
        for name in ("yt_info.txt", "yt_resolved.tmp", "yt_resolve.bat", "ytdlp_audio.m4a", "ffmpeg_stderr.log",
                     "yt_cookies_relay.txt"):
            relay.write(name, "left over")
        relay.stop_alive()
        self.assertEqual(relay.quit(), 0)
        wait_tool_ended(self, relay, "ffmpeg")
        self.assertEqual([n for n in WORKING_FILES + ["yt_alive.txt"] if relay.exists(n)], [])
        self.assertEqual(relay.read("yt_cache.txt"), "stale")
        self.assertEqual(relay.log_messages()[-1], "cleanup done, exiting")
        lines = relay.read("streamgate.log").split("\n")
        self.assertEqual(lines[-1], "", "every line ends with LF")
        for line in lines[2:-1]:
            self.assertRegex(line, r"^\[\d\d:\d\d:\d\d\] \S")


if __name__ == "__main__":
    main()
