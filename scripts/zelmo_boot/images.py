# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The images the kernel boots as its initramfs: one builder for each kind.

Each builder lays its files in a stage folder and says what its image holds. What they share is in
``Stage``: busybox with its applets, the hand-off as a build installs it, the boot tests' eyes, Debian's
systemd root. Adding an init means adding one builder here, and its record in ``inits``.
"""

import gzip
import os
import shutil
import subprocess
from collections.abc import Callable
from dataclasses import dataclass, replace
from pathlib import Path

from .cache import Kernel
from .host import CONTRIB, GUEST, TTY1_NODE, Board, Failed, install_build, is_root, need_packages, runs_here

EXAMPLES = Path("usr/share/doc/zelmo-handoff/examples")
# What a system has for root's login: root in the password, group and shadow databases, with root's home and
# shell as a small system has them, and no password (login -f asks for none).
PASSWD = "root:x:0:0:root:/root:/bin/sh\n"
GROUP = "root:x:0:\n"
SHADOW = "root:*:20000:0:99999:7:::\n"
# A machine id of its own for Debian's root: a first boot would ask questions on the console.
MACHINE_ID = "5a656c6d6f2068616e646f6666000001\n"


@dataclass(frozen=True)
class Parts:
    """What the images are made of, as the command line and the cache give it: the board's kernel and
    busybox, the executables under test, and the packages fetched for the init."""

    board: Board
    kernel: Kernel
    # busybox lists its applets only where it runs: an arm64 image takes the list from the amd64
    # busybox of the same version.
    applets: tuple[str, ...]
    handoff: Path
    probe: Path | None = None
    error_text: Path | None = None
    # The guest's agent, the boot tests' eyes (which also shows tty1's screen in the serial boots, and tells
    # the demo's figures).
    agent: Path | None = None
    # What the guest's helpers know of the init (its record's facts): how to tell that its boot is done,
    # its administrator's commands, how long the rate is measured.
    facts: str = ""
    systemd_root: Path | None = None
    # Debian's packages of the init, for the inits that busybox does not have, and of the distribution's
    # own console program, where a case puts it in the hand-off's place.
    init_debs: tuple[Path, ...] = ()
    getty_debs: tuple[Path, ...] = ()
    # The Debian package to install, and its upgrade.
    deb: Path | None = None
    upgrade: Path | None = None


@dataclass(frozen=True)
class Needs:
    """What a boot asks of its image beyond what it is made of, as its case's record says it: the guest's
    helpers, each started at boot by /etc/rcS, the script's /init or a systemd unit of its own, the
    settings they read in /etc, and what the image leaves out or puts in the hand-off's place."""

    # The agent alone, which reports what tty1 shows and the processes it controls; or beside it, or in its
    # place where its work would fall into a measure, helpers of scripts/guest.
    helpers: tuple[str, ...] = ("zelmo-agent",)
    # /etc/NAME with TEXT, for each (NAME, TEXT): another session's hold of tty1, the administrator's plan.
    settings: tuple[tuple[str, str], ...] = ()
    # The hand-off left out of the image, as when its package is removed and the init's line kept.
    without_handoff: bool = False
    # The distribution's own console program on tty1 in the hand-off's place, as the init's own file starts
    # it (busybox's getty, Debian's agetty, finit's own), from the getty's packages where it needs them.
    getty: bool = False
    # Words on the kernel's command line, for the agent.
    kernel: str = ""


@dataclass(frozen=True)
class Image:
    """An initramfs, and how the kernel is to boot it."""

    initramfs: Path
    # The kernel's command line, beyond the console: init= and the like.
    append: str = ""
    memory: str = "256M"
    # Where the image has the hand-off.
    handoff: str = "/sbin/zelmo-handoff"
    # The tree the image was packed from.
    stage: Path = Path()
    # The distribution's own console program is on tty1 in the hand-off's place.
    getty: bool = False


