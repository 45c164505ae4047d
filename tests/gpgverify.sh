#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# gpgverify.sh --keyring=KEYRING --signature=SIGNATURE --data=DATA: Fedora's %{gpgverify}, which
# tests/check-recipes.sh defines for Debian's rpm, which has none: DATA must carry the detached SIGNATURE of
# a key of KEYRING (armoured or not), and of no other key, whatever the caller's own keyring holds.
set -euo pipefail
keyring='' signature='' data=''
for option; do
    case $option in
    --keyring=*) keyring=${option#*=} ;;
    --signature=*) signature=${option#*=} ;;
    --data=*) data=${option#*=} ;;
    *)
        echo "gpgverify: unknown option $option" >&2
        exit 2
        ;;
    esac
done
if [ -z "$keyring" ] || [ -z "$signature" ] || [ -z "$data" ]; then
    echo "usage: gpgverify.sh --keyring=KEYRING --signature=SIGNATURE --data=DATA" >&2
    exit 2
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
if grep -q -- '-----BEGIN PGP PUBLIC KEY BLOCK-----' "$keyring"; then
    gpg --homedir "$home" --batch --quiet --dearmor <"$keyring" >"$home/keyring.gpg"
else
    cp "$keyring" "$home/keyring.gpg"
fi
gpgv --homedir "$home" --keyring "$home/keyring.gpg" "$signature" "$data"
