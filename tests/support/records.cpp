/*
 * Turns plain strings into repository parts, and a command's environment changes into text that
 * tests can compare.
 */
#include "tests/support/records.hpp"

#include <utility>

namespace corvanta::testing {

pbs_repository::PbsRepositoryParts parts(std::string user, std::string host, std::string token, std::string datastore) {
    return pbs_repository::PbsRepositoryParts{std::move(user), std::move(host), std::move(token), std::move(datastore)};
}

std::vector<std::string> env_of(const process::Command& cmd) {
    std::vector<std::string> out;
    // A variable set to empty gives "NAME=", distinct from a removal.
    for (const auto& e : cmd.env) out.push_back(e.name + "=" + e.value.value_or("<unset>"));
    return out;
}

}  // namespace corvanta::testing
