# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""The boots typed at on tty1's keyboard under an init, a function each: the agent in the guest reports
what tty1 shows and the processes it controls, and each step waits for what a person would look for on
the screen, and for what the processes show. Each case is given the console, the init's record and the
image.
"""

import re
import subprocess
import time
from dataclasses import dataclass

from .console import Console
from .host import Failed
from .images import ADMIN_SHEL, DROP_IN, DROP_IN_TEXT, Image, links_to_handoff
from .inits import Init
from .look import PROMPT, SHELL_PROMPT_END, Look, said, screen as tagged_screen
from .machine import Machine

# How long another session holds tty1 in the held boots, in seconds.
HOLD = 4
# How long a person reads the prompt before typing, in seconds.
READING = 1.5
# The typos of a keyboard boot, more than any init's limit on restarts allows.
TYPOS = 25
# What the keeper says when another session holds tty1, and before each of its waits.
HELD_WORDS = "cannot take /dev/tty1"
WAIT_WORDS = "trying again in 5 s"
# All that the init recipe's keeper writes on the kernel's console (the recipe itself says nothing), and a
# line of the kernel's own.
KEEPER_LINE = re.compile(r"^zelmo-keep-tty1: cannot (take /dev/tty1|open /dev/tty1|start: /sbin/zelmo-handoff): "
                         r"[^:;]+; trying again in 5 s$")
KERNEL_LINE = re.compile(r"^\[ *[0-9]+\.[0-9]+\] ")
# What busybox's login says of each login, on the console where no log daemon takes it, as on any system
# without one.
LOGIN_LINE = re.compile(r"^login\[[0-9]+\]: root login on 'tty1'$")


def put_right(console: Console, what: str) -> None:
    """After WHAT, the next prompt on a console as at boot (drawn, its keys giving characters, switched by
    the kernel), and a path typed at it reaches the hand-off: its failure line comes."""
    console.prompt(f"the prompt after {what}")
    look = console.machine.look
    assert look is not None
    console.typo("/typo")
    # A screen in graphics mode draws nothing, yet what it would show is there to read: the modes tell, and
    # the prompt step has read the screen as drawn too.
    if not look.modes.as_at_boot:
        raise console.machine.failure(f"after {what}, the prompt came on a console with {look.modes}")


def spoiled(console: Console) -> int:
    """Shells that leave the keyboard sending scancodes, as a crashed X server does, and the screen in
    graphics mode, as a crashed framebuffer program does; SysRq-K (SAK) in a shell, and at the prompt:
    after each, the console as at boot. Gives the typos it made."""
    machine = console.machine
    for mode, what in (("raw", "a shell that left the keyboard raw"),
                       ("graphics", "a shell that left the screen in graphics mode")):
        machine.type("\n")
        console.shell(f"Enter alone starting /bin/shel, before {what}")
        console.enter(f"zelmo-agent leave {mode}; exit")
        put_right(console, what)
    machine.type("\n")
    console.shell("Enter alone starting /bin/shel, before SysRq-K")
    machine.press("alt", "sysrq", "k")
    put_right(console, "SysRq-K in the shell")
    machine.press("alt", "sysrq", "k")
    put_right(console, "SysRq-K at the prompt")
    return 4


def framebuffers(said_text: str) -> tuple[str, ...]:
    """The framebuffers, as the screen's helper in the guest tells them: how many, then their names."""
    count, _, names = said_text.partition(" ")
    return tuple(names.split(";")[:int(count)])


def on_the_screen(console: Console) -> str:
    """At the first prompt, tty1 is on the screen's framebuffer, or on none. Where a graphics driver is loaded
    then, it takes tty1 over while the hand-off asks, and its framebuffer is the only one: then the prompt is
    still on the screen, the cursor after it, and the same hand-off still waits in its read. Gives what was
    seen, for the figures."""
    machine = console.machine
    screen = machine.board.screen
    if not screen.told:
        return ""
    first = framebuffers(machine.wait("the framebuffers at the first prompt, as the guest reports them",
                                      lambda: said(machine.reports, "zelmo: framebuffers at the prompt ")))
    expected = (screen.framebuffer,) if screen.framebuffer else ()
    if first != expected:
        raise machine.failure(f"at the first prompt, the framebuffers {first}, not {expected}")
    look = machine.look
    assert look is not None
    was = f"{first[0] if first else 'the dummy console'} at {look.screen.cols}x{look.screen.rows}"
    if not screen.driver:
        return f", on {was}"
    after = machine.wait("the graphics driver's takeover of tty1, as the guest reports it",
                         lambda: said(machine.reports, "zelmo: framebuffers after the driver "), 120)
    began, ended, names = after.split(" ", 2)
    if framebuffers(names) != (screen.driver_framebuffer,):
        raise machine.failure(f"once {' and '.join(screen.driver)} loaded, the framebuffers {framebuffers(names)}, "
                              f"not ({screen.driver_framebuffer!r},)")
    # The screen as the guest showed it once the driver had loaded; the processes as the agent saw them last.
    shown = tagged_screen(machine.reports, "driver")
    assert shown is not None
    # The agent's look of tty1 as the driver has it, which may come after the helper's word.
    size = (shown.cols, shown.rows)
    machine.wait(f"the agent's look at tty1 once {screen.driver_framebuffer} took it over",
                 lambda: machine.look is not None and (machine.look.screen.cols, machine.look.screen.rows) == size)
    look = machine.look
    assert look is not None
    x, y = shown.cursor
    handoff = look.process(console.pid)
    if shown.row(y) != PROMPT or x != len(PROMPT) + 1 or handoff is None or not handoff.leads_foreground_session \
            or handoff.syscall != console.calls.read:
        raise machine.failure(f"once {screen.driver_framebuffer} took tty1 over, not the prompt with the cursor after "
                              f"it, the same hand-off waiting in its read; the screen then, cursor at "
                              f"{shown.cursor}:\n{shown}")
    # And drawn by the driver, as a person sees it.
    console.on_display = machine.board.has_display
    console.drawn(f"the prompt once {screen.driver_framebuffer} took tty1 over")
    return (f", on {was}, then {screen.driver_framebuffer} at {shown.cols}x{shown.rows} "
            f"({float(ended) - float(began):.2f} s to load)")


