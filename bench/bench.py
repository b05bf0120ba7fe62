#!/usr/bin/env python3
"""Helpers of bench/run: local destinations, a SOCKS5 client for small requests and open
tunnels, and process figures. Standard library only; everything listens on 127.0.0.1."""

import json
import os
import socket
import statistics
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
# Behind a delaying link (bench/run --rtt) the destinations listen on every address of their own
# network namespace, and the direct column reaches them over the link.
BIND = os.environ.get("BURROW_BENCH_BIND", HOST)
DIRECT_HOST = os.environ.get("BURROW_BENCH_DIRECT_HOST", HOST)


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def listen_and_announce(port_file):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((BIND, 0))
    server.listen(1024)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(tmp, port_file)
    return server


def serve_forever(server, handler):
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def read_head(conn):
    """Reads an HTTP request head; returns (head text, bytes after it) or (None, b'')."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def header(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return None


FILLER = memoryview(b"x" * (1 << 20))


def one_send_handler(conn):
    # GET /N answers N body bytes (1024 without a number), head and body in one send (large
    # bodies: the head and the first MiB), then waits for the client to close: the client's close
    # ends the exchange, not ours.
    with conn:
        head, _ = read_head(conn)
        if head is None:
            return
        path = head.split(" ")[1] if " " in head else "/"
        try:
            size = int(path.strip("/") or "1024")
        except ValueError:
            size = 1024
        first = min(size, len(FILLER))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\n\r\n" % size + FILLER[:first])
        left = size - first
        while left > 0:
            n = min(left, len(FILLER))
            conn.sendall(FILLER[:n])
            left -= n
        while conn.recv(65536):
            pass


def sink_handler(conn):
    # Takes one upload (Content-Length, or everything up to the client's end of sending) and
    # answers with the number of body bytes it received.
    with conn:
        head, rest = read_head(conn)
        if head is None:
            return
        if (header(head, "expect") or "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        length = header(head, "content-length")
        want = int(length) if length is not None else None
        got = len(rest)
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while want is None or got < want:
            n = conn.recv_into(view)
            if n == 0:
                break
            got += n
        body = b"%d\n" % got
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def socks5_open(proxy_port, dst_port, timeout):
    """Connects through a SOCKS5 proxy to 127.0.0.1:dst_port; returns the socket."""
    sock = socket.create_connection((HOST, proxy_port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(b"\x05\x01\x00")
    if recv_exact(sock, 2) != b"\x05\x00":
        raise ConnectionError("SOCKS5 method refused")
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(HOST) + struct.pack(">H", dst_port))
    reply = recv_exact(sock, 4)
    if reply[1] != 0:
        raise ConnectionError("SOCKS5 reply %d" % reply[1])
    atyp = reply[3]
    if atyp == 1:
        recv_exact(sock, 6)
    elif atyp == 4:
        recv_exact(sock, 18)
    elif atyp == 3:
        recv_exact(sock, recv_exact(sock, 1)[0] + 2)
    else:
        raise ConnectionError("SOCKS5 reply address type %d" % atyp)
    return sock


def http_get(sock, path):
    """Sends one GET and reads the response by its Content-Length; returns the body size."""
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: burrow-bench\r\n\r\n" % (path, HOST)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the response head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = header(head.decode("latin-1"), "content-length")
    if length is None:
        raise ConnectionError("response without Content-Length")
    length = int(length)
    got = len(body)
    while got < length:
        chunk = sock.recv(min(1 << 20, length - got))
        if not chunk:
            raise ConnectionError("closed after %d of %d body bytes" % (got, length))
        got += len(chunk)
    return got


def one_request(proxy_port, dst_port, path, timeout):
    start = time.perf_counter()
    if proxy_port == 0:
        sock = socket.create_connection((DIRECT_HOST, dst_port), timeout=timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    else:
        sock = socks5_open(proxy_port, dst_port, timeout)
    try:
        http_get(sock, path)
        return time.perf_counter() - start
    finally:
        sock.close()


def cmd_latency(proxy_port, dst_port, path, count, warmup, samples_file, timeout="10"):
    """Makes `count` sequential requests after `warmup` uncounted ones and appends each time in
    ms (or the failure) to samples_file, one per line."""
    proxy_port, dst_port, count, warmup, timeout = int(proxy_port), int(dst_port), int(count), int(warmup), float(timeout)
    failures = 0
    with open(samples_file, "a") as out:
        for i in range(warmup + count):
            try:
                t = one_request(proxy_port, dst_port, path, timeout)
                if i >= warmup:
                    out.write("%.4f\n" % (t * 1000.0))
            except (OSError, ConnectionError) as e:
                failures += 1
                out.write("fail %s\n" % e)
                if failures >= 5:
                    break


def cmd_stats(samples_file):
    samples, error = [], ""
    with open(samples_file) as f:
        for line in f:
            if line.startswith("fail "):
                error = error or line[5:].strip()
            elif line.strip():
                samples.append(float(line))
    result = {"count": len(samples), "error": error}
    if samples:
        ordered = sorted(samples)
        result["median_ms"] = statistics.median(ordered)
        # Nearest rank: the smallest sample with at least 95 % of the samples at or below it.
        result["p95_ms"] = ordered[max(0, -(-95 * len(ordered) // 100) - 1)]
        result["max_ms"] = ordered[-1]
    print(json.dumps(result))


def cmd_phases(proxy_port, dst_port, path, count):
    """Times each phase of `count` sequential requests through the proxy, in ms from the start:
    connected, method selected, CONNECT answered, first response byte, response complete."""
    proxy_port, dst_port, count = int(proxy_port), int(dst_port), int(count)
    rows = []
    for _ in range(count):
        t0 = time.perf_counter()
        sock = socket.create_connection((HOST, proxy_port), timeout=10)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        t1 = time.perf_counter()
        sock.sendall(b"\x05\x01\x00")
        recv_exact(sock, 2)
        t2 = time.perf_counter()
        sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(HOST) + struct.pack(">H", dst_port))
        recv_exact(sock, 10)
        t3 = time.perf_counter()
        sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, HOST)).encode())
        first = sock.recv(65536)
        t4 = time.perf_counter()
        data = first
        while b"\r\n\r\n" not in data:
            data += sock.recv(65536)
        head, body = data.split(b"\r\n\r\n", 1)
        length = int(header(head.decode("latin-1"), "content-length"))
        got = len(body)
        while got < length:
            got += len(sock.recv(65536))
        t5 = time.perf_counter()
        sock.close()
        rows.append([(t - t0) * 1000 for t in (t1, t2, t3, t4, t5)])
    for r in rows:
        print(" ".join("%7.2f" % v for v in r))


def proc_status(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])  # kB
    except OSError:
        pass
    return None


def cmd_hold(proxy_port, dst_port, count, size, pid, timeout="60"):
    """Opens `count` tunnels at once, each carrying one response of `size` bytes, keeps them
    all open, and reports the proxy's resident memory at that point."""
    proxy_port, dst_port, count, size, pid, timeout = int(proxy_port), int(dst_port), int(count), int(size), int(pid), float(timeout)
    socks = [None] * count
    errors = []

    def open_one(i):
        try:
            s = socks5_open(proxy_port, dst_port, timeout)
            http_get(s, "/%d" % size)
            socks[i] = s
        except (OSError, ConnectionError) as e:
            errors.append(str(e))

    flowing = [0, 0]  # the largest VmRSS and thread count seen while the responses flow
    done = threading.Event()

    def sample():
        while not done.wait(0.02):
            flowing[0] = max(flowing[0], proc_status(pid, "VmRSS") or 0)
            flowing[1] = max(flowing[1], proc_status(pid, "Threads") or 0)

    start = time.perf_counter()
    threads = [threading.Thread(target=open_one, args=(i,)) for i in range(count)]
    sampler = threading.Thread(target=sample)
    if pid:
        sampler.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    done.set()
    if pid:
        sampler.join()
    time.sleep(0.5)  # let the proxy settle with every tunnel open
    result = {"open": sum(1 for s in socks if s is not None), "wanted": count, "seconds": elapsed,
              "vmhwm_kb": proc_status(pid, "VmHWM"), "vmrss_kb": proc_status(pid, "VmRSS"),
              "flowing_rss_kb": flowing[0], "flowing_threads": flowing[1],
              "threads": proc_status(pid, "Threads"), "error": errors[0] if errors else ""}
    for s in socks:
        if s is not None:
            s.close()
    print(json.dumps(result))


