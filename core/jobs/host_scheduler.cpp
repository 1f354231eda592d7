#include "core/jobs/host_scheduler.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace corvanta::host_scheduler {

namespace {

bool is_unit_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::filesystem::path unit_dir(bool system, const Options& options) {
    if (system) return options.system_unit_dir;
    if (!options.user_unit_dir.empty()) return options.user_unit_dir;
    return paths::xdg_config_home() / "systemd" / "user";
}

}  // namespace

tl::expected<std::string, std::string> unit_stem_for_profile(std::string_view name) {
    const std::string_view trimmed = text::trim_whitespace(name);
    std::string kept;
    std::size_t i = 0;
    while (i < trimmed.size()) {
        // White space is any Unicode White_Space character, so it is measured before the byte
        // tests; every other byte outside the unit alphabet (non-ASCII letters included) is dropped.
        const std::size_t space = text::white_space_len(trimmed.substr(i));
        const char c = trimmed[i];
        if (space > 0 || c == '.') {
            if (kept.empty() || kept.back() != '-') kept.push_back('-');
            i += space > 0 ? space : 1;
            continue;
        }
        if (is_unit_char(c)) kept.push_back(c);
        ++i;
    }
    const std::string_view core = text::strip_char(kept, '-');
    if (core.empty()) return tl::unexpected(std::string(kUnusableName));
    return fmt::format("{}{}", "corvanta-backup-", text::lower_ascii(core));
}

tl::expected<HostScheduleUnits, std::string> host_schedule_unit_paths(std::string_view name, bool system,
                                                                      const Options& options) {
    auto stem = unit_stem_for_profile(name);
    if (!stem) return tl::unexpected(std::move(stem.error()));
    const std::filesystem::path dir = unit_dir(system, options);
    HostScheduleUnits units;
    units.service_path = dir / fmt::format("{}.service", *stem);
    units.timer_path = dir / fmt::format("{}.timer", *stem);
    units.stem = std::move(*stem);
    units.system = system;
    return units;
}

bool systemd_available(const Options& options) {
    process::Command cmd(options.systemctl, {"--version"});
    cmd.stdio(process::StdioPreset::Silent);
    auto status = process::status_only(std::move(cmd));
    return status && status->success();
}

tl::expected<void, std::string> run_systemctl(bool system, const std::vector<std::string>& args, const Options& options) {
    process::Command cmd(options.systemctl);
    cmd.stdio(process::StdioPreset::Captured);
    if (!system) cmd.arg("--user");
    for (const auto& a : args) cmd.arg(a);
    auto out = process::run(cmd);
    if (!out) {
        return tl::unexpected(fmt::format("systemctl failed: {}", out.error().cause().value_or(out.error().display())));
    }
    if (!out->success()) {
        const std::string joined = fmt::format("{}", fmt::join(args, " "));
        const std::string_view err = text::trim_whitespace(out->stderr_text);
        if (!err.empty()) return tl::unexpected(fmt::format("systemctl {} failed: {}", joined, err));
        return tl::unexpected(fmt::format("systemctl {} failed", joined));
    }
    return {};
}

tl::expected<void, std::string> remove_host_schedule(std::string_view name, bool system, const Options& options) {
    if (!systemd_available(options)) return tl::unexpected(std::string("systemctl is not available"));
    auto units = host_schedule_unit_paths(name, system, options);
    if (!units) return tl::unexpected(std::move(units.error()));
    const std::string timer = fmt::format("{}.timer", units->stem);
    (void)run_systemctl(system, {"disable", "--now", timer}, options);
    (void)run_systemctl(system, {"stop", timer}, options);
    std::error_code ignored;
    std::filesystem::remove(units->service_path, ignored);
    std::filesystem::remove(units->timer_path, ignored);
    return run_systemctl(system, {"daemon-reload"}, options);
}

void remove_host_schedule_best_effort(std::string_view name, const Options& options) {
    if (!systemd_available(options)) return;
    (void)remove_host_schedule(name, false, options);
    (void)remove_host_schedule(name, true, options);
}

bool stem_shared_with(std::string_view name, const std::vector<std::string>& other_names) {
    const auto stem = unit_stem_for_profile(name);
    if (!stem) return false;
    for (const auto& other : other_names) {
        const auto other_stem = unit_stem_for_profile(other);
        if (other_stem && *other_stem == *stem) return true;
    }
    return false;
}

}  // namespace corvanta::host_scheduler