class Stage:
    """A folder that becomes an image, with the steps the builders share."""

    def __init__(self, parts: Parts, needs: Needs, work: Path) -> None:
        self.parts = parts
        self.needs = needs
        self.work = work
        self.root = work / "stage"
        self.root.mkdir()

    def put(self, source: Path, target: str, mode: int = 0o755) -> None:
        """SOURCE as TARGET in the image."""
        path = self.root / target.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, path)
        path.chmod(mode)

    def write(self, target: str, text: str, mode: int = 0o644) -> None:
        path = self.root / target.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(mode)

    def guest(self, *names: str, into: str = "/bin", mode: int = 0o755) -> None:
        """The guest's own files of scripts/guest, into that folder."""
        for name in names:
            self.put(GUEST / name, f"{into}/{name}", mode)

    def busybox(self) -> None:
        """busybox and its applets in /bin (its login the system's), the hand-off in /sbin, root's entries
        in the password databases, the login shell's profile."""
        for folder in ("bin", "sbin", "dev", "proc", "sys", "tmp", "root", "etc", "run", "var/log"):
            (self.root / folder).mkdir(parents=True, exist_ok=True)
        # /var/run, as a Debian machine links it: where the login records are (which /etc/rcS makes at
        # boot), and where finit's initctl reaches finit.
        (self.root / "var" / "run").symlink_to("/run")
        # The shell opens /dev/null for a job in the background, even before devtmpfs covers /dev.
        self.write("/dev/null", "")
        self.put(self.parts.kernel.busybox, "/bin/busybox")
        for applet in self.parts.applets:
            link = self.root / "bin" / applet
            if not link.exists():
                link.symlink_to("busybox")
        self.put(self.parts.handoff, "/sbin/zelmo-handoff")
        self.write("/etc/passwd", PASSWD)
        self.write("/etc/group", GROUP)
        self.write("/etc/shadow", SHADOW, 0o600)
        self.guest("profile", into="/etc", mode=0o644)

    def recipe(self) -> None:
        """contrib/init as /sbin/zelmo-init, and zelmo-keep-tty1, which it keeps the hand-off on tty1 with,
        from the hand-off's build; and /bin/shel as the install lays it, alone of the install's files, for
        these images carry the hand-off and the keeper in /sbin, where contrib/init starts them."""
        self.put(CONTRIB / "init", "/sbin/zelmo-init")
        self.put(self.keeper(), "/sbin/zelmo-keep-tty1")
        installed = self.work / "installed"
        install_build(self.parts.handoff.parent, installed)
        target = Path(os.readlink(installed / "bin" / "shel"))
        self.put(installed / target.relative_to("/"), str(target))
        (self.root / "bin").mkdir(exist_ok=True)
        (self.root / "bin" / "shel").symlink_to(target)

    def keeper(self) -> Path:
        """zelmo-keep-tty1 of the hand-off's build, which the init recipe and the install both take."""
        keeper = keeper_beside(self.parts.handoff)
        if not keeper.is_file():
            raise Failed(f"no zelmo-keep-tty1 beside {self.parts.handoff}: build both, from the same tree")
        return keeper

    def agent(self, bin: str = "/bin") -> None:
        """The agent in BIN, for an /init that asks it to look, or for the helpers."""
        if self.parts.agent is None or not self.parts.agent.is_file():
            raise Failed(f"no zelmo-agent at {self.parts.agent}: build it with the hand-off, from the same tree")
        self.put(self.parts.agent, f"{bin}/zelmo-agent")

    def installed(self) -> None:
        """The hand-off and its files where ``cmake --install --prefix /usr`` puts them, from the build
        that made it: /bin/shel too, a link to the shel it installs."""
        self.keeper()
        install_build(self.parts.handoff.parent, self.root)

    def merged_usr(self) -> None:
        """/bin as a link to usr/bin, as in Debian's root, which this stage is unpacked over: the kernel's
        unpacker puts an entry in place of one of another kind, and a folder bin would take the place of
        the root's link, and with it all of /usr/bin."""
        (self.root / "usr" / "bin").mkdir(parents=True, exist_ok=True)
        (self.root / "bin").symlink_to("usr/bin")

    def check_merged_usr(self) -> None:
        if os.readlink(self.root / "bin") != "usr/bin":
            raise Failed(f"the stage's bin is no longer a link to usr/bin: {self.root / 'bin'}")

    def debs(self) -> None:
        """The init's Debian packages, unpacked over the image."""
        for deb in self.parts.init_debs:
            subprocess.run(["dpkg-deb", "-x", str(deb), str(self.root)], check=True)
        # Where the init and its services keep what lasts until the machine goes down.
        (self.root / "run").mkdir(exist_ok=True)

    def agetty(self) -> None:
        """Debian's agetty, alone out of util-linux (whose other programs would take busybox's applets'
        places), as /sbin/agetty and, as Debian links it, /sbin/getty."""
        util_linux = next(deb for deb in self.parts.getty_debs if deb.name.startswith("util-linux_"))
        _extract(util_linux, self.root, "./sbin/agetty")
        (self.root / "sbin" / "getty").unlink(missing_ok=True)
        (self.root / "sbin" / "getty").symlink_to("agetty")

    def service(self, supervisor: str, folder: str) -> None:
        """contrib/'s service directory for SUPERVISOR, as installed, copied into FOLDER, as the README
        tells an administrator to."""
        shutil.copytree(self.root / EXAMPLES / supervisor / "zelmo-handoff",
                        self.root / folder.lstrip("/") / "zelmo-handoff")

    def example(self, name: str, target: str) -> None:
        """contrib/'s NAME, as installed, copied to TARGET with its mode, as the README tells an
        administrator to."""
        path = self.root / target.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(self.root / EXAMPLES / name, path)

    def enable(self, command: tuple[str, ...], link: str, to: str) -> None:
        """The service enabled by the init's own COMMAND, run in the image as the README tells an
        administrator to, where this is root (chroot) and the image's programs run here; elsewhere, the
        LINK to TO that the command makes."""
        if is_root() and runs_here(self.parts.board.arch):
            subprocess.run(["chroot", str(self.root), *command], check=True, stdout=subprocess.DEVNULL)
        else:
            path = self.root / link.lstrip("/")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.symlink_to(to)
        if not (self.root / link.lstrip("/")).is_symlink():
            raise Failed(f"{' '.join(command)} made no {link}")

    def inittab(self, head: str, line: str) -> None:
        """/etc/inittab: the guest's head for this init, then contrib/'s line as installed."""
        self.write("/etc/inittab", (GUEST / head).read_text() + (self.root / EXAMPLES / line).read_text())

    def eyes(self, bin: str = "/bin") -> None:
        """The guest's helpers that the boot needs, in BIN, with what they read: the init's facts and the
        case's settings. Where the board's keyboard and the reports' port need modules, the modules, named
        in /etc/modules, which /etc/rcS loads (and Debian's systemd). Where the screen's helper tells what tty1
        is on, the helper, and the graphics driver's modules that it loads, named in /etc/zelmo-screen."""
        board = self.parts.board
        screen = board.screen
        if board.modules or screen.driver:
            # The images of Debian's systemd root have laid them in its /usr/lib already.
            if self.parts.systemd_root is None:
                self.modules("/lib/modules")
        built_in = self.parts.kernel.built_in()
        modules = [name for name in board.modules if name not in built_in]
        if modules:
            self.write("/etc/modules", "".join(f"{name}\n" for name in modules))
        if screen.told:
            self.guest("zelmo-screen", "zelmo-guest", into=bin)
            self.agent(bin)
            self.write("/etc/zelmo-screen", "".join(f"{name}\n" for name in screen.driver))
            # Debian's udev would load the driver as soon as it finds the graphics device, before any prompt:
            # a module blacklisted is loaded only by its name.
            if screen.driver:
                self.write("/etc/modprobe.d/zelmo-screen.conf",
                           "".join(f"blacklist {name}\n" for name in screen.driver))
        helpers = self.needs.helpers
        for name in helpers:
            if name == "zelmo-agent":
                self.agent(bin)
            else:
                self.guest(name, into=bin)
        # The demo's figures are the agent's.
        if "zelmo-figures" in helpers:
            self.agent(bin)
        # The helpers in sh share a library, and the init's facts.
        if set(helpers) - {"zelmo-agent", "zelmo-figures", "zelmo-break-tty1"}:
            self.guest("zelmo-guest", into=bin)
            self.write("/etc/zelmo-init", self.parts.facts)
        for name, text in self.needs.settings:
            self.write(f"/etc/{name}", text)

    def systemd_units(self) -> None:
        """The hand-off's unit enabled (or, for the getty's image, Debian's getty@tty1 left as it is), and
        the units that start the guest's helpers."""
        units = [f"{name}.service" for name in self.needs.helpers]
        if self.parts.board.screen.told:
            units.append("zelmo-screen.service")
        self.guest(*units, into="/etc/systemd/system", mode=0o644)
        for unit in ([] if self.needs.getty else ["zelmo-handoff.service"]) + units:
            subprocess.run(["systemctl", f"--root={self.root}", "--quiet", "enable", unit], check=True)
        self.write("/etc/machine-id", MACHINE_ID)

    def modules(self, folder: str = "/usr/lib/modules") -> None:
        """The kernel's modules that were kept, listed by depmod as the kernel's package would, in FOLDER."""
        need_packages("kmod")
        version = self.parts.kernel.version
        tree = self.work / "modules"
        shutil.copytree(self.parts.kernel.modules, tree / "lib" / "modules" / version)
        subprocess.run(["depmod", "-b", str(tree), version], check=True)
        shutil.copytree(tree / "lib" / "modules", self.root / folder.lstrip("/"), dirs_exist_ok=True)

    def pack(self, under: Path | None = None, owners: bool = False) -> Path:
        """The stage as a newc archive, after the archive UNDER where there is one (the kernel unpacks
        one after the other). Files belong to root and are compressed, unless OWNERS keeps the stage's
        own: a whole root, which is large and quicker to boot as it is."""
        image = self.work / "image"
        # The hand-off left out, as when its package is removed and the init's line kept.
        if self.needs.without_handoff:
            for folder in ("sbin", "usr/sbin"):
                (self.root / folder / "zelmo-handoff").unlink(missing_ok=True)
        names = subprocess.run(["find", "."], cwd=self.root, capture_output=True, check=True).stdout
        cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", *([] if owners else ["-R", "0:0"])],
                              cwd=self.root, input=names, capture_output=True, check=True).stdout
        with open(image, "wb") as out:
            if under is not None:
                with open(under, "rb") as first:
                    shutil.copyfileobj(first, out)
            out.write(cpio if owners else gzip.compress(cpio, compresslevel=1, mtime=0))
        return image


