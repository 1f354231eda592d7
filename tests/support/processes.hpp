// What tests ask about processes: the children this process has left, and whether a process ended.
#pragma once

#include <sys/types.h>

#include <vector>

namespace corvanta::testing {

// The pids of this process's children that have ended but were not reaped.
[[nodiscard]] std::vector<pid_t> zombie_children();
// The pids of every child of this process, running or not.
[[nodiscard]] std::vector<pid_t> child_processes();
// True when `pid` names no process, or only one that has ended.
[[nodiscard]] bool process_gone(pid_t pid);

}  // namespace corvanta::testing