def cpu_ticks(pid):
    # utime, stime, cutime, cstime: fields 14 to 17, counted after the command name.
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[11:15])
    except (OSError, IndexError, ValueError):
        return 0


def descendants(roots):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(name))
    seen, todo = set(), list(roots)
    while todo:
        pid = todo.pop()
        if pid in seen:
            continue
        seen.add(pid)
        todo.extend(children.get(pid, []))
    return seen


def cmd_cpu(*pids):
    """CPU seconds used so far by the processes and all their descendants."""
    ticks = sum(cpu_ticks(p) for p in descendants(int(p) for p in pids))
    print("%.3f" % (ticks / os.sysconf("SC_CLK_TCK")))


def cmd_children(pid):
    print(" ".join(str(p) for p in sorted(descendants([int(pid)]) - {int(pid)})))


def cmd_status(pid, field):
    value = proc_status(int(pid), field)
    print(value if value is not None else "")


def cmd_wait_port(port, timeout, host=HOST):
    deadline = time.monotonic() + float(timeout)
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, int(port)), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(1)


def cmd_first_tunnel(proxy_port, dst_port, path, started, timeout="60"):
    """Tries one request through a proxy that is starting, again and again, until one is
    answered; prints the seconds from `started` (epoch seconds, taken before the proxy was
    started) to that answer."""
    proxy_port, dst_port, started, deadline = int(proxy_port), int(dst_port), float(started), time.monotonic() + float(timeout)
    last = ""
    while time.monotonic() < deadline:
        try:
            sock = socks5_open(proxy_port, dst_port, 10)
            try:
                http_get(sock, path)
            finally:
                sock.close()
            print("%.4f" % (time.time() - started))
            return
        except (OSError, ConnectionError) as e:
            last = str(e)
            time.sleep(0.005)
    sys.exit("no answer within %s s: %s" % (timeout, last))


