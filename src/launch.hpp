// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

namespace zelmo {

// Asks on the console which program to start, reading the answer from descriptor 0, greets and becomes
// that program. Returns only when it cannot be started, with the exit status that says why.
int hand_over(int console);

} // namespace zelmo