def child(stage: Stage) -> Image:
    """busybox, and the stand-in shell as /bin/shel and /bin/other-shell: /init starts the hand-off
    as its child, answered from the console port, and reports."""
    stage.busybox()
    parts = stage.parts
    assert parts.probe is not None and parts.error_text is not None
    stage.put(parts.probe, "/bin/shel")
    stage.put(parts.probe, "/bin/other-shell")
    stage.put(parts.error_text, "/bin/error-text")
    stage.agent()
    stage.put(GUEST / "case-init", "/init")
    return Image(stage.pack())


def as_init(stage: Stage) -> Image:
    """What the child's image holds, with the hand-off as init itself. It starts before anything
    mounts devtmpfs: the nodes it needs are in the archive. The stand-in shell reports straight to the
    reports' port, then shows the screen and powers off."""
    child(stage)
    stage.guest("probe-then")
    board = stage.parts.board
    for name, kind, (major, minor), mode in (
            ("console", "c", (5, 1), "600"), ("tty1", "c", TTY1_NODE, "620"),
            (board.console_port, "c", board.console_node, "660"), ("probe", "c", board.reports_node, "660"),
            ("vcs1", "c", (7, 1), "660"), ("vcsa1", "c", (7, 129), "660")):
        subprocess.run(["mknod", "-m", mode, str(stage.root / "dev" / name), kind, str(major), str(minor)],
                       check=True)
    return Image(stage.pack(), append="rdinit=/sbin/zelmo-handoff")


