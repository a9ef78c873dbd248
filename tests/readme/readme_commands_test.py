#!/usr/bin/env python3
"""Runs every command line README.md shows, so a README command that fails
fails this test.

Usage: readme_commands_test.py ROOT BUILD WORK BUILD_TYPE

Commands are the lines of the README's ```sh blocks; each block runs in a
fresh bash (set -e, pipefail) in a directory of its own under WORK, its
background jobs stopped with SIGTERM at its end and expected to exit 0. An
indented line that begins like a command (./scripts/, build/, /opt/orvex/,
cmake, ctest, orvex-store, ...) outside such a block fails the test: every
command must be one this test runs.

What the test changes, so that it runs against the tree that is tested and
leaves nothing outside WORK: `build` names BUILD, `/opt/orvex` names
WORK/opt/orvex, `-S .`, `./scripts/` and `examples/` name ROOT's, the bus
key `cam` becomes one of this run's own, port 8080 of a listener a free one; `ctest` and `./scripts/test.sh`
only list the tests (they are what runs this test), and the configure
command keeps the tree's own build type (BUILD_TYPE).
"""
import os
import re
import shutil
import socket
import subprocess
import sys

ROOT, BUILD, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
BUILD_TYPE = sys.argv[4]

COMMAND_START = re.compile(r"^(\./scripts/|build/|/opt/orvex/|cmake |ctest |"
                           r"orvex-(store|recorder|capture|ctl|trace|web) [-a-z]|curl )")


def blocks(text):
    """The ```sh blocks (line number, lines) and stray command lines."""
    out, stray = [], []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```sh":
            start, body = i + 1, []
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                body.append(lines[i])
                i += 1
            out.append((start + 1, body))
        elif lines[i].startswith("    ") and not lines[i].startswith("     ") and \
                COMMAND_START.match(lines[i][4:]):
            stray.append((i + 1, lines[i][4:]))
        i += 1
    return out, stray


def adapt(line, key, port):
    line = re.sub(r"(?<![\w/.-])build(?=/|\s|$)", BUILD, line)
    line = line.replace("/opt/orvex", os.path.join(WORK, "opt/orvex"))
    line = re.sub(r"-S \.(?=\s|$)", "-S " + ROOT, line)
    line = re.sub(r"(?<![\w/.-])\./scripts/", ROOT + "/scripts/", line)
    line = re.sub(r"(?<![\w/.-])examples/", ROOT + "/examples/", line)
    line = re.sub(r"--bus cam(?=\s|$)", "--bus " + key, line)
    line = re.sub(r"(127\.0\.0\.1|0\.0\.0\.0):8080(?=[/\s]|$)", lambda m: f"{m.group(1)}:{port}", line)
    line = line.replace("-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_BUILD_TYPE=" + BUILD_TYPE)
    if re.match(r"^ctest(\s|$)", line):
        line += " -N"
    if re.match(r"^\S*/scripts/test\.sh(\s|$)", line):
        line = "CTEST_ARGS=-N " + line
    return line


def free_port():
    """A TCP port no one listens on now, for a block's server."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    with open(os.path.join(ROOT, "README.md")) as f:
        found, stray = blocks(f.read())
    failed = 0
    for n, line in stray:
        print(f"README.md:{n}: a command outside a ```sh block: {line}")
        failed += 1
    if not found:
        print("README.md shows no ```sh block")
        return 1
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    env = dict(os.environ, BUILD_DIR=BUILD,
               PATH=os.pathsep.join([os.path.join(BUILD, "apps"), os.path.join(BUILD, "tools/orvex-store"),
                                     os.path.join(BUILD, "tools/orvex-bus"), os.environ.get("PATH", "")]))
    for k, (n, body) in enumerate(found):
        key = f"readme{os.getpid()}_{k}"
        cwd = os.path.join(WORK, f"block{n}")
        os.makedirs(cwd)
        port = free_port()
        cmds = [adapt(l.strip(), key, port) for l in body if l.strip() and not l.strip().startswith("#")]
        script = "\n".join([
            "set -eo pipefail",
            # Background jobs (a recorder) stop with SIGTERM and must end well.
            "stop() { rc=$?; for p in $(jobs -p); do kill -TERM $p; wait $p || rc=1; done; exit $rc; }",
            "trap stop EXIT",
        ] + cmds) + "\n"
        try:
            r = subprocess.run(["bash", "-c", script], cwd=cwd, env=env, capture_output=True, text=True,
                               timeout=240)
            code, out, err = r.returncode, r.stdout, r.stderr
        except subprocess.TimeoutExpired as e:
            code, out, err = "a time-out", e.stdout or "", e.stderr or ""
        if code != 0:
            failed += 1
            print(f"README.md:{n}: the block failed ({code}):\n  " + "\n  ".join(cmds))
            print("--- stdout (tail)\n" + str(out)[-3000:] + "\n--- stderr (tail)\n" + str(err)[-3000:])
        else:
            print(f"README.md:{n}: ok: " + "; ".join(body_line.strip() for body_line in body if body_line.strip()))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
