# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The command line of ``scripts/boot``: which boot, of what, and its exit status."""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
from pathlib import Path
from types import FrameType
from typing import NoReturn

from . import cache, demo, images, keyboard, serial
from .console import Console
from .inits import INITS
from .host import BOARDS, Failed, Skip, build, is_root, need_packages
from .machine import Machine

# Each init as --help tells it, by its record.
INIT_LIST = "\n".join(f"{'':29}{init.name}: {init.about}" for init in INITS.values())
USAGE = f"""\
usage: scripts/boot [--case NAME] [--init INIT] [--arch ARCH] [OPTION...]

Boots a tiny Zelmo in QEMU around a freshly built zelmo-handoff: a kernel, busybox, the hand-off and
the guest's own files from scripts/guest and contrib/.

  scripts/boot               the demo: tty1 in this terminal (80x25 at least), started by the init
                             recipe of contrib/init. Leave it with `poweroff` in the guest, or
                             Esc 2 then `quit` in the QEMU monitor.
  scripts/boot --case NAME   one automated boot, checked; exits 0 when it passes. NAME:
                             enter_alone, typed_path, missing, as_init, console_held: answered on the
                             serial port; with --init, keyboard: typed on tty1's keyboard, tty1 read
                             by an agent; held: tty1 held by another session for 4 s first; and
                             no_handoff and no_tty1: the hand-off left out, or tty1 that cannot be
                             opened, and how hard the init tries to start the hand-off then; stop:
                             the service stopped and started by the init's own commands while the
                             shell runs a sleep, which must both be hung up; stubborn: the service
                             restarted while it runs a sleep that ignores the hangup, which must be
                             killed, and the prompt come back; poweroff: the init's
                             power-off command typed in the shell, which must be hung up; login:
                             Enter's root console login (login's environment, who, last, clear,
                             loginctl under systemd), and a path typed after it with no
                             environment; idle:
                             measured, not checked: what the guest and QEMU do while tty1 sits at
                             the prompt (bench/boots shows it for each init); first_prompt, and
                             first_prompt_getty with the distribution's own console program in
                             the hand-off's place: measured, not checked: when tty1 first shows a
                             prompt, by the guest's clock (bench/first-prompt compares them); soak:
                             turns in a row (--turns N, default 30), a typo and a shell that exits in
                             turn: every prompt must come, and no processes, descriptors, zombies
                             or memory of init, supervisors and keeper grow (bench/soak runs 200).
  scripts/boot --init systemd --case package --deb FILE --upgrade FILE
                             the Debian package FILE installed with dpkg into Debian's root, which it
                             must not enable by itself; enabled, booted, typed at; the upgrade
                             installed from the shell the hand-off became, which must live on; purged
                             afterwards, which must leave no link behind.
  scripts/boot --fetch       only fetch the kernel and busybox (and what --init needs).
  --init {"|".join(INITS)}
                             the hand-off started by that init, with its file from contrib/ as
                             `cmake --install` puts it, and Debian's packages for the machine booted;
                             without --case: the demo, under that init:
{INIT_LIST}
  --arch amd64|arm64         the machine booted (default amd64): arm64 is QEMU's virt board, given a
                             virtio keyboard under --init. It has no display: the demo is amd64 only.

Options: --handoff FILE (zelmo-keep-tty1 is taken from beside it), --probe FILE and --error-text FILE
(the C library's error texts, from a program built like the hand-off; the guest's agent, zelmo-agent, is
taken from beside it) use those executables instead of building them in build-boot/ (build-boot-arm64/
for --arch arm64), a folder of the tool's own; under --init, FILE's folder is the build that is installed.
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


def parse(argv: list[str]) -> argparse.Namespace:
    parser = Parser(prog="scripts/boot", usage=USAGE, add_help=False)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("--case", choices=(*serial.SERIAL_CASES, *keyboard.KEYBOARD_CASES))
    parser.add_argument("--init", choices=tuple(INITS))
    parser.add_argument("--arch", choices=tuple(BOARDS), default="amd64")
    parser.add_argument("--fetch", action="store_true")
    for option in ("--handoff", "--probe", "--error-text", "--deb", "--upgrade"):
        parser.add_argument(option, type=Path)
    parser.add_argument("--turns", type=int)
    args = parser.parse_args(argv)
    if args.help:
        print(USAGE)
        sys.exit(0)
    if args.case in serial.SERIAL_CASES and args.init:
        misuse(f"the case {args.case} goes without --init")
    if args.case in keyboard.KEYBOARD_CASES and not args.init:
        misuse(f"the case {args.case} goes with --init")
    if args.case in ("stop", "stubborn") and not INITS[args.init].stop:
        served = "|".join(init.name for init in INITS.values() if init.stop)
        misuse(f"the case {args.case} goes with --init {served}: the others have no service to stop")
    if args.turns is not None and (args.case != "soak" or args.turns < 2):
        misuse("--turns N goes with --case soak, and N is 2 at least")
    if args.case == "package" and not INITS[args.init].systemd_root:
        misuse("the case package goes with --init systemd")
    if args.case == "package" and not (args.deb and args.deb.is_file() and args.upgrade and args.upgrade.is_file()):
        misuse("the case package needs --deb FILE and --upgrade FILE")
    if not args.case and not args.fetch and not BOARDS[args.arch].has_display:
        misuse("the demo is amd64 only: QEMU's virt board has no display (to follow tty1 there: "
               f"ZELMO_BOOT_VERBOSE=1 scripts/boot --arch {args.arch} --init INIT --case keyboard)")
    return args


def interrupted(number: int, frame: FrameType | None) -> None:
    # Unwinds, so that every QEMU is ended and the terminal restored on the way out.
    sys.exit(130)


def main(argv: list[str]) -> int:
    args = parse(argv)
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
    board = BOARDS[args.arch]
    if args.init:
        board = board.typed_at()
    try:
        need_packages(board.qemu_package, "cpio")
    except Skip:
        raise Skip("skipped: QEMU is not installed")
    handoff, probe, error_text = args.handoff, args.probe, args.error_text
    if not args.fetch and (not handoff or (args.case and not (probe and error_text))):
        built = build(args.arch)
        handoff = handoff or built / "zelmo-handoff"
        probe = probe or built / "tests" / "probe"
        error_text = error_text or built / "tests" / "error-text"

    # The arm64 image takes its busybox's applets from the amd64 busybox of the same version.
    host_kernel = cache.kernel("amd64")
    kernel = cache.kernel(args.arch)
    init = INITS[args.init or "script"]
    init_debs = tuple(cache.init_debs(init.name, init.packages, args.arch)) if init.packages else ()
    getty = args.case == "first_prompt_getty"
    getty_debs = tuple(cache.init_debs(f"{init.name}-getty", init.getty_packages, args.arch)) \
        if getty and init.getty_packages else ()
    systemd_root = cache.systemd_root(args.arch) if init.systemd_root else None
    if args.fetch:
        return
    if kernel.busybox_version != host_kernel.busybox_version:
        raise Failed(f"busybox for {args.arch} is not the version of amd64's, whose applets it is given; "
                     "fetch both anew")
    if args.case == "as_init" and not is_root():
        raise Skip("skipped: the image for init needs device nodes, which only root can make")
    if handoff and args.case != "as_init" and not images.keeper_beside(handoff).is_file():
        raise Failed(f"no zelmo-keep-tty1 beside {handoff}: build both, from the same tree")
    applets = subprocess.run([str(host_kernel.busybox), "--list"], capture_output=True, text=True,
                             check=True).stdout.split()
    parts = images.Parts(board=board, kernel=kernel, applets=tuple(applets), handoff=handoff, probe=probe,
                         error_text=error_text,
                         agent=error_text.with_name("zelmo-agent") if error_text and not is_demo else None,
                         hold=keyboard.HOLD if args.case == "held" else None,
                         stop=args.case if args.case in ("stop", "stubborn") else None,
                         unusable=keyboard.UNUSABLE.get(args.case), idle=args.case == "idle",
                         facts=init.facts(keyboard.RATE_SECONDS),
                         systemd_root=systemd_root, init_debs=init_debs, deb=args.deb,
                         upgrade=args.upgrade, first_prompt=args.case in ("first_prompt", "first_prompt_getty"),
                         getty=getty, getty_debs=getty_debs)
    verbose = bool(os.environ.get("ZELMO_BOOT_VERBOSE"))
    with tempfile.TemporaryDirectory(prefix="zelmo-boot-") as folder:
        work = Path(folder)
        if is_demo:
            demo.run(board, kernel.image, images.build(init.build, parts, work), work)
            return
        if args.case in serial.SERIAL_CASES:
            case = serial.SERIAL_CASES[args.case]
            image = images.build(case.image, parts, work)
            with Machine(board, kernel.image, image, work, serial.serial_append(case, board.console_port)) as m:
                serial.run_serial(case, m, error_text, verbose)
            print(f"boot {args.case} ({args.arch}): passed")
            return
        image = images.build(images.debian_package if args.case == "package" else init.build, parts, work)
        extra: dict[str, object] = {}
        if args.case == "soak" and args.turns is not None:
            extra["turns"] = args.turns
        if args.case == "package":
            extra["version"] = subprocess.run(["dpkg-deb", "-f", str(args.upgrade), "Version"],
                                              capture_output=True, text=True, check=True).stdout.strip()
        # The soak's agent counts the whole machine at each prompt.
        census = " zelmo_census" if args.case == "soak" else ""
        with Machine(board, kernel.image, image, work, f"console={board.console_port} panic=-1 quiet{census}",
                     verbose=verbose) as m:
            keyboard.KEYBOARD_CASES[args.case](Console(m, image), init, image, **extra)
        if m.cost is not None:
            cpu, wall = m.cost
            print(f"boot {args.case} ({args.init}): QEMU used {cpu:.1f} s of the host's CPU in {wall:.1f} s, "
                  f"{cpu / wall:.0%} of a core")
        print(f"boot {args.case} ({args.init}): passed")
