#!/usr/bin/env python3
"""Smoke test of the 64-bit Windows programs under wine, on loopback only.

framehub.exe listens on a free port; framesend.exe sends a small file through
it (each line must show on framehub's console exactly once, and framesend must
print its timing line). A second run reads its text files as the Linux build
does, every carriage return dropped: framehub takes its port from an ini line
"port<CR>number=" and framesend's input "ab<CR>cd<CR><LF><CR>z<LF>" arrives as
"abcd" and "z". webgrab.exe fetches a page from a local HTTP server, once
directly and once through a redirection. The trace files "qx_trace.log"
that framehub -v and webgrab -v write must end every line with CR LF, and
framehub must end with exit code 0 on a Ctrl-C (SIGINT, which wine turns into
the console control event), also with its standard output and error on one
full pipe that nobody reads. On standard error the lines that wine itself
writes are told apart from the program's, and each of the program's is checked.

Every wait has a deadline and every process started here is ended: the wine
prefix lives in a temporary folder whose wineserver is killed at the end.

Usage: smoke.py BIN_DIR   (the folder holding framehub.exe, framesend.exe and
webgrab.exe). Exit code 0 when every check passed, 1 otherwise.
"""

import array
import fcntl
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

PREFIX_INIT_SECONDS = 180
PROGRAM_SECONDS = 60
HUB_START_SECONDS = 60
HUB_LINES_SECONDS = 30
HUB_BIND_TRIES = 5
HUB_STOP_SECONDS = 15

INPUT_LINES = [
    "first line of the smoke test",
    "second line, with  two blanks and a tab\there",
    "x",
    "a longer line: " + "0123456789" * 20,
    "last line",
]
# Carriage returns are dropped wherever they stand, not only before a line feed.
CR_INPUT = b"ab\rcd\r\n\rz\n"
CR_PAYLOADS = [b"abcd", b"z"]
PAGE_TEXT = "page served to webgrab under wine"
TIMESTAMP = re.compile(rb"^\d\d:\d\d:\d\d\.\d\d\d ")


class Failure(Exception):
    pass


