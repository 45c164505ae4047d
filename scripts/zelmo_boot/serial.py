# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The boots answered over the serial ports: the hand-off as a child of ``/init`` or as init itself,
answered on the console's serial port once it waits in its read; the started program and ``/init`` report
on the reports' port, and the checks read that report once the guest is off. Each case's record says what
is answered, and what must come of it.
"""

from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from .host import TTY1, Failed
from .look import PROMPT, fields, greeted_screen, said, screen
from .machine import Machine


@dataclass(frozen=True)
class Answered:
    """What a boot answered over the serial port types, and what must come of it."""

    answer: str
    # The program the answer must start, in the hand-off's own process; none: the hand-off's failure, its
    # status and its line, must reach /init, unless another session holds tty1.
    starts: str | None = None
    # The hand-off is init itself: the kernel's word that it runs it is the sign to answer (by when the
    # console is open and keeps what is typed until it is read), and nothing beside it looks before.
    as_init: bool = False
    # Another session holds tty1: the init recipe's keeper says so once, waits, then asks.
    held: bool = False


def serial_append(answered: Answered, port: str) -> str:
    # As init the kernel's word that it runs the hand-off is the signal to answer: not quiet.
    return f"console={port} panic=-1" + ("" if answered.as_init else " quiet")


class Checks:
    """Checks that go on after one fails, so that a failing boot shows all that is wrong."""

    def __init__(self) -> None:
        self.failures: list[str] = []

    def equal(self, what: str, expected: object, actual: object) -> None:
        if expected != actual:
            self.failures.append(f"FAIL {what}: expected [{expected}], got [{actual}]")


def run_serial(name: str, case: Answered, machine: Machine, error_text: Path, verbose: bool) -> None:
    """Answers the hand-off once it waits, lets the guest power off, and checks what it reported."""
    ready: Callable[[], bool]
    if case.as_init:
        ready = lambda: "Run /sbin/zelmo-handoff as init process" in machine.console  # noqa: E731
    else:
        ready = lambda: "zelmo: ready\n" in machine.reports  # noqa: E731
    machine.wait("the guest getting to the answer", ready, 120)
    prompt_at = machine.seconds()
    if machine.running:
        machine.send(case.answer)
    shell_at: list[float] = []

    def off() -> bool:
        if not shell_at and "argc" in fields(machine.reports):
            shell_at.append(machine.seconds())
        return not machine.running
    # A guest that needs no answer may say it is ready and power off at once.
    if machine.running:
        machine.wait("the guest powering off", off, 120)
    else:
        off()
    reports = machine.reports
    report = fields(reports)
    check = Checks()

    # As init, nothing runs beside the hand-off to read the screen before the answer.
    if not case.as_init:
        before = screen(reports, "before")
        check.equal("prompt on tty1 before the answer", 1, before.lines.count(PROMPT) if before else 0)
    if case.held:
        said_held = machine.console.split("\n").count(
            "zelmo-keep-tty1: cannot take /dev/tty1: Operation not permitted; trying again in 5 s")
        check.equal("the keeper's line about the held console, once", 1, said_held)
    else:
        after = screen(reports, "after")
        if after is None:
            check.equal("screen after the hand-over", "shown", "not shown")
        else:
            greeted = greeted_screen(after.rows, after.cols)
            check.equal("screen after the hand-over", "\n".join(greeted), "\n".join(after.lines))
            check.equal("cursor", (0, len([line for line in greeted if line]) + 1), after.cursor)

    if case.starts is not None:
        pid = "1" if case.as_init else said(reports, "zelmo: pid ")
        for what, key, expected in (
                ("started program", "argv0", case.starts), ("argument count", "argc", "1"),
                ("environment size", "envc", "0"), ("process (the hand-off's own)", "pid", pid),
                ("session", "session", pid), ("process group", "pgrp", pid),
                ("foreground process group of its terminal", "tpgid", pid),
                ("controlling terminal (tty1: major 4, minor 1)", "tty_nr", str(TTY1))):
            check.equal(what, expected, report.get(key))
    elif not case.held:
        line = f'Failed to start "{case.answer.rstrip()}": {said(reports, "zelmo: enoent ")}'
        check.equal("exit status", "127", said(reports, "zelmo: status "))
        check.equal("standard error", f"{len(line) + 1} {line}", said(reports, "zelmo: stderr "))
        check.equal("nothing started", None, report.get("argc"))

    print(f"boot {name} ({machine.board.arch}): to the prompt {prompt_at:.2f} s, to the shell "
          + (f"{shell_at[0]:.2f} s" if shell_at else "-") + " (QEMU without KVM)")
    if check.failures or verbose:
        if machine.board.two_ports:
            print("--- first serial port (console) ---")
            print(machine.console, end="")
        print("--- the reports' serial port ---")
        print(reports, end="")
    if check.failures:
        raise Failed("\n".join(check.failures))
