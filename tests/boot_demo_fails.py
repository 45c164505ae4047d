#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""boot_demo_fails.py no_terminal | qemu_failed HANDOFF: the demo fails where it cannot show tty1, in one
line and with status 1, never with 0 for a demo that showed nothing.

no_terminal: without a terminal on standard input or on standard output, the demo is refused at once,
before anything is built or fetched: run in a copy of the tree as git sees it, without its builds (as
boot.fresh_tree makes it), it leaves every file and folder of the copy as it was, and no cache.
qemu_failed: in a real terminal (tmux, 80x25), the real QEMU fails before the guest boots: given a TERM
that its curses display does not know, or killed as it starts. The demo fails with QEMU's status, the
terminal as it was.
"""

import fcntl
import os
import pty
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

from boot_demo import Failed, Terminal, below, shows

TOP = Path(__file__).resolve().parents[1]
# What scripts/boot is given on standard input and standard output: /dev/null, a pipe, or a
# pseudo-terminal of 80x25, as a person's terminal, and what its one line must say then.
NO_TERMINAL = (
    # scripts/boot </dev/null | cat
    ("/dev/null", "a pipe", "standard input and output are not terminals"),
    # scripts/boot | cat, scripts/boot 2>&1 | tee log
    ("a terminal", "a pipe", "standard output is not a terminal"),
    # scripts/boot </dev/null, in a terminal
    ("/dev/null", "a terminal", "standard input is not a terminal"),
)
# Longer than any refusal can take: the demo that was not refused builds, boots and waits for a person.
LIMIT = 120
# How the real QEMU fails in a real terminal, cheaply, and the demo's line then: what, the terminal's
# TERM if not tmux's own, the signal sent to QEMU once it runs, and the line.
QEMU_FAILS = (
    ("TERM=zelmo-no-such-terminal, which QEMU's display refuses", "zelmo-no-such-terminal", None,
     "QEMU ended with status [1-9][0-9]*"),
    ("QEMU killed as it starts", None, signal.SIGKILL, r"QEMU was killed by signal 9 \(Killed\)"),
)


class Skipped(Exception):
    pass


def tree_state(top: Path) -> dict[str, tuple[int, int]]:
    """Every file and folder below TOP, with its size and time of change."""
    state = {}
    for folder, folders, files in os.walk(top):
        for path in (Path(folder), *(Path(folder, name) for name in folders + files)):
            status = path.lstat()
            state[str(path.relative_to(top))] = (status.st_size, status.st_mtime_ns)
    return state


def refused(tree: Path, cache: Path, stdin: str, stdout: str) -> tuple[int, str, str]:
    """scripts/boot of TREE with STDIN and STDOUT as told: its status, and what came out on standard
    output and on standard error."""
    master, terminal = pty.openpty()
    try:
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        try:
            run = subprocess.run([str(tree / "scripts" / "boot")],
                                 stdin=terminal if stdin == "a terminal" else subprocess.DEVNULL,
                                 stdout=terminal if stdout == "a terminal" else subprocess.PIPE,
                                 stderr=subprocess.PIPE, env={**os.environ, "ZELMO_CACHE": str(cache)},
                                 timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise Failed(f"FAIL: with {stdin} on standard input and {stdout} on standard output, the demo "
                         f"was not refused: it still ran after {LIMIT} s")
        os.close(terminal)
        terminal = -1
        shown = run.stdout or b""
        os.set_blocking(master, False)
        try:
            while chunk := os.read(master, 4096):
                shown += chunk
        except (BlockingIOError, OSError):
            pass
        return run.returncode, shown.decode(errors="replace"), run.stderr.decode(errors="replace")
    finally:
        os.close(master)
        if terminal >= 0:
            os.close(terminal)


def no_terminal() -> None:
    if subprocess.run(["git", "-C", str(TOP), "rev-parse", "--git-dir"], capture_output=True).returncode != 0:
        raise Skipped("skipped: not in a git checkout")
    with tempfile.TemporaryDirectory() as work:
        tree, cache = Path(work) / "tree", Path(work) / "cache"
        tree.mkdir()
        top, copy = shlex.quote(str(TOP)), shlex.quote(str(tree))
        subprocess.run(f"git -C {top} ls-files -z --cached --others --exclude-standard | "
                       f"tar -C {top} --null --files-from=- --ignore-failed-read -cf - | tar -C {copy} -xf -",
                       shell=True, check=True)
        before = tree_state(tree)
        faults = []
        for stdin, stdout, expected in NO_TERMINAL:
            status, out, err = refused(tree, cache, stdin, stdout)
            case = f"with {stdin} on standard input and {stdout} on standard output"
            if status != 1 or out or len(err.splitlines()) != 1 or expected not in err:
                faults.append(f"FAIL: {case}, the demo ended with status {status}, not 1 with one line on "
                              f"standard error that says \"{expected}\":\n--- standard output ---\n{out}"
                              f"--- standard error ---\n{err}")
            else:
                print(f"{case}: {err.strip()}")
        after = tree_state(tree)
        changed = sorted(path for path in before.keys() | after.keys() if before.get(path) != after.get(path))
        if changed or cache.exists():
            made = "made" if cache.exists() else "not made"
            faults.append(f"FAIL: the demo built or fetched: what changed in the tree: "
                          f"{', '.join(changed[:10]) or 'nothing'}; the cache {made}")
        if faults:
            raise Failed("\n".join(faults))
        print("the tree as it was, no cache made")


def qemu_failed(handoff: str) -> None:
    if shutil.which("tmux") is None:
        raise Skipped("tmux is not installed")
    with tempfile.TemporaryDirectory() as work:
        socket = Path(work) / "tmux"
        try:
            for number, (what, term, kill, said) in enumerate(QEMU_FAILS):
                boot = ["env", f"TERM={term}"] if term else []
                terminal = Terminal(socket, f"qemu{number}", 80, 25,
                                    [*boot, str(TOP / "scripts" / "boot"), "--handoff", handoff])
                try:
                    if kill:
                        qemu = waited_qemu(terminal.pane_pid)
                        os.kill(qemu, kill)
                    terminal.wait(f"{what}: the demo ends", LIMIT, shows("^scripts/boot: status [0-9]+$"), history=25)
                    terminal.wait(f"{what}: the terminal as it was", 10, shows("^terminal: as it was$"), history=25)
                    ending = (f"^FAIL the demo: {said}$", r"^scripts/boot: status 1$", "^terminal: as it was$")
                    last = terminal.screen(history=25)
                    if not all(below(a, b)(last) for a, b in zip(ending, ending[1:])):
                        raise Failed(f"FAIL: {what}: the demo did not end with QEMU's status, status 1 and the "
                                     "terminal as it was:\n" + "\n".join(f"    |{line}" for line in last if line))
                finally:
                    terminal.close()
        finally:
            subprocess.run(["tmux", "-S", str(socket), "kill-server"], capture_output=True)


def waited_qemu(session: int) -> int:
    """The QEMU of the demo that leads SESSION, once it runs."""
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        found = subprocess.run(["pgrep", "-s", str(session), "qemu"], capture_output=True, text=True).stdout.split()
        if found:
            return int(found[0])
        time.sleep(0.1)
    raise Failed(f"FAIL: no QEMU in the demo's session after {LIMIT} s")


def main() -> int:
    try:
        if sys.argv[1:] == ["no_terminal"]:
            no_terminal()
        elif sys.argv[1:2] == ["qemu_failed"] and len(sys.argv) == 3:
            qemu_failed(sys.argv[2])
        else:
            print("usage: boot_demo_fails.py no_terminal | qemu_failed HANDOFF", file=sys.stderr)
            return 2
    except Skipped as skipped:
        print(skipped)
        return 77
    except Failed as failed:
        print(failed)
        return 1
    print(f"boot demo fails, {sys.argv[1]}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
