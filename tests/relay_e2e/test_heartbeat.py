"""The game's heartbeat: yt_alive.txt is not checked for the first 60 seconds of watcher
ticks; after that a missing or stale file ends the relay within a tick. Three relays run
side by side so that the group takes about a minute."""

import os
import time

from relay_harness import RelayTest, main


class Heartbeat(RelayTest):
    def test_missing_or_stale_alive_file_ends_the_relay_after_the_grace_period(self):
        missing, stale, fresh = self.relay(), self.relay(), self.relay()
        started = time.monotonic()
        missing.stop_alive()
        stale.stop_alive()
        os.remove(missing.path("yt_alive.txt"))
        old = time.time() - 40
        os.utime(stale.path("yt_alive.txt"), (old, old))

        time.sleep(55)
        for relay in (missing, stale, fresh):
            self.assertTrue(relay.running(), "no heartbeat check within the first 60 s")
        for relay in (missing, stale):
            self.assertEqual(relay.proc.wait(20), 0)
            print("  ended %.1f s after start" % (time.monotonic() - started))
            messages = relay.log_messages()
            self.assertIn("game is gone, shutting down", messages)
            self.assertEqual(messages[-1], "cleanup done, exiting")
            self.assertFalse(relay.exists("yt_port.txt"))
        self.assertLess(time.monotonic() - started, 70)
        self.assertTrue(fresh.running(), "a fresh yt_alive.txt keeps the relay going")


if __name__ == "__main__":
    main()
