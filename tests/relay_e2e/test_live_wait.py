"""A live broadcast worked out by yt-dlp counts as flowing only from 192,000 bytes (12 s
of audio) on, unless its 30-second wait runs out with more than 4,096 bytes. About 30 s,
so a group of its own."""

import time

from relay_harness import VIDEO_LINK, RelayTest, expiring_url, main, resolved, rule


class LiveWait(RelayTest):
    def test_live_fetch_with_few_bytes_counts_when_its_wait_runs_out(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stdout=resolved(expiring_url(), is_live="True", duration="NA")))
        relay.scenario("ffmpeg", rule(file="tone.mp3", limit=100000, hang=True))
        started = time.monotonic()
        relay.request(VIDEO_LINK)
        relay.wait_records("ffmpeg", 1)
        time.sleep(20)
        self.assertFalse(relay.exists("yt_ready.txt"), "100,000 bytes of a live fetch are not enough yet")
        ready = relay.wait_ready(timeout=20)
        elapsed = time.monotonic() - started
        self.assertEqual((ready["live"], ready["start"], ready["speed"]), ("1", "0.000", "1.000"))
        self.assertGreater(elapsed, 29)
        self.assertLess(elapsed, 40)
        self.assertIn("audio flowing on client android", relay.log_messages())


if __name__ == "__main__":
    main()
