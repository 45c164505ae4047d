#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The boot rig's cases, one record each, are all that the rig and its readers are told of them: the
command line refuses what a record does not allow, in one line; every helper that a record's image needs
is in scripts/guest, with a unit for systemd's images, and started by the guest's /etc/rcS; the boots of a
build have names of their own; doc/boots.md's table is the one the records make, and every test it names
is declared."""

import re
import subprocess
import sys
import unittest
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "scripts"))

from zelmo_boot import cases, demo  # noqa: E402
from zelmo_boot.cases import CASES  # noqa: E402
from zelmo_boot.host import BOARDS  # noqa: E402

# Command lines that a record refuses, and what the refusal says.
MISUSES = [
    (["--case", "enter_alone", "--init", "busybox"], "the case enter_alone goes without --init"),
    (["--case", "keyboard"], "the case keyboard goes with --init"),
    (["--case", "stubborn", "--init", "busybox"],
     "the case stubborn goes with --init sysvinit|systemd|runit|s6|openrc|finit: the others have no service to "
     "restart"),
    (["--case", "package", "--init", "openrc"],
     "the case package goes with --init systemd: it is installed into Debian's systemd root"),
    (["--case", "package", "--init", "systemd", "--deb", "/dev/null"],
     "the case package needs --deb FILE and --upgrade FILE"),
    (["--case", "keyboard", "--init", "busybox", "--turns", "5"], "--turns N goes with --case soak"),
    (["--case", "soak", "--init", "busybox", "--turns", "1"], "argument --turns: N is 2 at least, not 1"),
    (["--case", "nothing"], "argument --case: invalid choice: 'nothing'"),
    (["--case", "keyboard", "--init", "busybox", "--screen", "none"], "--screen none goes with --arch arm64"),
    (["--arch", "arm64", "--case", "enter_alone", "--screen", "vga"], "--screen vga goes with --arch amd64"),
    (["--screen", "efifb"], "the demo shows tty1 through QEMU's curses display, which draws the text console "
     "alone: --screen vga"),
    (["--arch", "arm64"], "the demo is amd64 only"),
]


def boot(*arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(TOP / "scripts" / "boot"), *arguments], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


class CommandLine(unittest.TestCase):
    def test_misuse_is_refused_in_a_line(self) -> None:
        for arguments, words in MISUSES:
            with self.subTest(arguments=arguments):
                done = boot(*arguments)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertTrue(done.stderr.splitlines()[0].startswith(f"scripts/boot: {words}"), done.stderr)

    def test_help_tells_every_case(self) -> None:
        told = boot("--help").stdout
        for case in CASES.values():
            with self.subTest(case=case.name):
                self.assertIn(f" {case.name}", told)


class Records(unittest.TestCase):
    def test_each_helper_is_in_the_guest_and_started(self) -> None:
        guest = TOP / "scripts" / "guest"
        starts = (guest / "rcS").read_text()
        for name, needs in [(case.name, case.needs) for case in CASES.values()] + [("the demo", demo.NEEDS)]:
            for helper in needs.helpers:
                with self.subTest(case=name, helper=helper):
                    if helper != "zelmo-agent":
                        self.assertTrue((guest / helper).is_file())
                    self.assertTrue((guest / f"{helper}.service").is_file())
                    # Run as a command: on a line of its own, or after a test.
                    self.assertRegex(starts, rf"(?m)^\s*(\[ [^]]* \] \|\| )?{helper}( |$)")

    def test_each_case_is_run_one_way(self) -> None:
        for case in CASES.values():
            with self.subTest(case=case.name):
                self.assertNotEqual(case.run is None, case.answered is None)
                self.assertEqual(case.answered is not None, case.inits == ())
                for declared in case.boots:
                    self.assertLessEqual(set(declared.inits), set(case.inits))

    def test_the_boots_of_a_build_have_names_of_their_own(self) -> None:
        for arch in cases.ARCHES:
            for libc in cases.LIBCS:
                with self.subTest(arch=arch, libc=libc):
                    names = [line.split()[0] for line in cases.boot_lines(arch, libc).splitlines()]
                    self.assertTrue(names)
                    self.assertEqual(len(names), len(set(names)))

    def test_the_boots_screens_are_their_boards(self) -> None:
        for arch in cases.ARCHES:
            screens = {screen.name for screen in BOARDS[arch].screens}
            for libc in cases.LIBCS:
                for boot in cases.boots(arch, libc):
                    if boot.screen:
                        with self.subTest(test=boot.test, arch=arch):
                            self.assertIn(boot.screen, screens)


class Page(unittest.TestCase):
    def test_the_table_is_the_records(self) -> None:
        page = (TOP / "doc" / "boots.md").read_text()
        self.assertTrue(cases.table() in page, "doc/boots.md's table is not the records': scripts/boot --table "
                                               "prints theirs")

    def test_each_test_the_page_names_is_declared(self) -> None:
        declared = {line.split()[0] for arch in cases.ARCHES for libc in cases.LIBCS
                    for line in cases.boot_lines(arch, libc).splitlines()}
        # The rig's own tests, and the demo's under each init, are declared in CMake.
        cmake = (TOP / "tests" / "CMakeLists.txt").read_text()
        declared |= set(re.findall(r"add_test\(NAME (boot\.[a-z0-9_]+)", cmake))
        declared |= {f"boot.demo_{init}" for init in cases.PROPER}
        named = set(re.findall(r"`(boot\.[a-z0-9_]*[a-z0-9])`", (TOP / "doc" / "boots.md").read_text()))
        self.assertEqual(set(), named - declared)


if __name__ == "__main__":
    unittest.main()
