#!/usr/bin/env bash
# check-executable.sh FILE: one static-pie executable, hardened, that costs what the same C program costs.
# shellcheck disable=SC2317 # has and lacks are called through expect
set -uo pipefail
exe=$1
failures=0
expect() { # WHAT COMMAND...
    local what=$1
    shift
    if ! "$@" >/dev/null 2>&1; then
        echo "FAIL: $what"
        failures=$((failures + 1))
    fi
}
has() { grep -Eq "$1" <<<"$2"; }
lacks() { ! grep -Eq "$1" <<<"$2"; }

header=$(readelf -hW "$exe")
segments=$(readelf -lW "$exe")
dynamic=$(readelf -dW "$exe")
symbols=$(nm "$exe")

expect "static-pie linked, as file(1) says" has 'static-pie linked' "$(file -b "$exe")"
expect "x86-64" has 'Machine: +Advanced Micro Devices X86-64' "$header"
expect "ELF type DYN (position-independent, so the address space is randomised)" has 'Type: +DYN' "$header"
expect "no dynamic loader" lacks 'INTERP' "$segments"
expect "no shared library" lacks '\(NEEDED\)' "$dynamic"
expect "FLAGS_1 with PIE and NOW" has 'FLAGS_1.*Flags: .*NOW.*PIE|FLAGS_1.*Flags: .*PIE.*NOW' "$dynamic"
expect "a GNU_RELRO segment" has 'GNU_RELRO' "$segments"
expect "stack protector (__stack_chk_fail)" has ' __stack_chk_fail$' "$symbols"
# C++ that costs nothing over C: nothing of the C++ library or its exception machinery. (The C library's
# own __cxa_atexit is there in a C program too.)
expect "no std:: symbols" lacks ' _ZN?K?St' "$symbols"
expect "no __cxa_ symbols but the C library's __cxa_atexit" lacks ' __cxa_' "$(grep -v ' __cxa_atexit$' <<<"$symbols")"
expect "no __gxx_personality" lacks '__gxx_personality' "$symbols"

((failures == 0)) && echo "$exe: static-pie, hardened, no C++ run-time"
exit $((failures > 0))
