# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""What the images are made of, fetched from Debian's archive once and checked at every boot.

The cache (``ZELMO_CACHE``, by default ``~/.cache/zelmo-boot``) holds a folder for each thing:

- ``ARCH/``: the cloud kernel, the few modules Debian's systemd root loads and those that drive the keyboard
  of a board that has none built in, and busybox, with their md5 sums from the packages themselves;
- ``ARCH-generic/``: Debian's generic kernel, for the screens whose graphics driver takes tty1 over, with
  those modules and the drivers', and their sums, the same way;
- ``ARCH-sysvinit/``, ``ARCH-runit/``, ``ARCH-s6/``, ``ARCH-openrc/``, ``ARCH-finit/``, ``ARCH-dash/``:
  Debian's packages of that init (or shell) for ARCH and the shared libraries it needs, with their sha256
  sums (apt checked them as it downloaded them);
- ``ARCH-systemd/``: Debian 12's own systemd root for ARCH, made by ``scripts/systemd-root``.

A folder is trusted only while its files match its sums, which are written last: anything else is
fetched anew. Each folder is locked while it is checked or filled, so boots side by side take turns.
Offline with nothing cached, the boot is skipped.
"""

import fcntl
import hashlib
import os
import shutil
import subprocess
import tarfile
import tempfile
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, replace
from pathlib import Path

from .host import BOARDS, TOP, Failed, Skip, is_root, need_arch, need_packages


def root() -> Path:
    default = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "zelmo-boot"
    return Path(os.environ.get("ZELMO_CACHE", default))


# Of the kernel's modules, by name, what Debian's systemd loads itself before anything else could (without
# autofs4 it complains on the console, and leaves binfmt_misc unmounted); and the lists of those built in.
MODULES = ("autofs4",)
LISTS = ("modules.builtin", "modules.builtin.modinfo", "modules.order")


def _modules(arch: str, generic: bool) -> tuple[str, ...]:
    """The modules kept of ARCH's cloud or generic kernel, by name: those above, and those of each screen's
    board, keyboard and graphics driver that boot that kernel."""
    board = BOARDS[arch]
    names = set(MODULES)
    for screen in board.screens:
        if screen.generic == generic:
            names.update(board.on(screen.name).modules, screen.driver)
    return tuple(sorted(names))


@dataclass(frozen=True)
class Kernel:
    """A kernel and the busybox of the same architecture, as cached."""

    image: Path
    version: str
    # lib/modules/VERSION of the kernel, with only the modules kept.
    modules: Path
    busybox: Path
    busybox_version: str

    def built_in(self) -> set[str]:
        """The names of the modules built into the kernel, which modprobe need not load."""
        listed = (self.modules / "modules.builtin").read_text().split()
        return {Path(path).name.removesuffix(".ko").replace("-", "_") for path in listed}


@contextmanager
def _locked(folder: Path) -> Iterator[None]:
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def _digest(path: Path, algorithm: str) -> str:
    with open(path, "rb") as file:
        return hashlib.file_digest(file, algorithm).hexdigest()


def _sound(folder: Path, algorithm: str, names: tuple[str, ...] = ()) -> bool:
    """FOLDER's sums name every one of NAMES (shell patterns), and every file matches its sum."""
    try:
        sums = [line.split(maxsplit=1) for line in (folder / "sums").read_text().splitlines()]
        if not sums or not all(any(Path(name).match(pattern) for _, name in sums) for pattern in names):
            return False
        return all(_digest(folder / name, algorithm) == value for value, name in sums)
    except (OSError, ValueError):
        return False


def _download(folder: Path, *packages: str) -> None:
    """The packages' .deb files into FOLDER, after one update of stale package lists if need be."""
    def download() -> bool:
        return subprocess.run(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", *packages],
                              cwd=folder, stdout=subprocess.DEVNULL).returncode == 0
    if download():
        return
    if is_root() and subprocess.run(["apt-get", "update", "-q"], stdout=subprocess.DEVNULL).returncode == 0 \
            and download():
        return
    raise Skip(f"skipped: cannot download {' '.join(packages)} (offline?), and none is cached in {folder.parent}")


def _members(deb: Path, part: str) -> Iterator[tuple[tarfile.TarInfo, tarfile.TarFile]]:
    """The members of a .deb's files (part "fsys") or control files ("ctrl"), streamed."""
    with subprocess.Popen(["dpkg-deb", f"--{part}-tarfile", str(deb)], stdout=subprocess.PIPE) as dpkg:
        assert dpkg.stdout is not None
        with tarfile.open(fileobj=dpkg.stdout, mode="r|") as tar:
            for member in tar:
                yield member, tar
        dpkg.stdout.read()
    if dpkg.returncode != 0:
        raise Failed(f"dpkg-deb cannot read {deb}")


