"""The files the game and the relay hand each other, and the endpoint under connections
that never finish asking: a request written in two parts, a request with a byte-order
mark, a ready file read in a tight loop, four partial senders while the game connects."""

import os
import socket
import subprocess
import threading
import time

import relay_harness
from relay_harness import ANSWER_ICY, RelayTest, main, recv_exact, rule

ADDRESS = "http://127.0.0.1:9/a.mp3"


def game_writer():
    """The Windows helper that writes a file as a game does; it lies beside the pid probe."""
    return os.path.join(os.path.dirname(relay_harness.PID_PROBE), "relay_game_writer.exe")


class RequestFile(RelayTest):
    def test_request_written_in_two_parts_is_read_whole(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        # The game holds the file open between the link and its keys for longer than a
        # watcher tick, and the folder's change notification fires at the file's creation.
        done = subprocess.run(["wine", game_writer(), relay.win_lib + "\\yt_request.txt", "1500",
                               ADDRESS, "\\nstart=30\\nspeed=1.5\\n"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        relay.wait_ready()
        requests = [m for m in relay.log_messages() if m.startswith("new request:")]
        self.assertEqual(requests, ["new request: %s, from 30.0 seconds at 1.50x" % ADDRESS])

    def test_request_with_a_byte_order_mark_plays_the_plain_address(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.write("yt_request.txt", b"\xef\xbb\xbf" + ADDRESS.encode() + b"\r\n")
        relay.wait_ready()
        (run,) = relay.records("ffmpeg")
        self.assertEqual(run["argv"][run["argv"].index("-i") + 1], ADDRESS)
        self.assertEqual(relay.records("yt-dlp"), [], "a plain address needs no yt-dlp")

    def test_ready_and_error_files_are_never_seen_empty(self):
        relay = self.relay()
        with open(relay.path("yt_local.a.mp3"), "wb") as f:
            f.write(relay.read_bytes("tone.mp3"))
        relay.scenario("ffmpeg", rule(file="tone.mp3"))
        seen = {"yt_ready.txt": [0, 0], "yt_error.txt": [0, 0]}  # reads with content, empty reads
        stop = threading.Event()

        def read_in_a_loop():
            while not stop.is_set():
                for name, counts in seen.items():
                    data = relay.read_bytes(name)
                    if data is not None:
                        counts[0 if data else 1] += 1

        reader = threading.Thread(target=read_in_a_loop)
        reader.start()
        try:
            for i in range(12):
                if i % 2:
                    relay.request("", "local=yt_local.a.mp3", "duration=60")
                    relay.wait_ready()
                else:
                    relay.request("", "local=../outside.mp3")
                    relay.wait_error()
        finally:
            stop.set()
            reader.join()
        for name, (full, empty) in seen.items():
            self.assertGreater(full, 0, name)
            self.assertEqual(empty, 0, "%s was seen empty %d times" % (name, empty))


class PartialSenders(RelayTest):
    def test_game_is_served_at_once_while_four_connections_send_a_byte_each(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request(ADDRESS)
        relay.wait_ready()
        senders = []
        for _ in range(4):
            s = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
            s.sendall(b"G")
            senders.append(s)
        time.sleep(0.5)  # the relay holds all four
        started = time.monotonic()
        game = relay.connect()
        head = recv_exact(game, 78)
        waited = time.monotonic() - started
        self.assertEqual(head, ANSWER_ICY)
        self.assertLess(waited, 1.0, "the game waited %.2f s" % waited)
        print("  the game's answer came after %.0f ms" % (waited * 1000))
        for s in senders:
            s.close()
        game.close()


if __name__ == "__main__":
    main()
