#!/usr/bin/env python3
"""Refuses calls that macOS lacks in the code a portable build compiles.

Each source of ours is run through the compiler's preprocessor on its own,
with its #include lines blanked (line numbers stay) and the build's guard
macros set, so that what remains is exactly the code this build takes: the
branches of `#if TERVIK_LINUX_API` drop out, comments go, and whatever
Linux-only call is left stands unguarded. System headers are not read, so
what Asio, Boost or the C library do on their own is not our concern here.

    portable_check.py --compiler clang++-16 --root . --stamp out.stamp -DTERVIK_LINUX_API=0 files...
    portable_check.py --self-test clang++-16
"""
import argparse
import concurrent.futures
import pathlib
import re
import subprocess
import sys

# Calls (used as `name(`) that macOS does not have.
CALLS = [
    "pipe2", "accept4", "dup3", "close_range", "recvmmsg", "sendmmsg", "syncfs",
    "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait",
    "eventfd", "signalfd", "timerfd_create", "inotify_init", "inotify_init1",
    "inotify_add_watch", "memfd_create", "prctl", "execvpe", "clearenv",
    "sigtimedwait", "sigwaitinfo", "posix_fallocate", "pthread_tryjoin_np",
]
# Names (constants and flags) that macOS does not define.
NAMES = [
    "SO_RCVBUFFORCE", "SO_SNDBUFFORCE", "UDP_GRO", "UDP_SEGMENT", "MSG_NOSIGNAL",
    "SOCK_CLOEXEC", "SOCK_NONBLOCK", "MSG_CMSG_CLOEXEC", "O_PATH", "O_TMPFILE",
    "SO_PEERCRED", "TCP_USER_TIMEOUT", "IP_MTU_DISCOVER",
]
# Linux stand-ins for what only macOS itself offers (it has no POSIX form):
# (path relative to the source tree, what it may use).
ALLOWED = {
    ("core/platform/executable.cpp", "/proc"),  # stand-in for dyld's _NSGetExecutablePath
}

CALL_RE = re.compile(r"\b(" + "|".join(CALLS) + r")\s*\(")
NAME_RE = re.compile(r"\b(" + "|".join(NAMES) + r")\b")
PROC_RE = re.compile(r"/proc\b")
INCLUDE_RE = re.compile(r"^\s*#\s*(include|import)\b")
MARKER_RE = re.compile(r'^# (\d+) "(.*)"')


def active_lines(compiler, defines, path):
    """(line number, text) of the code that the build compiles from `path`."""
    text = path.read_text(encoding="utf-8", errors="replace").splitlines()
    blanked = "\n".join("" if INCLUDE_RE.match(line) else line for line in text) + "\n"
    cmd = [compiler, "-E", "-x", "c++", "-std=c++20", "-w", "-Wno-pragma-once-outside-header"]
    cmd += ["-D" + d for d in defines] + ["-"]
    out = subprocess.run(cmd, input=blanked, capture_output=True, text=True)
    if out.returncode != 0:
        # A file that does not preprocess alone (an #error of its own): the
        # compiler says why when it builds the file; read it whole here.
        return list(enumerate(text, 1))
    lines, number = [], 1
    for line in out.stdout.splitlines():
        m = MARKER_RE.match(line)
        if m:
            number = int(m.group(1))
            continue
        lines.append((number, line))
        number += 1
    return lines


def problems_in(compiler, defines, root, paths):
    """The check's findings over `paths`, one line each."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        units = list(pool.map(lambda p: active_lines(compiler, defines, p), paths))
    problems = []
    for path, lines in zip(paths, units):
        rel = path.resolve().relative_to(root.resolve()).as_posix()
        for number, line in lines:
            found = [m.group(1) + "(" for m in CALL_RE.finditer(line)]
            found += [m.group(1) for m in NAME_RE.finditer(line)]
            found += ["/proc"] if PROC_RE.search(line) else []
            for what in found:
                if (rel, what.rstrip("(")) in ALLOWED:
                    continue
                problems.append(f"{rel}:{number}: error: {what} is Linux-only (macOS lacks it); "
                                "give it a branch that macOS can take, behind TERVIK_LINUX_API "
                                "or in core/platform/")
    return problems


# (what a source holds, the findings expected: "line:what" each)
SELF_TEST_CASES = [
    ("int p[2];\nint r = ::pipe2(p, 0);\n", ["2:pipe2("]),
    ("#if TERVIK_LINUX_API\nint r = ::pipe2(p, 0);\n#else\nint r = ::pipe(p);\n#endif\n", []),
    ("#if defined(__linux__)\nint r = accept4(fd, 0, 0, SOCK_CLOEXEC);\n#endif\n",
     ["2:accept4(", "2:SOCK_CLOEXEC"]),
    ("#include <sys/socket.h>\n// pipe2 and /proc/self/exe are named in comments only\nint x;\n", []),
    ("/* MSG_NOSIGNAL\n   close_range() */\nsend(fd, b, n, MSG_NOSIGNAL);\n", ["3:MSG_NOSIGNAL"]),
    ('std::ifstream in("/proc/net/tcp");\n', ["1:/proc"]),
    ("int fd = socket(AF_INET, SOCK_DGRAM, 0);\nsetsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);\n", []),
    ("#define ON_LINUX(x) x\nON_LINUX(recvmmsg(fd, m, 8, 0, nullptr));\n", ["2:recvmmsg("]),
]


def self_test(compiler):
    import tempfile
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for i, (source, expected) in enumerate(SELF_TEST_CASES):
            path = root / f"case{i}.cpp"
            path.write_text(source)
            got = [p.split(": error: ")[0].split(":", 1)[1] + ":" + p.split(": error: ")[1].split(" is ")[0]
                   for p in problems_in(compiler, ["TERVIK_LINUX_API=0"], root, [path])]
            if got != expected:
                failures += 1
                print(f"case {i}: expected {expected}, got {got}\n{source}", file=sys.stderr)
    print(f"portable check self-test: {len(SELF_TEST_CASES) - failures} of {len(SELF_TEST_CASES)} cases pass")
    return 1 if failures else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--self-test":
        return self_test(sys.argv[2])
    ap = argparse.ArgumentParser()
    ap.add_argument("--compiler", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--stamp", required=True)
    ap.add_argument("-D", dest="defines", action="append", default=[])
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    root = pathlib.Path(args.root)
    problems = problems_in(args.compiler, args.defines, root, [pathlib.Path(n) for n in args.files])
    if problems:
        print("\n".join(problems), file=sys.stderr)
        print(f"portable check: {len(problems)} unguarded Linux-only use(s)", file=sys.stderr)
        return 1
    pathlib.Path(args.stamp).write_text("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
