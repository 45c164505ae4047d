#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
# without-cap-sys-admin.sh TEST: runs the console tests as root without CAP_SYS_ADMIN, as in many
# containers, where the stand-in console must come from a user namespace and nothing may be skipped.
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! command -v capsh >/dev/null; then
    echo "needs root and capsh (libcap2-bin)"
    exit 77
fi
# shellcheck disable=SC2016 # $0 is for the shell that capsh starts
ZELMO_REQUIRE_NAMESPACES=1 exec capsh --drop=cap_sys_admin -- -c 'exec "$0"' "$1"
