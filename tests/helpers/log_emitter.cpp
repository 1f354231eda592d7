// Writes log events to standard output for the logging tests, which read back what reached it.
//
//   log_emitter pre-init          one event per level for corvanta::probe, without calling init()
//   log_emitter threads N M       after init("trace"): N threads each write M events
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/log.hpp"

namespace corvanta {
namespace {

int run(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "pre-init") {
        for (auto level : {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error}) {
            log::event(level, "corvanta::probe", "probe", {{"level", log::level_name(level)}});
        }
        return 0;
    }
    if (mode == "threads" && argc == 4) {
        const int threads = std::atoi(argv[2]);
        const int per_thread = std::atoi(argv[3]);
        log::init(log::Filter::parse("trace"));
        const std::string padding(200, 'x');
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, per_thread, &padding] {
                for (int i = 0; i < per_thread; ++i) {
                    log::info("corvanta::stress", "first part\nsecond part",
                              {{"thread", t}, {"seq", i}, {"note", "a b"}, {"padding", padding}});
                }
            });
        }
        for (auto& w : workers) w.join();
        return 0;
    }
    return 2;
}

}  // namespace
}  // namespace corvanta

int main(int argc, char** argv) { return corvanta::run(argc, argv); }
