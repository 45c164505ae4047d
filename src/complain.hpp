// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

#pragma once

namespace zelmo {

// One line, "zelmo-keep-tty1: WHAT: WHY", or "zelmo-keep-tty1: WHAT: ABOUT: WHY", then TAIL, in one write,
// where the keeper's complaints go.
void complain(const char* what, int error, const char* about = "", const char* tail = "");

} // namespace zelmo
