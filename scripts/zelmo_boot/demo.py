# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The demo: tty1 in this terminal, through QEMU's curses display, for a person to type at.

Whatever ends it (the guest powering off, QEMU's monitor, a TERM or a HUP to the tool), QEMU goes with
it and the terminal is given back as it was. Then the boot figures that the guest wrote on its serial
port are printed, the same under every init; a QEMU that failed fails the demo instead.
"""

import curses
import os
import signal
import subprocess
import sys
import termios
from pathlib import Path

from .host import Board, Failed
from .images import Image, Needs
from .machine import die_with_parent

# tty1 is 80x25: QEMU's curses display needs that much of the terminal.
COLUMNS, ROWS = 80, 25
# The demo's guest carries no eyes of the tests: only the agent that tells the boot figures, from what the
# kernel tells it.
NEEDS = Needs(("zelmo-figures",))


def unfit_terminal() -> str | None:
    """What is wrong with this terminal for the demo, if anything."""
    # QEMU's curses display reads the keys from standard input and draws on standard output. Without a
    # terminal on both, QEMU would find out only once everything is built, and say so in its own words.
    missing = [name for fd, name in ((0, "input"), (1, "output")) if not os.isatty(fd)]
    if missing:
        which = " and ".join(missing)
        return (f"the demo shows tty1 in a terminal, but its standard {which} "
                f"{'is not a terminal' if len(missing) == 1 else 'are not terminals'}: "
                "run it in one, without a pipe or a file")
    try:
        size = os.get_terminal_size(sys.stdin.fileno())
        cols, rows = size.columns, size.lines
    except OSError:
        cols = rows = 0
    if cols < COLUMNS or rows < ROWS:
        return (f"the demo needs a terminal of {COLUMNS}x{ROWS} (columns x rows) at least; "
                f"this one is {cols}x{rows}")
    return None


def end_display() -> None:
    """What a curses display does to the terminal as it ends, for a QEMU killed before it could: otherwise
    the terminal stays on the display's own screen, whose lines are lost when it goes, with the cursor
    hidden."""
    try:
        curses.setupterm(fd=sys.stdout.fileno())
        rows = os.get_terminal_size(sys.stdout.fileno()).lines
        codes = [curses.tigetstr(name) for name in ("sgr0", "cnorm")]
        if move := curses.tigetstr("cup"):
            codes.append(curses.tparm(move, rows - 1, 0))
        codes.append(curses.tigetstr("rmcup"))
    except (curses.error, OSError):
        return
    sys.stdout.buffer.write(b"".join(code for code in codes if code))
    sys.stdout.flush()


def run(board: Board, kernel: Path, image: Image, work: Path) -> None:
    serial = work / "serial.log"
    # no_timer_check: on a slow or loaded host the kernel's check of the emulated timer fails, and its error
    # would stand on tty1 above the prompt.
    command = [*board.qemu, "-m", image.memory, "-nic", "none", "-no-reboot", "-kernel", str(kernel),
               "-initrd", str(image.initramfs),
               "-append", f"console=tty1 panic=-1 quiet no_timer_check {image.append} "
                          f"zelmo_reports={board.console_port}",
               "-display", "curses", "-serial", f"file:{serial}"]
    saved = termios.tcgetattr(sys.stdin.fileno())
    qemu = subprocess.Popen(command, preexec_fn=die_with_parent)
    try:
        status = qemu.wait()
    finally:
        # Asked first, QEMU gives the terminal back from its display; killed if it does not.
        qemu.terminate()
        try:
            qemu.wait(5)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
        termios.tcsetattr(sys.stdin.fileno(), termios.TCSADRAIN, saved)
        if qemu.returncode < 0:
            end_display()
    # The tool's own stop (an INT, a TERM, a HUP) has left above, by its exception. A guest that powers off
    # or reboots (-no-reboot), and the monitor's quit, end QEMU with 0: anything else is QEMU's failure,
    # whose own word, if it has one, stands above.
    if status < 0:
        raise Failed(f"the demo: QEMU was killed by signal {-status} ({signal.strsignal(-status)})")
    if status != 0:
        raise Failed(f"the demo: QEMU ended with status {status}")
    for line in serial.read_text(errors="replace").replace("\r", "").splitlines():
        if line.startswith("zelmo: prompt "):
            print(f"boot to the prompt: {line.split()[2]} s (guest clock)")
        elif line.startswith("zelmo: shell "):
            print(f"boot to the shell:  {line.split()[2]} s (guest clock, with the typing)")