def glyphs(stage: Stage) -> Image:
    """busybox and the agent, with an /init that shows a known screen on tty1: every printable ASCII
    character, for scripts/glyphs to make its glyph tables from."""
    stage.busybox()
    stage.agent()
    stage.put(GUEST / "glyphs-init", "/init")
    return Image(stage.pack())


def held(stage: Stage) -> Image:
    """busybox, and contrib/init as /sbin/zelmo-init, run by an /init that first has another session
    hold tty1."""
    stage.busybox()
    stage.agent()
    stage.guest("zelmo-guest")
    stage.put(GUEST / "held-init", "/init")
    stage.recipe()
    return Image(stage.pack())


def script(stage: Stage) -> Image:
    """busybox, and contrib/init as /sbin/zelmo-init, run by an /init that starts the eyes or the demo's
    figures first. The demo without an init is this."""
    stage.busybox()
    stage.put(GUEST / "script-init", "/init")
    stage.recipe()
    if stage.needs.getty:
        # busybox's getty, in each of the keeper's turns, in the hand-off's place.
        recipe = stage.root / "sbin" / "zelmo-init"
        keeper = "/sbin/zelmo-keep-tty1 --respawn /sbin/zelmo-handoff"
        text = recipe.read_text()
        assert keeper in text
        recipe.write_text(text.replace(keeper, "/sbin/zelmo-keep-tty1 --respawn /bin/getty 38400 tty1"))
    stage.eyes()
    return Image(stage.pack())


