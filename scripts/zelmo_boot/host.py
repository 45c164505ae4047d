# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""This machine: the Debian packages a boot needs, the hand-off's build, and the boards QEMU emulates.

Installing packages and building go through ``scripts/lib.sh``, which ``scripts/test`` uses too, so
there is one way to do each.
"""

import os
import platform
import subprocess
from dataclasses import dataclass, replace
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
GUEST = TOP / "scripts" / "guest"
CONTRIB = TOP / "contrib"
LIB = TOP / "scripts" / "lib.sh"


class Skip(Exception):
    """This boot cannot run here (a package, an archive or a privilege is missing): exit 77."""


# tty1: its device's major and minor, and its number as /proc/PID/stat gives a controlling terminal.
TTY1_NODE = (4, 1)
TTY1 = (TTY1_NODE[0] << 8) | TTY1_NODE[1]


class Failed(Exception):
    """A check failed, or the guest did not get there: exit 1. The text says what and where."""


@dataclass(frozen=True)
class Calls:
    """The numbers of the system calls that the boots look for a program waiting in, on one machine."""

    # A line read: read.
    read: str
    # What else a program waiting for a line may wait in: poll (busybox's line editing; ppoll on arm64,
    # which has no poll).
    poll: str
    # And where bash's line editing waits: pselect6.
    select: str
    # A sleeping program: nanosleep, clock_nanosleep.
    sleep: tuple[str, str]


@dataclass(frozen=True)
class Screen:
    """What tty1 is drawn on, one record for each machine that a board is booted as: its firmware, its
    display, its kernel, and the graphics driver that takes the console over from the firmware's
    framebuffer during the boot."""

    name: str
    # What it is, for scripts/boot --help and doc/boots.md.
    about: str
    has_display: bool = True
    # The firmware, where not QEMU's own: Debian's package, and the file QEMU runs (-bios), or the code and
    # the variables' template of its flash (the variables copied for each boot, which the firmware writes).
    firmware: str = ""
    bios: str = ""
    pflash: tuple[str, str] | None = None
    # QEMU's options for the display.
    display: tuple[str, ...] = ()
    # Debian's generic kernel, whose graphics drivers are modules, rather than the cloud one, which has none.
    generic: bool = False
    # The graphics driver's modules, by name, loaded by a helper of the guest's once the first hand-off asks
    # (and kept from udev's own loading until then); and the framebuffer that tty1 is on, by /proc/fb's
    # name, at the first prompt (none: the dummy console) and once the driver has taken it over.
    driver: tuple[str, ...] = ()
    framebuffer: str = ""
    driver_framebuffer: str = ""
    # Under this firmware, the keyboard and the reports' port of the boots typed at, and their modules, in
    # place of the board's.
    keyboard: tuple[str, ...] = ()
    modules: tuple[str, ...] = ()

    @property
    def told(self) -> bool:
        """The guest's screen helper tells what tty1 is on: where there is a framebuffer, or a driver to load."""
        return bool(self.framebuffer or self.driver)


@dataclass(frozen=True)
class Board:
    """A machine QEMU emulates. The first serial port is the kernel's console and carries the answer
    in; the reports go out on a second port where the board has one, so that kernel messages cannot
    fall into them. The virt board has one: there the guest keeps the kernel's messages off the port
    before it reports, save in the boots typed at, which give it a keyboard and a second port."""

    arch: str
    qemu_package: str
    qemu: tuple[str, ...]
    console_port: str
    console_node: tuple[int, int]
    reports_port: str
    reports_node: tuple[int, int]
    calls: Calls
    # Debian's name for the folders of the board's shared libraries.
    triplet: str
    # What tty1 can be drawn on, the screen that the board is booted as first: by default its own, as QEMU
    # gives it; on() puts another first.
    screens: tuple[Screen, ...]
    # What the boots typed at add where the board has no keyboard built in: QEMU's options for one and for
    # a port for the reports (a virtio console, "hvc0"), and the kernel's modules that drive them, by name
    # (modprobe loads what they need first).
    keyboard: tuple[str, ...] = ()
    modules: tuple[str, ...] = ()

    @property
    def screen(self) -> Screen:
        return self.screens[0]

    @property
    def has_display(self) -> bool:
        return self.screen.has_display

    @property
    def two_ports(self) -> bool:
        return self.reports_port != self.console_port

    def on(self, name: str) -> "Board":
        """The board as the screen NAME has it: its firmware's keyboard, where it has one of its own."""
        screen = next(screen for screen in self.screens if screen.name == name)
        return replace(self, screens=(screen, *(other for other in self.screens if other != screen)),
                       keyboard=screen.keyboard or self.keyboard, modules=screen.modules or self.modules)

    def typed_at(self) -> "Board":
        """The board as the boots typed at have it: with a keyboard and the reports on a port of their own."""
        if not self.keyboard:
            return self
        return replace(self, qemu=self.qemu + self.keyboard, reports_port="hvc0", reports_node=(229, 0))


OVMF = "/usr/share/ovmf/OVMF.fd"
AAVMF = ("/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd")
# Under AAVMF the keyboard and the virtio console are on PCI, as on an arm64 machine that boots UEFI.
AAVMF_KEYBOARD = ("-device", "virtio-keyboard-pci", "-device", "virtio-serial-pci")
AAVMF_MODULES = ("virtio_pci", "virtio_input", "virtio_console")

