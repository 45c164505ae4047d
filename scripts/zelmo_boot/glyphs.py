# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""``scripts/glyphs [--uefi] [--fixture FILE]``: makes the glyph table that ``pixels`` reads tty1 by, from a
known screen. It boots busybox with an /init that writes every printable ASCII character on tty1
(scripts/guest/glyphs-init), takes the agent's reading of the screen (/dev/vcsa1) and QEMU's screendump of
it, and cuts the picture into the font's cells: each cell's ink is its character's glyph. The table is
written into ``fonts/`` for the picture's cell size: the VGA text console's (9x16) as the board boots by
default, the framebuffer console's (8x16) with --uefi, where the firmware (Debian's OVMF) gives the
kernel a framebuffer. --fixture FILE also keeps a screendump of that screen, the cursor drawn, as a PNG.
"""

import subprocess
import sys
import tempfile
from dataclasses import replace
from pathlib import Path

from . import cache, images, pixels
from .host import BOARDS, Failed, Skip, build, need_packages
from .look import Screen, screen
from .machine import Machine

OVMF = "/usr/share/ovmf/OVMF.fd"
# The rows of the known screen that show every character, each in the console's own colours, twice.
ASCII_ROWS = 6
USAGE = "usage: scripts/glyphs [--uefi] [--fixture FILE]"


def make(uefi: bool, fixture: Path | None) -> str:
    board = BOARDS["amd64"]
    need_packages(board.qemu_package, "cpio", *(("ovmf",) if uefi else ()))
    if uefi:
        board = replace(board, qemu=(*board.qemu, "-bios", OVMF))
    built = build("amd64")
    kernel = cache.kernel("amd64")
    applets = subprocess.run([str(kernel.busybox), "--list"], capture_output=True, text=True,
                             check=True).stdout.split()
    parts = images.Parts(board=board, kernel=kernel, applets=tuple(applets), handoff=built / "zelmo-handoff",
                         agent=built / "tests" / "zelmo-agent")
    with tempfile.TemporaryDirectory(prefix="zelmo-glyphs-") as folder:
        work = Path(folder)
        image = images.build(images.glyphs, parts, images.Needs(), work)
        with Machine(board, kernel.image, image, work, f"console={board.console_port} panic=-1 quiet") as machine:
            known: Screen = machine.wait("the known screen, as the agent reads it",
                                         lambda: screen(machine.reports, "glyphs"), 300)
            dump = machine.drawn()
            try:
                # Cut from the rows of ASCII in the console's own colours.
                font = pixels.tabulate(dump, known.lines[:ASCII_ROWS], known.rows, known.cols)
            except ValueError as wrong:
                raise Failed(f"FAIL the known screen, as drawn: {wrong}")
            missing = [chr(code) for code in range(32, 127) if chr(code) not in font.glyphs.values()]
            if missing:
                raise Failed(f"FAIL no glyph for {missing!r} in the screendump")
            name = pixels.FONT_NAMES[font.width, font.height]
            about = (f"The glyphs of {name}: a character's code, then its rows of ink, the leftmost pixel the "
                     f"highest bit.\nMade by scripts/glyphs{' --uefi' if uefi else ''} from a screen of "
                     f"{known.cols}x{known.rows} cells.")
            (pixels.FONTS / f"{name}.txt").write_text(font.dump(name, about))
            pixels.font.cache_clear()
            # The table must read the whole screen back, once the cursor shows in a dump.
            for _ in range(100):
                dump = machine.drawn(png=fixture is not None)
                drawn = pixels.read(dump, known.rows, known.cols)
                if drawn.lines != known.lines:
                    raise Failed(f"FAIL the screen read back:\n{drawn}\nis not the agent's:\n{known}")
                if drawn.cursor is not None:
                    break
                machine.wait("a moment", lambda: True)
            else:
                raise Failed("FAIL the cursor was never seen in 100 screendumps")
            if fixture is not None:
                fixture.write_bytes(dump)
    return f"{name}: {len(font.glyphs)} glyphs, {font.width}x{font.height}, into {pixels.FONTS / name}.txt"


def main(argv: list[str]) -> int:
    if argv in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    uefi = "--uefi" in argv
    rest = [word for word in argv if word != "--uefi"]
    fixture = None
    if rest[:1] == ["--fixture"] and len(rest) == 2:
        fixture = Path(rest[1])
    elif rest:
        print(USAGE, file=sys.stderr)
        return 2
    try:
        print(f"scripts/glyphs: {make(uefi, fixture)}")
        return 0
    except Skip as skipped:
        print(f"scripts/glyphs: {skipped}", file=sys.stderr)
        return 77
    except Failed as failed:
        print(failed)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
