"""Hostile or odd input and clients: the relay keeps running, reports through its files
and always manages to quit."""

import os
import socket
import time

from relay_harness import ANSWER_ICY, RelayTest, main, recv_exact, rule


class OddRequests(RelayTest):
    def test_odd_request_files_never_stop_the_relay(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stderr="ERROR: [youtube] x: %s%n%s%n Private video\n", code=1))
        relay.scenario("ffmpeg", rule(stderr="%n%n%s\n", code=1))
        cases = [
            # name, request bytes, expected start of yt_error.txt
            ("link longer than any command line", ("https://www.youtube.com/watch?v=" + "a" * 40000 + "\n").encode(),
             ""),
            ("format directives in the link and the error", b"https://www.youtube.com/watch?v=%n%s%s%n\n", "final: "),
            ("format directives in an address", b"http://127.0.0.1:9/%n%s%n.mp3\n", ""),
            ("bytes that are not UTF-8", b"https://www.youtube.com/watch?v=\xff\xfe\xc0\x80\n", ""),
            ("binary noise", bytes(range(256)) * 64, ""),
            ("only blank lines", b"\r\n\r\n\t\n", None),
        ]
        for name, content, error_start in cases:
            with self.subTest(name):
                relay.write("yt_request.txt", content)
                relay.wait_for(lambda: not relay.exists("yt_request.txt"), 10, "the request to be taken")
                if error_start is not None:
                    kind, text = relay.wait_outcome(timeout=60)
                    self.assertEqual(kind, "error")
                    self.assertTrue(text.startswith(error_start), text)
                    self.assertNotIn("\n", text)
                self.assertTrue(relay.running())
                self.assertEqual(relay.fetch()[:12], b"HTTP/1.1 204")
        messages = relay.log_messages()
        self.assertIn("could not work the link out: ERROR: [youtube] x: %s%n%s%n Private video", messages)
        self.assertEqual(relay.quit(), 0)


    def test_request_file_gigabytes_long_is_refused_and_the_stream_goes_on(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request("http://127.0.0.1:9/a.mp3")
        ready = relay.wait_ready()
        # Sparse: 5 GiB that cost the disk nothing, beginning with a playable link.
        tmp = relay.path("yt_request.txt.writing")
        with open(tmp, "wb") as f:
            f.write(b"http://127.0.0.1:9/b.mp3\n")
            f.truncate(5 << 30)
        os.replace(tmp, relay.path("yt_request.txt"))
        relay.wait_for(lambda: not relay.exists("yt_request.txt"), 10, "the request to be taken")
        self.assertEqual(relay.wait_error(), "final: That link can't be played.")
        relay.wait_for(lambda: relay.read("yt_ready.txt") == ready["raw"], 3, "the playing stream's ready file")
        self.assertTrue(relay.running())
        self.assertEqual(relay.fetch(max_bytes=78)[:78], ANSWER_ICY, "the playing stream goes on")
        self.assertEqual(len(relay.records("ffmpeg")), 1)
        self.assertEqual(relay.quit(), 0)


class MissingTools(RelayTest):
    def test_missing_tools_fail_the_request_and_the_relay_goes_on(self):
        relay = self.relay()
        os.remove(relay.path("yt-dlp.exe"))
        os.remove(relay.path("ffmpeg.exe"))
        relay.request("https://www.youtube.com/watch?v=abc123")
        self.assertEqual(relay.wait_error(), "No audio could be fetched")
        self.assertEqual(sum(m.startswith("CreateProcess failed: ") for m in relay.log_messages()), 5)
        self.assertTrue(relay.running())


class QuitWithClients(RelayTest):
    def start_stream(self, relay, rate):
        relay.scenario("ffmpeg", rule(file="big.mp3", rate=rate))
        tone = relay.read_bytes("tone.mp3")
        with open(relay.path("big.mp3"), "wb") as f:
            f.write(tone * 24)  # about 23 MB
        relay.request("http://127.0.0.1:9/big.mp3")
        relay.wait_ready()

    def test_quit_ends_a_reading_connection_and_the_relay(self):
        relay = self.relay()
        self.start_stream(relay, 16000)
        sock = relay.connect()
        self.assertEqual(recv_exact(sock, 78), ANSWER_ICY)
        relay.stop_alive()
        started = time.monotonic()
        self.assertEqual(relay.quit(10), 0)
        sock.settimeout(5)
        while sock.recv(65536):
            pass
        sock.close()
        print("  quit with a reading client: %.2f s" % (time.monotonic() - started))

    def test_quit_is_not_held_up_by_a_client_that_stops_reading(self):
        relay = self.relay()
        self.start_stream(relay, 0)
        relay.wait_log("reached the end of the track", timeout=60)
        sock = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
        time.sleep(2)  # the relay's send now blocks on full buffers
        relay.stop_alive()
        started = time.monotonic()
        code = relay.quit(20)
        elapsed = time.monotonic() - started
        sock.close()
        self.assertEqual(code, 0, "the relay did not end within 20 s of yt_quit.txt while a client "
                                  "held its connection without reading")
        self.assertEqual(relay.log_messages()[-1], "cleanup done, exiting")
        print("  quit with a stalled client: %.2f s" % elapsed)

    def test_quit_is_not_held_up_by_a_client_that_never_sends_its_request(self):
        relay = self.relay()
        self.start_stream(relay, 16000)
        sock = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
        time.sleep(0.5)  # the server is now waiting for the request line
        relay.stop_alive()
        started = time.monotonic()
        code = relay.quit(20)
        elapsed = time.monotonic() - started
        sock.close()
        self.assertEqual(code, 0, "the relay did not end within 20 s of yt_quit.txt while a connected "
                                  "client sent nothing")
        self.assertEqual(relay.log_messages()[-1], "cleanup done, exiting")
        print("  quit with a silent client: %.2f s" % elapsed)


if __name__ == "__main__":
    main()
