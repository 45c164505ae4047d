// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

namespace zelmo {

// Makes this process the leader of a new session, or keeps the one it already leads, with /dev/tty1 as its
// controlling terminal, and returns the console's descriptor. Ends the process with status 1 when the console cannot be taken.
int take_console();

} // namespace zelmo