def dash(stage: Stage) -> Image:
    """The script's image, with Debian's dash as /bin/sh, as on a Debian system, in place of busybox sh:
    where a redirect fails, dash forks nothing."""
    stage.debs()
    return script(stage)


def busybox_init(stage: Stage) -> Image:
    """busybox init, with contrib/'s line in its inittab, over the hand-off installed."""
    stage.busybox()
    stage.installed()
    (stage.root / "sbin" / "init").symlink_to("../bin/busybox")
    _rcs(stage)
    stage.inittab("inittab-busybox", "busybox-inittab")
    if stage.needs.getty:
        # busybox's example line for a getty on tty1.
        stage.write("/etc/inittab", (GUEST / "inittab-busybox").read_text() + "tty1::respawn:/bin/getty 38400 tty1\n")
    stage.eyes()
    return Image(stage.pack(), append="rdinit=/sbin/init", handoff="/usr/sbin/zelmo-handoff")


def sysvinit(stage: Stage) -> Image:
    """Debian's sysvinit and its shared libraries, with contrib/'s line in its inittab, over busybox and the
    hand-off installed."""
    stage.busybox()
    stage.installed()
    stage.debs()
    # Where a Debian machine's sysvinit looks for more lines, lest it say that there is none.
    (stage.root / "etc" / "inittab.d").mkdir()
    _rcs(stage)
    stage.inittab("inittab-sysvinit", "sysvinit-inittab")
    if stage.needs.getty:
        # Debian's own line for tty1.
        stage.agetty()
        stage.write("/etc/inittab", (GUEST / "inittab-sysvinit").read_text()
                    + "1:2345:respawn:/sbin/getty --noclear 38400 tty1\n")
    stage.eyes()
    return Image(stage.pack(), append="rdinit=/sbin/init", handoff="/usr/sbin/zelmo-handoff")


