#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-oracles.sh SOURCE_DIR SECONDS: each fault of the table, put alone into a copy of the input handling,
# is found by the fuzz targets alone (libFuzzer from the corpus and a fixed seed, no unit table) within
# SECONDS, and the time each took is told. A fault that nothing finds fails the check: an oracle has gone
# blind.
set -euo pipefail
source=$1 seconds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | file | what the fault replaces (a sed expression)
faults=(
    "an escape letter swapped|src/answer.cpp|s/case '\\\\t': return 't';/case '\\\\t': return 'v';/"
    "uppercase hexadecimal|src/answer.cpp|s/\"0123456789abcdef\"/\"0123456789ABCDEF\"/"
    "0x7f shown as it is|src/answer.cpp|s/byte < 0x7f \\&\\&/byte <= 0x7f \\&\\&/"
    "the line's buffer a few bytes short of the longest line|src/answer.hpp|s/sizeof failed_because + 128;/sizeof failed_because + 45;/"
    "the newline kept in the path|src/answer.cpp|s/        --length;/        ;/"
)
# One copy of the tree, configured once: each fault is put into its pristine file in turn, and only what
# depends on that file is built again.
copy=$work/tree
mkdir -p "$copy"
cp -r "$source/CMakeLists.txt" "$source/cmake" "$source/src" "$source/tests" "$source/bench" \
    "$source/contrib" "$source/zelmo-handoff.8" "$copy/"
CXX=clang++-14 cmake -S "$copy" -B "$work/build" -DZELMO_FUZZ=ON >/dev/null
failed=0 file=''
for row in "${faults[@]}"; do
    # The fault before, taken out.
    [ -z "$file" ] || cp "$source/$file" "$copy/$file"
    IFS='|' read -r name file fault <<<"$row"
    rm -rf "$work"/found-*
    sed -i "$fault" "$copy/$file"
    if cmp -s "$source/$file" "$copy/$file"; then
        echo "FAIL: the fault \"$name\" changed nothing in $file"
        failed=1
        continue
    fi
    cmake --build "$work/build" --target answer_fuzz failure_line_fuzz >/dev/null
    # Both targets at once: the first to find the fault ends the round, and the other is stopped.
    declare -A targets=()
    start=$(date +%s%N)
    for target in answer failure_line; do
        mkdir -p "$work/found-$target"
        "$work/build/tests/${target}_fuzz" -seed=1 -max_total_time="$seconds" -max_len=256 \
            -artifact_prefix="$work/found-$target/" "$work/found-$target" \
            "$copy/tests/fuzz/corpus/$target" >"$work/log-$target" 2>&1 &
        targets[$!]=$target
    done
    found=''
    while ((${#targets[@]})) && [ -z "$found" ]; do
        status=0
        wait -n -p pid "${!targets[@]}" || status=$?
        target=${targets[$pid]}
        unset "targets[$pid]"
        if ((status != 0)); then
            tenths=$((($(date +%s%N) - start) / 100000000))
            found="$target in $((tenths / 10)).$((tenths % 10)) s: $(grep -m1 -E '^broken:|ERROR:' "$work/log-$target")"
        fi
    done
    # KILL, not TERM: libFuzzer's own TERM handler can hang on its way out, in a futex, until the test's
    # time runs out; and what it found is not wanted.
    for pid in "${!targets[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$found" ]; then
        echo "found: $name, by $found"
    else
        echo "FAIL: $name, not found in $seconds s a target"
        failed=1
    fi
done
exit "$failed"
