# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""What a person sees on tty1, read from the pixels of a screendump (QEMU's ``screendump``: PPM, or PNG).

The picture is cut into the console font's cells, its size over the screen's columns and rows: 9x16 for the
VGA text console, 8x16 for a framebuffer console. A cell of one colour is a blank; a cell of two is a glyph
of the font, one colour its ink and the other its background, matched exactly against the glyph table made
for that cell size (``fonts/``, made by ``scripts/glyphs``). The cursor is the one cell that matches a glyph
only once a few neighbouring rows are set aside, each of them filled with ink (the VGA cursor's drawing) or
the glyph's row inverted (fbcon's): it is read as that glyph. Any other cell that matches nothing reads as
UNKNOWN, so that a mismatch shows.

Where tesseract is installed, ``ocr_row`` reads a row again, independently of the glyph tables.
"""

import shutil
import struct
import subprocess
import tempfile
import zlib
from dataclasses import dataclass
from functools import cache
from pathlib import Path

FONTS = Path(__file__).resolve().parent / "fonts"
# The font of each cell size: the VGA text console's (the firmware's font, with the ninth column that the
# card adds), and the framebuffer console's (the kernel's own 8x16 font).
FONT_NAMES = {(9, 16): "vga-9x16", (8, 16): "fbcon-8x16"}
# What a cell that matches no glyph reads as.
UNKNOWN = "\ufffd"
# The most rows that a cursor covers: the console's underline takes two.
CURSOR_ROWS = 4


class Unreadable(ValueError):
    """A dump that is no picture this reader knows, or whose size does not fit the screen's."""


@dataclass(frozen=True)
class Picture:
    """A picture's size and its pixels, three bytes each (red, green, blue), row after row."""

    width: int
    height: int
    rgb: bytes

    def crop(self, x: int, y: int, width: int, height: int) -> "Picture":
        stride = self.width * 3
        rows = (self.rgb[(y + n) * stride + x * 3:(y + n) * stride + (x + width) * 3] for n in range(height))
        return Picture(width, height, b"".join(rows))


def _ppm(data: bytes) -> Picture:
    # P6, width, height, the largest value, each after white space, then one byte of white space.
    fields: list[bytes] = []
    at = 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while end < len(data) and not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    width, height, largest = map(int, fields)
    if largest != 255:
        raise Unreadable(f"a PPM of {largest + 1} levels, not 256")
    rgb = data[at + 1:at + 1 + width * height * 3]
    if len(rgb) != width * height * 3:
        raise Unreadable("a PPM cut short")
    return Picture(width, height, rgb)


