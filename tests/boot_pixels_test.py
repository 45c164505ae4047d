#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The boot rig reads tty1 from the pixels of QEMU's screendumps: exactly what the console shows, the
cursor's cell included, and a cell that matches no glyph as a marker. The screendumps in tests/pixels are
QEMU's own, of the known screen that scripts/glyphs boots (`scripts/glyphs --fixture FILE`, with --uefi for
the framebuffer console's), the cursor drawn after the prompt."""

import sys
import unittest
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))

from zelmo_boot.look import PROMPT  # noqa: E402
from zelmo_boot.pixels import UNKNOWN, Drawn, Picture, Unreadable, alike, font, ocr_row, picture, read  # noqa: E402

FIXTURES = Path(__file__).resolve().parent / "pixels"
# What scripts/guest/glyphs-init shows: every printable character twice, a row in reverse video, one in
# colour, and the prompt, the cursor after it.
ASCII = "".join(map(chr, range(32, 127)))
KNOWN = (' !"#$%&\'()*+,-./0123456789:;<=>?', "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_", "`abcdefghijklmnopqrstuvwxyz{|}~",
         "~}|{zyxwvutsrqponmlkjihgfedcba`", "_^]\\[ZYXWVUTSRQPONMLKJIHGFEDCBA@", "?>=<;:9876543210/.-,+*)('&%$#\"!",
         "", 'Failed to start "/bin/typo": No such file or directory', "welcome to Zelmo", "", PROMPT)
CURSOR = (len(PROMPT), 10)
# Each screendump, its screen's size, and the rows that its cursor covers.
SCREENS = {"VGA text": ("vga-80x25.png", 25, 80), "fbcon": ("fbcon-160x50.png", 50, 160)}


def ppm(shown: Picture) -> bytes:
    return b"P6\n%d %d\n255\n" % (shown.width, shown.height) + shown.rgb


class Screen:
    """A fixture's picture, to be changed a cell at a time."""

    def __init__(self, name: str) -> None:
        file, self.rows, self.cols = SCREENS[name]
        self.dump = (FIXTURES / file).read_bytes()
        self.picture = picture(self.dump)
        self.width, self.height = self.picture.width // self.cols, self.picture.height // self.rows
        self.rgb = bytearray(self.picture.rgb)
        # The console's background and ink, and the rows of the cursor's band, as drawn over a blank.
        self.background = self.colour(0, 6, 0, 0)
        self.band = [y for y in range(self.height) if self.colour(*CURSOR, 0, y) != self.background]
        self.ink = self.colour(*CURSOR, 0, self.band[0])

    def at(self, col: int, row: int, x: int, y: int) -> slice:
        start = ((row * self.height + y) * self.picture.width + col * self.width + x) * 3
        return slice(start, start + 3)

    def colour(self, col: int, row: int, x: int, y: int) -> bytes:
        return bytes(self.rgb[self.at(col, row, x, y)])

    def put(self, col: int, row: int, x: int, y: int, colour: bytes) -> None:
        self.rgb[self.at(col, row, x, y)] = colour

    def copy(self, source: tuple[int, int], target: tuple[int, int]) -> None:
        for y in range(self.height):
            for x in range(self.width):
                self.put(*target, x, y, self.colour(*source, x, y))

    def cursor_over(self, col: int, row: int, inverted: bool) -> None:
        """The cursor moved over the cell at COL, ROW: its band filled with ink, or inverted."""
        self.copy((0, 6), CURSOR)
        for y in self.band:
            for x in range(self.width):
                ink = self.colour(col, row, x, y) == self.ink
                self.put(col, row, x, y, self.background if inverted and ink else self.ink)

    def read(self) -> tuple[tuple[str, ...], tuple[int, int] | None]:
        changed = Picture(self.picture.width, self.picture.height, bytes(self.rgb))
        drawn = read(ppm(changed), self.rows, self.cols)
        return drawn.lines[:len(KNOWN)], drawn.cursor


def known(*changed: tuple[int, int, str]) -> tuple[str, ...]:
    """The known rows, each (COLUMN, ROW, CHARACTER) of CHANGED changed."""
    rows = [list(line.ljust(80)) for line in KNOWN]
    for col, row, char in changed:
        rows[row][col] = char
    return tuple("".join(row).rstrip(" ") for row in rows)


