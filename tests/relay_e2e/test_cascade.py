"""The fetch cascade: the address itself, the saved address, the player clients in
order, gone links, and the downloader fallback, seen through the tools' recorded
command lines, the control files and the served stream."""

import time

from relay_harness import (VIDEO_LINK, RelayTest, decode_mp3, expiring_url, ffmpeg_direct_fetch,
                           main, resolved, rule, ytdlp_resolution)

CLIENTS = ["android", "tv", "web_safari", "ios", ""]
BOT_CHECK = "ERROR: [youtube] abc123: Sign in to confirm you're not a bot. Use --cookies; please report this issue\n"
UA = "Mozilla/5.0 (stand-in)"


class AddressItself(RelayTest):
    def test_plain_address_goes_to_ffmpeg_without_any_ytdlp_run(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=64000))
        address = "http://127.0.0.1:9/music/tone.mp3?x=1&y=2"
        relay.request(address, "start=90", "speed=1.5")
        ready = relay.wait_ready()
        self.assertEqual(ready["raw"], "%d\nlive=0\nstart=90.000\nduration=0.000\nspeed=1.500\n" % relay.port)
        self.assertEqual(relay.records("yt-dlp"), [])
        (run,) = relay.records("ffmpeg")
        self.assertEqual(run["cmdline"], ffmpeg_direct_fetch(relay, address, start=90, speed=1.5))
        self.assertEqual(run["cwd"].rstrip("\\"), relay.win_lib.rsplit("\\", 1)[0], "tools run in the tool folder")
        self.assertEqual(run["stdin"], "char")
        self.assertTrue(run["stdout"].startswith("disk"), run["stdout"])
        for message in ("new request: %s, from 90.0 seconds at 1.50x" % address,
                        "trying the address straight away", "audio flowing straight from the address",
                        "stream ready on port %d" % relay.port):
            self.assertIn(message, relay.log_messages())

    def test_m3u8_address_is_live_from_the_edge_ignoring_start_and_speed(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=64000))
        address = "https://live.example/hls/Playlist.M3U8?token=1"
        relay.request(address, "start=30", "speed=1.5")
        ready = relay.wait_ready()
        self.assertEqual(ready["raw"], "%d\nlive=1\nstart=0.000\nduration=0.000\nspeed=1.000\n" % relay.port)
        (run,) = relay.records("ffmpeg")
        self.assertEqual(run["cmdline"], ffmpeg_direct_fetch(relay, address, live=True, speed=1.5))

    def test_address_without_audio_falls_through_to_ytdlp(self):
        relay = self.relay()
        address = "https://example.com/page.html"
        relay.scenario("ffmpeg",
                       rule(if_="page.html", stderr="Invalid data found when processing input\n", code=1),
                       rule(file="tone.mp3", rate=64000))
        relay.scenario("yt-dlp", rule(stdout=resolved(expiring_url())))
        relay.request(address)
        relay.wait_ready()
        self.assertIn("the address gave no audio by itself, asking yt-dlp", relay.log_messages())
        self.assertEqual(relay.records("yt-dlp")[0]["cmdline"], ytdlp_resolution(relay, address, "android"))


