#!/usr/bin/env python3
"""Benchmarks of framehub, framesend and webgrab beside reference tools.

Measures, on loopback only, and prints one table with every figure, its
reference measured in the same run, the ratio and the goal:

  1. messages per second framesend -> framehub on one connection, for short
     lines and for lines of 4000 bytes, against sockperf's TCP ping-pong rate
     with the same message sizes and against the protocol's own floor: the
     same frame exchange made by a small C client and server (floor_client.c,
     floor_server.c, built here) over blocking sockets with no polling;
  2. 1, 8 and 64 framesend clients at once against one framehub, each load
     followed by as many floor clients at once against one floor server;
  3. framehub's resident memory per connection with many idle connections,
     each kept alive with one frame a second;
  4. webgrab against curl -0 on pages of 10 KiB and 10 MiB served by nginx,
     both writing the page to a file, and the 10 MiB page also to a pipe;
  5. limits: framehub with 200, 1000 and 2000 connections open at once, each
     kept alive with one frame a second: threads, resident memory, CPU and
     answer time, and how many connections the idle limit dropped.

Every load is bounded in count and in time, and every process started here is
ended before the script exits. Speed is reported, never asserted: the exit code
is 0 when every benchmark ran and 1 when one could not run.

Usually started through bench/run.sh, which installs the reference tools and
builds the programs first.
"""

import argparse
import os
import re
import resource
import select
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"

# What each mode runs. The full run follows the figures the benchmarks are
# about; the short run only proves that every benchmark still works.
FULL = {
    "short_lines": 100000,
    "long_lines": 10000,
    "repeats": 3,
    "sockperf_seconds": 3,
    "scaling_lines": {1: 20000, 8: 20000, 64: 5000},
    "connections": 1000,
    "hold_seconds": 4.0,
    "fetch_runs": 11,
    "limit_counts": [200, 1000, 2000],
    "limit_seconds": 6.0,
}
SHORT = {
    "short_lines": 3000,
    "long_lines": 300,
    "repeats": 1,
    "sockperf_seconds": 1,
    "scaling_lines": {1: 500, 8: 500, 64: 100},
    "connections": 1000,
    "hold_seconds": 1.5,
    "fetch_runs": 3,
    "limit_counts": [50],
    "limit_seconds": 2.0,
}

SHORT_PAYLOAD = 20  # bytes of a short line, its line feed not counted
LONG_PAYLOAD = 4000
FRAME_OVERHEAD = 7  # six header digits and the tag byte
SMALL_PAGE = 10 * 1024
LARGE_PAGE = 10 * 1024 * 1024

# Upper bounds of the waits; a benchmark that exceeds one has failed to run.
START_SECONDS = 10
STOP_SECONDS = 5
CLIENT_SECONDS = 300
FETCH_SECONDS = 60

# framehub drops a connection that sends no frame for about 2 s.
KEEPALIVE_SECONDS = 1.0


class BenchError(Exception):
    """A benchmark that could not run; the text says why."""


# ---------------------------------------------------------------- processes

_children = []
_children_lock = threading.Lock()


