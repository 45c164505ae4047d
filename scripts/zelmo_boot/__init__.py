# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The boot rig: a tiny Zelmo booted in QEMU around the hand-off, typed at and looked at.

One job a module, in the order a boot needs them:

- ``host``: this machine: its Debian packages, the hand-off's build, the boards QEMU emulates.
- ``cache``: the kernel, busybox, the inits' packages and Debian's systemd root, fetched once and checked.
- ``images``: one builder for each kind of image the kernel boots.
- ``machine``: one QEMU guest, and everything that talks to it: serial ports, keyboard, quitting.
- ``look``: what the guest reports, parsed once into data: tty1's screen and its processes.
- ``cases``: the boots that check the hand-off, each as its steps.
- ``demo``: the boot a person types at, in this terminal.
- ``cli``: the command line, ``scripts/boot``.
"""
