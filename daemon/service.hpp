// Moved to daemon/service/service.hpp. Kept only until the benchmarks include the new path; then
// this file goes.
#pragma once

#include "daemon/service/service.hpp"
