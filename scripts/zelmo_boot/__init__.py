# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The boot rig: a tiny Zelmo booted in QEMU around the hand-off, typed at and looked at.

One job a module, in the order a boot needs them:

- ``host``: this machine: its Debian packages, the hand-off's build, the boards QEMU emulates.
- ``cache``: the kernel, busybox, the inits' packages and Debian's systemd root, fetched once and checked.
- ``images``: one builder for each kind of image the kernel boots.
- ``inits``: one record for each way of starting the hand-off: all that the rig knows of that init.
- ``machine``: one QEMU guest, and everything that talks to it: serial ports, keyboard, quitting.
- ``look``: what the guest reports, parsed once into data: tty1's screen and its processes; and what the
  hand-off shows there.
- ``serial``: the boots answered over the serial ports: what is answered, and what must come of it.
- ``console``: tty1 as a person at its keyboard meets it: the steps of the keyboard boots.
- ``keyboard``: the boots typed at on tty1's keyboard under an init, each as its steps.
- ``cases``: one record for each case: all that the rig knows of it, from the command line to ctest's
  declarations and the docs' table.
- ``demo``: the boot a person types at, in this terminal.
- ``cli``: the command line, ``scripts/boot``.
"""