def _unpack(deb: Path, choose: Callable[[str], str | None], into: Path) -> str:
    """The files of a .deb that CHOOSE names (given a file's path in the package, it gives the name
    in INTO, or None), and their lines for an md5 sums file, with the sums that the package gives."""
    chosen = {}
    for member, tar in _members(deb, "fsys"):
        path = member.name.removeprefix("./")
        name = choose(path)
        if name is not None and member.isfile():
            chosen[path] = name
            (into / name).parent.mkdir(parents=True, exist_ok=True)
            source = tar.extractfile(member)
            assert source is not None
            with open(into / name, "wb") as target:
                shutil.copyfileobj(source, target)
    sums = _package_sums(deb)
    return "".join(f"{sums.get(path, '-')}  {name}\n" for path, name in chosen.items())


def _package_sums(deb: Path) -> dict[str, str]:
    """The md5 sums that a .deb gives its files, by their paths."""
    sums = {}
    for member, tar in _members(deb, "ctrl"):
        if member.name == "./md5sums":
            source = tar.extractfile(member)
            assert source is not None
            for line in source.read().decode().splitlines():
                value, path = line.split(maxsplit=1)
                sums[path] = value
    return sums


def _replace(cache: Path, new: Path) -> None:
    """The whole of NEW for what CACHE held; the sums go last: only a whole cache has sums."""
    (cache / "sums").unlink(missing_ok=True)
    for old in cache.iterdir():
        if old.name not in (".lock", new.name):
            shutil.rmtree(old) if old.is_dir() and not old.is_symlink() else old.unlink()
    for part in new.iterdir():
        if part.name != "sums":
            part.rename(cache / part.name)
    (new / "sums").rename(cache / "sums")
    new.rmdir()


def _kernel_package(arch: str, generic: bool) -> str | None:
    # The cloud kernel boots fastest and has all this needs built in: the virtual consoles, the serial
    # console, the firmware's framebuffer, devtmpfs and gzip initramfs. The generic one has the graphics
    # drivers too, as modules. Their package names move with kernel updates.
    meta = f"linux-image-{arch}" if generic else f"linux-image-cloud-{arch}"
    depends = subprocess.run(["apt-cache", "depends", f"{meta}:{arch}"], capture_output=True, text=True).stdout
    for line in depends.splitlines():
        if line.strip().startswith("Depends: linux-image-"):
            return line.split()[1]
    return None


def kernel(arch: str, generic: bool = False) -> Kernel:
    """The cloud kernel (or the generic one) and busybox for ARCH, from Debian's archive, fetched once."""
    cache = root() / (f"{arch}-generic" if generic else arch)
    with _locked(cache):
        names = "".join(f"{name}\n" for name in _modules(arch, generic))
        kept = ("vmlinuz-*", *LISTS) if generic else ("vmlinuz-*", "busybox", *LISTS)
        if not _sound(cache, "md5", kept) or _read(cache / "modules.names") != names:
            _fetch_kernel(arch, generic, cache)
        image = next(cache.glob("vmlinuz-*"))
        found = Kernel(image=image, version=image.name.removeprefix("vmlinuz-"), modules=cache / "modules",
                       busybox=cache / "busybox", busybox_version=_read(cache / "busybox.version"))
    # The generic kernel's images take the cloud kernel's busybox.
    return replace(kernel(arch), image=found.image, version=found.version, modules=found.modules) if generic else found


def _read(path: Path) -> str:
    try:
        return path.read_text()
    except OSError:
        return ""


