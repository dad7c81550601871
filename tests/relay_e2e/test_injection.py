"""Outside text never changes what a tool's command line does: links, user agents,
header values, media addresses and paths reach the tools as exactly one argument each;
links that a tool would take for an option, or that hold control characters, are
refused; only http(s) addresses go to ffmpeg by themselves; cookies stay private."""

import os

from relay_harness import (ANSWER_ICY, VIDEO_LINK, RelayTest, expiring_url, main, recv_exact, resolved, rule)

LINK_REFUSED = "final: That link can't be played."

NASTY_VIDEO_LINKS = [
    'https://www.youtube.com/watch?v=abc" --exec calc "',
    'https://www.youtube.com/watch?v=abc\\',
    'https://youtu.be/abc\\\\',
    'https://youtu.be/abc\\"def',
    'https://www.youtube.com/watch?v=a b&c=%20|x^y<z>&&echo',
    'https://www.youtube.com/watch?v=abc"',
    'https://www.youtube.com/watch?v=\u00e9t\u00e9 \u65e5\u672c',
]


def resolution_args(client):
    return ["--simulate", "--no-warnings", "--no-playlist", "--no-check-certificates", "-f",
            "bestaudio[ext=m4a][protocol=https]/bestaudio[protocol=https]/93/94/92/91/best[protocol=https]/best",
            "--extractor-args", "youtube:player_client=" + client,
            "--print", "%(is_live)s", "--print", "%(duration)s", "--print", "%(format_id)s",
            "--print", "%(http_headers)j", "--print", "%(url)s"]


def arg_after(run, option):
    args = run["argv"]
    return args[args.index(option) + 1]


class Quoting(RelayTest):
    def test_links_reach_ytdlp_as_one_argument(self):
        relay = self.relay()
        # A gone link ends each request after one run.
        relay.scenario("yt-dlp", rule(stderr="ERROR: [generic] Unsupported URL: x\n", code=1))
        for number, link in enumerate(NASTY_VIDEO_LINKS, 1):
            with self.subTest(link=link):
                relay.request(link)
                self.assertTrue(relay.wait_error().startswith("final: "))
                run = relay.wait_records("yt-dlp", number)[number - 1]
                self.assertEqual(run["argv"][1:], resolution_args("android") + [link])
                self.assertEqual(run["argv"][0], relay.tool_path("yt-dlp"))

    def test_user_agent_headers_and_address_reach_ffmpeg_as_one_argument_each(self):
        relay = self.relay()
        url = 'https://media.example/a b"c\\" -i "C:\\x?expire=%d' % (2 ** 31)
        headers = {"User-Agent": 'UA \\" -f null "', "Referer": 'https://r.example/" -y "out.mp3',
                   "Origin": "https://o.example\\", "Cookie": "k=\"v\"; z=1"}
        relay.scenario("yt-dlp", rule(stdout=resolved(url, headers=headers)))
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=64000))
        relay.request(VIDEO_LINK)
        relay.wait_ready()
        (run,) = relay.records("ffmpeg")
        self.assertEqual(arg_after(run, "-user_agent"), "UA \\' -f null '", "double quotes become apostrophes")
        self.assertEqual(arg_after(run, "-headers"),
                         'Referer: https://r.example/" -y "out.mp3\r\nOrigin: https://o.example\\\r\n'
                         'Cookie: k="v"; z=1')
        self.assertEqual(arg_after(run, "-i"), url)
        self.assertEqual(run["argv"][-3:], ["-f", "mp3", "pipe:1"])
        self.assertEqual(run["argv"].count("-i"), 1)

    def test_address_with_quotes_reaches_ffmpeg_as_one_argument(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=64000))
        address = 'http://127.0.0.1:9/a" -f mp3 -y "C:\\evil.mp3\\'
        relay.request(address)
        relay.wait_ready()
        (run,) = relay.records("ffmpeg")
        self.assertEqual(arg_after(run, "-i"), address)
        self.assertEqual(run["argv"].count("-y"), 0)


class NonAsciiProgramFolder(RelayTest):
    def test_request_bytes_that_are_not_utf8_leave_the_folder_name_intact(self):
        relay = self.relay(prefix="relay \u00e9t\u00e9 \u00fc-")
        relay.scenario("yt-dlp", rule(stderr="ERROR: [youtube] abc: Video unavailable\n", code=1))
        relay.write("yt_request.txt", b"https://www.youtube.com/watch?v=ab\xe9c\n")
        self.assertEqual(relay.wait_error(), "final: Video unavailable")
        self.assertFalse(relay.log_has("CreateProcess failed"))
        (run,) = relay.records("yt-dlp")
        self.assertEqual(run["argv"][0], relay.tool_path("yt-dlp"))
        self.assertIn("\u00e9t\u00e9 \u00fc", run["argv"][0])
        # The one byte that is not UTF-8 is read on its own (in the ANSI code page).
        self.assertRegex(run["argv"][-1], r"^https://www\.youtube\.com/watch\?v=ab.c$")


