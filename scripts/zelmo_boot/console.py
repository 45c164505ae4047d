# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""tty1 as a person at its keyboard meets it, under an init: the steps that the keyboard boots take."""

import time
from collections.abc import Callable

from .host import Failed
from .images import Image
from .look import PROMPT, SHELL_PROMPT_END, greeted_screen, said
from .machine import Machine

# How often a line is typed before its echo must show whole.
TRIES = 3


class Console:
    """tty1 under an init, as a person at its keyboard meets it; each step waits for what tty1 and its
    processes show."""

    def __init__(self, machine: Machine, image: Image) -> None:
        self.machine = machine
        self.handoff = image.handoff
        # What the processes wait in, by the numbers of the board's machine.
        self.calls = machine.board.calls
        self._no_such_file: str | None = None
        # The hand-off that asks now, and the row of its prompt.
        self.pid = 0
        self.prompt_row = 0
        # The shell that the hand-off's process runs, or that the login it became runs as its child.
        self.shell_pid = 0

    def no_such_file(self) -> str:
        """The C library's text for ENOENT, as the agent reports it from the guest, where it runs the
        error texts of the build under test."""
        if self._no_such_file is None:
            self._no_such_file = self.machine.wait("the C library's text for ENOENT, from the agent",
                                                   lambda: said(self.machine.reports, "zelmo: enoent "))
        return self._no_such_file

    def prompt(self, what: str, limit: float = 60) -> None:
        """A new hand-off waits in its read, leading its session in the foreground of tty1, with the
        cursor after its prompt."""
        def prompted() -> tuple[int, int] | None:
            look = self.machine.look
            if look is None:
                return None
            x, y = look.cursor
            for process in look.processes:
                if process.pid != self.pid and process.leads_foreground_session and \
                        process.syscall == self.calls.read and process.exe == self.handoff and \
                        x == len(PROMPT) + 1 and look.row(y) == PROMPT:
                    return process.pid, y
            return None
        self.pid, self.prompt_row = self.machine.wait(what, prompted, limit)

    def shell(self, what: str, also: Callable[[], bool] = lambda: True, limit: float = 60) -> None:
        """Under the greeting, a shell waits for a line at root's prompt: the hand-off's own process runs
        another program, still leading its session, and in that session the shell leads tty1's foreground
        group and waits in a read. The shell is the hand-off's process itself where the system's login
        became it (busybox's), or login's child (Debian's, which waits for it to end); its number is then
        ``shell_pid``."""
        def in_shell() -> int | None:
            look = self.machine.look
            handoff = look.process(self.pid) if look else None
            if look is None or handoff is None or handoff.session != handoff.pid \
                    or handoff.exe in ("", self.handoff):
                return None
            # A failed start greets too: only the program that runs tells the shell from a typo. What waits
            # at root's prompt is a shell, not a login that asks for a name or a password.
            greeting = tuple(line for line in greeted_screen(look.screen.rows, look.screen.cols) if line)
            x, y = look.cursor
            if look.screen.lines[:len(greeting)] != greeting or not look.row(y).ljust(x)[:x].endswith(SHELL_PROMPT_END):
                return None
            shell = next((p for p in look.processes if p.session == self.pid and p.pid == p.pgrp == p.tpgid
                          and p.syscall in (self.calls.read, self.calls.poll, self.calls.select)
                          and p.exe not in ("", self.handoff)),
                         None)
            return shell.pid if shell is not None and also() else None
        self.shell_pid = self.machine.wait(what, in_shell, limit)

    def first_shell(self, path: str = "") -> tuple[float, float]:
        """The first prompt after boot, and Enter alone: /bin/shel's login shell in the hand-off's session;
        or PATH typed, a shell that the hand-off's process becomes. The hand-off's process is then ``pid``,
        the shell ``shell_pid``. Gives when the prompt came and when the shell did, by QEMU's clock."""
        self.prompt("the prompt on tty1", 300)
        prompt_at = self.machine.seconds()
        if path:
            self.enter(path)
            self.shell(f"{path} typed at the prompt, the hand-off's own process")
        else:
            self.machine.type("\n")
            self.shell("Enter alone starting /bin/shel, root's login shell in the hand-off's session")
        return prompt_at, self.machine.seconds()

    def enter(self, text: str) -> None:
        """TEXT, then Enter once its echo stands before the cursor, as a person checks a line before
        sending it. An emulated keyboard loses keys when a loaded host leaves the guest no time to take
        them: a line that does not show whole is cleared (Ctrl-U) and typed again."""
        def echoed() -> bool:
            look = self.machine.look
            if look is None:
                return False
            x, y = look.cursor
            return look.row(y)[:x].endswith(text)
        for _ in range(TRIES):
            self.machine.type(text)
            try:
                self.machine.wait(f"the echo of {text!r}", echoed, 10)
                break
            except Failed:
                if not self.machine.running:
                    raise
                self.machine.press("ctrl", "u")
        self.machine.type("\n")

    def typo(self, path: str) -> float:
        """PATH and Enter: its failure line, a blank line and the prompt again, from a new hand-off. Gives
        the seconds from Enter to that prompt."""
        self.enter(path)
        entered = time.monotonic()
        self.prompt(f"the prompt again after the typo {path}")
        back = time.monotonic() - entered
        look = self.machine.look
        assert look is not None
        line = f'Failed to start "{path}": {self.no_such_file()}'
        if look.row(self.prompt_row - 2) != line or look.row(self.prompt_row - 1):
            raise self.machine.failure(f"the line [{line}] two rows above the prompt after the typo {path}")
        return back