def runit(stage: Stage) -> Image:
    """Debian's runit as init, with Debian's stage 2, and contrib/'s service directory in /etc/sv, linked
    into the services that runsvdir supervises as Debian's getty-tty1 is, over busybox and the hand-off
    installed."""
    stage.busybox()
    stage.installed()
    stage.debs()
    # Debian's stage 1 runs the System V scripts of /etc/rcS.d, which the image has not, with tools that
    # busybox lacks: the image's own instead, and no System V scripts in stage 2 either.
    stage.put(GUEST / "runit-1", "/etc/runit/1")
    stage.write("/etc/runit/no.emulate.sysv", "")
    stage.service("runit", "/etc/sv")
    # The services of the default runlevel are the current ones, as the package's installation leaves it.
    (stage.root / "etc/runit/runsvdir/current").symlink_to("default")
    if stage.needs.getty:
        # Debian's getty-tty1, from getty-run, as that package links it.
        stage.agetty()
        getty_run = next(deb for deb in stage.parts.getty_debs if deb.name.startswith("getty-run_"))
        _extract(getty_run, stage.root, "./etc/sv/getty-tty1")
        (stage.root / "etc/runit/runsvdir/default/getty-tty1").symlink_to("/etc/sv/getty-tty1")
    else:
        (stage.root / "etc/runit/runsvdir/default/zelmo-handoff").symlink_to("/etc/sv/zelmo-handoff")
    _rcs(stage)
    stage.eyes()
    # What Debian's runit-init links /sbin/init to; busybox's poweroff -f still powers off at once.
    return Image(stage.pack(), append="rdinit=/lib/runit/runit-init", handoff="/usr/sbin/zelmo-handoff")


def s6(stage: Stage) -> Image:
    """s6-svscan as init, from a small stage 1 of the image's own (Debian has no s6-linux-init), and
    contrib/'s service directory in /etc/s6/sv, linked into the scan directory /run/service, over busybox
    and the hand-off installed."""
    stage.busybox()
    stage.installed()
    stage.debs()
    stage.put(GUEST / "s6-init", "/init")
    stage.put(GUEST / "s6-down", "/etc/s6/down")
    stage.put(GUEST / "s6-finish", "/etc/s6/finish")
    stage.service("s6", "/etc/s6/sv")
    if stage.needs.getty:
        # Debian's s6 has no example of a getty: the service directory that s6's own documentation shows, a
        # run script that becomes the getty, in sh.
        stage.agetty()
        shutil.rmtree(stage.root / "etc/s6/sv/zelmo-handoff")
        stage.write("/etc/s6/sv/getty-tty1/run", "#!/bin/sh\nexec /sbin/agetty 38400 tty1 linux\n", 0o755)
    _rcs(stage)
    stage.eyes()
    return Image(stage.pack(), handoff="/usr/sbin/zelmo-handoff")


def openrc(stage: Stage) -> Image:
    """Debian's openrc-init as init, with contrib/'s service script in /etc/init.d, added to the default
    runlevel by `rc-update add`, over busybox and the hand-off installed, with Debian's dash as /bin/sh:
    busybox sh would run its own poweroff before any wrapper on the PATH."""
    stage.busybox()
    stage.installed()
    stage.debs()
    # What OpenRC's boot looks for on a Debian machine: the file systems, and the owners of /run/lock.
    stage.write("/etc/fstab", "")
    stage.write("/etc/group", GROUP + "uucp:x:10:\n")
    if stage.needs.getty:
        # OpenRC's agetty.tty1, as its agetty guide makes it.
        stage.agetty()
        (stage.root / "etc/init.d/agetty.tty1").symlink_to("agetty")
        stage.enable(("/sbin/rc-update", "add", "agetty.tty1", "default"),
                     "/etc/runlevels/default/agetty.tty1", "/etc/init.d/agetty.tty1")
    else:
        stage.example("openrc/zelmo-handoff", "/etc/init.d/zelmo-handoff")
        stage.enable(("/sbin/rc-update", "add", "zelmo-handoff", "default"),
                     "/etc/runlevels/default/zelmo-handoff", "/etc/init.d/zelmo-handoff")
    # openrc-init mounts /proc and /run, not /dev: /etc/rcS, from a service of the sysinit runlevel.
    stage.guest("zelmo-rcs", into="/etc/init.d")
    stage.enable(("/sbin/rc-update", "add", "zelmo-rcs", "sysinit"),
                 "/etc/runlevels/sysinit/zelmo-rcs", "/etc/init.d/zelmo-rcs")
    _rcs(stage)
    stage.eyes()
    # poweroff, reboot and halt, as an OpenRC system without sysvinit gives them their meaning: wrappers
    # around openrc-shutdown, which openrc-init heeds, in place of busybox's, which signal process 1.
    for command, option in (("poweroff", "--poweroff"), ("reboot", "--reboot"), ("halt", "--halt")):
        (stage.root / "bin" / command).unlink(missing_ok=True)
        stage.write(f"/sbin/{command}", f"#!/bin/sh\nexec openrc-shutdown {option} now\n", 0o755)
    return Image(stage.pack(), append="rdinit=/sbin/openrc-init", handoff="/usr/sbin/zelmo-handoff")


