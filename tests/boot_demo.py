#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""boot_demo.py HANDOFF [--init INIT]: the README's first command as a person meets it.

scripts/boot runs in a real terminal (tmux, 80x25); keys go in through the terminal, QEMU's display and
the emulated keyboard into tty1, and each step waits, with a time limit, until the screen shows what a
person would look for. The screen must hold only what the boot and the hand-off put there.
"""

import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "scripts"))
from zelmo_boot.inits import INITS  # noqa: E402 (the rig's, from its folder)
# capture-pane leaves out the spaces that end a line.
PROMPT = r"^Enter path to shell \(nothing for /bin/shel\):$"
GREETING = r"^welcome to Zelmo - a distro made by an idiot with no C experience that still so"

# What a boot says on tty1 before the prompt: the firmware, the boot loader, sysvinit's own two lines,
# runit's word on each stage with Debian's stage 2's on the services it runs, OpenRC's on each service and
# runlevel, and finit's banner and its word on each service.
BOOT_WORDS = (r"^(SeaBIOS \(version |Booting from ROM\.\.\.$|INIT: version |INIT: Entering runlevel: "
              r"|- runit: |runsvchdir: default: current\.$"
              r"|OpenRC init version [0-9.]+ starting$|   OpenRC [0-9.]+ is starting up | \* |Starting [a-z]+ runlevel$"
              r"|. . .  Finit v[0-9.]+ |\[ OK \] )")

Test = Callable[[list[str]], bool]


class Failed(Exception):
    pass


def shows(pattern: str) -> Test:
    """A line matches PATTERN."""
    return lambda lines: any(re.search(pattern, line) for line in lines)


def below(above: str, pattern: str) -> Test:
    """A line matches PATTERN below one that matches ABOVE."""
    def test(lines: list[str]) -> bool:
        first = next((i for i, line in enumerate(lines) if re.search(above, line)), None)
        return first is not None and any(re.search(pattern, line) for line in lines[first + 1:])
    return test


class Terminal:
    """A terminal of its own size in a tmux server of its own, running the demo; what a person sees of
    it, and their keys."""

    def __init__(self, socket: Path, name: str, columns: int, rows: int, boot: list[str]) -> None:
        self.tmux = ["tmux", "-S", str(socket), "-f", "/dev/null"]
        self.name = name
        # The lines after the demo say how it ended and whether it left the terminal's settings as they
        # were, as a shell would tell a person who asked.
        command = (f'settings=$(stty -g); {shlex.join(boot)}; echo "scripts/boot: status $?"\n'
                   '[ "$(stty -g)" = "$settings" ] && echo "terminal: as it was"')
        self._run("new-session", "-d", "-s", name, "-x", str(columns), "-y", str(rows), command,
                  ";", "set-option", "-t", name, "remain-on-exit", "on")
        self.pane_pid = int(self._run("display-message", "-p", "-t", name, "#{pane_pid}"))

    def _run(self, *arguments: str) -> str:
        return subprocess.run([*self.tmux, *arguments], capture_output=True, text=True, check=True).stdout

    def screen(self, history: int | None = 0) -> list[str]:
        """What the terminal shows, and the last HISTORY lines that scrolled off it (all of them for None)."""
        start = "-" if history is None else f"-{history}"
        return self._run("capture-pane", "-p", "-S", start, "-t", self.name).splitlines()

    def enter(self, text: str) -> None:
        self._run("send-keys", "-t", self.name, "-l", text)
        self.press("Enter")

    def press(self, key: str) -> None:
        """One key, as tmux names it (Enter, C-c)."""
        self._run("send-keys", "-t", self.name, key)

    def wait(self, what: str, limit: float, test: Test, history: int = 0) -> None:
        """Until TEST holds of the screen, or fail showing the screen."""
        deadline = time.monotonic() + limit
        while not test(self.screen(history)):
            if time.monotonic() > deadline:
                shown = "\n".join(f"    |{line}" for line in self.screen(history))
                raise Failed(f"FAIL: {what}: not on the screen after {limit:g} s:\n{shown}")
            time.sleep(0.2)
        print(f"seen: {what}")

    def close(self) -> None:
        subprocess.run([*self.tmux, "kill-session", "-t", self.name], capture_output=True)
        # Nothing that the demo started stays behind: the demo leads the pane's session.
        for _ in range(100):
            if subprocess.run(["kill", "-0", str(self.pane_pid)], capture_output=True).returncode != 0:
                break
            time.sleep(0.1)
        subprocess.run(["pkill", "-KILL", "-s", str(self.pane_pid)], capture_output=True)


def too_small(socket: Path, boot: list[str]) -> None:
    """Too small a terminal is refused at once, before anything is built, fetched or booted."""
    terminal = Terminal(socket, "small", 79, 25, boot)
    try:
        terminal.wait("a terminal of 79x25: refused at once", 10,
                      below("needs a terminal of 80x25", r"^scripts/boot: status 1$"), history=5)
    finally:
        terminal.close()


def typed_at(socket: Path, boot: list[str], init: str | None) -> None:
    """A typo, Ctrl-C, Enter, the shell's work, leaving it, a typed path, and the init's power-off command."""
    # The login shell's prompt: the demo's own profile over busybox, Debian's own (root's bash) in Debian's root.
    shell = "root@[a-z0-9-]+:~#" if init == "systemd" else "zelmo:/root#"
    terminal = Terminal(socket, "demo", 80, 25, boot)
    try:
        terminal.wait("the prompt", 300, shows(PROMPT))
        # Above the first prompt: nothing but what the firmware, the boot loader and the init itself
        # say at every boot.
        above = terminal.screen()
        first = next(i for i, line in enumerate(above) if re.search(PROMPT, line))
        noise = [line for line in above[:first]
                 if line and not re.match(BOOT_WORDS, line)]
        if noise:
            raise Failed("FAIL: the screen holds more than the boot and the hand-off put there:\n"
                         + "\n".join(f"    |{line}" for line in noise))

        terminal.enter("/bin/bsh")
        terminal.wait("the failure line, and the prompt again below it", 60,
                      below('^Failed to start "/bin/bsh": No such file or directory$', PROMPT))
        terminal.press("C-c")
        terminal.wait("Ctrl-C at the prompt: the prompt again", 60, below(r"shel\): \^C$", PROMPT))

        terminal.press("Enter")
        terminal.wait("Enter alone: the greeting", 60, shows(GREETING))
        terminal.wait("Enter alone: the login shell's prompt", 60, shows(f"^{shell}$"))
        if init in (None, "busybox"):
            terminal.wait("Enter alone: busybox's banner above it", 5,
                          shows(r"^BusyBox v[0-9.]+ .*built-in shell \(ash\)$"))

        terminal.enter("tty")
        terminal.wait("tty: the console", 30, shows("^/dev/tty1$"))
        # Job control: Ctrl-C ends the job in the foreground, long before it would end by itself.
        terminal.enter("sleep 60")
        terminal.press("C-c")
        terminal.enter("echo after sleep")
        terminal.wait("Ctrl-C ends sleep", 20, shows("^after sleep$"))

        terminal.enter("exit")
        terminal.wait("leaving the shell: the prompt again", 60, below(f"^{shell} exit$", PROMPT))
        terminal.press("Enter")
        terminal.wait("Enter alone again: the shell", 60, shows(f"^{shell}$"))
        # On one line: a shell with no line editing of its own (dash) reads a raw terminal byte by byte.
        terminal.enter("stty raw -echo; exit")
        terminal.wait("leaving a raw shell: the prompt again", 60, below(f"^{shell} stty raw -echo; exit$", PROMPT))

        # In raw mode the hand-off would read one byte, not the line.
        terminal.enter("/bin/sh")
        terminal.wait("a typed path: the greeting", 60, shows(GREETING))
        terminal.enter("echo started $0")
        terminal.wait("a typed path: that program", 30, shows("^started /bin/sh$"))

        # Down as a person goes down under that init: by its own power-off command, as the power-off boots
        # type it.
        terminal.enter(INITS[init or "script"].poweroff)
        terminal.wait("poweroff: the demo ends", 60, shows("^terminal: "))
        # QEMU leaves the cursor on the last row: the figures scroll up into the history, as far as what the
        # guest last showed and the terminal's own lines make them. The whole history is read, wherever they
        # went.
        last = terminal.screen(history=None)
        ending = (r"^boot to the prompt: [0-9.]+ s", r"^boot to the shell: +[0-9.]+ s", r"^scripts/boot: status 0$",
                  r"^terminal: as it was$")
        if not all(below(a, b)(last) for a, b in zip(ending, ending[1:])):
            raise Failed("FAIL: the demo did not end with its boot figures, status 0 and the terminal as it "
                         "was:\n" + "\n".join(f"    |{line}" for line in last[-40:]))
        print("\n".join(line for line in last if line.startswith("boot to")))
    finally:
        terminal.close()


def ended_by_term(socket: Path, boot: list[str]) -> None:
    """A TERM (as from a closed terminal's HUP) ends the demo at once: QEMU goes with it, and the
    terminal is as it was."""
    terminal = Terminal(socket, "term", 80, 25, boot)
    try:
        terminal.wait("the prompt, before TERM", 300, shows(PROMPT))
        rig = subprocess.run(["pgrep", "-P", str(terminal.pane_pid), "-f", "zelmo_boot"], capture_output=True,
                             text=True).stdout.split()
        if len(rig) != 1:
            raise Failed(f"FAIL: the demo's own process not found under the terminal's shell: {rig}")
        subprocess.run(["kill", "-TERM", rig[0]], check=True)
        terminal.wait("TERM: the demo ends at once", 10,
                      below(r"^scripts/boot: status 130$", "^terminal: as it was$"), history=25)
        if subprocess.run(["pgrep", "-s", str(terminal.pane_pid), "qemu"], capture_output=True).returncode == 0:
            raise Failed("FAIL: QEMU outlived the demo that was ended by TERM")
    finally:
        terminal.close()


def main() -> int:
    handoff, init = sys.argv[1], (sys.argv[3] if sys.argv[2:3] == ["--init"] else None)
    if shutil.which("tmux") is None:
        print("tmux is not installed")
        return 77
    boot = [str(TOP / "scripts" / "boot"), "--handoff", handoff, *(["--init", init] if init else [])]
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(130))
    with tempfile.TemporaryDirectory() as work:
        socket = Path(work) / "tmux"
        try:
            too_small(socket, boot)
            typed_at(socket, boot, init)
            ended_by_term(socket, boot)
        except Failed as failed:
            print(failed)
            return 1
        finally:
            subprocess.run(["tmux", "-S", str(socket), "kill-server"], capture_output=True)
    print(f"boot demo{f' ({init})' if init else ''}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
