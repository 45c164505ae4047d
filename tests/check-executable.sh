#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-executable.sh FILE COMPILE_COMMANDS LIBC ARCH OBJDUMP: one static-pie executable for ARCH
# (x86_64 or aarch64), hardened, that costs what the same C program costs; COMPILE_COMMANDS
# (compile_commands.json) shows how its sources were compiled, against LIBC (glibc or musl); OBJDUMP
# reads ARCH's code. The zelmo-keep-tty1 beside FILE is linked and compiled the same way.
# shellcheck disable=SC2317 # has and lacks are called through expect
set -uo pipefail
exe=$1 libc=$3 arch=$4 objdump=$5
failures=0
expect() { # WHAT COMMAND...
    local what=$1
    shift
    if ! "$@" >/dev/null 2>&1; then
        echo "FAIL: $what"
        failures=$((failures + 1))
    fi
}
has() { grep -Eq -- "$1" <<<"$2"; }
lacks() { ! grep -Eq -- "$1" <<<"$2"; }

header=$(readelf -hW "$exe")
# The C library brings __stack_chk_fail whatever we compile: look for the canary in our own code.
hand_over=$("$objdump" -d --no-show-raw-insn --disassemble=_ZN5zelmo9hand_overEi "$exe")
# The GNU property notes, where the control-flow marks are (not the package note, whose type's name has
# "PAC" in it).
properties=$(readelf -nW "$exe" | sed -n 's/.*Properties: //p')

# linked FILE: static-pie, randomised, read-only after relocation, with nothing of the C++ run-time.
linked() {
    local file=$1 header segments dynamic symbols
    header=$(readelf -hW "$file")
    segments=$(readelf -lW "$file")
    dynamic=$(readelf -dW "$file")
    symbols=$(nm "$file")
    expect "$file static-pie linked, as file(1) says" has 'static-pie linked' "$(file -b "$file")"
    expect "$file of ELF type DYN (position-independent, so the address space is randomised)" has 'Type: +DYN' "$header"
    expect "$file without a dynamic loader" lacks 'INTERP' "$segments"
    expect "$file without a shared library" lacks '\(NEEDED\)' "$dynamic"
    expect "$file with FLAGS_1 PIE and NOW" has 'FLAGS_1.*Flags: .*NOW.*PIE|FLAGS_1.*Flags: .*PIE.*NOW' "$dynamic"
    expect "$file with a GNU_RELRO segment" has 'GNU_RELRO' "$segments"
    # C++ that costs nothing over C: nothing of the C++ library or its exception machinery. (The C
    # library's own __cxa_atexit is there in a C program too.)
    expect "$file without std:: symbols" lacks ' _ZN?K?St' "$symbols"
    expect "$file without __cxa_ symbols but the C library's __cxa_atexit" lacks ' __cxa_' \
        "$(grep -v ' __cxa_atexit$' <<<"$symbols")"
    expect "$file without __gxx_personality" lacks '__gxx_personality' "$symbols"
}
keeper=$(dirname "$exe")/zelmo-keep-tty1
linked "$exe"
linked "$keeper"
expect "hand_over is in the executable" has '<_ZN5zelmo9hand_overEi>:' "$hand_over"
# Control-flow protection marks our objects, but the linker keeps the mark only when every object has
# it, and Debian 12's static C library objects have none. Should that change, so must the README.
case $arch in
x86_64)
    expect "x86-64" has 'Machine: +Advanced Micro Devices X86-64' "$header"
    expect "hand_over loads the stack canary" has 'mov +%fs:0x28,' "$hand_over"
    expect "hand_over checks the stack canary" has 'call[[:space:]]+[0-9a-f]+ <__stack_chk_fail>' "$hand_over"
    expect "no CET mark (IBT, SHSTK), as the README says" lacks 'IBT|SHSTK' "$properties"
    ;;
aarch64)
    expect "arm64" has 'Machine: +AArch64' "$header"
    expect "hand_over checks the stack canary" has 'bl[[:space:]]+[0-9a-f]+ <__stack_chk_fail>' "$hand_over"
    expect "hand_over signs its return address and checks it (pointer authentication)" \
        has 'paciasp.*autiasp' "$(tr '\n' ' ' <<<"$hand_over")"
    expect "no BTI or PAC mark, as the README says" lacks 'BTI|PAC' "$properties"
    ;;
*) expect "a known architecture, not $arch" false ;;
esac

# What leaves no mark that can be read back from the executable: the flags each source was compiled
# with. _FORTIFY_SOURCE needs the optimiser.
commands=$(grep -Eo '"command": "[^"]*zelmo-(handoff|keep-tty1)\.dir/src/[a-z_0-9]+\.cpp\.o -c [^"]*"' "$2")
expect "the hand-off's sources are in $2" has 'src/main\.cpp' "$commands"
expect "zelmo-keep-tty1's sources are in $2" has 'src/keeper\.cpp' "$commands"
while read -r command; do
    source=$(grep -Eo 'src/[a-z_0-9]+\.cpp"$' <<<"$command" | tr -d '"')
    expect "$source compiled with -fstack-protector-strong (or -all)" has " -fstack-protector-(strong|all) " "$command"
    expect "$source compiled with -fstack-clash-protection" has " -fstack-clash-protection " "$command"
    # musl has no fortified headers: there _FORTIFY_SOURCE would do nothing, and is not claimed. The
    # level is the last one given, ours or the packager's, in whichever form.
    if [ "$libc" = glibc ]; then
        expect "$source compiled with _FORTIFY_SOURCE at level 2 or 3" \
            has '^[23]$' "$(grep -Eo '_FORTIFY_SOURCE=[0-9]+' <<<"$command" | tail -n 1 | cut -d= -f2)"
        expect "$source compiled with the optimiser, which _FORTIFY_SOURCE needs" \
            has '^ -O[1-3s]?$' "$(grep -Eo ' -O[0-9a-z]?' <<<"$command" | tail -n 1)"
    else
        expect "$source compiled against $libc's headers alone" has " -nostdinc .*-isystem [^ ]*-linux-$libc " "$command"
    fi
done <<<"$commands"

((failures == 0)) && echo "$exe and $keeper: static-pie for $arch against $libc, hardened, no C++ run-time"
exit $((failures > 0))