def spawn(argv, **kwargs):
    """Starts a child in a process group of its own and remembers it, so that
    it and whatever it starts are ended on every way out."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    try:
        child = subprocess.Popen(argv, start_new_session=True, **kwargs)
    except OSError as e:
        raise BenchError("cannot start %s: %s" % (argv[0], e))
    with _children_lock:
        _children.append(child)
    return child


def end_process(child, first=signal.SIGTERM):
    """Ends one child and its group: `first`, then SIGKILL after a bound."""
    if child.poll() is None:
        try:
            os.killpg(child.pid, first)
        except ProcessLookupError:
            pass
        try:
            child.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            pass
    if child.poll() is None:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait(timeout=STOP_SECONDS)
    else:
        # The leader is gone; end any member of its group left behind.
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    with _children_lock:
        if child in _children:
            _children.remove(child)


def end_all_children():
    with _children_lock:
        left = list(_children)
    for child in left:
        end_process(child)


def wait_end(child, seconds):
    """Waits up to `seconds` for the child's end and gives its exit code, or
    raises subprocess.TimeoutExpired. Popen.wait's own bound polls at pauses
    that double up to 50 ms, so a run of a few milliseconds would be timed as
    8, 16, 32 or 64 ms; a pidfd is ready as the child ends."""
    try:
        fd = os.pidfd_open(child.pid)
    except (AttributeError, OSError):
        return child.wait(timeout=seconds)
    try:
        waiter = select.poll()  # select.select refuses descriptors above 1023
        waiter.register(fd, select.POLLIN)
        ready = waiter.poll(seconds * 1000)
    finally:
        os.close(fd)
    if not ready:
        raise subprocess.TimeoutExpired(child.args, seconds)
    return child.wait()


def run_timed(argv, seconds, **kwargs):
    """Runs a child to its end within `seconds`: (wall seconds, exit code,
    standard output or None)."""
    child = spawn(argv, **kwargs)
    begin = time.perf_counter()
    try:
        if child.stdout is None:
            out = None
            wait_end(child, seconds)
        else:
            out, _ = child.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        end_process(child, signal.SIGKILL)
        raise BenchError("%s did not end within %d s" % (os.path.basename(argv[0]), seconds))
    wall = time.perf_counter() - begin
    with _children_lock:
        if child in _children:
            _children.remove(child)
    return wall, child.returncode, out


def listening(port):
    """True when a TCP socket listens on `port` (read from /proc, so no probe
    connection is made)."""
    hex_port = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) > 3 and fields[1].endswith(hex_port) and fields[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]
    finally:
        s.close()


def wait_listening(child, port, what):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if listening(port):
            return
        if child.poll() is not None:
            raise BenchError("%s ended with code %s before it listened" % (what, child.returncode))
        time.sleep(0.01)
    raise BenchError("%s does not listen on port %d" % (what, port))


def proc_status(pid, key):
    """A number from /proc/<pid>/status (VmRSS in KiB, Threads), or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# ------------------------------------------------------------------ programs


