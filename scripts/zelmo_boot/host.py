# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""This machine: the Debian packages a boot needs, the hand-off's build, and the boards QEMU emulates.

Installing packages and building go through ``scripts/lib.sh``, which ``scripts/test`` uses too, so
there is one way to do each.
"""

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
GUEST = TOP / "scripts" / "guest"
CONTRIB = TOP / "contrib"
LIB = TOP / "scripts" / "lib.sh"


class Skip(Exception):
    """This boot cannot run here (a package, an archive or a privilege is missing): exit 77."""


class Failed(Exception):
    """A check failed, or the guest did not get there: exit 1. The text says what and where."""


@dataclass(frozen=True)
class Board:
    """A machine QEMU emulates. The first serial port is the kernel's console and carries the answer
    in; the reports go out on a second port where the board has one, so that kernel messages cannot
    fall into them. The virt board has one: there the guest keeps the kernel's messages off the port
    before it reports."""

    arch: str
    qemu_package: str
    qemu: tuple[str, ...]
    console_port: str
    console_node: tuple[int, int]
    reports_port: str
    reports_node: tuple[int, int]
    # The virt board has no display, nor a keyboard to type at.
    has_display: bool

    @property
    def two_ports(self) -> bool:
        return self.reports_port != self.console_port


BOARDS = {
    "amd64": Board("amd64", "qemu-system-x86", ("qemu-system-x86_64",),
                   "ttyS0", (4, 64), "ttyS1", (4, 65), has_display=True),
    "arm64": Board("arm64", "qemu-system-arm", ("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57"),
                   "ttyAMA0", (204, 64), "ttyAMA0", (204, 64), has_display=False),
}


def is_root() -> bool:
    return os.geteuid() == 0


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
    """Builds the hand-off, the stand-in shell and the error texts for ARCH against glibc, in the tree's
    build folder for it, and returns that folder."""
    folder = subprocess.run(["bash", "-c", '. "$0" && build_dir "$1" glibc', str(LIB), arch],
                            capture_output=True, text=True, check=True).stdout.strip()
    need_packages("g++", "cmake", "make", "libgtest-dev")
    if arch != "amd64":
        need_arch(arch)
        need_packages("g++-aarch64-linux-gnu", "libc6-dev-arm64-cross", f"musl-dev:{arch}")
    if not _lib("build_targets", str(TOP / folder), "glibc", arch, "--", "zelmo-handoff", "probe",
                "error-text", quiet=True):
        raise Failed("the hand-off could not be built")
    return TOP / folder


def install_build(build_folder: Path, stage: Path) -> None:
    """The build's files where ``cmake --install --prefix /usr`` puts them, under STAGE."""
    if not (build_folder / "cmake_install.cmake").is_file():
        raise Failed(f"{build_folder} is not a build folder to install from")
    subprocess.run(["cmake", "--install", str(build_folder), "--prefix", "/usr"], check=True,
                   env={**os.environ, "DESTDIR": str(stage)}, stdout=subprocess.DEVNULL)