def find_wine():
    for candidate in ("/usr/lib/wine/wine64", shutil.which("wine64"), shutil.which("wine")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise Failure("no wine program (install the Debian package wine64)")


def find_wineserver(wine):
    here = os.path.join(os.path.dirname(wine), "wineserver")
    for candidate in (here, shutil.which("wineserver")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def console_lines(path):
    """The lines of a console capture; the text-mode CR of each line end goes."""
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [line[:-1] if line.endswith(b"\r") else line for line in lines]


# Lines that wine itself writes on a program's standard error: its client's
# errors ("wine client error:<thread>: ..."), its loader's ("wine: ...") and
# its debug channels ("<thread>:err:<channel>:...", also fixme, warn, trace).
WINE_LINE = re.compile(rb"^(wine client error:|wine: |[0-9a-f]+:(err|fixme|warn|trace):)")


def program_lines(lines):
    """The lines the program wrote, without wine's own; every one is kept."""
    return [line for line in lines if not WINE_LINE.match(line)]


def check_crlf_trace(path, what):
    if not os.path.exists(path):
        raise Failure(f"{what}: no trace file {path}")
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        raise Failure(f"{what}: the trace file is empty")
    if not data.endswith(b"\r\n"):
        raise Failure(f"{what}: the trace file does not end with CR LF")
    if not data.count(b"\r\n") == data.count(b"\n") == data.count(b"\r"):
        raise Failure(f"{what}: a line of the trace file does not end with CR LF: {data[:400]!r}")
    if b"\0" in data:
        raise Failure(f"{what}: the trace file holds zero bytes")
    lines = data.split(b"\r\n")[:-1]
    for line in lines:
        if not TIMESTAMP.match(line):
            raise Failure(f"{what}: a trace line has no time stamp: {line!r}")
    print(f"ok   {what}: {len(lines)} trace lines, each ends with CR LF")


class Wine:
    """Runs Windows programs in a prefix of its own; ends all it started."""

    def __init__(self, root):
        self.program = find_wine()
        self.server = find_wineserver(self.program)
        self.env = dict(os.environ)
        self.env["WINEDEBUG"] = "-all"
        self.env["WINEPREFIX"] = os.path.join(root, "prefix")
        self.env["WINEDLLOVERRIDES"] = "mscoree,mshtml="  # no Mono or Gecko prompts
        self.env.pop("DISPLAY", None)
        self.started = []

    def start(self, argv, cwd, out_path, err_path):
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen([self.program] + argv, cwd=cwd, env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                       start_new_session=True)
        self.started.append(process)
        return process

    def run(self, argv, cwd, out_path, err_path, seconds):
        process = self.start(argv, cwd, out_path, err_path)
        try:
            return process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.end(process)
            raise Failure(f"{' '.join(argv)} did not end within {seconds} s")

    def init_prefix(self, root):
        began = time.monotonic()
        code = self.run(["wineboot", "--init"], root, os.path.join(root, "wineboot.out"),
                        os.path.join(root, "wineboot.err"), PREFIX_INIT_SECONDS)
        if code != 0:
            raise Failure(f"wineboot --init ended with {code}")
        print(f"ok   wine prefix ready in {time.monotonic() - began:.1f} s")

    @staticmethod
    def end(process):
        if process.poll() is not None:
            return
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass

    def end_all(self):
        for process in self.started:
            self.end(process)
        if self.server:
            for args in (["-k"], ["-w"]):
                try:
                    subprocess.run([self.server] + args, env=self.env, timeout=15,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                except subprocess.TimeoutExpired:
                    pass


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise Failure(f"timed out after {seconds} s waiting for {what}")


def start_framehub(wine, bin_dir, hub_dir, port_in_ini=False):
    """Starts framehub -v on a free port; returns (process, port, stdout path).

    With port_in_ini the command line says port 1 and the ini file replaces it
    with the free port on a line whose key holds a carriage return."""
    out_path = os.path.join(hub_dir, "framehub.out")
    err_path = os.path.join(hub_dir, "framehub.err")
    for _ in range(HUB_BIND_TRIES):
        port = free_port()
        port_option = str(port)
        if port_in_ini:
            port_option = "1"
            with open(os.path.join(hub_dir, "framehub.ini"), "wb") as f:
                f.write(b"port\rnumber=%d\r\n" % port)
        hub = wine.start([os.path.join(bin_dir, "framehub.exe"), "-port", port_option, "-v"],
                         hub_dir, out_path, err_path)

        def listening_or_ended():
            return hub.poll() is not None or b"listen ok" in console_lines(out_path)

        wait_for(listening_or_ended, HUB_START_SECONDS, "framehub's \"listen ok\"")
        if hub.poll() is None:
            if b"bind ok to port %d" % port not in console_lines(out_path):
                wine.end(hub)
                raise Failure(f"framehub did not bind port {port}: {console_lines(out_path)}")
            print(f"ok   framehub.exe listens on port {port}"
                  + (", taken from its ini file" if port_in_ini else ""))
            return hub, port, out_path
        if hub.returncode != 4:  # 4: bind failed, try another port
            raise Failure(f"framehub ended with {hub.returncode}: "
                          f"{console_lines(out_path)} {console_lines(err_path)}")
    raise Failure("framehub could not bind a free port"
                  + (" (or it did not take the port from its ini file)" if port_in_ini else ""))


def check_framesend(wine, bin_dir, root, name, content, expected, port_in_ini=False):
    """framesend sends `content`; framehub must print the payloads `expected`."""
    hub_dir = os.path.join(root, name + "-hub")
    send_dir = os.path.join(root, name + "-send")
    os.mkdir(hub_dir)
    os.mkdir(send_dir)
    with open(os.path.join(send_dir, "lines.txt"), "wb") as f:
        f.write(content)

    hub, port, hub_out = start_framehub(wine, bin_dir, hub_dir, port_in_ini)
    try:
        out_path = os.path.join(send_dir, "framesend.out")
        code = wine.run([os.path.join(bin_dir, "framesend.exe"), "-host", "127.0.0.1", "-port",
                         str(port), "-inp", "lines.txt"], send_dir, out_path,
                        os.path.join(send_dir, "framesend.err"), PROGRAM_SECONDS)
        sent = console_lines(out_path)
        if code != 0:
            raise Failure(f"framesend ended with {code}: {sent}")
        if b"input file lines.txt open" not in sent:
            raise Failure(f"framesend did not open its input: {sent}")
        timing = re.compile(rb"^time needed:\d+ \(sec\) for %d messages$" % len(expected))
        if sum(1 for line in sent if timing.match(line)) != 1:
            raise Failure(f"framesend printed no single timing line: {sent}")
        print(f"ok   framesend.exe sent {len(expected)} lines ({name}) and printed its timing line")

        def connection_done():
            return any(line.startswith(b"Leaving the thread handler handle_request() thread=")
                       for line in console_lines(hub_out))

        wait_for(connection_done, HUB_LINES_SECONDS, "the end of framehub's connection thread")
        hub_lines = console_lines(hub_out)
        payloads = {}
        for line in hub_lines:
            match = re.match(rb"^thread=:(-?\d+):(.*)$", line, re.S)
            if match:
                payloads.setdefault(match.group(1), []).append(match.group(2))
        if len(payloads) != 1:
            raise Failure(f"framehub's payload lines do not come from one thread: {hub_lines}")
        received = next(iter(payloads.values()))
        if received != expected + [b""]:  # the closing message
            raise Failure(f"framehub printed {received!r}, expected {expected + [b'']!r}")
        print(f"ok   framehub.exe printed every line ({name}) once, in order, "
              "and the closing message")
        check_crlf_trace(os.path.join(hub_dir, "qx_trace.log"), "framehub -v")
        stop_framehub(hub, hub_dir)
    finally:
        wine.end(hub)


def stop_framehub(hub, hub_dir):
    """Ctrl-C: wine hands SIGINT to the console control handler as CTRL_C_EVENT."""
    hub.send_signal(signal.SIGINT)
    try:
        code = hub.wait(timeout=HUB_STOP_SECONDS)
    except subprocess.TimeoutExpired:
        raise Failure(f"framehub did not end within {HUB_STOP_SECONDS} s of a Ctrl-C")
    lines = console_lines(os.path.join(hub_dir, "framehub.err"))
    errors = program_lines(lines)
    if code != 0 or errors != [b"CTRL-Handler:0"]:
        raise Failure(f"framehub ended on Ctrl-C with {code} and {errors}")
    wine_lines = [line for line in lines if WINE_LINE.match(line)]
    print("ok   framehub.exe reported the Ctrl-C event and ended with 0"
          + (f" (wine's own lines beside it: {wine_lines})" if wine_lines else ""))


def check_blocked_console(wine, bin_dir, root):
    """framehub with standard output and error on one pipe nobody reads, filled
    by a console line longer than the pipe holds, must still end with 0 on a
    Ctrl-C, though the handler's own line cannot be written."""
    hub_dir = os.path.join(root, "blocked-hub")
    os.mkdir(hub_dir)
    for _ in range(HUB_BIND_TRIES):
        port = free_port()
        unread, console = os.pipe()
        hub = subprocess.Popen([wine.program, os.path.join(bin_dir, "framehub.exe"), "-port",
                                str(port)], cwd=hub_dir, env=wine.env, stdin=subprocess.DEVNULL,
                               stdout=console, stderr=console, start_new_session=True)
        wine.started.append(hub)
        os.close(console)
        try:
            client = None
            deadline = time.monotonic() + HUB_START_SECONDS
            while client is None and hub.poll() is None and time.monotonic() < deadline:
                try:
                    client = socket.create_connection(("127.0.0.1", port), timeout=1)
                except OSError:
                    time.sleep(0.1)
            if client is None:
                if hub.poll() == 4:  # bind failed: another port
                    continue
                raise Failure(f"framehub did not serve on port {port} ({hub.poll()})")
            with client:
                payload = b"x" * 199999
                client.sendall(b"%06d" % (len(payload) + 1) + b"P" + payload)
                wait_for(lambda: pipe_level(unread) >= 60000, HUB_LINES_SECONDS,
                         "framehub's console line to fill the pipe")
                hub.send_signal(signal.SIGINT)
                try:
                    code = hub.wait(timeout=HUB_STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    raise Failure(f"framehub with a blocked console did not end within "
                                  f"{HUB_STOP_SECONDS} s of a Ctrl-C")
            if code != 0:
                raise Failure(f"framehub with a blocked console ended on Ctrl-C with {code}")
            print("ok   framehub.exe with its console blocked ended on Ctrl-C with 0")
            return
        finally:
            wine.end(hub)
            os.close(unread)
    raise Failure("framehub could not bind a free port")


def pipe_level(fd):
    """The number of bytes waiting in the pipe `fd`."""
    level = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, level)
    return level[0]


class PageHandler(http.server.BaseHTTPRequestHandler):
    """Serves the page, or redirects every request to `target` when set."""

    target = None

    def do_GET(self):
        if self.target:
            self.send_response(302)
            self.send_header("Location", self.target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = (PAGE_TEXT + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                              daemon=True)
    thread.start()
    return server, thread


def check_webgrab(wine, bin_dir, root):
    page_server, page_thread = serve(PageHandler)
    page_port = page_server.server_address[1]
    redirect = type("RedirectHandler", (PageHandler,),
                    {"target": f"http://127.0.0.1:{page_port}/page.txt"})
    redirect_server, redirect_thread = serve(redirect)
    try:
        for name, port in (("direct", page_port), ("redirected", redirect_server.server_address[1])):
            work = os.path.join(root, "web-" + name)
            os.mkdir(work)
            out_path = os.path.join(work, "webgrab.out")
            code = wine.run([os.path.join(bin_dir, "webgrab.exe"), "-host", "127.0.0.1",
                             "-port", str(port), "-page", "/page.txt", "-v"], work, out_path,
                            os.path.join(work, "webgrab.err"), PROGRAM_SECONDS)
            lines = console_lines(out_path)
            if code != 0:
                raise Failure(f"webgrab ({name}) ended with {code}: {lines}")
            if PAGE_TEXT.encode() not in lines or b"success status code=200" not in lines:
                raise Failure(f"webgrab ({name}) did not show the page: {lines}")
            if name == "redirected" and not any(line.startswith(b"Redirection: Trying again")
                                                 for line in lines):
                raise Failure(f"webgrab did not follow the redirection: {lines}")
            print(f"ok   webgrab.exe fetched the page ({name})")
            check_crlf_trace(os.path.join(work, "qx_trace.log"), f"webgrab -v ({name})")
    finally:
        for server, thread in ((page_server, page_thread), (redirect_server, redirect_thread)):
            server.shutdown()
            server.server_close()
            thread.join(timeout=5)


def main(argv):
    if len(argv) != 2:
        print("usage: smoke.py BIN_DIR", file=sys.stderr)
        return 2
    bin_dir = os.path.abspath(argv[1])
    for name in ("framehub.exe", "framesend.exe", "webgrab.exe"):
        if not os.path.isfile(os.path.join(bin_dir, name)):
            print(f"FAIL no {name} in {bin_dir}", file=sys.stderr)
            return 1
    root = tempfile.mkdtemp(prefix="qx-wine-smoke-")
    wine = None
    try:
        wine = Wine(root)
        wine.init_prefix(root)
        check_framesend(wine, bin_dir, root, "lines",
                        ("\r\n".join(INPUT_LINES) + "\r\n").encode(),
                        [line.encode() for line in INPUT_LINES])
        check_framesend(wine, bin_dir, root, "carriage-returns", CR_INPUT, CR_PAYLOADS,
                        port_in_ini=True)
        check_webgrab(wine, bin_dir, root)
        check_blocked_console(wine, bin_dir, root)
    except Failure as failure:
        print(f"FAIL {failure}", file=sys.stderr)
        print("smoke: 0 passed, 1 failed")
        return 1
    finally:
        if wine:
            wine.end_all()
        shutil.rmtree(root, ignore_errors=True)
    print("smoke: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