class RefusedLinks(RelayTest):
    def test_option_like_and_control_character_links_are_refused_and_the_stream_goes_on(self):
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request("http://127.0.0.1:9/a.mp3")
        ready = relay.wait_ready()
        links = ["--exec=calc.exe", "-o C:\\x https://www.youtube.com/watch?v=abc",
                 "https://www.youtube.com/watch?v=a\x07b", "https://www.youtube.com/watch?v=a\x1b[2Jb",
                 "http://127.0.0.1:9/a\x7f.mp3"]
        for link in links:
            with self.subTest(link=repr(link)):
                relay.request(link)
                self.assertEqual(relay.wait_error(), LINK_REFUSED)
                relay.wait_for(lambda: relay.read("yt_ready.txt") == ready["raw"], 3,
                               "the playing stream's ready file to stay")
                sock = relay.connect()
                self.assertEqual(recv_exact(sock, 78), ANSWER_ICY, "the playing stream must go on")
                sock.close()
        self.assertEqual(relay.records("yt-dlp"), [])
        self.assertEqual(len(relay.records("ffmpeg")), 1)

    def test_only_http_addresses_go_to_ffmpeg_by_themselves(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stderr="ERROR: [generic] Unsupported URL: x\n", code=1))
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=64000))
        cases = [("C:\\Windows\\win.ini", False), ("file:///etc/passwd", False), ("\\\\server\\share\\a.mp3", False),
                 ("ftp://127.0.0.1/a.mp3", False), ("concat:a.mp3|b.mp3", False), ("yt_local.song.mp3", False),
                 ("HTTP://127.0.0.1:9/A.MP3", True), ("hTTpS://127.0.0.1:9/b.mp3", True)]
        for link, to_ffmpeg in cases:
            with self.subTest(link=link):
                before = len(relay.records("ffmpeg"))
                relay.request(link)
                kind, _ = relay.wait_outcome()
                inputs = [arg_after(r, "-i") for r in relay.records("ffmpeg")[before:]]
                if to_ffmpeg:
                    self.assertEqual(kind, "ready")
                    self.assertEqual(inputs, [link])
                else:
                    self.assertEqual(kind, "error")
                    self.assertEqual(inputs, [], "%r must never reach ffmpeg" % link)


class Cookies(RelayTest):
    SECRET = "SID=very-secret-cookie-value"

    def test_cookie_file_is_copied_for_ytdlp_and_never_logged(self):
        relay = self.relay()
        relay.write("yt_cookies_game.txt", "# Netscape HTTP Cookie File\n.youtube.com\tTRUE\t/\tTRUE\t0\t%s\n"
                    % self.SECRET)
        relay.scenario("yt-dlp", rule(stdout=resolved(expiring_url())))
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=64000))
        relay.request(VIDEO_LINK, "cookies=yt_cookies_game.txt")
        relay.wait_ready()
        self.assertIn("new request: %s, from 0.0 seconds at 1.00x, with cookies" % VIDEO_LINK, relay.log_messages())
        (run,) = relay.records("yt-dlp")
        self.assertEqual(arg_after(run, "--cookies"), relay.win_lib + "\\yt_cookies_relay.txt")
        self.assertEqual(relay.read("yt_cookies_relay.txt"), relay.read("yt_cookies_game.txt"))
        holders = sorted(name for name in os.listdir(relay.lib)
                         if self.SECRET.encode() in (relay.read_bytes(name) or b""))
        self.assertEqual(holders, ["yt_cookies_game.txt", "yt_cookies_relay.txt"])

    def test_missing_cookie_file_is_logged_and_the_run_goes_on_without(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(stdout=resolved(expiring_url())))
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=64000))
        relay.request(VIDEO_LINK, "cookies=yt_cookies_missing.txt")
        relay.wait_ready()
        self.assertTrue(relay.log_has("could not copy the cookies file: 2"))
        self.assertNotIn("--cookies", relay.records("yt-dlp")[0]["argv"])

    def test_cookie_names_outside_the_rule_are_dropped_silently(self):
        relay = self.relay()
        # No expiry in the address, so nothing is cached and every request asks yt-dlp.
        relay.scenario("yt-dlp", rule(stdout=resolved("https://media.example/not-cached")))
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=64000))
        names = ["../yt_cookies.txt", "sub\\yt_cookies.txt", "cookies.txt", 'yt_cookies".txt', "C:yt_cookies.txt"]
        for number, name in enumerate(names, 1):
            with self.subTest(name=name):
                relay.request(VIDEO_LINK, "cookies=" + name)
                relay.wait_ready()
                run = relay.wait_records("yt-dlp", number)[number - 1]
                self.assertNotIn("--cookies", run["argv"])
        self.assertFalse(any(m.endswith(", with cookies") for m in relay.log_messages()))
        self.assertFalse(relay.exists("yt_cookies_relay.txt"))


if __name__ == "__main__":
    main()
