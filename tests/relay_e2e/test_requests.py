"""Request parsing as the game writes yt_request.txt: keys, clamping, local-file refusals."""

import shutil

from relay_harness import (ANSWER_ICY, RelayTest, fixture, ffmpeg_direct_fetch, main,
                           recv_exact, rule)

LOCAL = "yt_local.song.mp3"
REFUSED = "final: That file can't be played."


class Requests(RelayTest):
    def setUp(self):
        self.r = self.relay()
        shutil.copy(fixture("tone.mp3"), self.r.path(LOCAL))
        # Every fetch plays the tone fast from the position asked for, so each local
        # stream reaches the end of its track within a second or two.
        self.r.scenario("ffmpeg", rule(file="tone.mp3", seek=True))

    def test_keys_are_read_clamped_and_shown_in_ready_file_log_and_command_line(self):
        cases = [
            # name, extra request lines, logged start and speed, ready start, ready speed
            ("start and speed", ["start=20", "speed=1.5", "duration=60"], "20.0 seconds at 1.50x", 20.0, 1.5),
            ("speed too low", ["speed=0.4", "duration=60"], "0.0 seconds at 1.00x", 0.0, 1.0),
            ("speed too high", ["speed=3.5", "duration=60"], "0.0 seconds at 1.00x", 0.0, 1.0),
            ("speed not a number", ["speed=abc", "duration=60"], "0.0 seconds at 1.00x", 0.0, 1.0),
            ("negative start", ["start=-5", "duration=60"], "0.0 seconds at 1.00x", 0.0, 1.0),
            ("blanks and trailing text", ["start=  12.5xyz", " speed=2 ", "duration=60"],
             "12.5 seconds at 2.00x", 12.5, 2.0),
            ("start within 3 s of the end", ["start=58", "duration=60"], "58.0 seconds at 1.00x", 0.0, 1.0),
            ("keys in other case or without '=' are ignored",
             ["Start=30", "speed 2", "SPEED=2", "duration=60"], "0.0 seconds at 1.00x", 0.0, 1.0),
        ]
        for number, (name, lines, logged, start, speed) in enumerate(cases, 1):
            with self.subTest(name):
                self.r.request("", "local=" + LOCAL, *lines)
                ready = self.r.wait_ready()
                self.assertEqual(ready["raw"], "%d\nlive=0\nstart=%.3f\nduration=60.000\nspeed=%.3f\n"
                                 % (self.r.port, start, speed))
                requests = [m for m in self.r.log_messages() if m.startswith("new request: ")]
                self.assertEqual(len(requests), number)
                self.assertEqual(requests[-1], "new request: %s, from %s" % (LOCAL, logged))
                cmd = self.r.wait_records("ffmpeg", number)[number - 1]["cmdline"]
                self.assertEqual(cmd, ffmpeg_direct_fetch(self.r, self.r.win_lib + "\\" + LOCAL, start=start,
                                                          speed=speed, local=True))
                self.r.wait_log("audio flowing from the local file %s" % LOCAL, count=number)

    def test_windows_line_endings_and_local_name_over_link(self):
        self.r.write("yt_request.txt", "https://www.youtube.com/watch?v=abc123\r\nstart=12\r\nspeed=1.25\r\n"
                                       "local=%s\r\nduration=60\r\n" % LOCAL)
        ready = self.r.wait_ready()
        self.assertEqual(ready["raw"], "%d\nlive=0\nstart=12.000\nduration=60.000\nspeed=1.250\n" % self.r.port)
        self.assertIn("new request: %s, from 12.0 seconds at 1.25x" % LOCAL, self.r.log_messages())
        self.assertEqual(self.r.records("yt-dlp"), [], "a local file needs no yt-dlp")
        self.assertIn('-i "%s\\%s"' % (self.r.win_lib, LOCAL), self.r.records("ffmpeg")[0]["cmdline"])

    def test_refused_local_names_leave_the_playing_stream_alone(self):
        self.r.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        self.r.request("", "local=" + LOCAL, "duration=60")
        ready = self.r.wait_ready()
        refused = ["../yt_local.song.mp3", "sub/yt_local.song.mp3", "yt_local.song.mp3\\x", "C:yt_local.a",
                   'yt_local."a', "song.mp3", "yt_local", "YT_LOCAL.song.mp3"]
        for count, name in enumerate(refused, 1):
            with self.subTest(name):
                self.r.request("https://www.youtube.com/watch?v=ignored", "local=" + name)
                self.assertEqual(self.r.wait_error(), REFUSED)
                self.r.wait_log("refused a local file outside lib", count=count)
                self.r.wait_for(lambda: self.r.read("yt_ready.txt") == ready["raw"], 3,
                                "the playing stream's ready file to stay")
                sock = self.r.connect()
                self.assertEqual(recv_exact(sock, 78), ANSWER_ICY, "the playing stream must go on")
                self.assertGreater(len(recv_exact(sock, 4096)), 0)
                sock.close()
        self.assertEqual(len(self.r.records("ffmpeg")), 1, "no refused name may start a fetch")
        self.assertEqual(self.r.records("yt-dlp"), [])

    def test_failed_local_file_reports_its_own_reason_not_an_earlier_links(self):
        self.r.scenario("yt-dlp", rule(stderr="ERROR: [youtube] abc123: Video unavailable. This video has been "
                                              "removed\n", code=1))
        self.r.scenario("ffmpeg", rule(if_=LOCAL, stderr="yt_local.song.mp3: Invalid data found\n", code=1))
        self.r.request("https://www.youtube.com/watch?v=abc123")
        self.assertEqual(self.r.wait_error(), "final: Video unavailable. This video has been removed")
        self.r.request("", "local=" + LOCAL, "duration=60")
        self.assertEqual(self.r.wait_error(), "yt_local.song.mp3: Invalid data found")

    def test_empty_request_is_deleted_and_the_stream_goes_on(self):
        self.r.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        self.r.request("", "local=" + LOCAL, "duration=60")
        self.r.wait_ready()
        self.r.write("yt_request.txt", "  \t \n")
        self.r.wait_for(lambda: not self.r.exists("yt_request.txt"), 3, "the request file to go")
        self.assertFalse(self.r.exists("yt_ready.txt"), "picking a request up deletes the ready file")
        sock = self.r.connect()
        self.assertEqual(recv_exact(sock, 78), ANSWER_ICY)
        sock.close()
        self.assertEqual(sum("new request" in m for m in self.r.log_messages()), 1)

    def test_stop_and_request_in_one_tick_stop_first_then_request(self):
        self.r.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        self.r.request("", "local=" + LOCAL, "duration=60")
        self.r.wait_ready()
        self.r.write("yt_stop.txt", "stop")
        self.r.request("", "local=" + LOCAL, "duration=60", "start=10")
        ready = self.r.wait_ready()
        self.assertEqual(ready["start"], "10.000")
        messages = self.r.log_messages()
        stop_at = max(i for i, m in enumerate(messages) if "stop signal received" in m)
        request_at = max(i for i, m in enumerate(messages) if "new request" in m)
        self.assertLess(stop_at, request_at)


if __name__ == "__main__":
    main()
