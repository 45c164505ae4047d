#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""What a distribution's maintainer reads before copying a way's file: its page in doc/ shows it whole, as
it is in contrib/, and no file there does more than start the keeper: none scans /proc, keeps a clock or
sends a signal, but the init recipe, which is process 1 and takes the machine down itself."""

import re
import sys
import unittest
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
# Each way's page, and the file it shows.
PAGES = {
    "doc/script.md": "contrib/init",
    "doc/busybox-init.md": "contrib/busybox-inittab",
    "doc/sysvinit.md": "contrib/sysvinit-inittab",
    "doc/systemd.md": "contrib/zelmo-handoff.service",
    "doc/runit.md": "contrib/runit/zelmo-handoff/run",
    "doc/s6.md": "contrib/s6/zelmo-handoff/run",
    "doc/openrc.md": "contrib/openrc/zelmo-handoff",
    "doc/finit.md": "contrib/finit/zelmo-handoff.conf",
}
FENCED = re.compile(r"^```[a-z]*\n(.*?)^```$", re.M | re.S)
# What would make a file more than a way to start the keeper: a look at /proc, a clock, a signal sent.
MACHINERY = re.compile(r"/proc|uptime|\bkill\b|\bsleep\b|\btrap\b")


def code(line: str) -> str:
    """LINE without its comment, for sh, the inittabs and the unit alike."""
    return "" if line.lstrip().startswith("#") else line


class WayPages(unittest.TestCase):
    def test_each_page_shows_its_file_whole(self) -> None:
        for page, file in PAGES.items():
            with self.subTest(page=page):
                blocks = FENCED.findall((TOP / page).read_text())
                self.assertIn((TOP / file).read_text(), blocks, f"{page} does not show {file} as it is")

    def test_no_file_but_the_recipe_does_more_than_start_the_keeper(self) -> None:
        for file in PAGES.values():
            if file == "contrib/init":
                continue
            with self.subTest(file=file):
                text = (TOP / file).read_text()
                machinery = [line for line in map(code, text.splitlines()) if MACHINERY.search(line)]
                self.assertEqual(machinery, [], f"{file} does more than start the keeper")
                self.assertIn("zelmo-keep-tty1", text)

    def test_the_recipe_signals_only_to_go_down(self) -> None:
        lines = [code(line) for line in (TOP / "contrib/init").read_text().splitlines()]
        # /proc is mounted, and /proc/mounts read: no process is looked at.
        self.assertEqual([line for line in lines if re.search(r"/proc/([\[*$0-9]|self)|uptime", line)], [],
                         "contrib/init looks at processes in /proc or keeps a clock")
        # Every kill is in the function that takes the machine down.
        body = "\n".join(lines)
        down = re.search(r"^down\(\) \{\n(.*?)^\}", body, re.M | re.S)
        self.assertIsNotNone(down, "contrib/init has no down()")
        assert down is not None
        outside = body.replace(down.group(0), "")
        self.assertNotRegex(outside, r"\bkill\b", "contrib/init sends a signal outside down()")


if __name__ == "__main__":
    print("lines:", ", ".join(f"{file} {len((TOP / file).read_text().splitlines())}" for file in PAGES.values()))
    sys.exit(unittest.main(argv=sys.argv[:1], exit=False).result.wasSuccessful() is False)
