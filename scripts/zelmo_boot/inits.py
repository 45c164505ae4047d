# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The ways of starting the hand-off that the boots know, one record each: all that the rig knows of an
init. The command line, the cache, the images, the cases and the guest's helpers take an init's facts
from its record alone; the guest's helpers get theirs in /etc/zelmo-init, written into the image.

Adding a way means adding its record here, with the builder of its image in ``images``; its file in
contrib/ and its page in doc/. The cases' records name the inits they boot under.
"""

import shlex
from collections.abc import Callable
from dataclasses import dataclass

from . import images
from .images import Image, Stage


@dataclass(frozen=True)
class Init:
    """One way of starting the hand-off."""

    name: str
    # What it is, for scripts/boot --help.
    about: str
    # The builder of its image.
    build: Callable[[Stage], Image]
    # Debian's packages unpacked over busybox, with the shared libraries they need, for the machine booted.
    packages: tuple[str, ...] = ()
    # Debian's own systemd root under the image, made by scripts/systemd-root.
    systemd_root: bool = False
    # The administrator's commands in the guest's shell, and the stop in words; none without a service. A
    # restart without a command of its own is the stop, then the start.
    stop: str = ""
    start: str = ""
    restart: str = ""
    stopped_by: str = ""
    # Its stop signals every process of the service, as systemd's does (TERM and HUP to the whole unit, as
    # for a getty), not the keeper alone: a program in the shell's foreground may end by either.
    stops_every_process: bool = False
    # The pages by which process 1's heap may still grow after the soak's first ten turns, where it grows on
    # its own with the logins' sessions; one page, as any other process's.
    warming_pages: int = 1
    # What the person at tty1 types to power the machine off.
    poweroff: str = "poweroff"
    # A test, in the guest's shell, that passes once the init says that its boot is done (tried again
    # every 0.1 s until it does). /etc/rcS, which starts the guest's helpers, is the boot's first step
    # under most inits.
    booted: str = "true"
    # Process 1 is contrib/init, which alone may write on the kernel's console beside the kernel.
    recipe: bool = False
    # Its own work keeps a core busy in a boot typed at: each of the script's turns starts several processes,
    # and systemd's boot is long. The boots that mostly wait take half a core under the others.
    busy: bool = False
    # Debian's packages of the distribution's own console program, where the image has not got it: the
    # first prompt's benchmark boots the same image with that program in the hand-off's place.
    getty_packages: tuple[str, ...] = ()

    def facts(self, rate_seconds: int) -> str:
        """/etc/zelmo-init: what the guest's helpers know of this init, as sh assignments."""
        restart = self.restart or f"{self.stop} && {self.start}"
        facts = {"init": self.name, "stop": self.stop, "start": self.start, "restart": restart,
                 "booted": self.booted, "rate_seconds": str(rate_seconds)}
        return "".join(f"zelmo_{name}={shlex.quote(value)}\n" for name, value in facts.items())


# Debian's dash, where Debian's systems have it as /bin/sh.
DASH = ("dash", "libc6")
# Debian's agetty, which util-linux ships (it needs no library but the C library).
AGETTY = ("util-linux",)
# busybox init and sysvinit start their lines once the sysinit line, /etc/rcS, has ended: the helper it
# started is then process 1's.
SYSINIT_ENDED = 'read -r stat </proc/self/stat && set -- ${stat##*) } && [ "$2" = 1 ]'

INITS = {init.name: init for init in (
    Init("script", "contrib/init itself as /init", images.script, recipe=True, busy=True),
    Init("dash", "the same, run by Debian's dash rather than busybox sh", images.dash, packages=DASH,
         recipe=True, busy=True),
    Init("busybox", "busybox init with its inittab line", images.busybox_init, booted=SYSINIT_ENDED),
    Init("sysvinit", "Debian's sysvinit with its inittab line (dash as /bin/sh)", images.sysvinit,
         packages=("sysvinit-core", "libselinux1", "libpcre2-8-0", *DASH),
         # The line taken out of /etc/inittab, as an administrator would, and put back.
         stop="cp /etc/inittab /etc/inittab.zelmo && sed -i /zelmo-handoff/d /etc/inittab && telinit q",
         start="cp /etc/inittab.zelmo /etc/inittab && telinit q",
         stopped_by="its line taken out of /etc/inittab, and telinit q", booted=SYSINIT_ENDED,
         getty_packages=AGETTY),
    Init("systemd", "Debian's own systemd root, the unit enabled (scripts/systemd-root; root only)",
         images.systemd, systemd_root=True, stops_every_process=True, busy=True,
         # By 16-28 KiB from the 10th turn to the 30th, 52 KiB in all over 200, mostly early, with each login
         # and its session; 200 typos alone, each a restart of the service, left it as it was.
         warming_pages=16,
         stop="systemctl stop zelmo-handoff.service", start="systemctl start zelmo-handoff.service",
         restart="systemctl restart zelmo-handoff.service", stopped_by="systemctl stop",
         # A boot that ends degraded is done too.
         booted="systemctl is-system-running --wait >/dev/null; true"),
    Init("runit", "Debian's runit with its service directory (dash as /bin/sh)", images.runit,
         packages=("runit", "runit-init", *DASH),
         stop="sv stop /etc/sv/zelmo-handoff", start="sv start /etc/sv/zelmo-handoff",
         restart="sv restart /etc/sv/zelmo-handoff", stopped_by="sv stop",
         # Stage 2, the services' supervisor, runs.
         booted="pidof runsvdir >/dev/null", getty_packages=(*AGETTY, "getty-run")),
    Init("s6", "Debian's s6-svscan as init with its service directory", images.s6,
         packages=("s6", "libs6-2.11", "libexecline2.9", "libskarnet2.13", "libc6"),
         # -wD: until the service is down, as sv and systemctl wait.
         stop="s6-svc -wD -d /run/service/zelmo-handoff", start="s6-svc -u /run/service/zelmo-handoff",
         restart="s6-svc -r /run/service/zelmo-handoff", stopped_by="s6-svc -wD -d",
         # s6-svscan runs, and supervises the service.
         booted="s6-svok /run/service/zelmo-handoff 2>/dev/null", getty_packages=AGETTY),
    Init("openrc", "Debian's openrc-init with the service script (dash as /bin/sh)", images.openrc,
         packages=("openrc", "insserv", "libeinfo1", "librc1", "libaudit1", "libcap-ng0", "libpam0g",
                   "libselinux1", "libpcre2-8-0", *DASH),
         stop="rc-service zelmo-handoff stop", start="rc-service zelmo-handoff start",
         restart="rc-service zelmo-handoff restart", stopped_by="rc-service stop",
         booted="rc-service zelmo-handoff status >/dev/null 2>&1", getty_packages=AGETTY),
    Init("finit", "Debian's finit with the service", images.finit,
         packages=("finit", "libite5", "libuev3", "libc6"),
         stop="/lib/finit/initctl stop zelmo-handoff", start="/lib/finit/initctl start zelmo-handoff",
         restart="/lib/finit/initctl restart zelmo-handoff", stopped_by="initctl stop",
         # Debian keeps finit's initctl out of the PATH.
         poweroff="/lib/finit/initctl poweroff",
         # finit has left its bootstrap, and runs the service's keeper (the image's busybox has no pgrep).
         booted="ps -o args | grep -q '^/usr/sbin/zelmo-keep-tty1 '"),
)}