# The cells of "p" of "path" in the prompt and of "A" in the second row, and a blank cell.
P, A, BLANK = (6, CURSOR[1]), (1, 1), (60, 0)


class Read(unittest.TestCase):
    def test_the_known_screens(self) -> None:
        # As QEMU dumps them, PNG; and as PPM, QEMU's default, which the boots read.
        for name in SCREENS:
            screen = Screen(name)
            for kind, dump in (("PNG", screen.dump), ("PPM", ppm(screen.picture))):
                with self.subTest(name, kind=kind):
                    drawn = read(dump, screen.rows, screen.cols)
                    self.assertEqual(drawn.lines, KNOWN + ("",) * (screen.rows - len(KNOWN)))
                    self.assertEqual(drawn.cursor, CURSOR)

    def test_cells_changed(self) -> None:
        # Each change to a known screen, what it then reads as, and where the cursor is seen.
        after = (CURSOR[0] + 1, CURSOR[1])
        changes: list[tuple[str, Callable[[Screen], None], tuple[str, ...], tuple[int, int] | None]] = [
            ("a pixel of ink less in a glyph", lambda s: s.put(*A, 3, 7, s.background), known((*A, UNKNOWN)), CURSOR),
            ("a pixel of ink in a blank", lambda s: s.put(*BLANK, 4, 4, s.ink), known((*BLANK, UNKNOWN)), CURSOR),
            # Between two blinks: the same rows, no cursor seen.
            ("the cursor hidden", lambda s: s.copy((0, 6), CURSOR), known(), None),
            # A pixel above the band is no cursor's.
            ("a pixel of ink above the cursor", lambda s: s.put(*CURSOR, 4, 2, s.ink), known((*CURSOR, UNKNOWN)), None),
            # Two cursors are none: both cells unknown.
            ("the cursor drawn twice", lambda s: s.copy(CURSOR, after), known((*CURSOR, UNKNOWN), (*after, UNKNOWN)),
             None),
            # Over a glyph with ink in the band, drawn either way: still that glyph.
            ("the cursor filled over p", lambda s: s.cursor_over(*P, inverted=False), known(), P),
            ("the cursor inverted over p", lambda s: s.cursor_over(*P, inverted=True), known(), P),
        ]
        for name in SCREENS:
            for what, change, expected, cursor in changes:
                with self.subTest(name, change=what):
                    screen = Screen(name)
                    change(screen)
                    self.assertEqual(screen.read(), (expected, cursor))

    def test_unreadable(self) -> None:
        screen = Screen("VGA text")
        for what, dump, rows, cols in (
                ("no picture", b"GIF89a", 25, 80),
                ("a PPM cut short", ppm(screen.picture)[:-1], 25, 80),
                ("cells that do not fit the picture", screen.dump, 24, 80),
                ("cells of no table", screen.dump, 25, 72)):
            with self.subTest(what):
                with self.assertRaises(Unreadable):
                    read(dump, rows, cols)

    def test_the_tables_have_every_glyph(self) -> None:
        for size in ((9, 16), (8, 16)):
            with self.subTest(size=size):
                self.assertEqual(sorted(font(*size).glyphs.values()), sorted(ASCII))


class Alike(unittest.TestCase):
    def test_drawn_against_the_agents_rows(self) -> None:
        rows = ("abc", "dé")
        for shown, cursor, expected in [
                (("abc", "dé"), (2, 1), True),
                (("abc", "dé"), None, True),           # the cursor blinked off
                (("abc", "dé"), (0, 0), False),        # a cursor, or a damaged cell, elsewhere
                (("abc", "d\ufffd"), (2, 1), True),    # a character that no table has
                (("a\ufffdc", "dé"), (2, 1), False),   # an unknown cell where the tables know the character
                (("abc", ""), (2, 1), False),
        ]:
            with self.subTest(shown=shown, cursor=cursor):
                drawn = Drawn(2, 3, shown, cursor)
                self.assertEqual(expected, alike(drawn, rows, (2, 1)))


class Tesseract(unittest.TestCase):
    def test_the_prompt_read_alike(self) -> None:
        for name in SCREENS:
            screen = Screen(name)
            with self.subTest(name):
                text = ocr_row(screen.dump, screen.rows, screen.cols, CURSOR[1], len(PROMPT))
                if text is None:
                    self.skipTest("tesseract is not installed")
                self.assertEqual(text, PROMPT)


if __name__ == "__main__":
    unittest.main()
