# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The command line of ``scripts/boot``: which boot, of what, and its exit status."""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path
from types import FrameType
from typing import NoReturn

from . import cache, cases, demo, images, keyboard
from .cases import CASES
from .console import Console
from .inits import INITS
from .host import BOARDS, Failed, Skip, build, is_root, need_packages
from .machine import Machine
from .serial import run_serial, serial_append

# Each init, each case and each board's screens as --help tells them, by their records.
INIT_LIST = "\n".join(f"{'':29}{init.name}: {init.about}" for init in INITS.values())
SCREEN_LIST = "\n".join(
    textwrap.fill(f"{arch} {screen.name}{' (default)' if screen == board.screen else ''}: {screen.about}", 105,
                  initial_indent=" " * 29, subsequent_indent=" " * 31)
    for arch, board in BOARDS.items() for screen in board.screens)
SCREENS = tuple(dict.fromkeys(screen.name for board in BOARDS.values() for screen in board.screens))
CASE_LIST = cases.help_text(29, 105)
# The options that some cases take: each case's record names its own.
OPTIONS = {"turns": "--turns N", "deb": "--deb FILE", "upgrade": "--upgrade FILE"}
# Those that make the case's image, rather than go to its function.
IMAGE_OPTIONS = ("deb", "upgrade")
USAGE = f"""\
usage: scripts/boot [--case NAME] [--init INIT] [--arch ARCH] [OPTION...]

Boots a tiny Zelmo in QEMU around a freshly built zelmo-handoff: a kernel, busybox, the hand-off and
the guest's own files from scripts/guest and contrib/.

  scripts/boot               the demo: tty1 in this terminal (80x25 at least), started by the init
                             recipe of contrib/init. Leave it with `poweroff` in the guest, or
                             Esc 2 then `quit` in the QEMU monitor.
  scripts/boot --case NAME   one automated boot, checked; exits 0 when it passes. NAME:
{CASE_LIST}
  scripts/boot --fetch       only fetch the kernel and busybox (and what --init needs).
  scripts/boot --boots glibc|musl
                             the boots that ctest declares for that build on --arch, a line each:
                             NAME TIMEOUT SLOTS COST FIXTURE,... ARGUMENT...
  scripts/boot --table       the cases as doc/boots.md's table shows them.
  --init {"|".join(INITS)}
                             the hand-off started by that init, with its file from contrib/ as
                             `cmake --install` puts it, and Debian's packages for the machine booted;
                             without --case: the demo, under that init:
{INIT_LIST}
  --arch amd64|arm64         the machine booted (default amd64): arm64 is QEMU's virt board, given a
                             virtio keyboard under --init. It has no display of its own.
  --screen {"|".join(SCREENS)}
                             what tty1 is drawn on, by the machine's firmware, display and kernel
                             (under UEFI, Debian's ovmf or qemu-efi-aarch64, installed where missing):
{SCREEN_LIST}
                             The demo needs a text console, the only one QEMU's curses display draws:
                             it is amd64's vga only.

Options: --handoff FILE (zelmo-keep-tty1 is taken from beside it), --probe FILE and --error-text FILE
(the C library's error texts, from a program built like the hand-off; the guest's agent, zelmo-agent, is
taken from beside it) use those executables instead of building them in build-boot/ (build-boot-arm64/
for --arch arm64), a folder of the tool's own; under --init, FILE's folder is the build that is installed.
The demo's agent, which tells its figures, is the one in tests/ of --handoff's build.
ZELMO_CACHE is where the kernel and busybox are kept, a folder an architecture (default
~/.cache/zelmo-boot); ZELMO_BOOT_VERBOSE=1 shows the serial ports of a passing boot too, and under
--init each new look at tty1 as it comes, its screen and its processes, and the guest's other reports
(the agent's start, what a signal ended).
Exit status: 0 when the boot passed, or the demo's guest powered off (or the monitor's `quit` ended
it); 1 when a check failed, or the demo could not run (no terminal on standard input and output, too
small a one, a missing package, a failed build) or its QEMU failed; 2 for a wrong command line; 77 when
a checked boot or --fetch is skipped; 130 when an INT, a TERM or a HUP stopped it."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        misuse(message)


def misuse(message: str) -> NoReturn:
    print(f"scripts/boot: {message}\n{USAGE.splitlines()[0]}\n(scripts/boot --help tells more)", file=sys.stderr)
    sys.exit(2)


def turns(text: str) -> int:
    number = int(text)
    if number < 2:
        raise argparse.ArgumentTypeError(f"N is 2 at least, not {number}")
    return number


def parse(argv: list[str]) -> argparse.Namespace:
    parser = Parser(prog="scripts/boot", usage=USAGE, add_help=False)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("--case", choices=tuple(CASES))
    parser.add_argument("--init", choices=tuple(INITS))
    parser.add_argument("--arch", choices=tuple(BOARDS), default="amd64")
    parser.add_argument("--screen", choices=SCREENS)
    parser.add_argument("--fetch", action="store_true")
    parser.add_argument("--boots", choices=cases.LIBCS)
    parser.add_argument("--table", action="store_true")
    for option in ("--handoff", "--probe", "--error-text", "--deb", "--upgrade"):
        parser.add_argument(option, type=Path)
    parser.add_argument("--turns", type=turns)
    args = parser.parse_args(argv)
    if args.help:
        print(USAGE)
        sys.exit(0)
    if (args.boots or args.table) and (args.case or args.init or args.fetch):
        misuse("--boots and --table go without --case, --init or --fetch")
    case = CASES.get(args.case)
    if case is not None:
        if case.answered is not None and args.init:
            misuse(f"the case {case.name} goes without --init")
        if case.answered is None and not args.init:
            misuse(f"the case {case.name} goes with --init")
        if args.init and args.init not in case.inits:
            misuse(f"the case {case.name} goes with --init {'|'.join(case.inits)}: {case.why}")
    given = [option for option in OPTIONS if getattr(args, option) is not None]
    for option in given:
        if case is None or option not in case.options:
            takers = "|".join(other.name for other in CASES.values() if option in other.options)
            misuse(f"{OPTIONS[option]} goes with --case {takers}")
    if case is not None and case.needs_all and len(given) < len(case.options):
        misuse(f"the case {case.name} needs {' and '.join(OPTIONS[option] for option in case.options)}")
    if any(path and not path.is_file() for path in (args.deb, args.upgrade)):
        misuse("--deb and --upgrade name Debian packages, files")
    board = BOARDS[args.arch]
    if args.screen and args.screen not in (screen.name for screen in board.screens):
        arches = (arch for arch, other in BOARDS.items() if args.screen in (screen.name for screen in other.screens))
        misuse(f"--screen {args.screen} goes with --arch {'|'.join(arches)}")
    if args.case or args.fetch or args.boots or args.table:
        return args
    if not board.has_display:
        misuse("the demo is amd64 only: QEMU's virt board has no display of its own (to follow tty1 there: "
               f"ZELMO_BOOT_VERBOSE=1 scripts/boot --arch {args.arch} --init INIT --case keyboard)")
    if args.screen not in (None, board.screen.name):
        misuse("the demo shows tty1 through QEMU's curses display, which draws the text console alone: "
               f"--screen {board.screen.name}")
    return args


def interrupted(number: int, frame: FrameType | None) -> None:
    # Unwinds, so that every QEMU is ended and the terminal restored on the way out.
    sys.exit(130)


def main(argv: list[str]) -> int:
    args = parse(argv)
    if args.boots:
        print(cases.boot_lines(args.arch, args.boots), end="")
        return 0
    if args.table:
        print(cases.table(), end="")
        return 0
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    is_demo = not args.case and not args.fetch
    if is_demo and (wrong := demo.unfit_terminal()):
        print(f"scripts/boot: {wrong}", file=sys.stderr)
        return 1
    try:
        boot(args, is_demo)
        return 0
    except Skip as skipped:
        print(f"scripts/boot: {skipped}", file=sys.stderr)
        # A test that cannot run here is skipped, with the reason; the demo fails instead.
        return 1 if is_demo else 77
    except Failed as failed:
        text = str(failed)
        print(text if text.startswith("FAIL") else f"FAIL {text}")
        return 1


def boot(args: argparse.Namespace, is_demo: bool) -> None:
    case = CASES.get(args.case)
    board = BOARDS[args.arch].on(args.screen or BOARDS[args.arch].screen.name)
    if args.init:
        board = board.typed_at()
    try:
        need_packages(board.qemu_package, "cpio")
    except Skip:
        raise Skip("skipped: QEMU is not installed")
    if board.screen.firmware:
        try:
            need_packages(board.screen.firmware)
        except Skip:
            raise Skip(f"skipped: the firmware of --screen {board.screen.name}, Debian's {board.screen.firmware}, "
                       "is not installed")
    handoff, probe, error_text = args.handoff, args.probe, args.error_text
    if not args.fetch and (not handoff or (case and not (probe and error_text))):
        built = build(args.arch)
        handoff = handoff or built / "zelmo-handoff"
        probe = probe or built / "tests" / "probe"
        error_text = error_text or built / "tests" / "error-text"

    # The arm64 image takes its busybox's applets from the amd64 busybox of the same version.
    host_kernel = cache.kernel("amd64")
    kernel = cache.kernel(args.arch, board.screen.generic)
    init = INITS[args.init or "script"]
    needs = case.needs if case else demo.NEEDS
    init_debs = tuple(cache.init_debs(init.name, init.packages, args.arch)) if init.packages else ()
    getty_debs = tuple(cache.init_debs(f"{init.name}-getty", init.getty_packages, args.arch)) \
        if needs.getty and init.getty_packages else ()
    systemd_root = cache.systemd_root(args.arch) if init.systemd_root else None
    if args.fetch:
        return
    if kernel.busybox_version != host_kernel.busybox_version:
        raise Failed(f"busybox for {args.arch} is not the version of amd64's, whose applets it is given; "
                     "fetch both anew")
    if case and case.root and not is_root():
        raise Skip(f"skipped: the image of the case {case.name} needs device nodes, which only root can make")
    applets = subprocess.run([str(host_kernel.busybox), "--list"], capture_output=True, text=True,
                             check=True).stdout.split()
    parts = images.Parts(board=board, kernel=kernel, applets=tuple(applets), handoff=handoff, probe=probe,
                         error_text=error_text, agent=agent_beside(handoff, error_text),
                         facts=init.facts(keyboard.RATE_SECONDS), systemd_root=systemd_root,
                         init_debs=init_debs, getty_debs=getty_debs, deb=args.deb, upgrade=args.upgrade)
    verbose = bool(os.environ.get("ZELMO_BOOT_VERBOSE"))
    with tempfile.TemporaryDirectory(prefix="zelmo-boot-") as folder:
        work = Path(folder)
        image = images.build(case.image if case and case.image else init.build, parts, needs, work)
        if case is None:
            demo.run(board, kernel.image, image, work)
            return
        if case.answered is not None:
            with Machine(board, kernel.image, image, work, serial_append(case.answered, board.console_port)) as m:
                run_serial(case.name, case.answered, m, error_text, verbose)
            print(f"boot {case.name} ({args.arch}): passed")
            return
        assert case.run is not None
        options = {name: getattr(args, name) for name in case.options
                   if name not in IMAGE_OPTIONS and getattr(args, name) is not None}
        append = " ".join(filter(None, (f"console={board.console_port} panic=-1 quiet", needs.kernel)))
        with Machine(board, kernel.image, image, work, append, verbose=verbose) as m:
            console = Console(m, image)
            case.run(console, init, image, **options)
        if m.cost is not None:
            cpu, wall = m.cost
            print(f"boot {case.name} ({args.init}): QEMU used {cpu:.1f} s of the host's CPU in {wall:.1f} s, "
                  f"{cpu / wall:.0%} of a core")
        print(f"boot {case.name} ({args.init}): passed{console.figures()}")


def agent_beside(handoff: Path | None, error_text: Path | None) -> Path | None:
    """The guest's agent, from beside the error texts' program, or from the hand-off's build."""
    if error_text is not None:
        return error_text.with_name("zelmo-agent")
    return handoff.parent / "tests" / "zelmo-agent" if handoff is not None else None
