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
        done = subprocess.run(["wine", game_writer(), relay.win_lib + "\\yt_request.txt", "2500",
                               ADDRESS, "\\nstart=30\\nspeed=1.5\\n"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        relay.wait_ready()
        requests = [m for m in relay.log_messages() if m.startswith("new request:")]
        self.assertEqual(requests, ["new request: %s, from 30.0 seconds at 1.50x" % ADDRESS])
        # A hold that lasts is said once in the log, never to the game as an error.
        held = [m for m in relay.log_messages() if "held open" in m]
        self.assertEqual(held, ["the request has been held open for 2 seconds, waiting until it is written"])
        self.assertFalse(relay.exists("yt_error.txt"))

    def test_request_written_in_two_parts_sharing_its_deletion_is_read_whole(self):
        # Several runtimes open a file sharing its deletion, so the claim's rename succeeds
        # while the game is still writing: the claimed file is read once the writer is done.
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        done = subprocess.run(["wine", game_writer(), "--shared", relay.win_lib + "\\yt_request.txt", "2500",
                               ADDRESS, "\\nstart=30\\nspeed=1.5\\n"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        relay.wait_ready()
        requests = [m for m in relay.log_messages() if m.startswith("new request:")]
        self.assertEqual(requests, ["new request: %s, from 30.0 seconds at 1.50x" % ADDRESS])
        held = [m for m in relay.log_messages() if "held open" in m]
        self.assertEqual(held, ["the request has been held open for 2 seconds, waiting until it is written"])
        self.assertFalse(relay.exists("yt_error.txt"))
        self.assertFalse(relay.exists("yt_request.claimed"))

    def test_stop_while_a_claimed_request_is_still_written_drops_the_request(self):
        # The game writes a stop while its request is still open: the request is the older
        # of the two, so nothing plays once the game closes it.
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        writer = subprocess.Popen(["wine", game_writer(), "--shared", relay.win_lib + "\\yt_request.txt", "4000",
                                   ADDRESS, "\\nstart=30\\n"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(writer.wait, 60)
        relay.wait_for(lambda: relay.exists("yt_request.claimed"), 10, "the request to be claimed")
        relay.write("yt_stop.txt", b"")
        relay.wait_log("stop signal received")
        self.assertIsNone(writer.poll(), "the stop must be seen while the request is still being written")
        self.assertEqual(writer.wait(60), 0)
        time.sleep(1.5)  # three ticks
        self.assertFalse([m for m in relay.log_messages() if m.startswith("new request:")], relay.log_messages())
        self.assertEqual(relay.records("ffmpeg"), [])
        self.assertFalse(relay.exists("yt_request.claimed"))
        self.assertFalse(relay.exists("yt_ready.txt"))

    def test_newer_request_still_held_supersedes_an_older_one_still_written(self):
        # The older request was renamed from under its writer; the newer one is held by a
        # writer that does not share deletion. Only the newer one may ever play.
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        older = subprocess.Popen(["wine", game_writer(), "--shared", relay.win_lib + "\\yt_request.txt", "4000",
                                  ADDRESS, "\\nstart=30\\n"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(older.wait, 60)
        relay.wait_for(lambda: relay.exists("yt_request.claimed"), 10, "the older request to be claimed")
        newer = subprocess.Popen(["wine", game_writer(), relay.win_lib + "\\yt_request.txt", "6000",
                                  ADDRESS, "\\nstart=50\\n"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(newer.wait, 60)
        relay.wait_for(lambda: relay.exists("yt_request.txt"), 10, "the newer request to be begun")
        self.assertIsNone(older.poll(), "the newer request must begin while the older one is still written")
        self.assertEqual(older.wait(60), 0)
        self.assertEqual(newer.wait(60), 0)
        relay.wait_ready()
        requests = [m for m in relay.log_messages() if m.startswith("new request:")]
        self.assertEqual(requests, ["new request: %s, from 50.0 seconds at 1.00x" % ADDRESS])

    def test_request_with_a_byte_order_mark_plays_the_plain_address(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.write("yt_request.txt", b"\xef\xbb\xbf" + ADDRESS.encode() + b"\r\n")
        relay.wait_ready()
        (run,) = relay.records("ffmpeg")
        self.assertEqual(run["argv"][run["argv"].index("-i") + 1], ADDRESS)
        self.assertEqual(relay.records("yt-dlp"), [], "a plain address needs no yt-dlp")

    def test_a_request_that_cannot_be_taken_is_reported_once_and_taken_later(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        # A folder in the way of the private name makes every claim fail, as an unwritable
        # program folder does (a chmod does not stop root, which runs these tests).
        os.mkdir(relay.path("yt_request.claimed"))
        relay.request(ADDRESS, wait_pickup=False)
        text = relay.wait_for(lambda: relay.read("yt_error.txt"), 10, "yt_error.txt")
        self.assertEqual(text, "The request could not be taken: the relay's folder cannot be written.")
        time.sleep(1.5)  # three more ticks
        said = [m for m in relay.log_messages() if m.startswith("could not take the request")]
        self.assertEqual(len(said), 1, "said once, not at every tick: %r" % said)
        os.rmdir(relay.path("yt_request.claimed"))
        relay.wait_for(lambda: not relay.exists("yt_error.txt"), 5, "the request to be taken")
        relay.wait_ready()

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


class HeldReadyFile(RelayTest):
    """The game reads yt_ready.txt with plain file calls, sharing neither its writing nor its
    deletion, while it makes the next request."""

    def hold_ready_file(self, relay, ms):
        marker = relay.path("held.marker")
        holder = subprocess.Popen(["wine", game_writer(), "--hold", relay.win_lib + "\\yt_ready.txt", str(ms),
                                   relay.win_lib + "\\held.marker"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(holder.wait, 60)
        relay.wait_for(lambda: os.path.exists(marker), 20, "the game to hold yt_ready.txt")
        return holder

    def play_two(self, relay):
        with open(relay.path("yt_local.a.mp3"), "wb") as f:
            f.write(relay.read_bytes("tone.mp3"))
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request("", "local=yt_local.a.mp3", "duration=60")
        first = relay.wait_ready()
        self.assertEqual(first["duration"], "60.000")

    def test_a_held_ready_file_is_never_taken_for_the_next_stream(self):
        relay = self.relay()
        self.play_two(relay)
        holder = self.hold_ready_file(relay, 2500)
        relay.request("", "local=yt_local.a.mp3", "duration=120", "start=30")
        holder.wait(60)
        # Once the game lets go, the old stream's file is gone or replaced by the new one's.
        relay.wait_for(lambda: (lambda r: r is None or "duration=120.000" in r)(relay.read("yt_ready.txt")),
                       3, "the previous stream's yt_ready.txt to go")
        ready = relay.wait_ready()
        self.assertEqual((ready["start"], ready["duration"]), ("30.000", "120.000"))
        self.assertTrue(relay.log_has("stream ready on port"))

    def test_a_ready_file_held_past_the_bound_is_reported_and_the_tools_end(self):
        relay = self.relay()
        self.play_two(relay)
        holder = self.hold_ready_file(relay, 14000)
        relay.request("", "local=yt_local.a.mp3", "duration=120", "start=30")
        # The old stream's file stays visible while the game holds it; the error says why.
        text = relay.wait_for(lambda: relay.read("yt_error.txt"), 30, "yt_error.txt")
        self.assertEqual(text, "The stream could not be handed over to the game.")
        self.assertTrue(relay.log_has("could not hand the stream over to the game"), relay.log_messages())
        self.assertEqual(sum("stream ready on port" in m for m in relay.log_messages()), 1,
                         "the second stream never reached the game")
        pids = relay.tool_pids("ffmpeg")
        relay.wait_for(lambda: not relay_harness.alive_pids(pids), 10, "ffmpeg to end")
        holder.wait(60)
        # The held file was the previous stream's: it goes once the game lets go of it.
        relay.wait_for(lambda: not relay.exists("yt_ready.txt"), 3, "the old yt_ready.txt to go")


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
