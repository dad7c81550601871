"""The restart monitor: end of track, early stops resumed at the right place, too many
restarts, spent addresses re-resolved and broadcasts that end."""

import socket
import subprocess
import threading
import time

from relay_harness import (ANSWER_ICY, VIDEO_LINK, RelayTest, expiring_url, fixture, main, resolved, rule)

RESET = "Connection reset by peer\n"


def seek_of(run):
    args = run["argv"]
    return args[args.index("-ss") + 1] if "-ss" in args else None


class Restarts(RelayTest):
    def test_stop_near_the_end_finishes_and_early_stop_resumes(self):
        cases = [
            # name, bytes the first ffmpeg delivers from 0 s of a 60 s track, finished, restart -ss
            ("stops 1 s before the end", 59 * 16000, True, None),
            ("stops 10 s into the track", 10 * 16000, False, "10.000"),
        ]
        for name, limit, finished, seek in cases:
            with self.subTest(name):
                relay = self.relay()
                relay.scenario("yt-dlp", rule(stdout=resolved(expiring_url(), duration="60")))
                relay.scenario("ffmpeg", rule(times=1, file="tone.mp3", limit=limit, stderr=RESET),
                               rule(file="tone.mp3", seek=True, rate=16000))
                relay.request(VIDEO_LINK)
                relay.wait_ready()
                if finished:
                    relay.wait_log("reached the end of the track")
                    body = relay.fetch()
                    self.assertEqual(len(body), 78 + limit, "the connection ends after the last byte")
                else:
                    relay.wait_log("ffmpeg stopped early: Connection reset by peer, picking it back up")
                    runs = relay.wait_records("ffmpeg", 2)
                    self.assertEqual(seek_of(runs[1]), seek)
                    self.assertIn("-seek2any 1 -ss %s -rw_timeout 10000000 -protocol_whitelist " % seek, runs[1]["cmdline"])
                    self.assertFalse(relay.log_has("reached the end of the track"))
                relay.close()

    def test_resume_position_counts_start_offset_and_speed(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stdout=resolved(expiring_url(), duration="600")))
        # 160,000 bytes are 10 s of output, which at 1.5x is 15 s of the source.
        relay.scenario("ffmpeg", rule(times=1, file="tone.mp3", seek=True, limit=160000, stderr=RESET),
                       rule(file="tone.mp3", seek=True, rate=16000))
        relay.request(VIDEO_LINK, "start=30", "speed=1.5")
        ready = relay.wait_ready()
        runs = relay.wait_records("ffmpeg", 2)
        self.assertEqual(seek_of(runs[0]), "30.000")
        self.assertEqual(seek_of(runs[1]), "45.000")
        self.assertIn("-af atempo=1.500", runs[1]["cmdline"])
        self.assertEqual(relay.read("yt_ready.txt"), ready["raw"], "a restart does not rewrite yt_ready.txt")
        self.assertEqual(len(relay.records("yt-dlp")), 1, "one restart with new bytes needs no fresh address")

    def test_local_file_resumes_with_a_plain_seek(self):
        relay = self.relay()
        with open(relay.path("yt_local.a.mp3"), "wb") as f:
            f.write(relay.read_bytes("tone.mp3"))
        relay.scenario("ffmpeg", rule(times=1, file="tone.mp3", seek=True, limit=5 * 16000, stderr=RESET),
                       rule(file="tone.mp3", seek=True, rate=16000))
        relay.request("", "local=yt_local.a.mp3", "duration=60", "start=20", "speed=2")
        relay.wait_ready()
        runs = relay.wait_records("ffmpeg", 2)
        # 5 s of output at 2x from 20 s: 30 s into the file; no reconnect options for a file.
        self.assertEqual(runs[1]["cmdline"],
                         '"%s" -hide_banner -loglevel error -nostdin -ss 30.000 -protocol_whitelist file -i "%s\\yt_local.a.mp3" -vn '
                         '-af atempo=2.000 -c:a libmp3lame -b:a 128k -flush_packets 1 -write_xing 0 '
                         '-id3v2_version 0 -f mp3 pipe:1' % (relay.tool_path("ffmpeg"), relay.win_lib))

    def test_track_without_duration_finishes_at_the_first_stop(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stdout=resolved(expiring_url(), duration="NA")))
        relay.scenario("ffmpeg", rule(file="tone.mp3", limit=50000))
        relay.request(VIDEO_LINK)
        relay.wait_ready()
        relay.wait_log("reached the end of the track")
        self.assertEqual(len(relay.records("ffmpeg")), 1)

    def test_seventh_early_stop_in_the_window_lets_the_stream_end(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stdout=resolved(expiring_url(), duration="600")))
        # Each run adds a second of audio, so no address ever looks spent.
        relay.scenario("ffmpeg", rule(file="tone.mp3", seek=True, limit=16000, stderr=RESET))
        relay.request(VIDEO_LINK)
        relay.wait_ready()
        relay.wait_log("ffmpeg keeps stopping, letting the stream end", timeout=30)
        runs = relay.records("ffmpeg")
        self.assertEqual(len(runs), 7)
        self.assertEqual([seek_of(r) for r in runs], [None, "1.000", "2.000", "3.000", "4.000", "5.000", "6.000"])
        self.assertEqual(sum("picking it back up" in m for m in relay.log_messages()), 6)
        body = relay.fetch()
        self.assertEqual(body[:78], ANSWER_ICY)
        self.assertEqual(len(body), 78 + 7 * 16000)

    def test_spent_address_is_worked_out_afresh_and_saved(self):
        relay = self.relay()
        fresh = expiring_url(path="fresh")
        relay.scenario("yt-dlp", rule(times=1, stdout=resolved(expiring_url(path="first"), duration="600")),
                       rule(if_="player_client=android", stderr="ERROR: [youtube] abc123: HTTP Error 429\n", code=1),
                       rule(stdout=resolved(fresh, duration="600")))
        relay.scenario("ffmpeg", rule(if_="fresh", file="tone.mp3", seek=True, rate=16000),
                       rule(times=1, file="tone.mp3", limit=16000, stderr=RESET),
                       rule(stderr="HTTP error 403 Forbidden\n", code=1))
        relay.request(VIDEO_LINK)
        relay.wait_ready()
        relay.wait_log("the address looks spent, asking for a fresh one", timeout=15)
        runs = relay.wait_records("ffmpeg", 3)
        self.assertIn('-i "%s"' % fresh, runs[2]["cmdline"])
        self.assertEqual(seek_of(runs[2]), "1.000")
        resolutions = relay.records("yt-dlp")
        self.assertEqual(len(resolutions), 3, "android refused, tv gave the fresh address")
        self.assertIn("player_client=tv", resolutions[2]["cmdline"])
        self.assertTrue(relay.read("yt_cache.txt").endswith(fresh + "\n"))
        self.assertIn("ffmpeg stopped early: HTTP error 403 Forbidden, picking it back up", relay.log_messages())

    def test_dead_address_ends_the_stream_and_tells_the_game(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stdout=resolved(expiring_url(), duration="600")))
        # After two seconds of audio no address, fresh or not, gives another byte.
        relay.scenario("ffmpeg", rule(times=1, file="tone.mp3", limit=32000, stderr=RESET),
                       rule(stderr="HTTP error 403 Forbidden\n", code=1))
        relay.request(VIDEO_LINK)
        relay.wait_ready()
        relay.wait_log("restarting brings no more audio, letting the stream end", timeout=60)
        # The log line comes just before the game is told.
        self.assertEqual(relay.wait_for(lambda: relay.read("yt_error.txt"), 5, "yt_error.txt"),
                         "The stream broke off and could not be picked back up.")
        self.assertFalse(relay.exists("yt_ready.txt"), "a stream given up is no longer ready")
        self.assertEqual(len(relay.records("yt-dlp")), 3, "two fresh addresses that gave nothing end it")
        body = relay.fetch()
        self.assertEqual(len(body), 78 + 32000, "what played is still served, then the connection ends")

    def test_broadcast_that_is_no_longer_live_finishes(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(times=1, stdout=resolved(expiring_url(), is_live="True", duration="NA")),
                       rule(stdout=resolved(expiring_url(path="vod"), duration="3600")))
        # A live fetch counts only from 192,000 bytes on.
        relay.scenario("ffmpeg", rule(times=1, file="tone.mp3", limit=200000),
                       rule(stderr="Stream ends prematurely\n", code=1))
        relay.request(VIDEO_LINK, "speed=1.5", "start=40")
        ready = relay.wait_ready()
        self.assertEqual((ready["live"], ready["start"], ready["speed"]), ("1", "0.000", "1.000"))
        relay.wait_log("the broadcast has finished", timeout=15)
        runs = relay.records("ffmpeg")
        self.assertEqual(len(runs), 2)
        self.assertIn("-live_start_index -1 -analyzeduration 1000000", runs[1]["cmdline"])
        self.assertNotIn("atempo", runs[1]["cmdline"])
        body = relay.fetch()
        self.assertEqual(len(body), 78 + 200000, "the finished broadcast ends the connection")



