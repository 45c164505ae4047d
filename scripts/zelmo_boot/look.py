# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""What the guest reports on its reports port, parsed once into data.

The guest writes lines that start with ``zelmo:``. A screen (``zelmo-agent screen TAG``) is::

    zelmo: screen TAG rows 25 cols 80 x 45 y 3
    zelmo: |first row
    ...
    zelmo: end

and a look (``zelmo-agent``) is a ``zelmo: look`` line, a ``zelmo: proc PID SESSION PGRP TPGID SYSCALL EXE``
line for each process whose controlling terminal is tty1, a ``zelmo: modes SCREEN KEYBOARD SWITCHING`` line,
and tty1's screen, tagged ``now``. The stand-in
shell's own report is plain ``KEY VALUE`` lines.
"""

from collections.abc import Iterator
from dataclasses import dataclass


@dataclass(frozen=True)
class Process:
    """A process whose controlling terminal is tty1, as /proc shows it."""

    pid: int
    session: int
    pgrp: int
    # tty1's foreground process group.
    tpgid: int
    # The system call it waits in, by number, or "running".
    syscall: str
    exe: str

    @property
    def leads_foreground_session(self) -> bool:
        """It leads its session and its process group, which is tty1's foreground group."""
        return self.session == self.pgrp == self.tpgid == self.pid


@dataclass(frozen=True)
class Screen:
    """tty1's screen: its size, the cursor (column, row) and its rows, without the spaces that end them."""

    tag: str
    rows: int
    cols: int
    cursor: tuple[int, int]
    lines: tuple[str, ...]

    def row(self, n: int) -> str:
        return self.lines[n] if 0 <= n < len(self.lines) else ""

    def __str__(self) -> str:
        return "\n".join(f"|{line}" for line in self.lines)


@dataclass(frozen=True)
class Modes:
    """tty1's modes: its screen (text or graphics), its keyboard (unicode, xlate, raw, mediumraw or off) and
    VT switching (auto or process); "?" where the agent could not tell."""

    screen: str = "?"
    keyboard: str = "?"
    switching: str = "?"

    @property
    def as_at_boot(self) -> bool:
        """As a console is at boot: drawn, its keys giving characters, switched by the kernel."""
        return self.screen == "text" and self.keyboard in ("unicode", "xlate") and self.switching == "auto"

    def __str__(self) -> str:
        return f"screen {self.screen}, keyboard {self.keyboard}, switching {self.switching}"


@dataclass(frozen=True)
class Look:
    """One look of the agent: tty1's screen, its modes and the processes it controls."""

    screen: Screen
    processes: tuple[Process, ...]
    modes: Modes = Modes()

    def row(self, n: int) -> str:
        return self.screen.row(n)

    @property
    def cursor(self) -> tuple[int, int]:
        return self.screen.cursor

    def process(self, pid: int) -> Process | None:
        return next((p for p in self.processes if p.pid == pid), None)

    def __str__(self) -> str:
        procs = "".join(f"{p.pid}: session {p.session}, group {p.pgrp}, foreground {p.tpgid}, "
                        f"in call {p.syscall}, running {p.exe or '?'}\n" for p in self.processes)
        procs = procs or "none\n"
        return f"processes on tty1:\n{procs}modes: {self.modes}\nscreen, cursor at {self.cursor}:\n{self.screen}"


def _lines(text: str) -> list[str]:
    return text.replace("\r", "").split("\n")


def _screen(header: str, rows: Iterator[str]) -> Screen | None:
    """The screen whose header line is HEADER, its rows read from ROWS up to its end line."""
    # zelmo: screen TAG rows R cols C x X y Y
    words = header.split()
    if len(words) != 11:
        return None
    tag, count, cols, x, y = words[2], int(words[4]), int(words[6]), int(words[8]), int(words[10])
    lines: list[str] = []
    for line in rows:
        if line == "zelmo: end":
            return Screen(tag, count, cols, (x, y), tuple(lines[:count]))
        if line.startswith("zelmo: |"):
            lines.append(line.removeprefix("zelmo: |").rstrip(" "))
    return None


def screens(text: str) -> list[Screen]:
    """The whole screens in TEXT, in order."""
    found = []
    lines = iter(_lines(text))
    for line in lines:
        if line.startswith("zelmo: screen "):
            screen = _screen(line, lines)
            if screen is not None:
                found.append(screen)
    return found


def screen(text: str, tag: str) -> Screen | None:
    """The last whole screen tagged TAG in TEXT."""
    return next((s for s in reversed(screens(text)) if s.tag == tag), None)


def newest_look(text: str) -> Look | None:
    """The newest whole look in TEXT; a look still coming in is not yet one."""
    text = text[:text.rfind("\n") + 1]
    start = len(text)
    while (start := text.rfind("zelmo: look\n", 0, start)) >= 0:
        processes = []
        modes = Modes()
        lines = iter(_lines(text[start:]))
        next(lines)
        for line in lines:
            if line.startswith("zelmo: proc "):
                words = line.split()
                if len(words) < 7:
                    break
                pid, session, pgrp, tpgid, syscall, *exe = words[2:]
                processes.append(Process(int(pid), int(session), int(pgrp), int(tpgid), syscall,
                                         " ".join(exe)))
            elif line.startswith("zelmo: modes "):
                words = line.split()
                if len(words) == 5:
                    modes = Modes(*words[2:])
            elif line.startswith("zelmo: screen "):
                found = _screen(line, lines)
                if found is not None:
                    return Look(found, tuple(processes), modes)
                break
    return None


def _whole_lines(text: str) -> list[str]:
    """The lines of TEXT that have come whole: a line still coming in is not yet one."""
    return _lines(text[:text.rfind("\n") + 1])


def fields(text: str) -> dict[str, str]:
    """The stand-in shell's report in TEXT: each KEY's last VALUE. The guest's own lines are left out."""
    report = {}
    for line in _whole_lines(text):
        key, _, value = line.partition(" ")
        if key and key != "zelmo:":
            report[key] = value
    return report


def said(text: str, prefix: str) -> str | None:
    """What follows PREFIX in the last whole line of TEXT that starts with it."""
    found = None
    for line in _whole_lines(text):
        if line.startswith(prefix):
            found = line.removeprefix(prefix)
    return found


# How root's prompt ends, in every shell the images have (busybox sh and dash with the images' profile,
# bash with Debian's), where the cursor waits for a line.
SHELL_PROMPT_END = "# "
# What the hand-off shows on tty1: its prompt, and the greeting alone on a cleared screen.
PROMPT = "Enter path to shell (nothing for /bin/shel):"
GREETING = "welcome to Zelmo - a distro made by an idiot with no C experience that still somehow works"


def greeted_screen(rows: int, cols: int) -> tuple[str, ...]:
    """A cleared screen with the greeting alone at its top left."""
    lines = [GREETING[i:i + cols] for i in range(0, len(GREETING), cols)]
    return tuple(lines + [""] * (rows - len(lines)))