def keyboard(console: Console, init: Init, image: Image) -> None:
    """A typo, Ctrl-C at the prompt, Enter, Ctrl-C on a command in the shell, a shell that leaves tty1 raw,
    a shell that ends with status 1, shells that leave the keyboard raw and the screen in graphics mode,
    SysRq-K in the shell and at the prompt, and in all 25 typos, most as fast as the prompts come back: no
    limit of an init's on restarts may leave the console dead, the console is as at boot at each prompt,
    and SIGINT must reach the hand-off, the shell and what it starts."""
    machine = console.machine
    console.prompt("the prompt on tty1", 300)
    prompt_at = machine.seconds()
    # The first typo is typed at the prompt that the driver's takeover found, where there is one.
    screen = on_the_screen(console)
    # A person reads the prompt before typing, and some inits start a hand-off again sooner when it ran a
    # while: the first typo comes as a person's would.
    machine.wait("a person reading the prompt", lambda: machine.seconds() > prompt_at + READING)
    back = console.typo("/bin/typo")
    machine.press("ctrl", "c")
    console.prompt("the prompt again after Ctrl-C at the prompt")
    machine.type("\n")
    console.shell("Enter alone starting /bin/shel, root's login shell in the hand-off's session")
    shell_at = machine.seconds()
    shell = console.shell_pid
    console.enter("sleep 30")

    def sleeping() -> bool:
        look = machine.look
        return look is not None and any(p.pid != shell and p.pgrp == p.tpgid and p.syscall in console.calls.sleep
                                        for p in look.processes)
    machine.wait("sleep 30 in the foreground of tty1", sleeping)
    machine.press("ctrl", "c")
    console.shell("the shell again, alone on tty1 but for the login that runs it, once Ctrl-C has ended sleep 30",
                  lambda: machine.look is not None and {p.pid for p in machine.look.processes} <= {console.pid, shell},
                  limit=20)
    console.enter("stty raw -echo; exit")
    console.prompt("the prompt after leaving a shell that left tty1 raw")
    machine.type("\n")
    console.shell("Enter alone starting /bin/shel after the raw shell")
    # A shell whose last command failed ends with status 1, as the hand-off does when it cannot take tty1:
    # the prompt comes back with no wait, and nothing says that tty1 is held.
    machine.wait("a person at the shell for a while", lambda: machine.seconds() > shell_at + READING)
    console.enter("false; exit")
    left = time.monotonic()
    console.prompt("the prompt after a shell that ended with status 1")
    status_1_back = time.monotonic() - left
    # Every wait of the keeper's for a held or missing tty1 is said first: by what the guest says, not by
    # the clock, which a slower machine stretches.
    look = machine.look
    assert look is not None
    said_held = [line for line in (*look.screen.lines, *machine.console.splitlines())
                 if HELD_WORDS in line or WAIT_WORDS in line or "ioctl TIOCSCTTY" in line]
    if said_held:
        raise machine.failure(f"after a shell's status 1, what was said of a held tty1: {said_held}")
    typos = 1 + spoiled(console)
    typos_from = time.monotonic()
    for i in range(typos, TYPOS):
        console.typo(f"/x{i}")
    if init.recipe:
        # The kernel's and login's own lines aside, the recipe's keeper alone writes on the console, and only
        # its lines before a wait.
        noise = [line for line in machine.console.splitlines() if line and not KERNEL_LINE.match(line)
                 and not LOGIN_LINE.match(line) and not KEEPER_LINE.match(line)]
        if noise:
            raise machine.failure(f"on the kernel's console, more than the kernel and the recipe's keeper say: "
                                  f"{noise}")
    print(f"boot keyboard ({init.name}): to the prompt {prompt_at:.2f} s, a typo's prompt back in {back:.2f} s, to "
          f"the shell {shell_at:.2f} s, a status 1's prompt back in {status_1_back:.2f} s, {TYPOS - typos} typos in "
          f"{time.monotonic() - typos_from:.2f} s (QEMU without KVM){screen}")


