#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2027 The Zelmo developers
# SPDX-License-Identifier: ISC
# check-shel.sh SHEL: /bin/shel where it cannot hand over to login, started as the hand-off starts it, with
# no argument and no environment: it sets HOME, SHELL, USER, LOGNAME, PATH and TERM itself, from root's
# entry in the password database (HOME /root and SHELL /bin/sh without one), changes to HOME and becomes
# that shell as a login shell (-l). Each case runs in a private mount namespace, with the password database
# and root's shell (a stand-in that writes down how it was started) bound over this machine's: where login
# is hidden on shel's PATH, and where login is there but the standard input is no terminal. How it hands
# over to login, the boots show (boot.INIT_login).
set -euo pipefail
shel=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
    namespace=(unshare --mount)
elif unshare --map-root-user --mount true 2>/dev/null; then
    namespace=(unshare --map-root-user --mount)
else
    echo "skipped: no mount namespace can be had here"
    exit 77
fi

# The stand-in for root's shell: how it was started, and where, written down in $work/started.
# shel, and the stand-in, are run by a copy of dash of their own, out of the way of the stand-in where that
# takes /bin/sh's place.
cp /bin/dash "$work/dash"
cat >"$work/stand-in" <<EOF
#!$work/dash
{
    echo "args \$*"
    echo "cwd \$(pwd)"
    for name in HOME SHELL USER LOGNAME PATH TERM; do
        eval "echo \"\$name \\\${\$name-(unset)}\""
    done
} >$work/started
EOF
chmod 755 "$work/stand-in"
mkdir "$work/home"
printf 'root:x:0:0:root:%s:%s\n' "$work/home" "$work/stand-in" >"$work/passwd"
# No root at all: the shell is /bin/sh, which the stand-in takes the place of.
printf 'daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n' >"$work/passwd-without-root"
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The password database is the file alone: no other source (systemd's makes up a root of its own).
printf 'passwd: files\ngroup: files\n' >"$work/nsswitch.conf"

# run LOGIN PASSWD STDIN: shel, with login hidden (LOGIN is hidden) or not, the password database PASSWD
# bound over /etc/passwd, the standard input STDIN; the stand-in's record in $work/started.
run() {
    local hide='' over_sh=''
    rm -f "$work/started"
    if [ "$1" = hidden ]; then
        for folder in ${path//:/ }; do
            [ ! -e "$folder/login" ] || hide+="mount --bind /dev/null $folder/login; "
        done
    fi
    [ "$2" != "$work/passwd-without-root" ] || over_sh="mount --bind $work/stand-in /bin/sh; "
    "${namespace[@]}" sh -c "mount --bind $2 /etc/passwd; mount --bind $work/nsswitch.conf /etc/nsswitch.conf;
        $hide$over_sh exec env -i $work/dash $shel" <"$3" \
        >/dev/null 2>&1 || true
}

failed=0
# The cases: login on shel's PATH or hidden, the password database, the standard input, and what root's
# shell (the stand-in) must have been started with.
while IFS='|' read -r login passwd stdin home shell; do
    passwd=${passwd/WORK/$work} home=${home/WORK/$work} shell=${shell/WORK/$work}
    run "$login" "$passwd" "$stdin"
    # A HOME that cannot be entered (/root, as another user than root) leaves the shell in /.
    cwd=$home
    (cd "$home" 2>/dev/null) || cwd=/
    expected="args -l
cwd $cwd
HOME $home
SHELL $shell
USER root
LOGNAME root
PATH $path
TERM linux"
    started=$(cat "$work/started" 2>/dev/null || echo "(root's shell was not started)")
    if [ "$started" != "$expected" ]; then
        printf 'FAIL: login %s, %s, standard input %s: root'"'"'s shell got\n%s\nnot\n%s\n' \
            "$login" "${passwd##*/}" "$stdin" "$started" "$expected"
        failed=1
    else
        echo "login $login, ${passwd##*/}, standard input $stdin: root's login shell, HOME $home, SHELL $shell"
    fi
done <<'CASES'
hidden|WORK/passwd|/dev/null|WORK/home|WORK/stand-in
there|WORK/passwd|/dev/null|WORK/home|WORK/stand-in
hidden|WORK/passwd-without-root|/dev/null|/root|/bin/sh
CASES
exit "$failed"
