# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""One QEMU guest, and everything that talks to it.

``Machine`` starts QEMU on an image and keeps its serial ports: the first is the kernel's console
and carries the answer in; the reports come out on the second where the board has one. It types on
the emulated keyboard (QMP ``send-key``), waits for a condition until a deadline on the monotonic clock,
and fails at once when QEMU ends or the kernel panics, showing what it waited for, the newest screen,
the processes on tty1 and the tail of the kernel's console. Used as a context manager, it leaves no
QEMU behind: it asks QEMU to quit, then kills it; and QEMU dies with the rig even when the rig is killed.
"""

import ctypes
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import time
from collections.abc import Callable
from pathlib import Path
from types import TracebackType
from typing import TypeVar

from . import look
from .host import Board, Failed, Screen
from .images import Image

T = TypeVar("T")

# QEMU's names of the keys (qcodes) that type each character; shifted characters with "shift".
KEYS = {
    **{c: [c] for c in "abcdefghijklmnopqrstuvwxyz0123456789"},
    **{c.upper(): ["shift", c] for c in "abcdefghijklmnopqrstuvwxyz"},
    " ": ["spc"], "\n": ["ret"], "/": ["slash"], "-": ["minus"], ".": ["dot"], ";": ["semicolon"],
    ",": ["comma"], "=": ["equal"], "'": ["apostrophe"], "\\": ["backslash"], "_": ["shift", "minus"],
    ":": ["shift", "semicolon"], '"': ["shift", "apostrophe"], "|": ["shift", "backslash"],
    ">": ["shift", "dot"], "<": ["shift", "comma"], "$": ["shift", "4"], "&": ["shift", "7"],
    "[": ["bracket_left"], "]": ["bracket_right"],
}
# A fast typist's pace.
KEY_INTERVAL = 0.02
PANIC = "Kernel panic - not syncing"
# The escape sequences (and blank lines) that UEFI's terminal writes on a serial port as it clears it, and
# the start of one.
FIRMWARE_PRELUDE = re.compile("(?:\x1b\\[[0-9;=?]*[A-Za-z]|\n)*")
PARTIAL_ESCAPE = re.compile("(?:\x1b(?:\\[[0-9;=?]*)?)?")
# The lines of a look, which a verbose boot shows whole as the newest look.
LOOK_LINES = ("zelmo: look", "zelmo: proc ", "zelmo: modes ", "zelmo: screen ", "zelmo: |", "zelmo: end")


def die_with_parent() -> None:
    # PR_SET_PDEATHSIG: should the rig be killed outright, QEMU gets a KILL.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def firmware(screen: Screen, work: Path) -> list[str]:
    """QEMU's options for the screen's firmware: its file, or its flash, with a copy of its variables in WORK
    that it may write."""
    if screen.bios:
        return ["-bios", screen.bios]
    if screen.pflash:
        code, template = screen.pflash
        variables = work / "firmware-variables.fd"
        shutil.copyfile(template, variables)
        return ["-drive", f"if=pflash,format=raw,readonly=on,file={code}",
                "-drive", f"if=pflash,format=raw,file={variables}"]
    return []


class Machine:
    """A QEMU guest booting IMAGE with KERNEL on BOARD; APPEND adds to the kernel's command line."""

    def __init__(self, board: Board, kernel: Path, image: Image, work: Path, append: str,
                 verbose: bool = False) -> None:
        self.board = board
        # Shows each new look as it comes, for a person to follow tty1 where the board has no display.
        self.verbose = verbose
        self.console = ""
        self._reports = ""
        # How much of the reports has been gone through for what to show.
        self._shown = 0
        self._look: tuple[int, look.Look | None] = (-1, None)
        # What each port has said so far, while that can still be the firmware's terminal setting itself up.
        self._firmware_prelude = {port: "" for port in ("console", "reports")} if board.screen.firmware else {}
        sockets = {"console": work / "console.sock", "reports": work / "reports.sock"}
        if not board.two_ports:
            del sockets["reports"]
        self._qmp_path = work / "qmp.sock"
        self._dump_path = work / "screen.ppm"
        ports = []
        for name, path in sockets.items():
            ports += ["-chardev", f"socket,id={name},path={path},server=on,wait=on"]
            # A serial port, or a virtio console where the board has no second serial port.
            is_virtio = name == "reports" and board.reports_port.startswith("hvc")
            ports += ["-device", f"virtconsole,chardev={name}"] if is_virtio else ["-serial", f"chardev:{name}"]
        self.command = [
            *board.qemu, *firmware(board.screen, work), *board.screen.display,
            "-m", image.memory, "-nic", "none", "-no-reboot", "-display", "none",
            "-monitor", "none", "-qmp", f"unix:{self._qmp_path},server=on,wait=off",
            "-kernel", str(kernel), "-initrd", str(image.initramfs),
            "-append", f"{append} {image.append} zelmo_console={board.console_port} "
                       f"zelmo_reports={board.reports_port}".replace("  ", " "),
            *ports]
        self._stderr = open(work / "qemu.stderr", "w+")
        # What QEMU costs the host: the CPU time of the children ended while it ran, QEMU alone of them.
        self.cost: tuple[float, float] | None = None
        self._cpu_before = self._children_cpu()
        self.started = time.monotonic()
        self._qemu = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=self._stderr,
                                      stderr=self._stderr, preexec_fn=die_with_parent)
        try:
            self._ports = {name: self._connect(path) for name, path in sockets.items()}
            self._selector = selectors.DefaultSelector()
            for name, port in self._ports.items():
                port.setblocking(False)
                self._selector.register(port, selectors.EVENT_READ, name)
            self._qmp = self._connect(self._qmp_path)
            self._qmp_lines = self._qmp.makefile("rb")
            self._qmp_lines.readline()  # the greeting
            self._ask("qmp_capabilities")
        except BaseException:
            self._qemu.kill()
            self._qemu.wait()
            raise

    # --- QEMU itself ---

    def _connect(self, path: Path) -> socket.socket:
        """A connection to one of QEMU's sockets, once QEMU has made it."""
        deadline = time.monotonic() + 30
        while True:
            if self._qemu.poll() is not None:
                self._stderr.seek(0)
                raise Failed(f"QEMU ended as it started, with status {self._qemu.returncode}:\n"
                             f"{' '.join(self.command)}\n{self._stderr.read()}")
            try:
                connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                connection.connect(str(path))
                return connection
            except (FileNotFoundError, ConnectionRefusedError):
                connection.close()
                if time.monotonic() > deadline:
                    raise Failed(f"QEMU made no socket {path} in 30 s: {' '.join(self.command)}")
                time.sleep(0.01)

    def _ask(self, command: str, **arguments: object) -> object:
        """One QMP command and its answer; events that come first are passed over."""
        self._qmp.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        while True:
            line = self._qmp_lines.readline()
            if not line:
                raise Failed(f"QEMU closed its QMP socket when asked to {command}")
            answer = json.loads(line)
            if "error" in answer:
                raise Failed(f"QEMU refused {command}: {answer['error']}")
            if "return" in answer:
                return answer["return"]

    @property
    def running(self) -> bool:
        return self._qemu.poll() is None

    def cpu_seconds(self) -> float:
        """The host's CPU time that the running QEMU has used so far, all its threads."""
        with open(f"/proc/{self._qemu.pid}/stat") as stat:
            # After the command's name: the state, then utime and stime as the 12th and 13th.
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def _children_cpu() -> float:
        used = resource.getrusage(resource.RUSAGE_CHILDREN)
        return used.ru_utime + used.ru_stime

    def quit(self, limit: float = 10) -> None:
        """Asks QEMU to quit, as a person would at its monitor; kills it if it has not within LIMIT s."""
        if self.running:
            try:
                self._ask("quit")
            except (Failed, OSError):
                pass
        try:
            self._qemu.wait(limit)
        except subprocess.TimeoutExpired:
            self._qemu.kill()
            self._qemu.wait()
        self._pump(0)

    def __enter__(self) -> "Machine":
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.quit(5)
        self.cost = (self._children_cpu() - self._cpu_before, time.monotonic() - self.started)
        for port in (*self._ports.values(), self._qmp):
            port.close()
        self._qmp_lines.close()
        self._selector.close()
        self._stderr.close()

    # --- The serial ports ---

    def _pump(self, seconds: float) -> None:
        """Reads what the ports say for SECONDS, and all that is left once QEMU has ended."""
        deadline = time.monotonic() + seconds
        while self._selector.get_map():
            ready = self._selector.select(max(0.0, deadline - time.monotonic()))
            for key, _ in ready:
                try:
                    data = self._ports[key.data].recv(65536)
                except BlockingIOError:
                    continue
                if not data:
                    self._selector.unregister(key.fileobj)
                    continue
                text = self._after_firmware(key.data, data.decode("latin-1").replace("\r", ""))
                if key.data == "console":
                    self.console += text
                if key.data == "reports" or not self.board.two_ports:
                    self._reports += text
                    if self.verbose:
                        self._show_said()
            if time.monotonic() >= deadline and (not ready or self.running):
                return

    def _after_firmware(self, port: str, text: str) -> str:
        """TEXT from PORT without what the firmware's terminal wrote first: UEFI's clears its screen on every
        serial port, the reports' too, before the kernel starts."""
        if port not in self._firmware_prelude:
            return text
        held = self._firmware_prelude[port] + text
        start = FIRMWARE_PRELUDE.match(held)
        assert start is not None
        # An escape sequence still coming in: what follows it is not yet known.
        if PARTIAL_ESCAPE.fullmatch(held, start.end()):
            self._firmware_prelude[port] = held
            return ""
        del self._firmware_prelude[port]
        return held[start.end():]

    def _show_said(self) -> None:
        """Shows the guest's own lines that are no part of a look, once whole: the agent's start, what
        a signal ended, a measure."""
        end = self._reports.rfind("\n") + 1
        for line in self._reports[self._shown:end].splitlines():
            if line.startswith("zelmo: ") and not line.startswith(LOOK_LINES):
                print(f"--- {self.seconds():.1f} s after QEMU started: {line}", flush=True)
        self._shown = max(self._shown, end)

    @property
    def reports(self) -> str:
        """All that came out on the reports port (on a board with one port, the console's too)."""
        return self._reports

    @property
    def look(self) -> look.Look | None:
        """The newest whole look that the agent reported."""
        if self._look[0] != len(self._reports):
            newest = look.newest_look(self._reports)
            if self.verbose and newest is not None and newest != self._look[1]:
                print(f"--- {self.seconds():.1f} s after QEMU started ---\n{newest}", flush=True)
            self._look = (len(self._reports), newest)
        return self._look[1]

    def send(self, text: str) -> None:
        """TEXT on the console's serial port, as the answer typed there; nothing once QEMU has ended."""
        try:
            self._ports["console"].sendall(text.encode())
        except (BrokenPipeError, ConnectionResetError):
            pass

    # --- The keyboard ---

    def type(self, text: str) -> None:
        """Presses the keys of TEXT on the emulated keyboard, at a fast typist's pace."""
        for char in text:
            keys = KEYS.get(char)
            if keys is None:
                raise ValueError(f"no key types {char!r}")
            self._ask("send-key", keys=[{"type": "qcode", "data": key} for key in keys])
            self._pump(KEY_INTERVAL)

    def press(self, *keys: str) -> None:
        """Presses KEYS together, by QEMU's names: ("ctrl", "c") for Ctrl-C."""
        self._ask("send-key", keys=[{"type": "qcode", "data": key} for key in keys])
        self._pump(KEY_INTERVAL)

    # --- The display ---

    def drawn(self, png: bool = False) -> bytes:
        """What the board's display shows now, as QEMU draws it: a screendump, a PPM (or a PNG, smaller and
        slower)."""
        self._ask("screendump", filename=str(self._dump_path), format="png" if png else "ppm")
        try:
            return self._dump_path.read_bytes()
        finally:
            self._dump_path.unlink(missing_ok=True)

    # --- Waiting ---

    def wait(self, what: str, condition: Callable[[], T | None], limit: float = 60,
             shown: Callable[[], str] = lambda: "") -> T:
        """Waits until CONDITION gives something, for LIMIT seconds at most, and returns that. Fails at
        once when the kernel panics or QEMU ends first; a failure shows what SHOWN gives too."""
        deadline = time.monotonic() + limit
        while True:
            alive = self.running
            self._pump(0.05)
            # Whatever else it shows, a guest whose kernel panicked has failed.
            if PANIC in self.console:
                # The panic's reason ends its line, and may reach the port a moment after the line begins.
                until = time.monotonic() + 5
                while ("\n" not in self.console.split(PANIC, 1)[1] and time.monotonic() < until
                       and (self.running or self._selector.get_map())):
                    self._pump(0.05)
                raise self.failure(f"{what}: the kernel panicked", shown())
            result = condition()
            if result:
                return result
            if not alive:
                raise self.failure(f"{what}: QEMU ended (status {self._qemu.returncode}) before it was seen",
                                   shown())
            if time.monotonic() > deadline:
                raise self.failure(f"{what}: not seen in {limit:g} s", shown())

    def seconds(self) -> float:
        """Seconds since QEMU started."""
        return time.monotonic() - self.started

    def failure(self, what: str, also: str = "") -> Failed:
        """A failure that says WHAT, and shows where the guest was, and ALSO."""
        newest = self.look
        shown = [f"FAIL {what} ({self.seconds():.1f} s after QEMU started)"]
        if newest is not None:
            shown += ["--- the newest look ---", str(newest)]
        if also:
            shown.append(also)
        elif self.board.two_ports:
            shown += ["--- the reports port ---", self._reports.rstrip("\n")]
        tail = "\n".join(self.console.rstrip("\n").split("\n")[-40:])
        shown += ["--- the kernel's console, the last lines ---", tail]
        return Failed("\n".join(shown))
