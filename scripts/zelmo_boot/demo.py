# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The demo: tty1 in this terminal, through QEMU's curses display, for a person to type at.

Whatever ends it (the guest powering off, QEMU's monitor, a TERM or a HUP to the tool), QEMU goes with
it and the terminal is given back as it was. Then the boot figures that the guest wrote on its serial
port are printed, the same under every init.
"""

import os
import subprocess
import sys
import termios
from pathlib import Path

from .host import Board
from .images import Image
from .machine import die_with_parent

# tty1 is 80x25: QEMU's curses display needs that much of the terminal.
COLUMNS, ROWS = 80, 25


def terminal_too_small() -> str | None:
    """What is wrong with this terminal for the demo, if anything."""
    try:
        size = os.get_terminal_size(sys.stdin.fileno())
        cols, rows = size.columns, size.lines
    except OSError:
        cols = rows = 0
    if cols < COLUMNS or rows < ROWS:
        return (f"the demo needs a terminal of {COLUMNS}x{ROWS} (columns x rows) at least; "
                f"this one is {cols}x{rows}")
    return None


def run(board: Board, kernel: Path, image: Image, work: Path) -> None:
    serial = work / "serial.log"
    # no_timer_check: on a slow or loaded host the kernel's check of the emulated timer fails, and its error
    # would stand on tty1 above the prompt.
    command = [*board.qemu, "-m", image.memory, "-nic", "none", "-no-reboot", "-kernel", str(kernel),
               "-initrd", str(image.initramfs),
               "-append", f"console=tty1 panic=-1 quiet no_timer_check {image.append} "
                          f"zelmo_console={board.console_port}",
               "-display", "curses", "-serial", f"file:{serial}"]
    saved = termios.tcgetattr(sys.stdin.fileno())
    qemu = subprocess.Popen(command, preexec_fn=die_with_parent)
    try:
        qemu.wait()
    finally:
        # Asked first, QEMU gives the terminal back from its display; killed if it does not.
        qemu.terminate()
        try:
            qemu.wait(5)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
        termios.tcsetattr(sys.stdin.fileno(), termios.TCSADRAIN, saved)
    for line in serial.read_text(errors="replace").replace("\r", "").splitlines():
        if line.startswith("zelmo: prompt "):
            print(f"boot to the prompt: {line.split()[2]} s (guest clock)")
        elif line.startswith("zelmo: shell "):
            print(f"boot to the shell:  {line.split()[2]} s (guest clock, with the typing)")
