# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The boot cases, one record each: all that the rig knows of a case, as ``inits`` holds all it knows of an
init. The command line's choices, its misuses and --help, what each image needs, the boots that ctest
declares (``scripts/boot --boots LIBC``, which tests/CMakeLists.txt reads as it configures) and the table
of doc/boots.md (``scripts/boot --table``) are taken from the records alone.

Adding a case means adding its record here, with its function in ``keyboard`` (or what is answered, for a
boot over the serial port), and its section in doc/boots.md; and, for a helper of its own in the guest, the
helper in scripts/guest, its systemd unit, and its line in the guest's /etc/rcS (and scripts/guest/script-init
where the init recipe's images need it); for an option of its own, the option in ``cli``.
"""

import textwrap
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from . import images, keyboard
from .images import Image, Needs, Stage
from .inits import INITS, Init
from .serial import Answered

EVERY = tuple(INITS)
# The inits proper, contrib/init aside: each starts the hand-off from its own file.
PROPER = tuple(name for name, init in INITS.items() if not init.recipe)
# The inits with a service that an administrator stops, starts and restarts.
SERVED = tuple(name for name, init in INITS.items() if init.stop)
ARCHES = ("amd64", "arm64")
LIBCS = ("glibc", "musl")
# The screens under UEFI that both boards have: the firmware's framebuffer, and a graphics driver's.
SCREENS = ("efifb", "drm")


@dataclass(frozen=True)
class Boots:
    """Boots of a case that ctest declares: under which inits (none, for a boot answered over the serial
    port), on which machines, in the builds for which C libraries, within how many seconds, on which of
    the boards' screens (by name, each a test of its own named after it; "": the board's own)."""

    inits: tuple[str, ...] = ()
    arches: tuple[str, ...] = ("amd64",)
    libcs: tuple[str, ...] = LIBCS
    timeout: int = 600
    screens: tuple[str, ...] = ("",)


def never(init: Init) -> bool:
    return False


def light(init: Init) -> bool:
    """The init's own work is light."""
    return not init.busy


def not_systemd(init: Init) -> bool:
    """Not systemd, whose own boot and tries keep the machine busy for a good while."""
    return not init.systemd_root


@dataclass(frozen=True)
class Case:
    """One boot case."""

    name: str
    # What it shows, in a sentence: for --help, and for doc/boots.md's table.
    about: str
    # Typed at on tty1's keyboard under an init: its function, given the console, the init's record and the
    # image. Or, without an init, answered over the serial port.
    run: Callable[..., None] | None = None
    answered: Answered | None = None
    # The builder of its image; none: its init's.
    image: Callable[[Stage], Image] | None = None
    needs: Needs = Needs()
    # The inits it goes with, and why not with the others, for the command line's misuse.
    inits: tuple[str, ...] = EVERY
    why: str = ""
    # Its boots in ctest, and their names.
    boots: tuple[Boots, ...] = ()
    test: str = "boot.{init}_{case}"
    # Under which inits it mostly waits, and takes half a core beside the other tests rather than a whole.
    waits: Callable[[Init], bool] = never
    # Among the longest: started first, so that the short ones fill the end.
    long: bool = False
    # Its own options of the command line: --deb and --upgrade make its image, any other is given to its
    # function by name; NEEDS_ALL: none may be left out.
    options: tuple[str, ...] = ()
    needs_all: bool = False
    # Its image holds device nodes, which only root can make.
    root: bool = False
    # Where it is run besides ctest, or instead.
    elsewhere: str = ""


def serial_case(name: str, about: str, answered: Answered, image: Callable[[Stage], Image] = images.child,
                root: bool = False) -> Case:
    """A boot answered over the serial port, on both machines, in every build."""
    return Case(name, about, answered=answered, image=image, inits=(), test="boot.{case}",
                boots=(Boots(arches=ARCHES, timeout=300),), root=root)