class Clients(RelayTest):
    def test_clients_are_tried_in_order_and_the_error_is_cleaned(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stderr=BOT_CHECK, code=1))
        relay.request(VIDEO_LINK)
        self.assertEqual(relay.wait_error(), "Sign in to confirm you're not a bot. Use --cookies")
        runs = relay.records("yt-dlp")
        self.assertEqual([r["cmdline"] for r in runs], [ytdlp_resolution(relay, VIDEO_LINK, c) for c in CLIENTS])
        self.assertEqual(runs[0]["stdin"], "char")
        messages = relay.log_messages()
        for n, client in enumerate(CLIENTS, 1):
            self.assertIn("attempt %d, working the link out with client %s" % (n, client or "(default)"), messages)
        self.assertIn("every way of fetching it failed for: %s" % VIDEO_LINK, messages)
        self.assertFalse(relay.log_has("falling back"), "no client resolved, so no fallback")
        self.assertEqual(relay.records("ffmpeg"), [])

    def test_gone_link_stops_after_the_first_client_with_final_error(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stderr="ERROR: [youtube] abc123: Video unavailable. This video has been "
                                             "removed; please report this issue\n", code=1))
        relay.request(VIDEO_LINK)
        self.assertEqual(relay.wait_error(), "final: Video unavailable. This video has been removed")
        self.assertEqual(len(relay.records("yt-dlp")), 1)
        self.assertIn("that link is gone for everybody, not asking any other client", relay.log_messages())

    def test_second_client_resolves_plays_from_start_and_is_cached(self):
        relay = self.relay()
        url = expiring_url()
        headers = {"User-Agent": 'Agent "quoted" 1.0', "Referer": "https://www.youtube.com/",
                   "Origin": "https://www.youtube.com", "Accept": "*/*"}
        relay.scenario("yt-dlp",
                       rule(if_="player_client=android", stderr=BOT_CHECK, code=1),
                       rule(stdout=resolved(url, duration="212.5", format_id="251", headers=headers)))
        relay.scenario("ffmpeg", rule(file="tone.mp3", seek=True, rate=64000))
        relay.request(VIDEO_LINK, "start=20")
        ready = relay.wait_ready()
        self.assertEqual(ready["raw"], "%d\nlive=0\nstart=20.000\nduration=212.500\nspeed=1.000\n" % relay.port)
        header_block = "Referer: https://www.youtube.com/\r\nOrigin: https://www.youtube.com"
        (run,) = relay.records("ffmpeg")
        self.assertEqual(run["cmdline"], ffmpeg_direct_fetch(relay, url, start=20, user_agent="Agent 'quoted' 1.0",
                                                            headers=header_block))
        self.assertIn("audio flowing on client tv", relay.log_messages())
        expiry = url.split("expire=")[1].split("&")[0]
        self.assertEqual(relay.read("yt_cache.txt"),
                         "%s\n%s\n212.500\n251\nAgent 'quoted' 1.0\n%s\n%s\n"
                         % (VIDEO_LINK, expiry, header_block.replace("\r\n", "\t"), url))

    def test_unusable_ytdlp_output_counts_as_a_failed_client(self):
        cases = [("four lines", "False\n60\n140\n{}\n", "yt-dlp said less than expected (4 lines)"),
                 ("not a link", resolved("  ftp://media.example/a  "), "yt-dlp gave something that is not a link")]
        for name, output, message in cases:
            with self.subTest(name):
                relay = self.relay()
                relay.scenario("yt-dlp", rule(stdout=output))
                relay.request(VIDEO_LINK)
                self.assertEqual(relay.wait_error(), "No audio could be fetched")
                self.assertEqual(relay.log_messages().count(message), 5)
                self.assertEqual(relay.records("ffmpeg"), [])
                relay.close()

    def test_address_without_expiry_is_not_cached(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stdout=resolved("https://media.example/a?expire=soon&x=1")))
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=64000))
        relay.request(VIDEO_LINK)
        relay.wait_ready()
        self.assertFalse(relay.exists("yt_cache.txt"))

    def test_live_first_resolution_gets_no_fallback(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stdout=resolved(expiring_url(), is_live="True", duration="NA")))
        relay.scenario("ffmpeg", rule(stderr="Server returned 403 Forbidden\n", code=1))
        relay.request(VIDEO_LINK, "start=30")
        self.assertEqual(relay.wait_error(), "Server returned 403 Forbidden")
        self.assertEqual(len(relay.records("yt-dlp")), 5)
        self.assertIn(" -live_start_index -3 -analyzeduration 1000000 -rw_timeout 10000000 -protocol_whitelist http,https,httpproxy,tls,tcp,crypto -i ", relay.records("ffmpeg")[0]["cmdline"])
        self.assertFalse(relay.log_has("falling back"))


