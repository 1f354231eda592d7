// Keeping this process's secrets out of places they could leak to after a crash.
//
// The service holds API-token secrets and key passwords in memory while it works; a core file or a
// debugger attached by another program of the same user would read them in clear. The texts that
// carried a secret are wiped when released (text::wipe); this module turns the dumps off.
#pragma once

#include "core/base/error.hpp"

namespace corvanta::hardening {

// Makes this process write no core file (RLIMIT_CORE 0, soft and hard) and no longer dumpable
// (prctl PR_SET_DUMPABLE 0), which also keeps other processes of the user from attaching to it or
// reading its memory. Children inherit the core limit; an exec makes them dumpable again. Fails
// with the system's error when either cannot be set; the other is still applied.
[[nodiscard]] Result<void> disable_core_dumps();

}  // namespace corvanta::hardening