def held(console: Console, init: Init, image: Image) -> None:
    """Another session holds tty1 from before the hand-off starts until HOLD s after: the prompt comes
    once it lets go, with at most one failed try a second meanwhile, and the other session ends by
    itself, not hung up."""
    machine = console.machine
    console.prompt("the prompt on tty1", 300)
    prompt_at = machine.seconds()
    look = machine.look
    assert look is not None
    # Each failed try leaves its "ioctl TIOCSCTTY" (with no line break) on tty1.
    tries = "".join(look.screen.lines).count("ioctl TIOCSCTTY")
    if tries > HOLD + 1:
        raise machine.failure(f"{tries} tries to take tty1 while another session held it for {HOLD} s")
    # Its word may come just after the prompt.
    status = machine.wait("the other session's end, as it reports it",
                          lambda: said(machine.reports, "zelmo: the holder of tty1 ended with status "))
    if status != "0":
        raise machine.failure(f"the other session's hold of tty1 ended with status {status}, not 0")
    print(f"boot held ({init.name}): the prompt {prompt_at:.2f} s after QEMU started; {tries} tries while tty1 "
          f"was held for {HOLD} s")


def undrawn(console: Console, init: Init, image: Image) -> None:
    """tty1's screen left in graphics mode by the guest once the hand-off asks: /dev/vcsa1 holds the prompt,
    and the screen shows none. The step that waits for the prompt must fail, for a person sees no prompt;
    tests/check-boot-fails.sh checks that it does."""
    machine = console.machine
    machine.wait("tty1's screen in graphics mode, as the guest says it",
                 lambda: "zelmo: undrawn\n" in machine.reports or "zelmo: undraw failed" in machine.reports, 300)
    if "zelmo: undraw failed" in machine.reports:
        raise machine.failure(f"in the guest, {said(machine.reports, 'zelmo: undraw failed: ')}")
    console.prompt("the prompt on tty1, its screen in graphics mode")
    print(f"boot undrawn ({init.name}): the prompt counted as shown on a screen in graphics mode")


def package(console: Console, init: Init, image: Image) -> None:
    """Enter starts the shell; the upgrade laid in /root is installed from that shell, which must live on,
    the same process; then exit brings the prompt back. Once QEMU is off, the package is purged from the
    root as it was before the boot, which must leave no link behind."""
    machine = console.machine
    version = subprocess.run(["dpkg-deb", "-f", str(image.stage / "root" / "upgrade.deb"), "Version"],
                             capture_output=True, text=True, check=True).stdout.strip()
    prompt_at, shell_at = console.first_shell()
    upgraded = f"Setting up zelmo-handoff ({version}) ..."
    console.enter("dpkg -i /root/upgrade.deb")
    console.shell(f"the shell on tty1, the same process, after the upgrade to {version}",
                  lambda: any(upgraded in row for row in machine.look.screen.lines) if machine.look else False,
                  120)
    console.enter("exit")
    console.prompt("the prompt after leaving the shell, once upgraded")
    machine.quit()
    purge = subprocess.run(["dpkg", f"--root={image.stage}", "--purge", "zelmo-handoff"],
                           capture_output=True, text=True)
    if purge.returncode != 0:
        raise Failed(f"dpkg --purge failed:\n{purge.stdout}{purge.stderr}")
    left = links_to_handoff(image.stage)
    if left:
        raise Failed(f"FAIL links left behind by dpkg --purge: {' '.join(map(str, left))}")
    print(f"boot package: to the prompt {prompt_at:.2f} s, to the shell {shell_at:.2f} s, upgraded to "
          f"{version} under it (QEMU without KVM)")


# The keeper that the unit starts the hand-off with, from 1.1.0 on.
KEEPER = "/usr/sbin/zelmo-keep-tty1"