def _png(data: bytes) -> Picture:
    at, packed, header = 8, [], b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            packed.append(body)
        elif kind == b"IEND":
            break
        at += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", header)
    if depth != 8 or colour not in (2, 6) or interlace:
        raise Unreadable(f"a PNG of depth {depth}, colour type {colour}, interlace {interlace}: only 8-bit "
                         "RGB or RGBA, not interlaced")
    size = 3 if colour == 2 else 4
    stride = width * size
    raw = zlib.decompress(b"".join(packed))
    rows: list[bytes] = []
    above = bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        # The filters of PNG, each undone from the left, against the row above.
        if kind == 1:
            for i in range(size, stride):
                line[i] = (line[i] + line[i - size]) & 0xFF
        elif kind == 2:
            line = bytearray((a + b) & 0xFF for a, b in zip(line, above))
        elif kind == 3:
            for i in range(stride):
                left = line[i - size] if i >= size else 0
                line[i] = (line[i] + (left + above[i]) // 2) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - size] if i >= size else 0
                b, c = above[i], above[i - size] if i >= size else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        elif kind != 0:
            raise Unreadable(f"a PNG row with filter {kind}")
        above = line
        rows.append(bytes(line) if size == 3 else bytes(v for i, v in enumerate(line) if i % 4 != 3))
    return Picture(width, height, b"".join(rows))


def picture(dump: bytes) -> Picture:
    """The picture in DUMP, a PPM (P6) or a PNG."""
    try:
        if dump.startswith(b"P6"):
            return _ppm(dump)
        if dump.startswith(b"\x89PNG\r\n\x1a\n"):
            return _png(dump)
    except (ValueError, IndexError, struct.error, zlib.error) as wrong:
        raise Unreadable(f"a damaged picture: {wrong}") from wrong
    raise Unreadable("neither a PPM (P6) nor a PNG")


# Whose font each table is, and its licence: the glyphs are those fonts' own, as QEMU draws them: the VGA
# text console in the font that SeaBIOS's VGA BIOS loads, fbcon in the kernel's 8x16 font.
FONT_LICENCES = {
    "vga-9x16": ("the SeaBIOS developers (the VGA BIOS's fonts, vgasrc/vgafonts.c)", "LGPL-3.0-only"),
    "fbcon-8x16": ("the Linux kernel's developers (its 8x16 console font, lib/fonts/font_8x16.c)", "GPL-2.0-only"),
}


@dataclass(frozen=True)
class Font:
    """A glyph table: each glyph's rows of ink, a number each (its leftmost pixel the highest bit), and
    the character it draws."""

    width: int
    height: int
    glyphs: dict[tuple[int, ...], str]

    def dump(self, name: str, about: str) -> str:
        """The table as its file holds it: a line for each glyph, its character's code and its rows in hex,
        under the licence of the font it was drawn in."""
        digits = (self.width + 3) // 4
        authors, licence = FONT_LICENCES[name]
        lines = [f"# SPDX-FileCopyrightText: {authors}", f"# SPDX-License-Identifier: {licence}",
                 *(f"# {line}" for line in about.splitlines()), f"cell {self.width} {self.height}"]
        for bits, char in sorted(self.glyphs.items(), key=lambda item: item[1]):
            lines.append(f"{ord(char):02x} " + " ".join(f"{row:0{digits}x}" for row in bits))
        return "\n".join(lines) + "\n"


def parse_font(text: str) -> Font:
    width = height = 0
    glyphs = {}
    for line in text.splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "cell":
            width, height = int(words[1]), int(words[2])
            continue
        glyphs[tuple(int(word, 16) for word in words[1:])] = chr(int(words[0], 16))
    return Font(width, height, glyphs)


@cache
def font(width: int, height: int) -> Font:
    """The glyph table for cells of WIDTH x HEIGHT."""
    name = FONT_NAMES.get((width, height))
    if name is None or not (FONTS / f"{name}.txt").is_file():
        raise Unreadable(f"no glyph table for cells of {width}x{height}")
    return parse_font((FONTS / f"{name}.txt").read_text())


@dataclass(frozen=True)
class Drawn:
    """tty1 as drawn: its rows, without the spaces that end them, and the cursor (column, row) where a
    cursor was seen."""

    rows: int
    cols: int
    lines: tuple[str, ...]
    cursor: tuple[int, int] | None

    def row(self, n: int) -> str:
        return self.lines[n] if 0 <= n < len(self.lines) else ""

    def __str__(self) -> str:
        return "\n".join(f"|{line}" for line in self.lines)


def alike(drawn: Drawn, lines: tuple[str, ...], cursor: tuple[int, int]) -> bool:
    """Whether DRAWN shows LINES, with its cursor at CURSOR or not shown (a cursor blinks). A cell that no
    table knows stands only for a character that no table has (the tables hold printable ASCII), such as
    the byte that a keyboard left raw echoes."""
    def same(shown: str, held: str) -> bool:
        return len(shown) == len(held) and all(
            a == b or (a == UNKNOWN and not " " <= b <= "~") for a, b in zip(shown, held))
    return drawn.cursor in (None, cursor) and len(drawn.lines) == len(lines) and \
        all(same(shown, held) for shown, held in zip(drawn.lines, lines))


class _Cells:
    """The cells of a picture, each as the rows of its pixels (bytes)."""

    def __init__(self, shown: Picture, width: int, height: int) -> None:
        self.picture, self.width, self.height = shown, width, height
        self._bits: dict[tuple[bytes, bytes], int] = {}

    def rows(self, col: int, row: int) -> list[bytes]:
        stride, span = self.picture.width * 3, self.width * 3
        start = row * self.height * stride + col * span
        return [self.picture.rgb[start + y * stride:start + y * stride + span] for y in range(self.height)]

    def bits(self, rows: list[bytes], ink: bytes) -> tuple[int, ...]:
        """ROWS as numbers, a bit set for each pixel of INK."""
        found = []
        for line in rows:
            value = self._bits.get((ink, line))
            if value is None:
                value = 0
                for x in range(self.width):
                    value = value << 1 | (line[x * 3:x * 3 + 3] == ink)
                self._bits[ink, line] = value
            found.append(value)
        return tuple(found)


def _cut(shown: Picture, rows: int, cols: int) -> _Cells:
    """SHOWN cut into ROWS x COLS cells, from its top left: a framebuffer console leaves what is left over
    of a cell at the right and the bottom unused."""
    width, height = shown.width // cols, shown.height // rows
    if not width or not height or shown.width - width * cols >= width or shown.height - height * rows >= height:
        raise Unreadable(f"a picture of {shown.width}x{shown.height} is no screen of {cols}x{rows} cells")
    return _Cells(shown, width, height)


def _colours(rows: list[bytes]) -> set[bytes]:
    return {line[i:i + 3] for line in set(rows) for i in range(0, len(line), 3)}


def _most(rgb: bytes) -> bytes:
    """The colour of most pixels of RGB."""
    counts: dict[bytes, int] = {}
    for i in range(0, len(rgb), 3):
        counts[rgb[i:i + 3]] = counts.get(rgb[i:i + 3], 0) + 1
    return max(counts, key=lambda colour: counts[colour])


def _under_cursor(bits: tuple[int, ...], shown: Font) -> str | None:
    """The glyph that BITS are, but for a cursor: a band of a few neighbouring rows, each filled with ink
    (as the VGA card draws it) or each the glyph's row inverted (as fbcon does). Where several glyphs would
    do, the one under the narrowest band, then with least ink under it (a blank, most often); none where that
    is not one glyph."""
    full = (1 << shown.width) - 1
    found: list[tuple[int, int, str]] = []
    for glyph, char in shown.glyphs.items():
        differ = [y for y in range(shown.height) if bits[y] != glyph[y]]
        if not differ or differ[-1] - differ[0] >= CURSOR_ROWS:
            continue
        band = range(differ[0], differ[-1] + 1)
        filled = all(bits[y] == full for y in band)
        inverted = len(differ) == len(band) and all(bits[y] == glyph[y] ^ full for y in band)
        if filled or inverted:
            found.append((len(band), sum(bin(glyph[y]).count("1") for y in band), char))
    found.sort()
    if not found or (len(found) > 1 and found[0][:2] == found[1][:2]):
        return None
    return found[0][2]


def read(dump: bytes, rows: int, cols: int) -> Drawn:
    """tty1's ROWS x COLS screen as the screendump DUMP shows it."""
    shown = picture(dump)
    cells = _cut(shown, rows, cols)
    table = font(cells.width, cells.height)
    grid: list[list[str]] = []
    # The cells that only a cursor explains, with what they would read as.
    cursors: list[tuple[int, int, str]] = []
    for row in range(rows):
        line = []
        for col in range(cols):
            pixels = cells.rows(col, row)
            colours = _colours(pixels)
            char = UNKNOWN
            if len(colours) == 1:
                char = " "
            elif len(colours) == 2:
                first, second = sorted(colours)
                # The ink is the colour of fewer pixels, most often: tried first.
                inks = (first, second) if b"".join(pixels).count(first) <= b"".join(pixels).count(second) \
                    else (second, first)
                for ink in inks:
                    char = table.glyphs.get(cells.bits(pixels, ink), UNKNOWN)
                    if char != UNKNOWN:
                        break
                else:
                    for ink in inks:
                        under = _under_cursor(cells.bits(pixels, ink), table)
                        if under is not None:
                            cursors.append((col, row, under))
                            break
            line.append(char)
        grid.append(line)
    # One cursor at most: more than one such cell is no cursor, and each stays unknown.
    cursor = None
    if len(cursors) == 1:
        col, row, char = cursors[0]
        grid[row][col] = char
        cursor = (col, row)
    return Drawn(rows, cols, tuple("".join(line).rstrip(" ") for line in grid), cursor)


def tabulate(dump: bytes, lines: tuple[str, ...], rows: int, cols: int) -> Font:
    """The glyph table of a known screen: the screendump DUMP of ROWS x COLS cells, which shows LINES (the
    cursor's cell, and any cell of one colour, aside). Each character must be drawn the same wherever it
    is, and no two alike."""
    shown = picture(dump)
    cells = _cut(shown, rows, cols)
    # The background: the colour of most of a known screen, which is mostly blank.
    background = _most(shown.rgb)
    glyphs: dict[tuple[int, ...], str] = {}
    for row, text in enumerate(lines):
        for col, char in enumerate(text):
            pixels = cells.rows(col, row)
            colours = _colours(pixels)
            if char == " " or len(colours) != 2 or background not in colours:
                continue
            ink = next(iter(colours - {background}))
            bits = cells.bits(pixels, ink)
            if glyphs.get(bits, char) != char:
                raise ValueError(f"{char!r} at column {col}, row {row} is drawn as {glyphs[bits]!r} is")
            if any(other == char and known != bits for known, other in glyphs.items()):
                raise ValueError(f"{char!r} at column {col}, row {row} is drawn otherwise elsewhere")
            glyphs[bits] = char
    glyphs[(0,) * cells.height] = " "
    return Font(cells.width, cells.height, glyphs)


def ocr_row(dump: bytes, rows: int, cols: int, row: int, cells: int, scale: int = 2) -> str | None:
    """The first CELLS cells of row ROW, as tesseract reads them from the picture: cut out, their ink black
    on white, scaled up, in a white margin; None where tesseract is not installed."""
    program = shutil.which("tesseract")
    if program is None:
        return None
    shown = picture(dump)
    cut = _cut(shown, rows, cols)
    strip = shown.crop(0, row * cut.height, cells * cut.width, cut.height)
    background = _most(strip.rgb)
    # Tesseract reads text that does not touch the picture's edge.
    margin = cut.height * scale
    width = strip.width * scale + 2 * margin
    blank = b"\xff" * width
    lines = [blank] * margin
    for y in range(strip.height):
        pixels = strip.rgb[y * strip.width * 3:(y + 1) * strip.width * 3]
        grey = bytes(0xFF if pixels[x * 3:x * 3 + 3] == background else 0 for x in range(strip.width))
        lines += [b"\xff" * margin + bytes(v for v in grey for _ in range(scale)) + b"\xff" * margin] * scale
    lines += [blank] * margin
    with tempfile.NamedTemporaryFile(suffix=".pgm") as image:
        image.write(b"P5\n%d %d\n255\n" % (width, len(lines)) + b"".join(lines))
        image.flush()
        done = subprocess.run([program, image.name, "stdout", "--psm", "7"], capture_output=True, text=True)
    if done.returncode != 0:
        # Installed but failing: told, so that a check on it fails with the reason.
        return f"(tesseract failed with status {done.returncode}: {' '.join(done.stderr.split())})"
    return " ".join(done.stdout.split())
