#!/usr/bin/env python3
"""Static files over HTTP: our web server against nginx, driven by wrk.

Both serve the same folder of three files (100 B, 10 KB and 1 MB of random bytes) on loopback.
nginx runs as its users run it for static files: Debian's nginx binary with a configuration of
its own in a temporary prefix (worker_processes auto, sendfile on, tcp_nopush on, keep-alive,
the distribution's mime.types, an access log, one plain server block with a root), started as a
private instance with `-p <prefix> -c <conf>`; the machine's nginx service and /etc/nginx are
never touched. Our server runs from a fresh program folder with security off.

For every file size and connection count (10 and 100 by default) each run measures both sides,
taking turns (which side goes first alternates between runs): a warm-up of one second, then
wrk for --seconds with --threads threads and keep-alive connections. Printed per case: requests
per second as median [min-max] over the runs, the ratio ours / nginx of the medians (with the
range of the per-run ratios), the socket errors wrk counted (connect, read, write, timeout:
connections closed unanswered or refused), non-2xx answers, and the peak resident memory of
each side (VmHWM summed over its processes, read at the end). The load average is printed
before and after: figures from a busy machine say little.

    python3 bench/web/static_files_bench.py --binary build/release/src/app/tovenmarsh \\
        [--runs 5] [--seconds 5] [--connections 10,100] [--threads 2] [--sizes 100,10240,1048576]
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import support  # noqa: E402
from support import net  # noqa: E402
from support.tools import memory_kb, process_tree  # noqa: E402

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes auto;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{
    worker_connections 1024;
}}
http {{
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    keepalive_requests 1000000;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log {prefix}/access.log;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""


def median(values):
    v = sorted(values)
    n = len(v)
    if n == 0:
        return float("nan")
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def cell(values, fmt):
    if not values:
        return "-"
    return (fmt + " [" + fmt + "-" + fmt + "]") % (median(values), min(values), max(values))


def ratio_cell(ours, peer):
    if not ours or not peer or len(ours) != len(peer):
        return "-"
    per_run = [o / p if p else float("nan") for o, p in zip(ours, peer)]
    m = median(peer)
    return "%.2f [%.2f-%.2f]" % (median(ours) / m if m else float("nan"), min(per_run), max(per_run))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Nginx:
    def __init__(self, root):
        self.binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(self.binary):
            raise SystemExit("nginx is not installed (apt-get install nginx-light)")
        self.prefix = tempfile.mkdtemp(prefix="tovenmarsh_nginx_")
        os.chmod(self.prefix, 0o755)
        self.port = net.free_port()
        self.conf = os.path.join(self.prefix, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(NGINX_CONF.format(prefix=self.prefix, port=self.port, root=root))
        self.process = subprocess.Popen([self.binary, "-p", self.prefix, "-c", self.conf],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, start_new_session=True)
        end = time.monotonic() + 10
        while not port_open(self.port):
            if self.process.poll() is not None or time.monotonic() > end:
                raise SystemExit("nginx did not start: %s" % self.process.stderr.read().decode("latin-1"))
            time.sleep(0.05)

    def peak_kb(self):
        return memory_kb(process_tree(self.process.pid))[1]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(5)
        shutil.rmtree(self.prefix, ignore_errors=True)


def port_open(port):
    import socket
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


WRK_REQUESTS = re.compile(r"Requests/sec:\s+([0-9.]+)")
WRK_ERRORS = re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)")
WRK_NON2XX = re.compile(r"Non-2xx or 3xx responses: (\d+)")


def wrk(url, connections, threads, seconds):
    """(requests/s, socket errors, non-2xx answers) of one wrk run."""
    done = subprocess.run(["wrk", "-t%d" % min(threads, connections), "-c%d" % connections, "-d%ds" % seconds,
                           "--timeout", "10s", url], capture_output=True, text=True, timeout=seconds + 60)
    out = done.stdout
    found = WRK_REQUESTS.search(out)
    if done.returncode != 0 or not found:
        raise SystemExit("wrk failed on %s:\n%s\n%s" % (url, out, done.stderr))
    errors = WRK_ERRORS.search(out)
    non2xx = WRK_NON2XX.search(out)
    return (float(found.group(1)), sum(int(n) for n in errors.groups()) if errors else 0,
            int(non2xx.group(1)) if non2xx else 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--connections", default="10,100")
    parser.add_argument("--sizes", default="100,10240,1048576")
    args = parser.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (apt-get install wrk)")
    sizes = [int(s) for s in args.sizes.split(",")]
    connection_counts = [int(c) for c in args.connections.split(",")]

    rng = random.Random(2026)
    server = support.Server(os.path.abspath(args.binary), config={"SecurityOn": "No"},
                            wait_ports=("smtp", "pop3", "http"))
    web = server.path("webroot")
    os.makedirs(web, exist_ok=True)
    names = {}
    for size in sizes:
        names[size] = "file%d.bin" % size
        with open(os.path.join(web, names[size]), "wb") as f:
            f.write(rng.randbytes(size))
    nginx_root = tempfile.mkdtemp(prefix="tovenmarsh_nginx_root_")
    os.chmod(nginx_root, 0o755)
    for name in names.values():
        shutil.copyfile(os.path.join(web, name), os.path.join(nginx_root, name))
        os.chmod(os.path.join(nginx_root, name), 0o644)

    print("load average at the start: %s" % load_average())
    print("wrk: %d threads, %d s per run, %d runs, keep-alive; cpus %d" % (args.threads, args.seconds, args.runs,
                                                                          os.cpu_count()))
    nginx = None
    try:
        server.start()
        nginx = Nginx(nginx_root)
        sides = {
            "ours": "http://127.0.0.1:%d/" % server.ports["http"],
            "nginx": "http://127.0.0.1:%d/" % nginx.port,
        }
        # Both sides' answers agree before anything is timed.
        import urllib.request
        for size, name in names.items():
            bodies = [urllib.request.urlopen(url + name, timeout=30).read() for url in sides.values()]
            if bodies[0] != bodies[1] or len(bodies[0]) != size:
                raise SystemExit("MISMATCH: %s differs between the sides" % name)
        results = {}
        for connections in connection_counts:
            for size in sizes:
                figures = {side: {"rps": [], "errors": [], "non2xx": []} for side in sides}
                for run in range(args.runs):
                    order = list(sides) if run % 2 == 0 else list(reversed(list(sides)))
                    for side in order:
                        url = sides[side] + names[size]
                        wrk(url, connections, args.threads, 1)  # warm-up
                        rps, errors, non2xx = wrk(url, connections, args.threads, args.seconds)
                        figures[side]["rps"].append(rps)
                        figures[side]["errors"].append(errors)
                        figures[side]["non2xx"].append(non2xx)
                results[(connections, size)] = figures
                print("\n%d connections, %d-byte file" % (connections, size))
                print("  %-8s %-34s %-14s %s" % ("", "requests/s median [min-max]", "socket errors", "non-2xx"))
                for side in sides:
                    f = figures[side]
                    print("  %-8s %-34s %-14s %s" % (side, cell(f["rps"], "%.0f"), sum(f["errors"]), sum(f["non2xx"])))
                print("  ours / nginx: %s" % ratio_cell(figures["ours"]["rps"], figures["nginx"]["rps"]))
                sys.stdout.flush()
        ours_peak = server.memory_kb()[1]
        print("\npeak resident memory: ours %d KiB, nginx %d KiB (all processes)" % (ours_peak, nginx.peak_kb()))
        print("\nsummary (requests/s medians, ours / nginx):")
        for (connections, size), figures in results.items():
            o, p = median(figures["ours"]["rps"]), median(figures["nginx"]["rps"])
            print("  c=%-4d %8d B  ours %9.0f  nginx %9.0f  ratio %.2f  socket errors ours %d nginx %d"
                  % (connections, size, o, p, o / p if p else float("nan"), sum(figures["ours"]["errors"]),
                     sum(figures["nginx"]["errors"])))
        print("\nload average at the end: %s" % load_average())
    finally:
        if nginx:
            nginx.stop()
        server.close()
        shutil.rmtree(nginx_root, ignore_errors=True)


if __name__ == "__main__":
    main()