def upgrade(console: Console, init: Init, image: Image) -> None:
    """An earlier release's package, as an administrator had it (their own /bin/shel, a drop-in for the
    unit), upgraded from the shell on tty1, which must live on, the same process, the administrator's files
    kept; after exit, the next prompt comes from the new release's files: the hand-off that asks is the
    child of zelmo-keep-tty1, which the new unit starts it with. Then the package is purged from the shell
    of that prompt, which must leave nothing of either release's files, and no link to them."""
    machine = console.machine
    package, new = (subprocess.run(["dpkg-deb", "-f", str(image.stage / "root" / "upgrade.deb"), field],
                                   capture_output=True, text=True, check=True).stdout.strip()
                    for field in ("Package", "Version"))
    old = subprocess.run(["dpkg-query", f"--admindir={image.stage / 'var' / 'lib' / 'dpkg'}", "-W",
                          "-f", "${Version}", package], capture_output=True, text=True, check=True).stdout

    def kept(when: str) -> None:
        """The administrator's /bin/shel, a file as they made it, and their drop-in, as they wrote it. (Each
        command is short enough for its row, prompt and all.)"""
        for command, text in (("[ -L /bin/shel ] || cat /bin/shel", ADMIN_SHEL), (f"cat {DROP_IN}", DROP_IN_TEXT)):
            seen = answer(console, command)
            if seen != text.splitlines():
                raise machine.failure(f"{when}, {command} shows {seen}, not the administrator's own "
                                      f"{text.splitlines()}")

    def parent(when: str) -> str:
        """The program whose child the hand-off's process is: the shell's parent, as the hand-off became it."""
        seen = answer(console, "echo $$; readlink /proc/$PPID/exe")
        if len(seen) != 2 or seen[0] != str(console.pid):
            raise machine.failure(f"{when}, the shell is not the hand-off's process {console.pid}: {seen}")
        return seen[1]

    console.first_shell()
    before = parent(f"under {old}")
    kept(f"under {old}")
    upgraded = f"Setting up {package} ({new}) ..."
    console.enter("dpkg -i /root/upgrade.deb")
    console.shell(f"the shell on tty1, the same process, after the upgrade from {old} to {new}",
                  lambda: any(upgraded in row for row in machine.look.screen.lines) if machine.look else False,
                  120)
    kept(f"after the upgrade to {new}")
    seen = answer(console, "systemctl show -p Description --value zelmo-handoff")
    if seen != [DROP_IN_TEXT.splitlines()[1].split("=", 1)[1]]:
        raise machine.failure(f"after the upgrade, the unit's Description is not the drop-in's: {seen}")
    answer(console, f"dpkg -L {package} >>/root/owned")
    console.enter("exit")
    console.prompt(f"the prompt after leaving the shell, once upgraded to {new}")
    machine.type("\n")
    console.shell("Enter alone starting the administrator's /bin/shel again")
    after = parent(f"after the upgrade to {new}")
    if after != KEEPER:
        raise machine.failure(f"after the upgrade to {new}, the hand-off that asked was the child of {after}, not "
                              f"of {KEEPER}, which the new unit starts it with")
    console.enter(f"dpkg --purge {package}")
    console.shell(f"the shell after dpkg --purge {package}",
                  lambda: any(f"Purging configuration files for {package}" in row
                              for row in machine.look.screen.lines) if machine.look else False, 120)
    left = answer(console, "/root/left")
    if left != ["left: end"]:
        raise machine.failure(f"dpkg --purge {package} left files or links: {left}")
    kept(f"after dpkg --purge {package}")
    machine.quit()
    print(f"boot upgrade: {package} {old} to {new} under the shell on tty1, the same process; the hand-off that "
          f"asked was the child of {before} before, and of {after} after; the administrator's /bin/shel and "
          "drop-in kept; the purge left nothing (QEMU without KVM)")


# The most that an init may try to start a hand-off that cannot run: processes started a second (each
# try starts one to three: about five tries), and the share of the CPU kept busy.
MOST_STARTED = 15
MOST_BUSY = 0.6
# How long the measure lasts, in seconds, from when the init says that its boot is done.
RATE_SECONDS = 10


def booted(machine: Machine) -> float:
    """Seconds from boot to the init's word that its boot is done, as the guest's measure reports it."""
    return float(machine.wait("the init's word that its boot is done, as the guest reports it",
                              lambda: said(machine.reports, "zelmo: booted "), 300))


def measure(machine: Machine, what: str) -> tuple[int, float, float]:
    """The guest's measure, once it has come: its seconds, the processes started a second, the busy share."""
    words = machine.wait(what, lambda: said(machine.reports, "zelmo: rate "), RATE_SECONDS + 120).split()
    # seconds S forks F busy B total T
    seconds, forks, busy, total = int(words[1]), int(words[3]), int(words[5]), int(words[7])
    return seconds, forks / seconds, busy / max(total, 1)


def tried(console: Console, init: Init, image: Image) -> None:
    """The hand-off cannot run (left out of the image, as when a package is removed and its line kept; or
    tty1 cannot be opened): the init must try again a few times a second at most, and not keep the
    machine busy."""
    machine = console.machine
    done = booted(machine)
    seconds, started, share = measure(machine, "the rate of starts, measured in the guest")
    print(f"boot tries ({init.name}): {started:.1f} processes started a second, the CPU {share:.0%} busy, "
          f"over {seconds} s from {done:.1f} s after boot, when the init said its boot was done")
    # A getty or a login put on tty1 in the hand-off's place, as finit does for a tty line whose program is
    # missing: the hand-off's own tries come and go, and are no getty.
    machine.wait("what runs on tty1", lambda: said(machine.reports, "zelmo: on tty1") is not None)
    on_tty1 = said(machine.reports, "zelmo: on tty1") or ""
    stand_ins = [name for name in on_tty1.split() if "getty" in name or "login" in name]
    if stand_ins:
        raise machine.failure(f"with the hand-off out of reach, {' and '.join(stand_ins)} on tty1")
    if started > MOST_STARTED or share > MOST_BUSY:
        raise machine.failure(f"a hand-off that cannot run is tried too hard: {started:.1f} processes started a "
                              f"second (at most {MOST_STARTED}), the CPU {share:.0%} busy (at most "
                              f"{MOST_BUSY:.0%})")


