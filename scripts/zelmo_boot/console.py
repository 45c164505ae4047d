# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""tty1 as a person at its keyboard meets it, under an init: the steps that the keyboard boots take."""

import time
from collections.abc import Callable

from . import pixels
from .host import Failed
from .images import Image
from .look import PROMPT, SHELL_PROMPT_END, greeted_screen, said
from .machine import Machine

# How often a line is typed before its echo must show whole.
TRIES = 3
# How long tty1's screen may take to be drawn as the agent read it: drawing may lag the console's buffer a
# little. A limit to fail on, far above that.
DRAWN_WITHIN = 10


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
        # Whether tty1 is drawn on the board's display: from the start, unless it starts on the dummy console
        # until a graphics driver takes it over (keyboard's on_the_screen tells when).
        screen = machine.board.screen
        self.on_display = machine.board.has_display and not (screen.driver and not screen.framebuffer)
        # tty1 as drawn, where it is: the checks, the screendumps read for them and the seconds that took,
        # the last of them, and whether tesseract has read the prompt yet.
        self.drawn_checks = 0
        self.dumps = 0
        self.dump_seconds = 0.0
        self._dump: tuple[bytes, pixels.Drawn] | None = None
        self.ocr_tried = False
        self.ocr_read = False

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
        self.drawn(what)
        if not self.ocr_tried:
            self.read_prompt(what)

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
        self.drawn(what)

    def drawn(self, what: str) -> None:
        """tty1's screen as the board's display draws it, read from its pixels, shows the rows that the agent
        read of it (trailing blanks aside): a console in graphics mode, or one that no driver draws, holds
        what it would show all the same. Nothing to read where tty1 is on no display."""
        machine = self.machine
        if not self.on_display:
            return
        self.drawn_checks += 1
        self._dump = None
        unreadable = ""

        def alike() -> bool:
            nonlocal unreadable
            look = machine.look
            assert look is not None
            began = time.monotonic()
            dump = machine.drawn()
            try:
                drawn = pixels.read(dump, look.screen.rows, look.screen.cols)
            except pixels.Unreadable as wrong:
                # The look may still be of the screen before a driver took it over: look again.
                unreadable = f" (the last screendump could not be read: {wrong})"
                return False
            finally:
                self.dumps += 1
                self.dump_seconds += time.monotonic() - began
            self._dump = (dump, drawn)
            lines = (*look.screen.lines, *("",) * look.screen.rows)[:look.screen.rows]
            return pixels.alike(drawn, lines, look.cursor)

        def shown() -> str:
            drawn = str(self._dump[1]) if self._dump else "(none read)"
            cursor = f", cursor at {self._dump[1].cursor}" if self._dump and self._dump[1].cursor else ""
            return f"--- tty1 as drawn, read from QEMU's screendump{cursor}{unreadable} ---\n{drawn}"
        machine.wait(f"{what}, drawn on tty1's screen as the agent read it", alike, DRAWN_WITHIN, shown)
        # A person follows tty1 as it is drawn, where the terminal shows no display (arm64's boots).
        if machine.verbose:
            print(f"--- {what}: {shown()[4:]}", flush=True)

    def read_prompt(self, what: str) -> None:
        """tesseract, where installed, reads the prompt's row of the screen as drawn, a reader of its own
        beside the glyph tables: once a boot, for every prompt that the glyph tables read alike is drawn in
        the same pixels."""
        if not self.on_display or self._dump is None:
            return
        self.ocr_tried = True
        look = self.machine.look
        assert look is not None
        text = pixels.ocr_row(self._dump[0], look.screen.rows, look.screen.cols, self.prompt_row, len(PROMPT))
        if text is None:
            if self.machine.verbose:
                print("--- tesseract is not installed: the prompt is read by the glyph tables alone", flush=True)
        elif text != PROMPT:
            raise self.machine.failure(f"{what}: tesseract reads the prompt's row as [{text}], not [{PROMPT}]")
        else:
            self.ocr_read = True

    def figures(self) -> str:
        """What reading tty1 as drawn took, for the boot's last line; nothing where nothing was read."""
        if not self.dumps:
            return ""

        def count(number: int, what: str) -> str:
            return f"{number} {what}{'' if number == 1 else 's'}"
        return (f"; tty1 drawn as the agent read it at {count(self.drawn_checks, 'check')}, "
                f"{count(self.dumps, 'screendump')} read in {self.dump_seconds:.2f} s"
                f"{', the prompt read alike by tesseract' if self.ocr_read else ''}")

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