def page_once(proxy_port, dst_ports, count, path, timeout):
    """`count` requests at once, each on a new connection, spread over the destinations as a page
    spreads over hosts; returns (seconds until the last answer, failures, first error)."""
    barrier = threading.Barrier(count + 1)
    errors = []

    def fetch(i):
        barrier.wait()
        try:
            one_request(proxy_port, dst_ports[i % len(dst_ports)], path, timeout)
        except (OSError, ConnectionError) as e:
            errors.append(str(e))

    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start, len(errors), errors[0] if errors else ""


def cmd_page(proxy_port, dst_ports, count, rounds, path="/small", timeout="30"):
    """Page loads one after another; prints one line per load: seconds, failures, first error."""
    ports = [int(p) for p in dst_ports.split(",")]
    for _ in range(int(rounds)):
        seconds, failed, error = page_once(int(proxy_port), ports, int(count), path, float(timeout))
        print("%.4f %d %s" % (seconds, failed, error))
        time.sleep(0.2)


def own_ticks(pid):
    # utime + stime of the whole process (its ended threads included), without its children.
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return 0


def task_counters(pid):
    """The context switches of each thread of a process, by thread id."""
    switches = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return switches
    for tid in tasks:
        try:
            count = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        count += int(line.split()[1])
            switches[tid] = count
        except (OSError, IndexError, ValueError):
            continue  # the thread ended meanwhile
    return switches


def cmd_idle(proxy_port, dst_port, count, seconds, pid, settle="2"):
    """Opens `count` tunnels, each carrying one small response, leaves them open and quiet, and
    measures what the proxy spends on them over `seconds`: CPU (% of one core), wake-ups (context
    switches of all its threads) per second, and its threads."""
    proxy_port, dst_port, count, seconds, pid = int(proxy_port), int(dst_port), int(count), float(seconds), int(pid)
    socks = [None] * count
    errors = []

    def open_one(i):
        try:
            s = socks5_open(proxy_port, dst_port, 30)
            http_get(s, "/1024")
            socks[i] = s
        except (OSError, ConnectionError) as e:
            errors.append(str(e))

    threads = [threading.Thread(target=open_one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(float(settle))
    switches0 = task_counters(pid)
    cpu0 = own_ticks(pid)
    t0 = time.perf_counter()
    time.sleep(seconds)
    switches1 = task_counters(pid)
    cpu1 = own_ticks(pid)
    elapsed = time.perf_counter() - t0
    hz = os.sysconf("SC_CLK_TCK")
    result = {"open": sum(1 for s in socks if s is not None), "wanted": count, "seconds": elapsed,
              # The process's own counter keeps the ticks of threads that ended meanwhile.
              "cpu_pct": 100.0 * (cpu1 - cpu0) / hz / elapsed,
              # Per thread, so that a thread that ended meanwhile takes nothing away; what it did
              # before it ended is not counted.
              "wakeups_per_s": sum(n - switches0.get(tid, 0) for tid, n in switches1.items()) / elapsed,
              "threads": len(switches1), "threads_started": len(set(switches1) - set(switches0)),
              "error": errors[0] if errors else ""}
    for s in socks:
        if s is not None:
            s.close()
    print(json.dumps(result))


def main():
    name, args = sys.argv[1], sys.argv[2:]
    if name == "free-port":
        print(free_port())
    elif name == "serve-onesend":
        serve_forever(listen_and_announce(args[0]), one_send_handler)
    elif name == "serve-sink":
        serve_forever(listen_and_announce(args[0]), sink_handler)
    elif name == "latency":
        cmd_latency(*args)
    elif name == "phases":
        cmd_phases(*args)
    elif name == "stats":
        cmd_stats(*args)
    elif name == "hold":
        cmd_hold(*args)
    elif name == "cpu":
        cmd_cpu(*args)
    elif name == "children":
        cmd_children(*args)
    elif name == "status":
        cmd_status(*args)
    elif name == "wait-port":
        cmd_wait_port(*args)
    elif name == "first-tunnel":
        cmd_first_tunnel(*args)
    elif name == "page":
        cmd_page(*args)
    elif name == "idle":
        cmd_idle(*args)
    else:
        sys.exit("unknown command " + name)


if __name__ == "__main__":
    main()
