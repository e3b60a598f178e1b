#!/usr/bin/env python3
"""Where an SMTP connection's time goes in our server: smtp-source sends messages over parallel
sessions (one message per connection, as in the mail benchmark), the server runs with
call_timing_preload.c preloaded, and the timed calls are put together per connection.

    python3 bench/mail/smtp_timeline.py --binary <build>/src/app/tovenmarsh \
        --admin <build>/tools/tovenmarsh_admin [--messages 1000] [--sessions 10] [--size 2] \
        [--runs 1] [--without-syncs]

Printed per phase (mean, median, 90th percentile in microseconds over the connections):
- accept -> thread running: the listener takes the connection and starts its thread; the
  thread's own wait from its creation to running is shown apart (a loaded machine lets a new
  thread wait for a processor);
- thread running -> 220, 220 -> 354 (HELO, MAIL, RCPT, DATA), DATA -> 354 (the queue file
  opened), message end -> 250 with its parts (the queue file's sync, from the link to the 250,
  which holds the queue folder's flush), 250 -> 221.
The accepted and delivered rates of each run are printed as the mail benchmark measures them.
--without-syncs answers fsync and fdatasync at once without reaching the disk: the rate the rest
of the road allows (nothing it writes is durable then; for measuring only). A benchmark only:
the figures depend on the machine and its load, and nothing here asserts a time.
"""
import argparse
import collections
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import support  # noqa: E402
from support.admin import Admin  # noqa: E402

import mail_server_bench as bench  # noqa: E402

NO_SYNC_SOURCE = "int fsync(int fd) { (void)fd; return 0; }\nint fdatasync(int fd) { (void)fd; return 0; }\n"


def build(folder, without_syncs):
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        raise support.HarnessError("no C compiler to build the call timer")
    timer = os.path.join(folder, "call_timing_preload.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", timer, os.path.join(HERE, "call_timing_preload.c"),
                    "-ldl", "-lpthread"], check=True)
    libraries = [timer]
    if without_syncs:
        # After the timer: the fsync it passes each call on to is then this one.
        source = os.path.join(folder, "no_sync.c")
        with open(source, "w") as f:
            f.write(NO_SYNC_SOURCE)
        no_sync = os.path.join(folder, "no_sync.so")
        subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", no_sync, source], check=True)
        libraries.append(no_sync)
    os.chmod(folder, 0o755)
    return ":".join(libraries)


def read_records(path):
    records = []
    with open(path) as f:
        for line in f:
            start, duration, tid, call, fd, result, peek = line.split()
            records.append((int(start), int(duration), int(tid), call, int(fd), int(result), peek))
    records.sort()
    return records


def phases(records):
    """Per connection of the busiest listener: the phases named in the module's text."""
    listener = collections.Counter(r[2] for r in records if r[3] == "accept").most_common(1)[0][0]
    by_thread = collections.defaultdict(list)
    for r in records:
        by_thread[r[2]].append(r)
    started = {r[2]: r for r in records if r[3] == "tstart"}
    # The thread of a connection is the one that sends first on its descriptor after the accept.
    first_send = collections.defaultdict(list)  # fd -> [(time, tid)]
    for r in records:
        if r[3] == "send" and r[2] != listener:
            first_send[r[4]].append((r[0], r[2]))
    seen = set()
    out = collections.defaultdict(list)
    for r in by_thread[listener]:
        if r[3] != "accept" or r[5] < 0:
            continue
        accepted = r[0] + r[1]
        tid = next((t for when, t in first_send[r[5]] if when > accepted and t not in seen), None)
        if tid is None or tid not in started:
            continue
        seen.add(tid)
        own = by_thread[tid]
        sends = [x for x in own if x[3] == "send"]
        codes = [x[6][:3] for x in sends]
        if "354" not in codes or codes.index("354") + 1 >= len(sends):
            continue
        at354 = codes.index("354")
        reply354, reply250 = sends[at354], sends[at354 + 1]
        data = [x for x in own if x[3] == "recv" and x[5] > 0 and x[0] < reply250[0]]
        command = [x for x in data if x[6].startswith("DATA")]
        message_end = data[-1][0] + data[-1][1]
        run = started[tid][0]
        out["accept -> thread running"].append(run - accepted)
        out["  of it: thread start wait"].append(started[tid][5] * 1000)
        out["thread running -> 220"].append(sends[0][0] - run)
        out["220 -> 354"].append(reply354[0] - sends[0][0])
        if command:
            out["  DATA -> 354"].append(reply354[0] - command[-1][0] - command[-1][1])
        out["message end -> 250"].append(reply250[0] - message_end)
        syncs = [x for x in own if x[3] == "fsync" and message_end <= x[0] < reply250[0]]
        links = [x for x in own if x[3] == "link" and message_end <= x[0] < reply250[0]]
        if syncs:
            out["  queue file sync"].append(syncs[0][1])
        if links:
            out["  link -> 250"].append(reply250[0] - links[-1][0] - links[-1][1])
        out["250 -> 221"].append(sends[-1][0] - reply250[0])
        out["accept -> 221"].append(sends[-1][0] - accepted)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--admin")
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--sessions", type=int, default=10)
    parser.add_argument("--size", type=int, default=2, help="message size in KB")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--without-syncs", action="store_true")
    args, _ = parser.parse_known_args()
    if args.admin:
        sys.argv += ["--admin", args.admin]
    binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="tovenmarsh_smtp_timeline_")
    try:
        libraries = build(work, args.without_syncs)
        times = os.path.join(work, "calls.txt")
        server = support.Server(binary, env={"LD_PRELOAD": libraries, "TM_CALL_TIMES": times})
        users = ["t%d" % run for run in range(args.runs)]
        logins = bench.add_accounts(Admin(binary, server), ["warm"] + users)
        with server:
            ours = bench.Ours(server, logins)
            ours.deliver("warm", args.sessions * 5, args.sessions, args.size * 1024)
            for user in users:
                accepted, delivered, settled = ours.deliver(user, args.messages, args.sessions, args.size * 1024)
                print("%d messages of %d KB: accepted %.0f msg/s, delivered %.0f msg/s, settled %.0f msg/s"
                      % (args.messages, args.size, args.messages / accepted, args.messages / delivered,
                         args.messages / settled))
        # The server wrote its records at its exit (the warm-up's are among them).
        found = phases(read_records(times))
        print("%-30s %6s %9s %9s %9s" % ("per connection, us", "n", "mean", "median", "90th"))
        for name, values in found.items():
            values = sorted(v / 1000 for v in values)
            print("%-30s %6d %9.0f %9.0f %9.0f" % (name, len(values), statistics.mean(values),
                                                     values[len(values) // 2], values[len(values) * 9 // 10]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
