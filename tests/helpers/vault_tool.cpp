// A second process for the vault tests, using the vault of the environment it was started with:
//   vault_tool store-after-go ID TEXT   print "ready", wait for one byte on stdin, then store TEXT as
//                                       the profile token of ID and print "stored"
//   vault_tool load ID                  print the profile token of ID (exit 3 when there is none)
// Failures print the error's display text on stderr and exit 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/secrets/vault.hpp"

namespace {

int failed(const corvanta::CoreError& e) {
    std::fprintf(stderr, "%s\n", e.display().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using corvanta::vault::SecretKind;
    if (argc < 3) return 2;
    const std::string cmd = argv[1];
    const std::int64_t id = std::strtoll(argv[2], nullptr, 10);

    if (cmd == "store-after-go" && argc == 4) {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        char go = 0;
        if (::read(0, &go, 1) != 1) return 4;
        auto r = corvanta::vault::vault_store(SecretKind::ProfileToken, id, argv[3]);
        if (!r) return failed(r.error());
        std::fputs("stored\n", stdout);
        return 0;
    }
    if (cmd == "load" && argc == 3) {
        auto r = corvanta::vault::vault_load(SecretKind::ProfileToken, id);
        if (!r) return failed(r.error());
        if (!*r) return 3;
        std::fputs(r->value().c_str(), stdout);
        return 0;
    }
    return 2;
}