class Fallback(RelayTest):
    def test_downloader_fallback_uses_first_resolved_client_from_the_start(self):
        relay = self.relay()
        relay.scenario("yt-dlp",
                       rule(if_=" -o - ", file="tone.mp3", rate=200000),
                       rule(if_="player_client=android", stderr=BOT_CHECK, code=1),
                       rule(if_="player_client=ios", stderr=BOT_CHECK, code=1),
                       rule(stdout=resolved(expiring_url())))
        relay.scenario("ffmpeg",
                       rule(if_="pipe:0", copystdin=True),
                       rule(stderr="Server returned 403 Forbidden\n", code=1))
        relay.request(VIDEO_LINK, "start=20", "speed=1.5")
        ready = relay.wait_ready()
        self.assertEqual(ready["raw"], "%d\nlive=0\nstart=0.000\nduration=0.000\nspeed=1.500\n" % relay.port)

        downloader = relay.records("yt-dlp")[-1]
        self.assertEqual(downloader["cmdline"],
                         '"%s" -f "bestaudio[ext=m4a]/bestaudio/best" --no-warnings --no-playlist --no-part '
                         '--no-progress --no-check-certificates --extractor-args "youtube:player_client=tv" '
                         '-o - "%s"' % (relay.tool_path("yt-dlp"), VIDEO_LINK))
        self.assertEqual(downloader["stdout"], "pipe")
        stage = relay.records("ffmpeg")[-1]
        self.assertEqual(stage["cmdline"],
                         '"%s" -probesize 32k -analyzeduration 0 -protocol_whitelist pipe -i pipe:0 -vn -af atempo=1.500 -c:a libmp3lame '
                         '-b:a 128k -flush_packets 1 -f mp3 -y "%s\\yt_stream.mp3"'
                         % (relay.tool_path("ffmpeg"), relay.win_lib))
        self.assertEqual((stage["stdin"], stage["stdout"]), ("pipe", "char"))
        messages = relay.log_messages()
        self.assertEqual(sum(m.startswith("the direct fetch on client") for m in messages), 3)
        self.assertIn("the direct fetch on client tv gave no audio: Server returned 403 Forbidden", messages)
        self.assertIn("falling back to yt-dlp downloading it itself, from the start", messages)
        self.assertIn("pipeline up through yt-dlp's own downloader", messages)

        # The pipeline's end finishes the stream; the game gets the whole download.
        body = relay.fetch(timeout=30)
        seconds, errors = decode_mp3(body[78:])
        self.assertEqual(errors, "")
        self.assertAlmostEqual(seconds, 60.0, delta=0.2)
        self.assertFalse(relay.log_has("picking it back up"), "the pipeline's end is never restarted")
        self.assertFalse(relay.log_has("reached the end of the track"))


class Cache(RelayTest):
    def write_cache(self, relay, link, seconds_ahead, url):
        relay.write("yt_cache.txt", "%s\n%d\n95.000\n140\n%s\n%s\n%s\n" % (
            link, int(time.time()) + seconds_ahead, UA, "Referer: https://r.example/\tCookie: a=b", url))

    def test_fresh_entry_is_used_without_ytdlp(self):
        relay = self.relay()
        url = "https://media.example/cached?expire=1"
        self.write_cache(relay, VIDEO_LINK, 3600, url)
        relay.scenario("ffmpeg", rule(file="tone.mp3", seek=True, rate=64000))
        relay.request(VIDEO_LINK, "start=93")  # within 3 s of the cached 95 s: from 0
        ready = relay.wait_ready()
        self.assertEqual(ready["raw"], "%d\nlive=0\nstart=0.000\nduration=95.000\nspeed=1.000\n" % relay.port)
        self.assertEqual(relay.records("yt-dlp"), [])
        self.assertEqual(relay.records("ffmpeg")[0]["cmdline"],
                         ffmpeg_direct_fetch(relay, url, user_agent=UA,
                                             headers="Referer: https://r.example/\r\nCookie: a=b"))
        messages = relay.log_messages()
        self.assertIn("this link was worked out a little while ago, going straight to it", messages)
        self.assertIn("audio flowing from the saved address", messages)

    def test_entries_that_miss(self):
        cases = [
            # name, link in the cache, seconds of validity left, file kept afterwards
            ("expires within 300 s", VIDEO_LINK, 290, False),
            ("already expired", VIDEO_LINK, -50, False),
            ("another link", VIDEO_LINK + "&t=1", 3600, True),
        ]
        for name, cached_link, ahead, kept in cases:
            with self.subTest(name):
                relay = self.relay()
                self.write_cache(relay, cached_link, ahead, "https://media.example/cached")
                relay.scenario("yt-dlp", rule(stdout=resolved("https://media.example/fresh")))
                relay.scenario("ffmpeg", rule(file="tone.mp3", rate=64000))
                relay.request(VIDEO_LINK)
                relay.wait_ready()
                self.assertEqual(len(relay.records("yt-dlp")), 1)
                self.assertEqual(relay.exists("yt_cache.txt"), kept)
                relay.close()

    def test_saved_address_that_stopped_working_is_dropped_and_asked_afresh(self):
        relay = self.relay()
        self.write_cache(relay, VIDEO_LINK, 3600, "https://media.example/cached?expire=1")
        fresh = expiring_url(path="fresh")
        relay.scenario("yt-dlp", rule(stdout=resolved(fresh)))
        relay.scenario("ffmpeg",
                       rule(if_="cached", stderr="HTTP error 403 Forbidden\n", code=1),
                       rule(file="tone.mp3", rate=64000))
        relay.request(VIDEO_LINK)
        relay.wait_ready()
        self.assertIn("the saved address has stopped working, asking afresh", relay.log_messages())
        self.assertEqual(len(relay.records("yt-dlp")), 1)
        self.assertTrue(relay.read("yt_cache.txt").endswith(fresh + "\n"), "the fresh address is saved")


if __name__ == "__main__":
    main()