CASES = {case.name: case for case in (
    serial_case("enter_alone", "Enter on the serial console starts /bin/shel in the hand-off's own process, "
                "on tty1 greeted", Answered("\n", starts="/bin/shel")),
    serial_case("typed_path", "a path typed there starts that program, the same way",
                Answered("/bin/other-shell\n", starts="/bin/other-shell")),
    serial_case("missing", "a path to nothing: status 127 and the failure line, byte for byte, reach /init",
                Answered("/bin/missing\n")),
    serial_case("as_init", "the hand-off as init itself, answered once the kernel runs it",
                Answered("\n", starts="/bin/shel", as_init=True), images.as_init, root=True),
    serial_case("console_held", "tty1 held by another session for 5 s: the init recipe's keeper says so once, "
                "waits, then asks", Answered("", held=True), images.held),
    Case("keyboard", "typed at on tty1's keyboard: typos, Ctrl-C, shells that leave tty1 raw or spoiled, "
         "SysRq-K; every prompt comes, on a console as at boot", keyboard.keyboard, test="boot.{init}",
         boots=(Boots(EVERY, timeout=900),
                # The inits do not depend on the C library: on arm64 each is booted once, the two builds
                # between them booting all.
                Boots(("script", "busybox", "sysvinit", "openrc"), ("arm64",), ("glibc",), 900),
                Boots(("systemd", "runit", "s6", "finit"), ("arm64",), ("musl",), 900),
                # Under UEFI, on the firmware's framebuffer and with a graphics driver that takes tty1 over: the
                # firmware's and the kernel's, whatever the C library, and on arm64 in the build of each init.
                Boots(("busybox", "systemd"), ("amd64",), ("glibc",), 900, SCREENS),
                Boots(("busybox",), ("arm64",), ("glibc",), 900, SCREENS),
                Boots(("systemd",), ("arm64",), ("musl",), 900, SCREENS)),
         waits=light, long=True),
    Case("held", "tty1 held by another session for the first 4 s: the prompt comes once it lets go, after a "
         "try a second at most", keyboard.held,
         needs=Needs(("zelmo-agent", "zelmo-hold"), settings=(("zelmo-hold", f"{keyboard.HOLD}\n"),)),
         boots=(Boots(PROPER, timeout=900),)),
    # Without the hand-off the C library makes no difference: the glibc build alone.
    Case("no_handoff", "the hand-off left out of the image: the init tries to start it a few times a second "
         "at most", keyboard.tried, needs=Needs(("zelmo-rate",), without_handoff=True),
         boots=(Boots(EVERY, libcs=("glibc",)),), waits=not_systemd),
    Case("no_tty1", "tty1 that cannot be opened: the same", keyboard.tried,
         needs=Needs(("zelmo-break-tty1", "zelmo-rate")), boots=(Boots(EVERY),), waits=not_systemd),
    # The hangup is the init's and the kernel's, whatever the C library: the glibc build alone, as below.
    Case("stop", "the service stopped, started and restarted by the init's own commands: the shell and what "
         "it runs are hung up, and the prompt comes back", keyboard.stop,
         needs=Needs(("zelmo-agent", "zelmo-stop"), settings=(("zelmo-stop", "stop\n"),)), inits=SERVED,
         why="the others have no service to stop", boots=(Boots(SERVED, libcs=("glibc",)),)),
    Case("stubborn", "the service restarted while a program that ignores the hangup runs: it is killed within "
         "10 s, and the prompt comes back", keyboard.stubborn,
         needs=Needs(("zelmo-agent", "zelmo-stop"), settings=(("zelmo-stop", "stubborn\n"),)), inits=SERVED,
         why="the others have no service to restart", boots=(Boots(SERVED, libcs=("glibc",)),)),
    Case("poweroff", "the init's power-off command typed in the shell: the shell is hung up, and the machine "
         "is off within 60 s, with no timeout", keyboard.poweroff, boots=(Boots(EVERY, libcs=("glibc",)),)),
    Case("login", "Enter's root console login (login's environment, who, last, clear; loginctl under "
         "systemd), and a path typed after it with no environment", keyboard.login,
         boots=(Boots(EVERY, libcs=("glibc",)), Boots(("busybox",), ("arm64",), ("glibc",), 900),
                Boots(("systemd",), ("arm64",), ("musl",), 900)),
         waits=light),
    Case("soak", "turns in a row (--turns N, default 30), a typo and a shell that exits in turn: every prompt "
         "comes, and nothing of init, supervisors and keeper grows", keyboard.soak,
         needs=Needs(kernel="zelmo_census"), boots=(Boots(EVERY, libcs=("glibc",)),), waits=light, long=True,
         options=("turns",), elsewhere="bench/soak runs 200 turns"),
    Case("idle", "measured, not checked: what the guest and QEMU do while tty1 sits at the prompt",
         keyboard.idle, needs=Needs(("zelmo-rate", "zelmo-agent")),
         boots=(Boots(("busybox",), libcs=("glibc",)),), elsewhere="bench/boots shows it for each init"),
    Case("first_prompt", "measured, not checked: when tty1 first shows the hand-off's prompt, by the guest's "
         "clock", keyboard.first_prompt, needs=Needs(("zelmo-agent", "zelmo-first"),
                                                     settings=(("zelmo-first", "asking\n"),)),
         elsewhere="bench/first-prompt compares it with first_prompt_getty"),
    Case("first_prompt_getty", "the same, with the distribution's own console program in the hand-off's place",
         keyboard.first_prompt,
         needs=Needs(("zelmo-agent", "zelmo-first"), settings=(("zelmo-first", "prompt\n"),), getty=True),
         elsewhere="bench/first-prompt"),
    Case("undrawn", "tty1's screen left in graphics mode as the hand-off asks: the prompt is in /dev/vcsa1 and "
         "drawn nowhere, and the boot must fail", keyboard.undrawn, needs=Needs(("zelmo-agent", "zelmo-undraw")),
         elsewhere="tests/check-boot-fails.sh, which it must fail"),
    Case("package", "the Debian package (--deb FILE --upgrade FILE) installed into Debian's root, enabled, "
         "booted, upgraded under the shell it became, and purged", keyboard.package,
         image=images.debian_package, inits=("systemd",), why="it is installed into Debian's systemd root",
         options=("deb", "upgrade"), needs_all=True, elsewhere="tests/check-package.sh, as root"),
    Case("upgrade", "an earlier release's Debian package (--deb FILE), as an administrator had it, upgraded to "
         "this one's (--upgrade FILE) under the shell on tty1; the next prompt the new release's; then purged",
         keyboard.upgrade, image=images.debian_upgrade, inits=("systemd",),
         why="it is installed into Debian's systemd root", options=("deb", "upgrade"), needs_all=True,
         elsewhere="tests/check-package.sh, as root, for each package"),
)}