def idle(console: Console, init: Init, image: Image) -> None:
    """What a boot costs while tty1 sits at the prompt, measured and shown, not checked: the guest's busy
    share and the processes it starts over RATE_SECONDS once the init says that its boot is done, as the
    rate boots measure them, and QEMU's share of a host core meanwhile."""
    machine = console.machine
    console.prompt("the prompt on tty1", 300)
    booted(machine)
    cpu, at = machine.cpu_seconds(), machine.seconds()
    seconds, started, share = measure(machine, "the guest's measure at the prompt")
    qemu = (machine.cpu_seconds() - cpu) / (machine.seconds() - at)
    print(f"boot idle ({init.name}): at the prompt for {seconds} s, the guest {share:.1%} busy and "
          f"{started:.1f} processes started a second; QEMU {qemu:.0%} of a host core")


# What a stop command must never say.
TROUBLE = re.compile(r"time ?out|timed out|fail|error|kill", re.IGNORECASE)


def killed(machine: Machine, pid: int, what: str) -> int:
    """The signal that ended PID, as the guest's agent reports it."""
    return int(machine.wait(f"the end of {what} (process {pid})",
                            lambda: said(machine.reports, f"zelmo: killed {pid} "), 120))


def named(on_tty1: str) -> dict[str, int]:
    """The processes of ON_TTY1, "PID (NAME)" each as zelmo-stop says them, by their names ("(sleep)")."""
    words = on_tty1.split()
    return {name: int(pid) for pid, name in zip(words[::2], words[1::2])}


def stopped(machine: Machine, what: str, command: str, ended: dict[str, int], signal: int = 1,
            also: dict[str, int] | None = None) -> None:
    """The administrator's WHAT (stop or restart) by COMMAND succeeded and said nothing of a timeout or a
    failure, and each process of ENDED (what it is: its number) ended by SIGNAL: a hangup, unless said;
    each of ALSO by SIGNAL or by TERM."""
    status = machine.wait(f"the status of the {what} command ({command})",
                          lambda: said(machine.reports, f"zelmo: {what} status "), 120)
    words = [line for line in machine.reports.splitlines() if line.startswith(f"zelmo: {what} said ")]
    signals = {name: killed(machine, pid, name) for name, pid in ended.items()}
    wrong = [f"{name} ended by signal {number}, not by signal {signal}" for name, number in signals.items()
             if number != signal]
    for name, pid in (also or {}).items():
        number = killed(machine, pid, name)
        if number not in (signal, 15):
            wrong.append(f"{name} ended by signal {number}, not by signal {signal} or 15")
    if status != "0" or any(TROUBLE.search(line) for line in words):
        wrong.append(f"the {what} command ended with status {status}, saying: {words}")
    if wrong:
        raise machine.failure(f"after the {what}: " + "; ".join(wrong))


# The shell that the stops hang up in the hand-off's own process: a path typed at the prompt, which the
# hand-off becomes, with no login between the init and it.
TYPED_SHELL = "/bin/sh"


def stop(console: Console, init: Init, image: Image) -> None:
    """/bin/sh typed at the prompt, then sleep 300 in that shell; an administrator in another session stops
    the service by the init's own command, then starts it again; Enter, /bin/shel's login, and at its
    shell's prompt the administrator restarts it. The shell, and the sleep in it, must end by a hangup, as
    at logout (the sleep, where the init's own TERM reaches it too, by either), with nothing left on tty1
    after the stop; at the restart, login and its shell too; the
    commands must succeed and say nothing of a timeout or a failure; and after the start and the restart
    the prompt comes back."""
    machine = console.machine
    console.first_shell(TYPED_SHELL)
    console.enter("sleep 300")
    # The administrator acts as soon as the sleep runs, sooner than a look may show it: the sleep is the one
    # of that name on tty1 as the administrator saw it.
    before = machine.wait("the sleep on tty1, as the administrator saw it",
                          lambda: said(machine.reports, "zelmo: on tty1 before the stop: "))
    # The shell ignores TERM: only a hangup ends it. Where the init's own TERM reaches the sleep too, the
    # sleep may end by either.
    sleep = {"sleep 300": named(before)["(sleep)"]}
    stopped(machine, "stop", init.stopped_by, {"the shell": console.shell_pid,
                                               **({} if init.stops_every_process else sleep)},
            also=sleep if init.stops_every_process else None)
    began, free = map(float, machine.wait("tty1 free, or a minute passed",
                                          lambda: said(machine.reports, "zelmo: tty1 free ")).split())
    left = said(machine.reports, "zelmo: on tty1 after the stop:")
    if left:
        raise machine.failure(f"still on tty1 after the stop:{left}")
    start = machine.wait("the status of the start command", lambda: said(machine.reports, "zelmo: start status "))
    if start != "0":
        raise machine.failure(f"the start command ended with status {start}")
    console.prompt("the prompt again, once the service is started again")
    machine.type("\n")
    # The administrator restarts the service as soon as the shell waits at its prompt, sooner than a look
    # may show it: the shell is the one process on tty1 as the administrator saw it.
    at_prompt = machine.wait("the shell at its prompt, as the administrator saw it",
                             lambda: said(machine.reports, "zelmo: on tty1 before the restart: "))
    shells = named(at_prompt)
    login = shells.pop("(login)", None)
    if len(shells) != 1:
        raise machine.failure(f"at the shell's prompt, on tty1 as the administrator saw it: {at_prompt}")
    stopped(machine, "restart", "restart", {"the shell at its prompt": next(iter(shells.values())),
                                            **({"login": login} if login is not None else {})})
    restarted = time.monotonic()
    console.prompt("the prompt again after the restart")
    print(f"boot stop ({init.name}): {init.stopped_by} hung up the shell and sleep 300, tty1 free {free - began:.2f} s "
          f"after the stop began (guest clock); the restart hung up the shell at its prompt, the prompt back "
          f"{time.monotonic() - restarted:.2f} s after the shell's end was seen (QEMU without KVM)")


