// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

namespace zelmo {

// How a run ends when it does not become the shell. The last two follow POSIX shells.
enum exit_status : int {
    console_unavailable = 1,
    cannot_start = 126, // the file is there but cannot be started
    not_found = 127,
};

} // namespace zelmo