class ListeningServer:
    """A server program on a free port, its console output going to a file.
    `argv(port)` gives its command line; a start that fails for another
    reason than a taken port (exit code `taken_port_exit`) ends the bench."""

    name = "server"
    taken_port_exit = None
    stop_signal = signal.SIGTERM

    def __init__(self, work, name):
        self.work = work
        self.out_path = os.path.join(work, name + ".out")
        self.child = None
        self.port = 0

    def argv(self, port):
        raise NotImplementedError

    def start(self):
        for _ in range(3):
            self.port = free_port()
            with open(self.out_path, "wb") as out, open(self.out_path + ".err", "wb") as err:
                self.child = spawn(self.argv(self.port), cwd=self.work, stdout=out, stderr=err)
            try:
                wait_listening(self.child, self.port, self.name)
                return self
            except BenchError:
                code = self.child.poll()
                end_process(self.child)
                if self.taken_port_exit is not None and code != self.taken_port_exit:
                    raise
        raise BenchError("%s found no free port" % self.name)

    def stop(self):
        if self.child is not None:
            end_process(self.child, self.stop_signal)
            self.child = None

    def printed_lines(self):
        with open(self.out_path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        for path in (self.out_path, self.out_path + ".err"):
            if os.path.exists(path):
                os.remove(path)


class Hub(ListeningServer):
    """One framehub at verbosity 0."""

    name = "framehub"
    taken_port_exit = 4  # bind failed
    stop_signal = signal.SIGINT  # its console control handler ends it

    def __init__(self, bin_dir, work, name):
        super().__init__(work, name)
        self.program = os.path.join(bin_dir, "framehub")

    def argv(self, port):
        return [self.program, "-port", str(port)]


TIMING_LINE = re.compile(rb"time needed:(-?\d+) \(sec\) for (\d+) messages")


def run_framesend(bin_dir, port, path, lines):
    """Sends the file through framesend; returns its wall time in seconds.
    Fails unless framesend reports every line sent."""
    wall, code, out = run_timed(
        [os.path.join(bin_dir, "framesend"), "-host", LOOPBACK, "-port", str(port), "-inp", path],
        CLIENT_SECONDS, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    found = TIMING_LINE.search(out or b"")
    if code != 0 or found is None or int(found.group(2)) != lines:
        tail = (out or b"")[-300:].decode("latin-1")
        raise BenchError("framesend sent not all %d lines (exit code %s): %s" % (lines, code, tail))
    return wall


def write_lines(path, count, length):
    """A file of `count` lines of exactly `length` printable bytes each."""
    filler = ("abcdefghijklmnopqrstuvwxyz" * (length // 26 + 2))
    with open(path, "w") as f:
        for i in range(count):
            head = "%08d " % i
            f.write((head + filler)[:length] + "\n")


ACK_FRAME = b"000001A"


def frame(tag, payload):
    body = tag + payload
    return b"%06d" % len(body) + body


# ---------------------------------------------------------------- benchmarks


def sockperf_rate(port, size, seconds):
    """Round trips per second of sockperf's TCP ping-pong with messages of
    `size` bytes against the sockperf server on `port`."""
    wall, code, out = run_timed(
        ["sockperf", "ping-pong", "--tcp", "-i", LOOPBACK, "-p", str(port), "-m", str(size),
         "-t", str(seconds)],
        seconds + 30, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = (out or b"").decode("latin-1")
    found = re.search(r"\[Valid Duration\] RunTime=([\d.]+) sec; SentMessages=(\d+); "
                      r"ReceivedMessages=(\d+)", text)
    if code != 0 or found is None or float(found.group(1)) <= 0:
        raise BenchError("sockperf ping-pong gave no figures (exit code %s): %s" % (code, text[-300:]))
    return int(found.group(3)) / float(found.group(1))


HERE = os.path.dirname(os.path.abspath(__file__))


def build_floor(work):
    """Compiles the floor client and server into `work`; returns their paths."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        raise BenchError("no C compiler for the protocol floor")
    paths = []
    for name, extra in (("floor_server", ["-pthread"]), ("floor_client", [])):
        out = os.path.join(work, name)
        wall, code, text = run_timed([compiler, "-O2", "-Wall", "-Wextra", "-Werror"] + extra +
                                     ["-o", out, os.path.join(HERE, name + ".c")], 120,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if code != 0:
            raise BenchError("cannot build %s: %s" % (name, (text or b"")[-300:].decode("latin-1")))
        paths.append(out)
    return paths


class FloorServer(ListeningServer):
    """The floor server."""

    name = "the floor server"

    def __init__(self, program, work, name):
        super().__init__(work, name)
        self.program = program

    def argv(self, port):
        return [self.program, str(port)]


def run_floor_client(program, port, path, lines):
    """Sends the file through the floor client; returns its wall time."""
    wall, code, out = run_timed([program, str(port), path], CLIENT_SECONDS,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if code != 0 or (out or b"").strip() != b"floor: %d messages" % lines:
        raise BenchError("the floor client sent not all %d lines (exit code %s): %r" %
                         (lines, code, (out or b"")[-200:]))
    return wall


def bench_throughput(cfg, bin_dir, work, results):
    short_path = os.path.join(work, "short.txt")
    long_path = os.path.join(work, "long.txt")
    write_lines(short_path, cfg["short_lines"], SHORT_PAYLOAD)
    write_lines(long_path, cfg["long_lines"], LONG_PAYLOAD)
    cases = [("short", short_path, cfg["short_lines"], SHORT_PAYLOAD),
             ("long", long_path, cfg["long_lines"], LONG_PAYLOAD)]
    floor_server, floor_client = build_floor(work)

    sp_port = free_port()
    server = spawn(["sockperf", "server", "--tcp", "-i", LOOPBACK, "-p", str(sp_port)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(server, sp_port, "sockperf server")
        for name, path, lines, payload in cases:
            ours, refs, floors = [], [], []
            size = payload + FRAME_OVERHEAD
            with Hub(bin_dir, work, "hub-" + name) as hub, \
                    FloorServer(floor_server, work, "floor-" + name) as floor:
                # Every run of ours lies between two of sockperf, and is set
                # against their mean, so that drift of a shared machine falls
                # on both sides of a ratio; the floor runs right after it.
                refs.append(sockperf_rate(sp_port, size, cfg["sockperf_seconds"]))
                for _ in range(cfg["repeats"]):
                    ours.append(lines / run_framesend(bin_dir, hub.port, path, lines))
                    floors.append(lines / run_floor_client(floor_client, floor.port, path, lines))
                    refs.append(sockperf_rate(sp_port, size, cfg["sockperf_seconds"]))
                expected = cfg["repeats"] * (lines + 1)  # each run's closing message prints too
                for who, printed in (("framehub", hub.printed_lines()),
                                     ("the floor server", floor.printed_lines())):
                    if printed != expected:
                        raise BenchError("%s printed %d lines, not %d" % (who, printed, expected))
            ratios = [ours[i] / ((refs[i] + refs[i + 1]) / 2) for i in range(len(ours))]
            floor_ratios = [ours[i] / floors[i] for i in range(len(ours))]
            results[name] = (statistics.median(ours), statistics.median(refs),
                             statistics.median(ratios))
            results["floor-" + name] = (statistics.median(floors), statistics.median(floor_ratios))
    finally:
        end_process(server)


def clients_at_once(what, clients, lines, send):
    """Starts `clients` runs of `send()` together, each sending `lines` lines
    and giving its wall time: (all messages / time until the last ends, median
    of each client's own rate)."""
    walls = [None] * clients
    errors = []
    begin = time.perf_counter()

    def one(i):
        try:
            walls[i] = send()
        except BenchError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(CLIENT_SECONDS + 10)
    elapsed = time.perf_counter() - begin
    if errors or any(w is None for w in walls):
        raise BenchError("%d %s: %s" % (clients, what, errors[0] if errors else "a client hung"))
    return clients * lines / elapsed, statistics.median(lines / w for w in walls)


def bench_scaling(cfg, bin_dir, work, results):
    floor_server, floor_client = build_floor(work)
    for clients, lines in sorted(cfg["scaling_lines"].items()):
        path = os.path.join(work, "scale-%d.txt" % lines)
        if not os.path.exists(path):
            write_lines(path, lines, SHORT_PAYLOAD)
        # The floor takes the same load right after framehub.
        with Hub(bin_dir, work, "hub-scale-%d" % clients) as hub:
            results["scale-%d" % clients] = clients_at_once(
                "framesend clients", clients, lines,
                lambda: run_framesend(bin_dir, hub.port, path, lines))
        with FloorServer(floor_server, work, "floor-scale-%d" % clients) as floor:
            results["floor-scale-%d" % clients] = clients_at_once(
                "floor clients", clients, lines,
                lambda: run_floor_client(floor_client, floor.port, path, lines))


def ready_reads(selector, wait):
    """(socket, bytes) for each registered socket that reads ready within
    `wait` seconds; the bytes are empty for one that closed or failed."""
    for key, _ in selector.select(wait):
        try:
            data = key.fileobj.recv(4096)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        yield key.fileobj, data


def idle_figures(pid):
    """framehub's resident memory and thread count once it has settled."""
    time.sleep(0.3)
    rss = proc_status(pid, "VmRSS")
    threads = proc_status(pid, "Threads")
    if rss is None or threads is None:
        raise BenchError("cannot read framehub's memory")
    return rss, threads


def bench_memory(cfg, bin_dir, work, results):
    count = cfg["connections"]
    keepalive = frame(b"P", b"k")
    with Hub(bin_dir, work, "hub-memory") as hub:
        pid = hub.child.pid
        base_rss, base_threads = idle_figures(pid)
        selector = selectors.DefaultSelector()
        conns = []
        dropped = [0]

        def refresh():
            for s in conns:
                try:
                    s.sendall(keepalive)
                except OSError:
                    dropped[0] += 1
            drain(0)

        def drain(wait):
            for sock, data in ready_reads(selector, wait):
                if not data:
                    dropped[0] += 1
                    selector.unregister(sock)

        try:
            last = time.monotonic()
            for _ in range(count):
                s = socket.create_connection((LOOPBACK, hub.port), timeout=START_SECONDS)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.sendall(keepalive)
                # One connection at a time, each answered before the next: the
                # listen backlog of framehub is 5, and a connect that finds it
                # full waits a second for its retry.
                answer = b""
                while len(answer) < len(ACK_FRAME):
                    piece = s.recv(len(ACK_FRAME) - len(answer))
                    if not piece:
                        raise BenchError("framehub closed connection %d before answering" % len(conns))
                    answer += piece
                if answer != ACK_FRAME:
                    raise BenchError("framehub answered %r" % answer)
                s.setblocking(False)
                conns.append(s)
                selector.register(s, selectors.EVENT_READ)
                if time.monotonic() - last >= KEEPALIVE_SECONDS:
                    refresh()
                    last = time.monotonic()
            peak, all_served = 0, False
            end = time.monotonic() + cfg["hold_seconds"]
            while time.monotonic() < end:
                if time.monotonic() - last >= KEEPALIVE_SECONDS:
                    refresh()
                    last = time.monotonic()
                drain(0.1)
                threads = proc_status(pid, "Threads")
                rss = proc_status(pid, "VmRSS")
                if threads is not None and threads >= base_threads + count and rss is not None:
                    all_served = True
                    peak = max(peak, rss)
            if dropped[0]:
                raise BenchError("framehub dropped %d of %d idle connections" % (dropped[0], count))
            if not all_served:
                raise BenchError("framehub never served all %d connections at once" % count)
        finally:
            for s in conns:
                s.close()
            selector.close()
        results["memory"] = (base_rss, peak, count)


def proc_cpu_seconds(pid):
    """User and system CPU seconds of a process so far, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def bench_limits(cfg, bin_dir, work, results):
    """framehub with many connections open at once, each sending one frame a
    second and timing its answer."""
    keepalive = frame(b"P", b"k")
    for count in cfg["limit_counts"]:
        with Hub(bin_dir, work, "hub-limits-%d" % count) as hub:
            pid = hub.child.pid
            base_rss, base_threads = idle_figures(pid)
            selector = selectors.DefaultSelector()
            conns = {}  # socket -> [time of the unanswered frame or None, bytes of answer]
            answer_times = []
            dropped = [0]

            def ping(sock):
                try:
                    sock.sendall(keepalive)
                    conns[sock][0] = time.perf_counter()
                except OSError:
                    dropped[0] += 1
                    forget(sock)

            def forget(sock):
                if sock in conns:
                    del conns[sock]
                    selector.unregister(sock)
                    sock.close()

            def drain(wait, timed):
                for sock, data in ready_reads(selector, wait):
                    if not data:
                        dropped[0] += 1
                        forget(sock)
                        continue
                    state = conns[sock]
                    state[1] += len(data)
                    while state[1] >= len(ACK_FRAME):
                        state[1] -= len(ACK_FRAME)
                        if timed and state[0] is not None:
                            answer_times.append(time.perf_counter() - state[0])
                        state[0] = None

            try:
                open_begin = time.monotonic()
                last = open_begin
                refused = 0
                for _ in range(count):
                    # One at a time, each answered before the next: the listen
                    # backlog of framehub is 5. One that is not answered within
                    # the bound counts as refused.
                    answer = b""
                    try:
                        s = socket.create_connection((LOOPBACK, hub.port), timeout=START_SECONDS)
                    except OSError:
                        refused += 1
                        continue
                    try:
                        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        s.sendall(keepalive)
                        while len(answer) < len(ACK_FRAME):
                            piece = s.recv(len(ACK_FRAME) - len(answer))
                            if not piece:
                                break
                            answer += piece
                    except OSError:
                        pass
                    if answer != ACK_FRAME:
                        refused += 1
                        s.close()
                        continue
                    s.setblocking(False)
                    conns[s] = [None, 0]
                    selector.register(s, selectors.EVENT_READ)
                    if time.monotonic() - last >= KEEPALIVE_SECONDS:
                        for sock in list(conns):
                            ping(sock)
                        last = time.monotonic()
                    drain(0, False)
                open_seconds = time.monotonic() - open_begin
                dropped_opening = dropped[0] + refused
                # Hold: every connection sends one frame a second and times its
                # answer; framehub's CPU is taken over the whole hold.
                cpu_begin = proc_cpu_seconds(pid)
                hold_begin = time.monotonic()
                threads, peak = 0, 0
                last = 0.0
                while time.monotonic() - hold_begin < cfg["limit_seconds"]:
                    if time.monotonic() - last >= KEEPALIVE_SECONDS:
                        last = time.monotonic()
                        for sock in list(conns):
                            ping(sock)
                    drain(0.05, True)
                    threads = max(threads, proc_status(pid, "Threads") or 0)
                    peak = max(peak, proc_status(pid, "VmRSS") or 0)
                cpu_end = proc_cpu_seconds(pid)
                hold = time.monotonic() - hold_begin
                end = time.monotonic() + 2
                while time.monotonic() < end and any(st[0] is not None for st in conns.values()):
                    drain(0.05, True)
            finally:
                for sock in list(conns):
                    sock.close()
                selector.close()
            if cpu_begin is None or cpu_end is None:
                raise BenchError("cannot read framehub's CPU time")
            answer_times.sort()
            median = answer_times[len(answer_times) // 2] if answer_times else float("nan")
            p99 = answer_times[int(len(answer_times) * 0.99)] if answer_times else float("nan")
            added = threads - base_threads
            results["limits-%d" % count] = {
                "threads": added, "rss_per": (peak - base_rss) / max(1, added),
                "dropped_opening": dropped_opening,
                "cores": (cpu_end - cpu_begin) / hold, "median": median, "p99": p99,
                "answers": len(answer_times), "dropped": dropped[0] + refused, "open": open_seconds,
            }


NGINX_CONF = """worker_processes 1;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log info;
events { worker_connections 64; }
http {
  default_type text/plain;
  log_format qx '$server_addr:$server_port "$request" $status';
  access_log @DIR@/access.log qx;
  client_body_temp_path @DIR@/temp/body;
  proxy_temp_path @DIR@/temp/proxy;
  fastcgi_temp_path @DIR@/temp/fastcgi;
  uwsgi_temp_path @DIR@/temp/uwsgi;
  scgi_temp_path @DIR@/temp/scgi;
  server { listen 127.0.0.1:@PORT@; root @DIR@/www; }
}
"""


def nginx_program():
    if os.access("/usr/sbin/nginx", os.X_OK):
        return "/usr/sbin/nginx"
    found = shutil.which("nginx")
    if found is None:
        raise BenchError("nginx not found (Debian package nginx-light)")
    return found


def write_page(path, size):
    line = b"<p>" + b"The quick brown fox jumps over the lazy dog. " * 2 + b"</p>\n"
    with open(path, "wb") as f:
        whole, rest = divmod(size, len(line))
        f.write(line * whole + line[:rest])


def bench_fetch(cfg, bin_dir, work, results):
    site = os.path.join(work, "nginx")
    for sub in ("www", "temp"):
        os.makedirs(os.path.join(site, sub), exist_ok=True)
    # nginx started as root serves through workers of an unprivileged user.
    for folder in (work, site, os.path.join(site, "www")):
        os.chmod(folder, 0o755)
    pages = [("10 KiB", "small.html", SMALL_PAGE), ("10 MiB", "large.html", LARGE_PAGE)]
    for _, name, size in pages:
        write_page(os.path.join(site, "www", name), size)
        os.chmod(os.path.join(site, "www", name), 0o644)

    server = None
    for _ in range(3):
        port = free_port()
        with open(os.path.join(site, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.replace("@DIR@", site).replace("@PORT@", str(port)))
        server = spawn([nginx_program(), "-p", site + "/", "-c", os.path.join(site, "nginx.conf"),
                        "-e", os.path.join(site, "error.log"), "-g", "daemon off;"],
                       cwd=site, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_listening(server, port, "nginx")
            break
        except BenchError:
            end_process(server)
            server = None
    if server is None:
        raise BenchError("nginx does not serve on loopback")
    try:
        webgrab = os.path.join(bin_dir, "webgrab")
        out_path = os.path.join(work, "fetched")
        for label, name, size in pages:
            grab = [webgrab, "-host", LOOPBACK, "-port", str(port), "-page", "/" + name]
            curl = ["curl", "-0", "-s", "http://%s:%d/%s" % (LOOPBACK, port, name)]
            # Both must fetch the whole page before their times count.
            _, code, out = run_timed(grab, FETCH_SECONDS, stdout=subprocess.PIPE)
            if code != 0 or b" 200 OK" not in out[:64] or len(out) < size:
                raise BenchError("webgrab did not fetch %s (exit code %s)" % (name, code))
            _, code, out = run_timed(curl, FETCH_SECONDS, stdout=subprocess.PIPE)
            if code != 0 or len(out) != size:
                raise BenchError("curl did not fetch %s (exit code %s)" % (name, code))
            for mode in ("file", "pipe") if size == LARGE_PAGE else ("file",):
                ours, refs = [], []
                for _ in range(cfg["fetch_runs"]):
                    ours.append(fetch_wall(grab, mode, out_path, "webgrab"))
                    refs.append(fetch_wall(curl, mode, out_path, "curl"))
                results["fetch-%s-%s" % (label, mode)] = (statistics.median(ours),
                                                         statistics.median(refs))
    finally:
        end_process(server)
        if os.path.exists(os.path.join(work, "fetched")):
            os.remove(os.path.join(work, "fetched"))


def fetch_wall(argv, mode, out_path, what):
    """Wall time of one fetch whose standard output goes to the file
    `out_path` (mode "file") or to a pipe this process reads in large reads
    (mode "pipe")."""
    if mode == "file":
        with open(out_path, "wb") as out:
            wall, code, _ = run_timed(argv, FETCH_SECONDS, stdout=out)
    else:
        child = spawn(argv, stdout=subprocess.PIPE)
        begin = time.perf_counter()
        deadline = time.monotonic() + FETCH_SECONDS
        fd = child.stdout.fileno()
        while time.monotonic() < deadline:
            ready = selectors.DefaultSelector()
            ready.register(fd, selectors.EVENT_READ)
            events = ready.select(max(0.0, deadline - time.monotonic()))
            ready.close()
            if events and not os.read(fd, 1 << 20):
                break
        try:
            code = wait_end(child, max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            end_process(child, signal.SIGKILL)
            raise BenchError("%s did not end within %d s" % (what, FETCH_SECONDS))
        wall = time.perf_counter() - begin
        child.stdout.close()
        with _children_lock:
            if child in _children:
                _children.remove(child)
    if code != 0:
        raise BenchError("%s ended with code %s" % (what, code))
    return wall


BENCHMARKS = [
    ("throughput", bench_throughput),
    ("scaling", bench_scaling),
    ("memory", bench_memory),
    ("fetch", bench_fetch),
    ("limits", bench_limits),
]


# --------------------------------------------------------------------- table


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def verdict(met):
    return "met" if met else "MISSED"


def shown(ratio):
    """A ratio as the table shows it, so the verdict agrees with the figure."""
    return round(ratio, 2)


def table(cfg, results, failed, short):
    rows = []
    n = cores()
    for name, lines, payload in (("short", cfg["short_lines"], SHORT_PAYLOAD),
                                 ("long", cfg["long_lines"], LONG_PAYLOAD)):
        if name not in results:
            continue
        ours, ref, r = results[name]
        floor, fr = results["floor-" + name]
        goal = (">= 0.6 of the floor: " + verdict(shown(fr) >= 0.6)) if name == "short" else "reported"
        rows.append(("messages/s, %d lines of %d B" % (lines, payload), "%.0f" % ours,
                     "protocol floor, C client/server, blocking: %.0f" % floor, "%.2f" % fr, goal))
        rows.append(("  same, against sockperf", "",
                     "sockperf ping-pong %d B: %.0f" % (payload + FRAME_OVERHEAD, ref), "%.2f" % r,
                     "reported"))
    for clients in sorted(cfg["scaling_lines"]):
        key = "scale-%d" % clients
        if key not in results:
            continue
        total, per = results[key]
        what = "%d client%s: total / per client" % (clients, "" if clients == 1 else "s")
        floor = results.get("floor-" + key)
        if floor is None:
            rows.append((what, "%.0f / %.0f" % (total, per), "", "", ""))
            continue
        r = total / floor[0]
        goal = (">= 0.6 of the floor: " + verdict(shown(r) >= 0.6)) if clients == 8 else "reported"
        rows.append((what, "%.0f / %.0f" % (total, per),
                     "%d floor client%s, one floor server: %.0f / %.0f"
                     % (clients, "" if clients == 1 else "s", floor[0], floor[1]), "%.2f" % r, goal))
    if "memory" in results:
        base, peak, count = results["memory"]
        per = (peak - base) / count
        rows.append(("framehub RSS per connection, %d open" % count, "%.1f KiB" % per,
                     "RSS idle %d KiB, with %d: %d KiB" % (base, count, peak), "",
                     "<= 64 KiB: " + verdict(per <= 64)))
    for label, mode, bound in (("10 KiB", "file", 1.0), ("10 MiB", "file", 1.7),
                               ("10 MiB", "pipe", 1.7)):
        key = "fetch-%s-%s" % (label, mode)
        if key not in results:
            continue
        ours, ref = results[key]
        r = ours / ref
        rows.append(("webgrab page of %s into a %s, median of %d" % (label, mode, cfg["fetch_runs"]),
                     "%.2f ms" % (ours * 1000), "curl -0: %.2f ms" % (ref * 1000), "%.2f" % r,
                     "<= %.1f: %s" % (bound, verdict(shown(r) <= bound))))

    head = ("benchmark", "ours", "reference", "ratio", "goal")
    widths = [max(len(row[i]) for row in rows + [head]) for i in range(5)]
    out = []
    out.append("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        out.append("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")
    print()
    print("%s run, %d cores, %s" % ("short" if short else "full", n, time.strftime("%Y-%m-%d %H:%M")))
    print("\n".join(out))
    if short:
        print("(a short run only proves that the benchmarks run; its figures are not meant to be judged)")
    print("messages/s: median of %d runs; ratio: median of framesend / floor per run; against "
          "sockperf: median of each run against the mean of the sockperf runs before and after it"
          % cfg["repeats"])
    print("scaling: all clients start together; total = all messages / time until the last ends, "
          "per client = median of each client's own rate; ratio: total / the floor's total")
    print("memory: each connection kept alive with one frame a second, RSS sampled while all are served")
    print("floor: the same frame exchange by bench/floor_client.c and floor_server.c over blocking "
          "sockets, a thread per connection; run right after each framesend run, and for scaling as "
          "many floor clients against one floor server right after framehub's load, same files")
    print("fetch: wall time of the whole process, webgrab and curl taking turns, each writing the page "
          "to a file or to a pipe read in 1 MiB reads")
    limits = [(c, results["limits-%d" % c]) for c in cfg["limit_counts"] if "limits-%d" % c in results]
    if limits:
        print()
        print("limits: framehub with N connections open, each sending one frame a second for %.0f s"
              % cfg["limit_seconds"])
        print("| connections | threads at most | RSS per thread | CPU (cores) | CPU per thread "
              "| answer median / p99 | answers | dropped opening / holding | time to open |")
        print("|---|---|---|---|---|---|---|---|---|")
        for c, f in limits:
            print("| %d | %d | %.1f KiB | %.2f | %.2f%% | %.1f / %.1f ms | %d | %d / %d | %.1f s |"
                  % (c, f["threads"], f["rss_per"], f["cores"],
                     100 * f["cores"] / max(1, f["threads"]), f["median"] * 1000, f["p99"] * 1000,
                     f["answers"], f["dropped_opening"], f["dropped"] - f["dropped_opening"],
                     f["open"]))
        print("answer: from the send of a frame to the read of its whole answer, as this one-threaded "
              "client sees it; threads: connection threads beside framehub's own")
    for name, why in failed:
        print("FAILED %s: %s" % (name, why))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="folder of the built programs")
    parser.add_argument("--short", action="store_true", help="the short run that CI makes")
    parser.add_argument("--only", action="append", choices=[n for n, _ in BENCHMARKS],
                        help="run only this benchmark (may be repeated)")
    args = parser.parse_args()

    for program in ("framehub", "framesend", "webgrab"):
        if not os.access(os.path.join(args.bin, program), os.X_OK):
            print("no %s in %s: build the programs first" % (program, args.bin), file=sys.stderr)
            return 1
    for tool in ("sockperf", "curl"):
        if shutil.which(tool) is None:
            print("%s is missing: bash bench/run.sh installs it" % tool, file=sys.stderr)
            return 1
    args.bin = os.path.abspath(args.bin)
    cfg = SHORT if args.short else FULL

    # Each connection takes a descriptor here and one in framehub.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4 * max([cfg["connections"]] + cfg["limit_counts"]) + 256
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (want if hard == resource.RLIM_INFINITY else min(want, hard), hard))

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stop)

    work = tempfile.mkdtemp(prefix="qx-bench-")
    results, failed = {}, []
    try:
        for name, run in BENCHMARKS:
            if args.only and name not in args.only:
                continue
            print("running %s ..." % name, flush=True)
            begin = time.monotonic()
            try:
                run(cfg, args.bin, work, results)
            except (BenchError, OSError) as e:
                failed.append((name, str(e)))
            print("  %s: %.1f s" % (name, time.monotonic() - begin), flush=True)
    finally:
        end_all_children()
        shutil.rmtree(work, ignore_errors=True)
    table(cfg, results, failed, args.short)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
