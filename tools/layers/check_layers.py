#!/usr/bin/env python3
"""Checks that every include in src/ points down the layering, never up or sideways.

Top folders of src/ are ordered (a folder may include only folders before it, and itself).
Inside engine, mail and web the subfolders are ordered the same way. Within one subfolder, no two
files may include each other's headers in a loop (a .cpp and its .h count as one module, and so
do the pairs in ONE_MODULE). Exits 1 and lists each offending include.
Only platform talks to the operating system: outside src/platform no file starts threads, sleeps,
reads a clock, draws entropy, reads the environment, parses addresses, calls the system directly
or includes a system header (see SYSTEM_CALLS); each such use is listed as a fault too.
Only core, the program (app) and the start of each subsystem read the process's parameters
(core::SystemParameters()); every other file is handed its values. A call anywhere else is a
fault; the start files are listed in PARAMETER_READERS.
Usage: check_layers.py [--folders F,F,...] [source root]   (default: the repository's src/)
  --folders  report only the faults of files in these folders of src/ ("core", "engine/base");
             every folder when not given
"""
import argparse
import os
import re
import sys

TOP = ["platform", "core", "engine", "dataset", "fulltext", "sql", "resources", "mail", "archive", "web", "app"]
SUB = {
    "engine": ["base", "format", "io", "expr", "store", "table", "cursor", "start"],
    "mail": ["message", "store", "protocol", "relay", "fetch", "queue", "smtpd", "pop3d", "services"],
    "web": ["html", "http", "app"],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Files (stems relative to src/) that belong to another file's module, each with the reason:
# the loop check sees the first as part of the second. Keep this short: a loop is normally
# broken, not listed here.
ONE_MODULE = [
    ("dataset/fen_database", "dataset/fen_session",
     "a session creates, counts and frees its databases and a database binds to its session; "
     "each works on the other's state under the one engine lock (mutual friends)"),
    ("dataset/fen_blob_stream", "dataset/fen_data_set",
     "the BLOB stream is the Fen data set's own BLOB access: only the data set makes it, and it "
     "keeps the data set's record buffers and BLOB bookkeeping as a friend"),
]
MODULE_OF = {part: whole for part, whole, _reason in ONE_MODULE}

# Folders whose files may read the process's parameters: the object's own, and the program that
# starts the subsystems.
PARAMETER_FOLDERS = ["core", "app"]
# Files (relative to src/) outside those folders that may call core::SystemParameters(), each
# with what it is: the start of a subsystem, which reads the configuration and hands the values
# down. Add a subsystem's start file here; a file that reads none any more is named in the
# output, to be taken off.
PARAMETER_READERS = {
    "web/http/http_system.cpp": "the web server's start: InstallationWebSettings",
    "mail/services/mail_services.cpp": "the mail services' start: the workers' environments",
    "archive/text_index_daemon.cpp": "the indexing daemon's start: folder and rebuild flag",
}
PARAMETER_CALL = re.compile(r"(?<![\w.>])(?:(?:::)?(?:tovenmarsh::)?core::)?SystemParameters\s*\(\s*\)")


def c_call(names):
    """A call of one of the C library's functions (names: alternatives), bare, :: or std::
    qualified, but not a member call or another namespace's function of that name."""
    return rf"(?<![\w.>:])(?:std::|::)?(?:{names})\s*\("


# What only platform may do: (pattern, what it is, where the program does it instead). Matched
# against the code with comments and string literals blanked out.
SYSTEM_CALLS = [
    (r"\bstd::j?thread\b(?!::(?:id|hardware_concurrency)\b)|\bstd::async\b|" + c_call(r"pthread_\w+"),
     "a thread", "platform/thread.h"),
    (r"\bsleep_(?:for|until)\b|" + c_call("sleep|usleep|nanosleep"), "a sleep", "platform/tick.h"),
    (r"::now\s*\(|" + c_call("clock_gettime|gettimeofday|time|localtime(?:_r)?|gmtime(?:_r)?"), "a clock",
     "platform/tick.h or platform/date_time.h"),
    (r"\brandom_device\b|" + c_call("getrandom|rand|srand"), "the system's entropy", "platform/random.h"),
    (r"\benviron\b|" + c_call("(?:secure_)?getenv|setenv|unsetenv|putenv"), "the environment",
     "platform/environment.h"),
    (c_call(r"inet_(?:pton|ntop|aton|ntoa|addr)|getaddrinfo|getnameinfo|gethostby\w+"), "an address call",
     "platform/socket.h"),
    (r"(?<![\w:])::(?:open|openat|read|write|pread|pwrite|close|socket|bind|listen|accept4?|connect|send|recv|"
     r"sendfile|fsync|fdatasync|flock|fcntl|mmap|munmap|stat|fstat|lstat|unlink|rename|mkdir|rmdir|ioctl|poll|"
     r"lseek|ftruncate|fork|kill|sigaction)\s*\(|" + c_call("system|popen|fopen") +
     r"|\bstd::[io]?fstream\b|\bstd::filesystem\b", "a system call", "platform"),
    (r"^\s*#\s*include\s*<(?:unistd\.h|fcntl\.h|sys/[\w/]+\.h|arpa/inet\.h|netinet/\w+\.h|netdb\.h|poll\.h|"
     r"pthread\.h|dirent\.h|termios\.h|dlfcn\.h|sched\.h|signal\.h|spawn\.h|aio\.h|thread|filesystem|"
     r"fstream)>", "a system header", "platform"),
]
SYSTEM_CALL = [(re.compile(pattern, re.M), what, where) for pattern, what, where in SYSTEM_CALLS]
# Comments, then string and character literals (with their escapes; a quote after a digit is a
# digit separator); raw strings are rare enough to be left to the reader.
CODE_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|' r"(?<![0-9A-Fa-f])'(?:\\.|[^'\\\n])*'", re.S)


def blank_noise(text):
    """The text with comments and literals blanked (newlines kept, so line numbers stay)."""
    def blank(m):
        s = m.group(0)
        if s.startswith(("//", "/*")):
            return re.sub(r"[^\n]", " ", s)
        return s[0] + re.sub(r"[^\n]", " ", s[1:-1]) + s[-1]
    return CODE_NOISE.sub(blank, text)


def system_calls(rel, text):
    """The faults of one file outside platform that does what only platform may do."""
    if rel.split("/")[0] == "platform":
        return []
    code = blank_noise(text)
    faults = []
    for pattern, what, where in SYSTEM_CALL:
        for m in pattern.finditer(code):
            line = code.count("\n", 0, m.start()) + 1
            name = m.group(0).strip()
            if name.endswith("("):
                name = name[:-1].rstrip() + "()"
            faults.append(f"{rel}:{line}: {what} ({name}) outside platform; use {where}")
    return faults


def parameter_reads(rel, text):
    """The faults of one file that reads the process's parameters where only a start may."""
    if rel.split("/")[0] in PARAMETER_FOLDERS or rel in PARAMETER_READERS:
        return []
    code = blank_noise(text)
    return [f"{rel}:{code.count(chr(10), 0, m.start()) + 1}: reads the process's parameters "
            f"(SystemParameters()); take the values from the subsystem's start "
            f"(or list a start file in PARAMETER_READERS)"
            for m in PARAMETER_CALL.finditer(code)]


def rank(path):
    """(top rank, sub rank) of a path relative to src/, or None outside the known folders."""
    parts = path.split("/")
    if parts[0] not in TOP:
        return None
    top = TOP.index(parts[0])
    order = SUB.get(parts[0])
    if order is None:
        return (top, 0)
    if len(parts) < 3 or parts[1] not in order:
        return (top, -1)  # a file loose at the top of a layered folder: placed nowhere
    return (top, order.index(parts[1]))


def module(stem):
    """The module a file stem belongs to (its own, or the one ONE_MODULE joins it to)."""
    return MODULE_OF.get(stem, stem)


def in_folders(rel, folders):
    """Whether a path relative to src/ lies in one of the folders (all when none are given)."""
    return not folders or any(rel == f or rel.startswith(f + "/") for f in folders)


def main():
    parser = argparse.ArgumentParser(description="Checks the include layering of src/.")
    parser.add_argument("--folders", default="", help="comma-separated folders of src/ to report")
    parser.add_argument("src", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "..", "src"))
    args = parser.parse_args()
    src = os.path.normpath(args.src)
    folders = [f.strip("/") for f in args.folders.split(",") if f.strip("/")]
    errors = []
    graph = {}
    # Listed start files that no longer read the parameters (a note, not a fault).
    stale_readers = {rel for rel in PARAMETER_READERS if in_folders(rel, folders)}
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            mine = rank(rel)
            reported = in_folders(rel, folders)
            if mine is not None and mine[1] == -1:
                if reported:
                    errors.append(f"{rel}: lies outside the layers of {rel.split('/')[0]}")
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            if reported:
                errors.extend(system_calls(rel, text))
                errors.extend(parameter_reads(rel, text))
                if rel in stale_readers and PARAMETER_CALL.search(blank_noise(text)):
                    stale_readers.discard(rel)
            for target in INCLUDE.findall(text):
                theirs = rank(target)
                if mine is None or theirs is None:
                    continue
                if reported and (theirs[0] > mine[0] or (theirs[0] == mine[0] and theirs[1] > mine[1])):
                    errors.append(f"{rel}: includes {target}, a higher layer")
                folder = os.path.dirname(rel)
                if reported and os.path.dirname(target) == folder:
                    a = module(os.path.splitext(rel)[0])
                    b = module(os.path.splitext(target)[0])
                    if a != b:
                        graph.setdefault(a, set()).add(b)
    # Loops between the modules of one folder.
    state = {}

    def visit(node, trail):
        state[node] = 1
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                loop = trail[trail.index(nxt):] + [nxt]
                errors.append("include loop: " + " -> ".join(loop))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    for rel in sorted(stale_readers):
        if os.path.exists(os.path.join(src, rel)):
            print(f"note: {rel} reads no parameters any more; take it off PARAMETER_READERS")
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} layering faults")
        return 1
    print("layers: every include points down, only platform calls the system and only the starts "
          "read the parameters")
    return 0


if __name__ == "__main__":
    sys.exit(main())