@dataclass(frozen=True)
class Boot:
    """One boot that ctest declares."""

    test: str
    case: Case
    init: Init | None
    timeout: int
    screen: str = ""

    @property
    def arguments(self) -> tuple[str, ...]:
        return ("--case", self.case.name, *(("--init", self.init.name) if self.init else ()),
                *(("--screen", self.screen) if self.screen else ()))

    @property
    def slots(self) -> int:
        """Its share of the machine, in ctest's "cpu" slots, two a core."""
        return 1 if self.init is not None and self.case.waits(self.init) else 2

    @property
    def cost(self) -> int:
        """ctest starts the boots of greater cost first: under systemd, which waits for Debian's root to be
        made, then the longest."""
        return 200 if self.init is not None and self.init.systemd_root else 100 if self.case.long else 0

    @property
    def fixtures(self) -> tuple[str, ...]:
        return ("boot", "systemd_root") if self.init is not None and self.init.systemd_root else ("boot",)


def boots(arch: str, libc: str) -> Iterator[Boot]:
    """The boots that ctest declares for the build for LIBC on ARCH."""
    for case in CASES.values():
        for declared in case.boots:
            if arch in declared.arches and libc in declared.libcs:
                for name in declared.inits or ("",):
                    init = INITS[name] if name else None
                    for screen in declared.screens:
                        test = case.test.format(init=name, case=case.name) + (f"_{screen}" if screen else "")
                        yield Boot(test, case, init, declared.timeout, screen)


def boot_lines(arch: str, libc: str) -> str:
    """The boots as tests/CMakeLists.txt reads them: NAME TIMEOUT SLOTS COST FIXTURE,... ARGUMENT... a line."""
    return "".join(f"{boot.test} {boot.timeout} {boot.slots} {boot.cost} {','.join(boot.fixtures)} "
                   f"{' '.join(boot.arguments)}\n" for boot in boots(arch, libc))


def _names(names: tuple[str, ...]) -> str:
    return "every init" if names == EVERY else ", ".join(names)


def _where(declared: Boots, serial: bool) -> str:
    arches = " and ".join({"amd64": "x86-64", "arm64": "arm64"}[arch] for arch in declared.arches)
    inits = "" if serial else f" under {_names(declared.inits)}"
    libcs = "" if set(declared.libcs) == set(LIBCS) else f" (the {' and '.join(declared.libcs)} build)"
    return f"{arches}{inits}{libcs}"


def table() -> str:
    """doc/boots.md's table of the cases: a row each, with the tests that boot it and what it shows."""
    rows = ["| case | its tests | what it shows |", "|---|---|---|"]
    for case in CASES.values():
        inits = {name for declared in case.boots for name in declared.inits}
        test = case.test.format(init=inits.pop() if len(inits) == 1 else "INIT", case=case.name)
        # The boots on the boards' own screens, then those on each set of other screens.
        told = []
        for screens in dict.fromkeys(declared.screens for declared in case.boots):
            where = "; ".join(_where(declared, case.answered is not None) for declared in case.boots
                              if declared.screens == screens)
            on = f"`{test}_SCREEN` for `--screen {'|'.join(screens)}`" if screens != ("",) else f"`{test}`"
            told.append(f"{on}: {where}")
        tests = "; ".join(filter(None, (". ".join(told), case.elsewhere)))
        # Its section's anchor, as the page's headings make them.
        rows.append(f"| [`{case.name}`](#{case.name}) | {tests} | {case.about} |")
    return "\n".join(rows) + "\n"


def help_text(indent: int, width: int) -> str:
    """The cases as --help lists them: those answered over the serial port, then those typed at under an
    init, with the inits they go with where not every one."""
    def told(case: Case) -> str:
        goes = f" (--init {'|'.join(case.inits)})" if case.answered is None and case.inits != EVERY else ""
        return textwrap.fill(f"{case.name}{goes}: {case.about}", width, initial_indent=" " * (indent + 2),
                             subsequent_indent=" " * (indent + 4))
    serial = [told(case) for case in CASES.values() if case.answered is not None]
    typed = [told(case) for case in CASES.values() if case.answered is None]
    return "\n".join([" " * indent + "without --init, answered on the serial port:", *serial,
                      " " * indent + "with --init, typed at on tty1's keyboard, tty1 read by an agent:", *typed])
