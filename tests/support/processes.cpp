/*
 * Takes a fresh pass over /proc for each question and filters it by parent, state or pid.
 * Processes may start or end during a pass, so the result is not an atomic snapshot.
 */
#include "tests/support/processes.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace corvanta::testing {

namespace {

// (pid, state, parent pid) of every process, from /proc.
struct ProcInfo {
    pid_t pid;
    char state;
    pid_t ppid;
};

std::vector<ProcInfo> all_processes() {
    std::vector<ProcInfo> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + name + "/stat");
        std::string line;
        // The process may have ended since readdir() named it.
        if (!std::getline(in, line)) continue;
        // The command name may itself hold spaces and parentheses, so the last ')' ends it: "42
        // (a) b) S 7" leaves "S 7", state S and parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = '?';
        long ppid = 0;
        rest >> state >> ppid;
        out.push_back({static_cast<pid_t>(std::stol(name)), state, static_cast<pid_t>(ppid)});
    }
    ::closedir(dir);
    return out;
}

}  // namespace

std::vector<pid_t> zombie_children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    for (const auto& p : all_processes()) {
        if (p.ppid == self && p.state == 'Z') out.push_back(p.pid);
    }
    return out;
}

std::vector<pid_t> child_processes() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    for (const auto& p : all_processes()) {
        if (p.ppid == self) out.push_back(p.pid);
    }
    return out;
}

bool process_gone(pid_t pid) {
    // Signal 0 only tests for existence. A zombie still passes and EPERM also means the pid
    // exists, so both go on to the state check.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    for (const auto& p : all_processes()) {
        if (p.pid == pid) return p.state == 'Z' || p.state == 'X';
    }
    return true;
}

}  // namespace corvanta::testing