# How long after a restart begins a program that ignores the hangup may live, in seconds, by the guest's
# clock: the keeper kills it 2 s after the hangup, a timer whatever the machine's speed; an init's own
# timeout, which this bound would catch, is a minute or more, or none.
KILLED_WITHIN = 10


def stubborn(console: Console, init: Init, image: Image) -> None:
    """/bin/sh typed at the prompt, then a sleep that ignores the hangup in the shell's place (trap '' HUP,
    then exec), as a program left there may; and TERM too, which systemd sends every process of the unit, so
    that under every init only a kill ends it. An administrator in another session restarts the service by
    the init's own command. The restart must succeed and say nothing of a timeout or a failure, the sleep must
    end by SIGKILL within KILLED_WITHIN, and the prompt come back."""
    machine = console.machine
    console.first_shell(TYPED_SHELL)
    console.enter("trap '' HUP TERM; exec sleep 300")
    # The sleep is the shell's process, on tty1 as the administrator saw it.
    before = machine.wait("the sleep on tty1, as the administrator saw it",
                          lambda: said(machine.reports, "zelmo: on tty1 before the restart: "))
    stopped(machine, "restart", "restart", {"the sleep that ignores the hangup": named(before)["(sleep)"]}, signal=9)
    began, ended = map(float, machine.wait("the sleep's end, or a minute passed",
                                           lambda: said(machine.reports, "zelmo: sleep ended ")).split())
    if ended - began > KILLED_WITHIN:
        raise machine.failure(f"the sleep that ignored the hangup was killed {ended - began:.2f} s after the restart "
                              f"began, not within {KILLED_WITHIN} s")
    console.prompt("the prompt again after the restart")
    print(f"boot stubborn ({init.name}): the restart killed the sleep that ignored the hangup "
          f"{ended - began:.2f} s after the restart began (guest clock), and the prompt came back")


# How long a machine may take to go down once told to, in seconds: a bound to fail on, far above what
# any init takes (printed as a figure), and below the timeouts that an init waits out before it kills.
OFF_WITHIN = 60
# What a console shows of a shutdown that waited a timeout out: the word, systemd's stop jobs, and sysvinit's
# KILL to what its TERM did not end in time. (runit, OpenRC and busybox init say they send KILL to what is
# left at every shutdown.)
TIMED_OUT = re.compile(r"time ?out|timed out|stop job is running|inittab the KILL signal", re.IGNORECASE)


def poweroff(console: Console, init: Init, image: Image) -> None:
    """/bin/sh typed at the prompt, then the init's power-off command typed in that shell: the shell must
    end by a hangup, as at logout, seen before the init kills what is left; under systemd, the command
    says nothing on tty1 but the shell's prompt again; QEMU must be off soon after, and the kernel's
    console say nothing of a timeout."""
    machine = console.machine
    console.first_shell(TYPED_SHELL)
    console.enter(init.poweroff)
    typed = time.monotonic()
    signal = killed(machine, console.shell_pid, "the shell")
    if signal != 1:
        raise machine.failure(f"at {init.poweroff}, the shell ended by signal {signal}, not by a hangup")
    look = machine.look
    if init.systemd_root and look is not None:
        row = next(n for n in range(look.screen.rows - 1, -1, -1) if look.row(n).endswith(init.poweroff))
        # The shell's prompt again, once the command has returned, aside.
        said_rows = [look.row(n) for n in range(row + 1, look.screen.rows)
                     if look.row(n) and not look.row(n).endswith(SHELL_PROMPT_END.rstrip())]
        if said_rows:
            raise machine.failure(f"{init.poweroff} said on tty1: {said_rows}")
    machine.wait("the machine off", lambda: not machine.running, OFF_WITHIN)
    off = time.monotonic() - typed
    waited = [line for line in machine.console.splitlines() if TIMED_OUT.search(line)]
    if waited:
        raise Failed(f"FAIL the kernel's console tells of a timeout at {init.poweroff}: {waited}")
    print(f"boot poweroff ({init.name}): {init.poweroff} hung up the shell, and the machine was off {off:.2f} s after "
          "it was typed (QEMU without KVM)")


def at_shell_prompt(console: Console) -> tuple[Look, int] | None:
    """The look, and the row of the cursor, where the shell waits for a line, the cursor after its prompt."""
    look = console.machine.look
    shell = look.process(console.shell_pid) if look else None
    if look is None or shell is None or shell.syscall not in (console.calls.read, console.calls.poll,
                                                              console.calls.select):
        return None
    x, y = look.cursor
    return (look, y) if look.row(y).ljust(x)[:x].endswith(SHELL_PROMPT_END) else None