def finit(stage: Stage) -> Image:
    """Debian's finit as init, with contrib/'s service in /etc/finit.d/available, enabled by `initctl
    enable`, over busybox and the hand-off installed. Debian's tty1 lines are taken out of its finit.conf
    and getty.conf, as the README tells."""
    stage.busybox()
    stage.installed()
    stage.debs()
    # What finit's boot looks for: the file systems, and plugins in a folder that Debian's package does not
    # make, lest it say so at each boot.
    stage.write("/etc/fstab", "")
    (stage.root / "lib" / stage.parts.board.triplet / "finit/plugins").mkdir(parents=True)
    stage.example("finit/zelmo-handoff.conf", "/etc/finit.d/available/zelmo-handoff.conf")
    # Debian's initctl, where finit keeps it. The getty's image keeps Debian's tty line for tty1, which
    # starts finit's own getty.
    for conf in () if stage.needs.getty else ("etc/finit.conf", "etc/finit.d/available/getty.conf"):
        path = stage.root / conf
        path.write_text("".join(line for line in path.read_text().splitlines(keepends=True)
                                if " /dev/tty1 " not in line))
    if not stage.needs.getty:
        stage.enable(("/lib/finit/initctl", "enable", "zelmo-handoff"),
                     "/etc/finit.d/zelmo-handoff.conf", "available/zelmo-handoff.conf")
    # /etc/rcS at bootstrap.
    stage.guest("zelmo-rcs.conf", into="/etc/finit.d", mode=0o644)
    _rcs(stage)
    stage.eyes()
    return Image(stage.pack(), append="rdinit=/sbin/finit", handoff="/usr/sbin/zelmo-handoff")


def keeper_beside(handoff: Path) -> Path:
    """zelmo-keep-tty1 of the hand-off's own build, which every way of starting the hand-off runs it with."""
    return handoff.with_name("zelmo-keep-tty1")


def _extract(deb: Path, root: Path, *members: str) -> None:
    """MEMBERS of the Debian package DEB, and nothing else of it, into ROOT."""
    tarfile = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", str(root), *members], input=tarfile, check=True)


def _rcs(stage: Stage) -> None:
    """/etc/rcS mounts what no one mounts in an initramfs, and starts the guest's helpers."""
    stage.guest("rcS", into="/etc")


def systemd(stage: Stage) -> Image:
    """Debian 12's own systemd root, and over it the hand-off installed and its unit enabled."""
    stage.merged_usr()
    stage.installed()
    stage.check_merged_usr()
    stage.modules()
    # /bin is /usr/bin there.
    stage.eyes("/usr/bin")
    stage.systemd_units()
    return Image(stage.pack(under=stage.parts.systemd_root), append="rdinit=/sbin/init", memory="1G",
                 handoff="/usr/sbin/zelmo-handoff")


def debian_package(stage: Stage) -> Image:
    """Debian 12's own systemd root, unpacked, with the Debian package installed by dpkg, which must
    enable nothing; then enabled, and the upgrade laid in /root."""
    _debian_root(stage)
    return _debian_image(stage)


