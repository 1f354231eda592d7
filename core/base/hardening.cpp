/*
 * Turns off core files and dumpability for the calling process, reporting one error.
 */
#include "core/base/hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

namespace corvanta::hardening {

Result<void> disable_core_dumps() {
    int failure = 0;
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) failure = errno;
    // Runs even when setrlimit failed; that earlier errno is kept over this one.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 && failure == 0) failure = errno;
    if (failure != 0) return fail(IoFailure::from_errno(failure));
    return {};
}

}  // namespace corvanta::hardening