class QuietServer:
    """A local HTTP server that answers the first connection with `audio_bytes` of MP3 and
    then holds it without sending anything more (0 bytes: not even the answer's head)."""

    def __init__(self, audio_bytes):
        with open(fixture("tone.mp3"), "rb") as f:
            self.audio = f.read()[:audio_bytes]
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            conn.recv(65536)
            # Gone quiet: ffmpeg's reconnects are accepted and never answered.
            if self.audio and len(self.held) == 1:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + self.audio)

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


class ReadTimeOut(RelayTest):
    def test_relay_input_options_end_a_silent_input_in_the_real_ffmpeg(self):
        # The relay's exact ffmpeg arguments for an address, taken from its run.
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request("http://127.0.0.1:9/a.mp3")
        relay.wait_ready()
        argv = relay.records("ffmpeg")[0]["argv"][1:]
        relay.close()
        # A server that goes quiet after some audio is ended by the relay's own 20 s limit
        # on silence: ffmpeg's reconnects then stretch its read time-out to over a minute.
        for name, audio_bytes in (("accepts and sends nothing", 0),):
            with self.subTest(name):
                server = QuietServer(audio_bytes)
                args = list(argv)
                args[args.index("-i") + 1] = "http://127.0.0.1:%d/a.mp3" % server.port
                started = time.monotonic()
                try:
                    done = subprocess.run(["ffmpeg"] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE, timeout=40)
                except subprocess.TimeoutExpired:
                    self.fail("ffmpeg still waits on the silent input after 40 s")
                finally:
                    server.close()
                took = time.monotonic() - started
                self.assertLess(took, 30, "the relay's silence limit would have to end it")
                print("  %s: ffmpeg ended after %.1f s, code %d, said %r"
                      % (name, took, done.returncode, done.stderr.decode(errors="replace").strip()[-80:]))


if __name__ == "__main__":
    main()
