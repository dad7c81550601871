"""The loopback HTTP/ICY endpoint, checked with raw sockets and the real ffmpeg."""

import pathlib
import socket
import time

from relay_harness import (ANSWER_204, ANSWER_404, ANSWER_ICY, VIDEO_LINK, RelayTest, decode_mp3, fixture,
                           main, recv_exact, rule)

ADDRESS = "http://127.0.0.1:9/tone.mp3"


class HttpEndpoint(RelayTest):
    def test_answers_204_before_any_request_and_while_fetching(self):
        relay = self.relay()
        self.assertEqual(relay.fetch(), ANSWER_204)
        self.assertEqual(len(ANSWER_204), 46)

        relay.scenario("yt-dlp", rule(hang=True))
        relay.request(VIDEO_LINK)
        relay.wait_log("attempt 1, working the link out with client android")
        self.assertEqual(relay.fetch(), ANSWER_204)

    def test_serves_icy_answer_whole_file_then_new_bytes_and_ends_when_finished(self):
        relay = self.relay()
        tone = pathlib.Path(fixture("tone.mp3")).read_bytes()
        # About 4 s of pacing, so the connection sees the file grow; the address has no
        # duration, so the first stop of ffmpeg finishes the stream.
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=250000))
        relay.request(ADDRESS)
        ready = relay.wait_ready()
        self.assertEqual(ready["duration"], "0.000")

        time.sleep(0.5)
        sock = relay.connect()
        size_at_connect = len(relay.read_bytes("yt_stream.mp3"))
        self.assertEqual(recv_exact(sock, 78), ANSWER_ICY)
        body = bytearray()
        sock.settimeout(20)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        sock.close()

        self.assertLess(size_at_connect, len(tone), "the stream was already complete when the client came")
        self.assertEqual(bytes(body), tone, "the body must be the whole file from its first byte")
        seconds, errors = decode_mp3(bytes(body))
        self.assertEqual(errors, "")
        self.assertAlmostEqual(seconds, 60.0, delta=0.2)
        relay.wait_log("the stream has finished, no more data")
        relay.wait_log("stream ended, total sent: %d bytes" % len(tone))

        # Reconnecting after the end replays the whole file and ends again.
        self.assertEqual(relay.fetch(), ANSWER_ICY + tone)

    def test_answers_404_when_the_stream_stops_before_the_request_arrives(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request(ADDRESS)
        relay.wait_ready()
        # The server reads the request before it answers: connect, stop the stream, then ask.
        sock = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
        time.sleep(0.3)
        relay.write("yt_stop.txt", "x")
        relay.wait_log("stop signal received", timeout=3)
        relay.wait_for(lambda: not relay.exists("yt_ready.txt"), 3, "the stream to stop")
        # The relay waits for the request (up to 10 s) rather than answering at a time-out.
        sock.setblocking(False)
        with self.assertRaises(BlockingIOError, msg="nothing is answered before the request arrives"):
            sock.recv(1)
        sock.setblocking(True)
        sock.settimeout(10)
        sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
        answer = bytearray()
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        sock.close()
        self.assertEqual(bytes(answer), ANSWER_404)
        self.assertEqual(len(ANSWER_404), 45)

    def test_newest_connection_wins_over_one_that_stopped_reading(self):
        cases = [
            # name, ffmpeg rule: a slow stream the first client is idle on, or a fast one
            # whose bytes fill every buffer between the relay and a client that reads nothing
            ("slow stream", rule(file="tone.mp3", rate=16000)),
            ("buffers full", rule(file="big.mp3")),
        ]
        tone = pathlib.Path(fixture("tone.mp3")).read_bytes()
        for name, ffmpeg in cases:
            with self.subTest(name):
                relay = self.relay()
                with open(relay.path("big.mp3"), "wb") as f:
                    f.write(tone * 24)  # about 23 MB
                relay.scenario("ffmpeg", ffmpeg)
                relay.request(ADDRESS)
                relay.wait_ready()

                first = relay.connect()
                self.assertEqual(recv_exact(first, 78), ANSWER_ICY)
                time.sleep(1.0)  # the first client now reads nothing more
                second = relay.connect()
                self.assertEqual(recv_exact(second, 78), ANSWER_ICY)
                self.assertEqual(recv_exact(second, 4096), tone[:4096], "the newer client starts at the first byte")
                relay.wait_log("a newer connection takes over the stream", timeout=5)

                first.settimeout(10)
                while first.recv(1 << 20):
                    pass  # what was already on its way, then the end of the connection
                first.close()
                second.close()
                relay.close()

    def test_connections_that_never_ask_leave_the_game_stream_untouched(self):
        tone = pathlib.Path(fixture("tone.mp3")).read_bytes()
        for name in ("connects and closes", "connects and never sends"):
            with self.subTest(name):
                relay = self.relay()
                relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
                relay.request(ADDRESS)
                relay.wait_ready()
                game = relay.connect()
                self.assertEqual(recv_exact(game, 78), ANSWER_ICY)
                received = recv_exact(game, 16000)
                probe = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
                if name == "connects and closes":
                    probe.close()
                # Two more seconds of audio, beyond all the file held when the probe came,
                # arrive on the game's connection, in order.
                wanted = len(relay.read_bytes("yt_stream.mp3")) + 32000
                received += recv_exact(game, wanted - len(received))
                self.assertEqual(len(received), wanted, "the game's connection must stay open")
                self.assertEqual(received, tone[:len(received)])
                self.assertFalse(relay.log_has("a newer connection takes over the stream"))
                self.assertEqual(relay.log_messages().count("streaming audio to the game"), 1)
                game.close()
                probe.close()
                relay.close()

    def test_newer_silent_connection_takes_over_only_from_a_client_that_stopped_reading(self):
        relay = self.relay()
        tone = pathlib.Path(fixture("tone.mp3")).read_bytes()
        with open(relay.path("big.mp3"), "wb") as f:
            f.write(tone * 24)  # about 23 MB: fills every buffer of a client that reads nothing
        relay.scenario("ffmpeg", rule(file="big.mp3"))
        relay.request(ADDRESS)
        relay.wait_ready()
        first = relay.connect()
        self.assertEqual(recv_exact(first, 78), ANSWER_ICY)
        second = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
        relay.wait_log("a newer connection takes over the stream", timeout=20)
        second.sendall(b"GET / HTTP/1.0\r\n\r\n")
        self.assertEqual(recv_exact(second, 78), ANSWER_ICY)
        self.assertEqual(recv_exact(second, 4096), tone[:4096])
        first.close()
        second.close()

    def test_new_request_ends_the_connection_quietly_and_answers_204_until_ready(self):
        relay = self.relay()
        relay.scenario("ffmpeg",
                       rule(if_="second.mp3", times=1, sleep=2000, code=1, stderr="no audio yet\n"),
                       rule(file="tone.mp3", rate=16000))
        relay.request(ADDRESS)
        relay.wait_ready()
        sock = relay.connect()
        self.assertEqual(recv_exact(sock, 78), ANSWER_ICY)

        relay.request("http://127.0.0.1:9/second.mp3")
        sock.settimeout(5)
        while sock.recv(65536):
            pass
        sock.close()
        relay.wait_log("stream ended, total sent:")
        self.assertEqual(relay.fetch(), ANSWER_204)
        self.assertFalse(relay.log_has("listener went away"))


if __name__ == "__main__":
    main()
