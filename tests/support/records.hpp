// Short ways for tests to write and read the core's records.
#pragma once

#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/model/pbs_repository.hpp"

namespace corvanta::testing {

// A repository's parts: user, host, token, datastore.
[[nodiscard]] pbs_repository::PbsRepositoryParts parts(std::string user, std::string host, std::string token,
                                                       std::string datastore);

// The environment changes a command carries, in order, as NAME=VALUE ("NAME=<unset>" for a removal).
[[nodiscard]] std::vector<std::string> env_of(const process::Command& cmd);

}  // namespace corvanta::testing