BOARDS = {
    "amd64": Board("amd64", "qemu-system-x86", ("qemu-system-x86_64",),
                   "ttyS0", (4, 64), "ttyS1", (4, 65),
                   calls=Calls(read="0", poll="7", select="270", sleep=("35", "230")), triplet="x86_64-linux-gnu",
                   screens=(
                       Screen("vga", "legacy BIOS: tty1 on the VGA text console, 80x25"),
                       Screen("efifb", "UEFI (OVMF) and std VGA: tty1 on the firmware's framebuffer (efifb), 160x50",
                              firmware="ovmf", bios=OVMF, display=("-vga", "std"), framebuffer="EFI VGA"),
                       Screen("drm", "the same with Debian's generic kernel, whose bochs DRM driver takes tty1 over "
                              "once the first hand-off asks", firmware="ovmf", bios=OVMF, display=("-vga", "std"),
                              generic=True, driver=("bochs",), framebuffer="EFI VGA",
                              driver_framebuffer="bochs-drmdrmfb"))),
    "arm64": Board("arm64", "qemu-system-arm", ("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57"),
                   "ttyAMA0", (204, 64), "ttyAMA0", (204, 64),
                   calls=Calls(read="63", poll="73", select="72", sleep=("101", "115")), triplet="aarch64-linux-gnu",
                   screens=(
                       Screen("none", "no display: tty1 on the dummy console", has_display=False),
                       Screen("efifb", "UEFI (AAVMF) and ramfb: tty1 on the firmware's framebuffer (efifb), 100x37",
                              firmware="qemu-efi-aarch64", pflash=AAVMF, display=("-device", "ramfb"),
                              framebuffer="EFI VGA", keyboard=AAVMF_KEYBOARD, modules=AAVMF_MODULES),
                       # AAVMF's screen on virtio-gpu has no framebuffer that the kernel could take (it
                       # only copies pictures to the device), and Linux has no driver for ramfb: beside
                       # ramfb's efifb, virtio-gpu's framebuffer comes second, and tty1 stays on the first.
                       Screen("drm", "UEFI (AAVMF) and virtio-gpu, which gives the kernel no framebuffer: tty1 on "
                              "the dummy console until Debian's generic kernel's virtio-gpu DRM driver takes it over "
                              "once the first hand-off asks, 160x50", firmware="qemu-efi-aarch64", pflash=AAVMF,
                              display=("-device", "virtio-gpu-pci"), generic=True, driver=("virtio_gpu",),
                              driver_framebuffer="virtio_gpudrmfb", keyboard=AAVMF_KEYBOARD, modules=AAVMF_MODULES)),
                   # Its virtio devices bind only to the modern transport.
                   keyboard=("-global", "virtio-mmio.force-legacy=false", "-device", "virtio-keyboard-device",
                             "-device", "virtio-serial-device"),
                   modules=("virtio_mmio", "virtio_input", "virtio_console")),
}


def is_root() -> bool:
    return os.geteuid() == 0


def runs_here(arch: str) -> bool:
    """Programs built for ARCH run on this machine."""
    return {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine()) == arch


def _lib(*command: str, quiet: bool = False) -> bool:
    """Runs a function of scripts/lib.sh; true when it succeeded."""
    output = subprocess.DEVNULL if quiet else None
    return subprocess.run(["bash", "-c", '. "$0" && "$@"', str(LIB), *command], stdout=output).returncode == 0


def need_packages(*packages: str) -> None:
    """Installs those packages that are missing (as root); skips the boot where that cannot be."""
    if not _lib("need_packages", *packages):
        raise Skip(f"skipped: missing Debian packages: {' '.join(packages)}")


def need_arch(arch: str) -> None:
    """Debian's packages for ARCH can be downloaded here; skips the boot otherwise."""
    if not _lib("need_arch", arch):
        raise Skip(f"skipped: Debian's {arch} packages are not set up here")


def build(arch: str) -> Path:
    """Builds the hand-off and zelmo-keep-tty1, the stand-in shell, the error texts and the guest's agent
    for ARCH against glibc, in the boot tool's own build folder for it, and returns that folder."""
    # A folder of the tool's own, not build/: build/ is the person's, configured as they chose, where ctest
    # must find every test built, as the README tells; the tool would configure it anew and build a few of
    # its targets there. Those few keep a first demo on a fresh machine short. The boots that ctest and
    # scripts/test run never build here: they are given their own build's executables.
    folder = TOP / ("build-boot" if arch == "amd64" else f"build-boot-{arch}")
    need_packages("g++", "cmake", "make", "libgtest-dev")
    if arch != "amd64":
        need_arch(arch)
        need_packages("g++-aarch64-linux-gnu", "libc6-dev-arm64-cross", f"musl-dev:{arch}")
    if not _lib("build_targets", str(folder), "glibc", arch, "--", "zelmo-handoff", "zelmo-keep-tty1",
                "probe", "error-text", "zelmo-agent", quiet=True):
        raise Failed("the hand-off could not be built")
    return folder


def install_build(build_folder: Path, stage: Path) -> None:
    """The build's files where ``cmake --install --prefix /usr`` puts them, under STAGE."""
    if not (build_folder / "cmake_install.cmake").is_file():
        raise Failed(f"{build_folder} is not a build folder to install from")
    subprocess.run(["cmake", "--install", str(build_folder), "--prefix", "/usr"], check=True,
                   env={**os.environ, "DESTDIR": str(stage)}, stdout=subprocess.DEVNULL)