def _fetch_kernel(arch: str, generic: bool, cache: Path) -> None:
    need_arch(arch)
    # depmod tells what the modules kept need.
    need_packages("kmod")
    package = _kernel_package(arch, generic)
    if package is None and is_root():
        subprocess.run(["apt-get", "update", "-q"], stdout=subprocess.DEVNULL)
        package = _kernel_package(arch, generic)
    if package is None:
        raise Skip(f"skipped: no {arch} {'generic' if generic else 'cloud'} kernel package is known here "
                   f"(apt-get update first), and none is cached in {cache}")
    new = Path(tempfile.mkdtemp(prefix=".fetch-", dir=cache))
    try:
        _download(new, package, *(() if generic else (f"busybox-static:{arch}",)))
        kernel_deb = next(new.glob(package.split(":")[0] + "_*.deb"))
        sums = _kept_modules(arch, generic, kernel_deb, new)
        if not generic:
            busybox_deb = next(new.glob("busybox-static_*.deb"))
            sums += _unpack(busybox_deb, lambda path: "busybox" if path == "bin/busybox" else None, new)
            busybox_version = subprocess.run(["dpkg-deb", "-f", str(busybox_deb), "Version"],
                                             capture_output=True, text=True, check=True).stdout
            (new / "busybox.version").write_text(busybox_version)
            (new / "busybox").chmod(0o755)
            busybox_deb.unlink()
        (new / "sums").write_text(sums)
        kernel_deb.unlink()
        # What was unpacked is what the packages hold, and busybox runs where it can.
        if not _sound(new, "md5") or \
                (not generic and arch == "amd64" and subprocess.run([str(new / "busybox"), "true"]).returncode != 0):
            raise Failed("the kernel or busybox unpacked from Debian's packages is not sound")
        _replace(cache, new)
    finally:
        shutil.rmtree(new, ignore_errors=True)


def _kept_modules(arch: str, generic: bool, deb: Path, new: Path) -> str:
    """The kernel of DEB into NEW, with the modules kept and all that they need (as a depmod of the whole
    tree tells it, the kernel's package having no list of its own), and the lists of those built in; gives
    their lines for an md5 sums file, with the package's sums."""
    tree = (new / "tree").absolute()
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True)
    vmlinuz = next((tree / "boot").glob("vmlinuz-*"))
    version = vmlinuz.name.removeprefix("vmlinuz-")
    folder = Path("lib") / "modules" / version
    subprocess.run(["depmod", "-b", str(tree), version], check=True)
    paths = set(LISTS)
    for name in _modules(arch, generic):
        shown = subprocess.run(["modprobe", "-d", str(tree), "-S", version, "--show-depends", name],
                               capture_output=True, text=True)
        if shown.returncode != 0:
            raise Failed(f"{deb.name} has no module {name}: {shown.stderr.strip()}")
        # "insmod PATH" for each module to load, in order; "builtin NAME" for one built in.
        paths.update(str(Path(line.split()[1]).relative_to(tree / folder)) for line in shown.stdout.splitlines()
                     if line.startswith("insmod "))
    package_sums = _package_sums(deb)
    vmlinuz.rename(new / vmlinuz.name)
    sums = [f"{package_sums.get(f'boot/{vmlinuz.name}', '-')}  {vmlinuz.name}\n"]
    for path in sorted(paths):
        (new / "modules" / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / folder / path).rename(new / "modules" / path)
        sums.append(f"{package_sums.get(str(folder / path), '-')}  modules/{path}\n")
    shutil.rmtree(tree)
    (new / "modules.names").write_text("".join(f"{name}\n" for name in _modules(arch, generic)))
    return "".join(sums)


def init_debs(init: str, packages: tuple[str, ...], arch: str) -> list[Path]:
    """Debian's PACKAGES for ARCH, of the init named INIT, with the shared libraries it needs (its record
    names them), as .deb files, fetched once."""
    cache = root() / f"{arch}-{init}"
    with _locked(cache):
        if not _sound(cache, "sha256", tuple(f"{name}_*.deb" for name in packages)):
            need_arch(arch)
            new = Path(tempfile.mkdtemp(prefix=".fetch-", dir=cache))
            try:
                _download(new, *(f"{name}:{arch}" for name in packages))
                (new / "sums").write_text("".join(f"{_digest(deb, 'sha256')}  {deb.name}\n"
                                                  for deb in sorted(new.glob("*.deb"))))
                _replace(cache, new)
            finally:
                shutil.rmtree(new, ignore_errors=True)
        return sorted(cache.glob("*.deb"))


def systemd_root(arch: str) -> Path:
    """Debian 12's own systemd root for ARCH, as an uncompressed initramfs (made as root only)."""
    # systemctl enables units in it; depmod lists the modules laid in it.
    need_packages("systemd", "kmod")
    folder = root() / f"{arch}-systemd"
    status = subprocess.run([str(TOP / "scripts" / "systemd-root"), str(folder), arch]).returncode
    if status == 77:
        raise Skip("skipped: Debian's systemd root cannot be made here")
    if status != 0:
        raise Failed("Debian's systemd root could not be made")
    return folder / "root.cpio"