def answer(console: Console, command: str) -> list[str]:
    """COMMAND typed at the shell's prompt: the rows it writes, between its own row and the shell's prompt
    again."""
    console.enter(command)

    def back() -> list[str] | None:
        waiting = at_shell_prompt(console)
        if waiting is None:
            return None
        look, y = waiting
        typed = next((n for n in range(y - 1, -1, -1) if look.row(n).endswith(command)), None)
        if typed is None:
            return None
        # A list with nothing in it is an answer too.
        return [look.row(n) for n in range(typed + 1, y)] or [""]
    return [row for row in console.machine.wait(f"the shell's prompt again after {command!r}", back) if row]


def on_tty1(rows: list[str]) -> bool:
    """Whether ROWS, as who and last write them, list root on tty1."""
    return any(row.split()[:2] == ["root", "tty1"] for row in rows)


def login(console: Console, init: Init, image: Image) -> None:
    """Enter starts the shipped /bin/shel, root's console login: its shell has login's environment, who lists
    root on tty1, clear clears the screen, and under systemd loginctl lists the session on tty1 of seat0.
    Once it has been left, a path typed at the prompt, /bin/sh, gets no environment at all from the
    hand-off; in it, who no longer lists root on tty1 and last shows that session, ended."""
    machine = console.machine
    console.first_shell()
    seen = answer(console, 'echo "$TERM $HOME $USER"')
    if seen != ["linux /root root"]:
        raise machine.failure(f"in the login shell, TERM, HOME and USER are {seen}, not linux /root root")
    seen = answer(console, "who")
    if not on_tty1(seen):
        raise machine.failure(f"in the login shell, who does not list root on tty1: {seen}")
    if init.systemd_root:
        seen = answer(console, "loginctl list-sessions --no-legend --no-pager")
        if not any({"root", "seat0", "tty1"} <= set(row.split()) for row in seen):
            raise machine.failure(f"loginctl lists no session of root's on tty1 of seat0: {seen}")
    console.enter("clear")

    def cleared() -> bool:
        waiting = at_shell_prompt(console)
        return waiting is not None and not any(waiting[0].row(n) for n in range(waiting[1]))
    machine.wait("clear: nothing above the shell's prompt", cleared)
    console.enter("exit")
    console.prompt("the prompt after leaving the login shell")
    console.enter("/bin/sh")
    console.shell("/bin/sh typed at the prompt, in the hand-off's process")
    # The hand-off's own promise: a typed path gets no environment, whatever the login before it set.
    seen = answer(console, 'echo "[$TERM] [$HOME] [$USER] [$LOGNAME] [$SHELL]"')
    if seen != ["[] [] [] [] []"]:
        raise machine.failure(f"/bin/sh typed at the prompt has an environment: TERM, HOME, USER, LOGNAME, SHELL "
                              f"are {seen}")
    seen = answer(console, "who")
    if on_tty1(seen):
        raise machine.failure(f"after the login shell has been left, who still lists root on tty1: {seen}")
    seen = answer(console, "last")
    if not on_tty1(seen) or any("still logged in" in row for row in seen if row.split()[:2] == ["root", "tty1"]):
        raise machine.failure(f"last does not show root's session on tty1 ended: {seen}")
    print(f"boot login ({init.name}): /bin/shel gave root's console login, who and last saw it begin and end, and "
          "/bin/sh typed at the prompt had no environment")


def first_prompt(console: Console, init: Init, image: Image) -> None:
    """When tty1 first shows a prompt that a person can answer, by the guest's clock, from the kernel's start:
    the hand-off's prompt, or the getty's in its place. Measured and printed, not checked."""
    machine = console.machine
    up = machine.wait("the first prompt, as the guest reports it",
                      lambda: said(machine.reports, "zelmo: first prompt "), 300)
    program = "the getty" if image.getty else "the hand-off"
    print(f"boot first_prompt ({init.name}): {program}'s first prompt {up} s after the kernel started (guest clock)")


# The turns of a soak boot by default, and the turns after which the resident sizes are read first: by then
# what a process touches once has been touched.
SOAK_TURNS = 30
SOAK_SETTLED = 10


@dataclass(frozen=True)
class Census:
    """The agent's count of the whole machine as a prompt came: its processes, their open descriptors and
    its zombies; the most processes, and their descriptors, that tty1 had in the turn before; the page's size;
    and the resident size of init, of each supervisor and of the keeper, and its anonymous part, in KiB, by
    name and process."""

    processes: int
    descriptors: int
    zombies: int
    turn_processes: int
    turn_descriptors: int
    page: int
    resident: dict[tuple[str, int], int]
    anonymous: dict[tuple[str, int], int]


def census(machine: Machine, prompt: int) -> Census:
    """The census that the agent took as the hand-off PROMPT asked."""
    # census PID processes P descriptors D zombies Z turn TP TD page K rss NAME:PID:KIB:ANON...
    words = machine.wait(f"the agent's census at the prompt of process {prompt}",
                         lambda: said(machine.reports, f"zelmo: census {prompt} ")).split()
    resident, anonymous = {}, {}
    for word in words[12:]:
        name, pid, kib, anonymous_kib = word.rsplit(":", 3)
        resident[name, int(pid)] = int(kib)
        anonymous[name, int(pid)] = int(anonymous_kib)
    return Census(int(words[1]), int(words[3]), int(words[5]), int(words[7]), int(words[8]), int(words[10]),
                  resident, anonymous)


