# SPDX-FileCopyrightText: 2026 The Zelmo developers
# SPDX-License-Identifier: ISC
"""``python3 -m zelmo_boot``, as ``scripts/boot`` runs it."""

import sys

from .cli import main

sys.exit(main(sys.argv[1:]))
