#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The boot rig reads the guest's reports as they arrive, a piece at a time: a look or a line still coming
in must never be taken for one, nor break the boot. The reports below are as the agent writes them."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))

from zelmo_boot.look import Modes, Process, fields, newest_look, said  # noqa: E402

# The rows as the guest sends them, with the spaces that end them.
FIRST = "\n".join([
    "zelmo: look",
    "zelmo: proc 91 91 91 91 0 /usr/sbin/zelmo-handoff",
    "zelmo: screen now rows 3 cols 8 x 2 y 1",
    "zelmo: |boot    ",
    "zelmo: |>       ",
    "zelmo: |        ",
    "",
    "zelmo: end",
    "",
])
SECOND = """zelmo: look
zelmo: proc 91 91 91 91 7 /usr/bin/dash (deleted)
zelmo: proc 96 91 96 96 0 /usr/bin/cat
zelmo: modes graphics raw auto
zelmo: screen now rows 3 cols 8 x 0 y 2
zelmo: |welcome
zelmo: |# cat
zelmo: |

zelmo: end
"""


class NewestLook(unittest.TestCase):
    def test_whole_and_partial_reports(self) -> None:
        # The reports so far, and the look that counts in them: each cut of the second look leaves the first.
        cases = [
            ("nothing yet", "", None),
            ("the first look, whole", FIRST, FIRST),
            ("two looks", FIRST + SECOND, SECOND),
            *((f"the second cut after {n} bytes", FIRST + SECOND[:n], FIRST)
              for n in (1, 12, 30, 40, 95, 120, len(SECOND) - 4, len(SECOND) - 1)),
            ("a look cut short by a new one", FIRST + SECOND[:40] + "\n" + SECOND, SECOND),
        ]
        for name, reports, expected in cases:
            with self.subTest(name):
                look = newest_look(reports)
                self.assertEqual(look, newest_look(expected) if expected else None)

    def test_fields(self) -> None:
        look = newest_look(FIRST + SECOND)
        assert look is not None
        self.assertEqual(look.cursor, (0, 2))
        self.assertEqual(look.row(1), "# cat")
        self.assertEqual(look.row(3), "")
        self.assertEqual(look.process(91), Process(91, 91, 91, 91, "7", "/usr/bin/dash (deleted)"))
        cat = look.process(96)
        assert cat is not None
        self.assertFalse(cat.leads_foreground_session)
        self.assertIsNone(look.process(5))
        # Modes as the agent tells them, and none told where it could not look.
        self.assertEqual(look.modes, Modes("graphics", "raw", "auto"))
        self.assertFalse(look.modes.as_at_boot)
        first = newest_look(FIRST)
        assert first is not None
        self.assertEqual(first.modes, Modes())


class Said(unittest.TestCase):
    def test_whole_lines_only(self) -> None:
        # A measure cut short on its way in, as under load: it counts once whole, and not before.
        rate = "zelmo: rate seconds 10 forks 3 busy 5 total 1000\n"
        cases = [
            ("nothing yet", "", None),
            ("cut short", rate[:20], None),
            ("whole", rate, "seconds 10 forks 3 busy 5 total 1000"),
            ("whole, the next cut short", rate + rate[:25].replace("10", "20"), "seconds 10 forks 3 busy 5 total 1000"),
        ]
        for name, reports, expected in cases:
            with self.subTest(name):
                self.assertEqual(said(reports, "zelmo: rate "), expected)
        self.assertEqual(fields("argc 1\nargv0 /bin/sh"), {"argc": "1"})


if __name__ == "__main__":
    unittest.main()