def soak(console: Console, init: Init, image: Image, turns: int = SOAK_TURNS) -> None:
    """TURNS turns in a row, a typo and a shell that exits in turn (Enter, /bin/shel's login, exit at its
    prompt), each answered as soon as its prompt comes. Every prompt must come; what is left after the
    last turn, beyond what one turn has, no more than after the first typo and shell (processes, open
    descriptors, zombies); and the anonymous memory of init, the supervisors and the keeper in the last
    SOAK_SETTLED turns not all above, by more than a page (for process 1, its init's warming_pages), what it
    was in the first SOAK_SETTLED. The figures are printed before the checks."""
    machine = console.machine
    console.prompt("the prompt on tty1", 300)
    began = time.monotonic()
    seen = {0: census(machine, console.pid)}
    spent = {"typo": 0.0, "shell": 0.0}
    for turn in range(1, turns + 1):
        at = time.monotonic()
        if turn % 2:
            console.typo(f"/soak{turn}")
            spent["typo"] += time.monotonic() - at
        else:
            machine.type("\n")
            console.shell(f"Enter alone starting /bin/shel, in turn {turn}")
            console.enter("exit")
            console.prompt(f"the prompt after the shell of turn {turn} was left")
            spent["shell"] += time.monotonic() - at
        seen[turn] = census(machine, console.pid)
    each = (time.monotonic() - began) / turns
    first, settled, last = seen[2], seen[min(SOAK_SETTLED, turns)], seen[turns]
    turn_processes = max(c.turn_processes for c in seen.values())
    turn_descriptors = max(c.turn_descriptors for c in seen.values())
    typos, shells = (turns + 1) // 2, turns // 2
    print(f"boot soak ({init.name}): {len(seen)} prompts came in {turns} turns, {each:.2f} s a turn (a typo's "
          f"{spent['typo'] / typos:.2f} s, a shell's {spent['shell'] / max(shells, 1):.2f} s; QEMU without KVM)")
    print(f"boot soak ({init.name}): after turn 2 / after turn {turns}: processes {first.processes} / "
          f"{last.processes}, descriptors {first.descriptors} / {last.descriptors}, zombies {first.zombies} / "
          f"{last.zombies} (one turn's at most: {turn_processes} processes, {turn_descriptors} descriptors)")
    # The same process, or the one that took its place where a turn ends the keeper and the init starts
    # another: each size after the tenth turn and after the last, the anonymous part in brackets.
    gone = [key for key in settled.resident if key not in last.resident]
    came = [key for key in last.resident if key not in settled.resident]
    pairs: list[tuple[str, tuple[str, int] | None, tuple[str, int] | None]] = [
        (key[0], key, key) for key in last.resident if key in settled.resident]
    for name in sorted({name for name, _ in gone + came}):
        was = [key for key in gone if key[0] == name]
        now = [key for key in came if key[0] == name]
        pairs += [(name, was[i] if i < len(was) else None, now[i] if i < len(now) else None)
                  for i in range(max(len(was), len(now)))]

    def sizes(c: Census, key: tuple[str, int] | None) -> str:
        return "-" if key is None else f"{c.resident[key]} ({c.anonymous[key]})"
    print(f"boot soak ({init.name}): resident KiB (anonymous) after turn {SOAK_SETTLED} / after turn {turns}: " +
          ", ".join(f"{name} {sizes(settled, was_key)} / {sizes(last, now_key)}"
                    f"{'' if was_key == now_key else ' (another process)'}" for name, was_key, now_key in pairs))
    wrong = []
    for what, before, after, allowed in (("processes", first.processes, last.processes, turn_processes),
                                         ("descriptors", first.descriptors, last.descriptors, turn_descriptors),
                                         ("zombies", first.zombies, last.zombies, turn_processes)):
        if after > before + allowed:
            wrong.append(f"{what} {before} after turn 2, {after} after turn {turns}: more than one turn's "
                         f"{allowed} more")
    # What leaks is anonymous memory, and grows in every reading: the least of the last readings stands
    # above the most of the first SOAK_SETTLED. A program's own files come in page by page as its code
    # first runs, and a heap moves by a page as it is reused.
    early = [seen[turn] for turn in range(1, min(SOAK_SETTLED, turns) + 1)]
    late = [seen[turn] for turn in range(max(turns - SOAK_SETTLED, SOAK_SETTLED) + 1, turns + 1)]
    for key in last.anonymous:
        first_sizes = [c.anonymous[key] for c in early if key in c.anonymous]
        last_sizes = [c.anonymous[key] for c in late if key in c.anonymous]
        allowed = (init.warming_pages if key[1] == 1 else 1) * last.page
        if first_sizes and late and len(last_sizes) == len(late) and min(last_sizes) > max(first_sizes) + allowed:
            wrong.append(f"{key[0]}'s anonymous memory at least {min(last_sizes)} KiB in the last {len(late)} "
                         f"turns, at most {max(first_sizes)} KiB in the first {SOAK_SETTLED}")
    if wrong:
        raise machine.failure("in the soak, " + "; ".join(wrong))
