"""The 100-second budget of a link request, with a yt-dlp that never answers. Slow by
nature (about 100 s), so it is a group of its own that ctest runs beside the others."""

import time

from relay_harness import VIDEO_LINK, RelayTest, main, rule


class Budget(RelayTest):
    def test_hanging_ytdlp_uses_up_the_budget_and_no_attempt_starts_with_less_than_5_s(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(hang=True))
        started = time.monotonic()
        relay.request(VIDEO_LINK)
        self.assertEqual(relay.wait_error(timeout=130), "No audio could be fetched")
        elapsed = time.monotonic() - started
        print("  request to yt_error.txt: %.1f s" % elapsed)
        self.assertGreater(elapsed, 95)
        self.assertLess(elapsed, 110)

        messages = relay.log_messages()
        attempts = [m for m in messages if m.startswith("attempt ")]
        # 45 s, 45 s, then what is left of the 100 s (about 10 s); then less than 5 s remain.
        self.assertEqual(attempts, ["attempt 1, working the link out with client android",
                                    "attempt 2, working the link out with client tv",
                                    "attempt 3, working the link out with client web_safari"])
        self.assertEqual(messages.count("yt-dlp took too long working the link out"), 3)
        self.assertEqual(len(relay.records("yt-dlp")), 3)
        self.assertFalse(relay.log_has("falling back"))


if __name__ == "__main__":
    main()