# An administrator's own /bin/shel, made before any release shipped one, and a drop-in of theirs for the unit.
ADMIN_SHEL = "#!/bin/sh\n# the administrator's own /bin/shel\nexec /bin/bash -l\n"
DROP_IN = "/etc/systemd/system/zelmo-handoff.service.d/site.conf"
DROP_IN_TEXT = "[Unit]\nDescription=Zelmo console hand-off on tty1, as this site has it\n"
# What the guest runs once the package is purged: each file that the package's releases listed (in
# /root/owned, one a line) that is still there, and each link to the hand-off's files, then its last line.
LEFT = """#!/bin/sh
while read -r path; do
    # The folders that others share (/usr, /lib, which merged /usr makes a link) stay.
    if { [ -e "$path" ] || [ -L "$path" ]; } && { [ ! -d "$path" ] || [ "${path#*zelmo}" != "$path" ]; }; then
        echo "left: $path"
    fi
done </root/owned
find / -xdev \\( -lname '*zelmo-handoff*' -o -lname '*zelmo-keep-tty1*' \\) -exec echo "link: {}" \\;
echo "left: end"
"""


def debian_upgrade(stage: Stage) -> Image:
    """Debian 12's own systemd root, unpacked, with an earlier release's Debian package installed by dpkg and
    enabled, as an administrator had it: their own /bin/shel, a drop-in for the unit; the files that package
    lists in /root/owned, the upgrade in /root, and /root/left, which tells what a purge left."""
    package = _debian_root(stage)
    stage.write("/usr/bin/shel", ADMIN_SHEL, 0o755)
    stage.write(DROP_IN, DROP_IN_TEXT)
    listed = subprocess.run(["dpkg", f"--root={stage.root}", "-L", package], capture_output=True, text=True,
                            check=True).stdout
    stage.write("/root/owned", listed)
    stage.write("/root/left", LEFT, 0o755)
    return _debian_image(stage)


def _debian_root(stage: Stage) -> str:
    """Debian's systemd root unpacked into the stage, and the package of --deb installed by dpkg, which must
    enable nothing. Gives the package's name."""
    parts = stage.parts
    assert parts.systemd_root is not None and parts.deb is not None and parts.upgrade is not None
    with open(parts.systemd_root, "rb") as archive:
        subprocess.run(["cpio", "-idm", "--quiet"], cwd=stage.root, stdin=archive, check=True)
    dpkg = subprocess.run(["dpkg", f"--root={stage.root}", "-i", str(parts.deb)],
                          capture_output=True, text=True)
    if dpkg.returncode != 0:
        raise Failed(f"dpkg -i {parts.deb} failed:\n{dpkg.stdout}{dpkg.stderr}")
    state = subprocess.run(["systemctl", f"--root={stage.root}", "is-enabled", "zelmo-handoff.service"],
                           capture_output=True, text=True).stdout.strip()
    if state != "disabled" or links_to_handoff(stage.root / "etc"):
        raise Failed(f"the package enabled the unit by itself ({state})")
    return subprocess.run(["dpkg-deb", "-f", str(parts.deb), "Package"], capture_output=True, text=True,
                          check=True).stdout.strip()


def _debian_image(stage: Stage) -> Image:
    """The unit enabled in the stage's Debian root, the upgrade laid in /root, the guest's helpers."""
    assert stage.parts.upgrade is not None
    stage.put(stage.parts.upgrade, "/root/upgrade.deb", 0o644)
    stage.modules()
    stage.eyes("/usr/bin")
    stage.systemd_units()
    # Debian's root, unpacked here, keeps its owners.
    return Image(stage.pack(owners=True), append="rdinit=/sbin/init", memory="1G",
                 handoff="/usr/sbin/zelmo-handoff")


def links_to_handoff(folder: Path) -> list[Path]:
    """The symbolic links under FOLDER, on its file system, that point at something of the hand-off's."""
    found = subprocess.run(["find", str(folder), "-xdev", "-lname", "*zelmo-handoff*"],
                           capture_output=True, text=True, check=True).stdout
    return [Path(line) for line in found.splitlines()]


def build(builder: Callable[[Stage], Image], parts: Parts, needs: Needs, work: Path) -> Image:
    """The image that BUILDER lays out of PARTS, with what NEEDS asks, in WORK."""
    stage = Stage(parts, needs, work)
    return replace(builder(stage), stage=stage.root, getty=needs.getty)
