// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

namespace agent {

// The boot demo's figures on the reports' port, in seconds since boot with two decimals: "zelmo: prompt S",
// when the first hand-off seen waiting in a read for its answer started, then "zelmo: shell S", when a
// hand-off first became another program. Status 0 once both have left the port; 1 where it cannot be opened.
int figures();

} // namespace agent
