"""Outside text never changes what a tool's command line does: links, user agents,
header values, media addresses and paths reach the tools as exactly one argument each;
links that a tool would take for an option, or that hold control characters, are
refused; only http(s) addresses go to ffmpeg by themselves; a remote playlist cannot make
ffmpeg open local files; cookies stay private."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from relay_harness import (ANSWER_ICY, VIDEO_LINK, RelayTest, decode_mp3, expiring_url, fixture, main,
                           recv_exact, resolved, rule)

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


class HostilePlaylist(RelayTest):
    """The real Linux ffmpeg run with the arguments the relay gave its ffmpeg, on an HLS
    playlist served over HTTP: plain segments play through the relay's protocol list, a
    segment that names a local file is refused by it."""

    def setUp(self):
        self.site = tempfile.mkdtemp(prefix="relay-hls-")
        self.addCleanup(shutil.rmtree, self.site, True)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=440:d=6",
                        "-c:a", "aac", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0",
                        "-hls_playlist_type", "vod", os.path.join(self.site, "good.m3u8")], check=True)
        with open(os.path.join(self.site, "good.m3u8")) as f:
            good = f.read()
        secret = os.path.join(self.site, "secret.ts")
        shutil.copy(os.path.join(self.site, "good0.ts"), secret)
        with open(os.path.join(self.site, "local.m3u8"), "w") as f:
            f.write(good.replace("good1.ts", "file://" + secret))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        server = subprocess.Popen(["python3", "-m", "http.server", str(self.port), "--bind", "127.0.0.1"],
                                  cwd=self.site, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def relay_arguments(self, playlist):
        """The arguments the relay hands ffmpeg for this playlist address."""
        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request("http://127.0.0.1:%d/%s.m3u8" % (self.port, playlist))
        relay.wait_ready()
        args = relay.records("ffmpeg")[0]["argv"][1:]
        relay.close()
        return args

    def test_remote_playlist_plays_over_http_but_cannot_name_local_files(self):
        for playlist, refused in (("good", None), ("local", "file")):
            with self.subTest(playlist):
                done = subprocess.run(["ffmpeg"] + self.relay_arguments(playlist), capture_output=True,
                                      stdin=subprocess.DEVNULL, timeout=60)
                seconds, errors = decode_mp3(done.stdout)
                message = done.stderr.decode("utf-8", "replace")
                if refused is None:
                    self.assertGreater(seconds, 5.5, message)
                    self.assertNotIn("whitelist", message)
                else:
                    self.assertIn("Protocol '%s' not on whitelist 'http,https,httpproxy,tls,tcp,crypto'" % refused, message)
                    self.assertLess(seconds, 4.5, "the refused segment must not play")


HTTPS_SERVER = """
import http.server, ssl, sys
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


class TunnellingProxy:
    """An HTTP proxy that only tunnels (CONNECT), as a proxy for https does; it counts
    the tunnels it opened."""

    def __init__(self, test):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.tunnels = []
        test.addCleanup(self.listener.close)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            piece = client.recv(4096)
            if not piece:
                client.close()
                return
            head += piece
        method, target = head.split(b" ")[:2]
        if method != b"CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n")
            client.close()
            return
        host, port = target.decode().rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        self.tunnels.append(target.decode())
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)


class ProtocolLists(RelayTest):
    """The real Linux ffmpeg run with the arguments the relay gave its ffmpeg, for each kind
    of input: a remote https address through a proxy, a local file, the downloader pipe."""

    def run_ffmpeg(self, args, **options):
        done = subprocess.run(["ffmpeg"] + args, capture_output=True, timeout=120, **options)
        return done.stdout, done.stderr.decode("utf-8", "replace")

    def test_remote_address_plays_through_a_proxy(self):
        site = tempfile.mkdtemp(prefix="relay-tls-")
        self.addCleanup(shutil.rmtree, site, True)
        shutil.copy(fixture("tone.mp3"), os.path.join(site, "tone.mp3"))
        cert, key = os.path.join(site, "cert.pem"), os.path.join(site, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True)
        server = subprocess.Popen(["python3", "-c", HTTPS_SERVER, cert, key], cwd=site, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        port = int(server.stdout.readline())
        proxy = TunnellingProxy(self)

        relay = self.relay()
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request("https://127.0.0.1:%d/tone.mp3" % port)
        relay.wait_ready()
        args = relay.records("ffmpeg")[0]["argv"][1:]
        relay.close()

        environment = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        environment["http_proxy"] = "http://127.0.0.1:%d" % proxy.port
        audio, message = self.run_ffmpeg(args, stdin=subprocess.DEVNULL, env=environment)
        self.assertNotIn("whitelist", message)
        self.assertGreater(decode_mp3(audio)[0], 59, message)
        self.assertIn("127.0.0.1:%d" % port, proxy.tunnels, "the fetch went through the proxy")

    def test_local_file_plays(self):
        relay = self.relay()
        with open(relay.path("yt_local.a.mp3"), "wb") as f:
            f.write(relay.read_bytes("tone.mp3"))
        relay.scenario("ffmpeg", rule(file="tone.mp3", rate=16000))
        relay.request("", "local=yt_local.a.mp3", "duration=60", "start=20")
        relay.wait_ready()
        args = relay.records("ffmpeg")[0]["argv"][1:]
        # The same file by its Linux name; every other argument as the relay gave it.
        args[args.index("-i") + 1] = relay.path("yt_local.a.mp3")
        audio, message = self.run_ffmpeg(args, stdin=subprocess.DEVNULL)
        self.assertNotIn("whitelist", message)
        self.assertAlmostEqual(decode_mp3(audio)[0], 40, delta=1, msg=message)

    def test_downloader_pipe_plays(self):
        relay = self.relay()
        relay.scenario("yt-dlp", rule(if_=" -o - ", file="tone.mp3", rate=200000),
                       rule(stdout=resolved(expiring_url())))
        relay.scenario("ffmpeg", rule(if_="pipe:0", copystdin=True),
                       rule(stderr="Server returned 403 Forbidden\n", code=1))
        relay.request(VIDEO_LINK)
        relay.wait_ready(timeout=120)
        args = relay.records("ffmpeg")[-1]["argv"][1:]
        self.assertIn("pipe:0", args)
        out = os.path.join(relay.root, "from-pipe.mp3")
        args[-1] = out
        with open(fixture("tone.mp3"), "rb") as source:
            _, message = self.run_ffmpeg(args, stdin=source)
        self.assertNotIn("whitelist", message)
        with open(out, "rb") as f:
            self.assertGreater(decode_mp3(f.read())[0], 59, message)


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
