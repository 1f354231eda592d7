#include "daemon/methods/profiles.hpp"

#include <optional>
#include <utility>

#include "core/base/json/codec.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs_lifecycle.hpp"
#include "core/jobs/host_scheduler.hpp"
#include "core/model/post_backup.hpp"
#include "core/model/pre_backup.hpp"
#include "core/secrets/profile_redact.hpp"
#include "core/store/app_settings.hpp"

namespace corvanta::daemon {

namespace {

constexpr const char* kTarget = "corvanta::daemon::service";

// Parsing, normalising and checking the profile of a create or an update. Nothing here touches
// the database, so invalid settings fail with their sentence even for an id that does not exist.
Result<profile::NewProfile> prepare_input(profile::NewProfile input) {
    input = profile::normalize_new_profile(std::move(input));
    if (auto valid = validate_new_profile(input); !valid) return fail(CoreError::pbs_command(std::move(valid.error())));
    return input;
}

// Whether the units named after this host-run profile also serve another host-run profile that
// stays; removing them would stop that profile's schedule.
Result<bool> host_units_shared(DaemonService& service, std::int64_t profile_id, const std::string& name) {
    std::vector<std::string> others;
    {
        auto db = service.db().lock();
        CORVANTA_TRY(auto host_run, db->list_profile_names_in_context(profile::ExecutionContext::HostCli));
        for (auto& [id, other] : host_run) {
            if (id != profile_id) others.push_back(std::move(other));
        }
    }
    return host_scheduler::stem_shared_with(name, others);
}

}  // namespace

tl::expected<void, std::string> validate_new_profile(const profile::NewProfile& input) {
    if (auto pre = pre_backup::validate_pre_backup(input.pre_backup); !pre) return pre;
    if (auto post = post_backup::validate_post_backup(input.post_backup); !post) return post;
    if (auto broken = pbs_lifecycle::validate_retention(input.retention)) return tl::unexpected(std::move(*broken));
    return {};
}

Result<profile::BackupProfile> create_profile(DaemonService& service, profile::NewProfile input) {
    CORVANTA_TRY(auto prepared, prepare_input(std::move(input)));
    Result<profile::BackupProfile> stored = [&] {
        auto db = service.db().lock();
        return db->insert_profile(prepared);
    }();
    if (!stored) return stored;
    log::info(kTarget, "profile created", {{"profile_id", stored->id}});
    return profile::redact_profile_for_client(std::move(*stored));
}

Result<profile::BackupProfile> update_profile(DaemonService& service, std::int64_t profile_id, profile::NewProfile input) {
    CORVANTA_TRY(auto prepared, prepare_input(std::move(input)));
    Result<profile::BackupProfile> stored = [&] {
        auto db = service.db().lock();
        return db->update_profile(profile_id, prepared);
    }();
    if (!stored) return stored;
    return profile::redact_profile_for_client(std::move(*stored));
}

Result<profile::BackupProfile> set_profile_enabled(DaemonService& service, std::int64_t profile_id, bool enabled) {
    Result<profile::BackupProfile> stored = [&] {
        auto db = service.db().lock();
        return db->set_profile_enabled(profile_id, enabled);
    }();
    if (!stored) return stored;
    return profile::redact_profile_for_client(std::move(*stored));
}

Result<profile::BackupProfile> clone_profile(DaemonService& service, std::int64_t profile_id, std::string_view name) {
    const std::string_view trimmed = text::trim_whitespace(name);
    const std::optional<std::string> wanted =
        trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
    // The name search and the insert share one hold of the lock, so two calls never pick the same
    // copy name.
    Result<profile::BackupProfile> copy = [&] {
        auto db = service.db().lock();
        return db->clone_profile(profile_id, wanted);
    }();
    if (!copy) return copy;
    log::info(kTarget, "profile cloned", {{"profile_id", profile_id}, {"copy_id", copy->id}});
    return profile::redact_profile_for_client(std::move(*copy));
}

Result<void> delete_profile(DaemonService& service, std::int64_t profile_id) {
    service.mount_manager().unmount_profile(profile_id);

    Result<profile::BackupProfile> found = [&] {
        auto db = service.db().lock();
        return db->get_profile(profile_id);
    }();
    if (!found) return fail(std::move(found.error()));

    if (found->conditions.execution_context == profile::ExecutionContext::HostCli) {
        auto shared = host_units_shared(service, profile_id, found->name);
        if (!shared) {
            // Without knowing who else uses the units, keeping them is the harmless choice.
            log::warn(kTarget, "host schedule units kept: the other profiles could not be read",
                      {{"profile_id", profile_id}, {"err", shared.error().display()}});
        } else if (*shared) {
            log::info(kTarget, "host schedule units kept: another host-run profile uses the same units",
                      {{"profile_id", profile_id}});
        } else {
            // Blocking systemctl runs; no lock is held across them.
            host_scheduler::remove_host_schedule_best_effort(found->name, service.host_schedule_options());
        }
    }

    {
        auto db = service.db().lock();
        CORVANTA_TRY_VOID(db->delete_profile(profile_id));
    }
    log::info(kTarget, "profile deleted", {{"profile_id", profile_id}});
    return {};
}

Result<std::uint32_t> apply_global_defaults_to_profiles(DaemonService& service) {
    const app_settings::AppSettings settings = app_settings::load_app_settings();
    auto db = service.db().lock();
    return db->apply_global_conditions_to_profiles(settings.conditions, settings.health_check);
}

namespace methods {

CallResult list_profiles(DaemonService& service, const CallArgs&) { return json_answer(service.list_profiles()); }

CallResult get_profile(DaemonService& service, const CallArgs& args) {
    return json_answer(service.get_profile(args.int64(0)));
}

CallResult create_profile(DaemonService& service, const CallArgs& args) {
    auto input = json_argument<profile::NewProfile>(args, 0);
    if (!input) return input.error();
    return json_answer(daemon::create_profile(service, std::move(*input)));
}

CallResult update_profile(DaemonService& service, const CallArgs& args) {
    auto input = json_argument<profile::NewProfile>(args, 1);
    if (!input) return input.error();
    return json_answer(daemon::update_profile(service, args.int64(0), std::move(*input)));
}

CallResult set_profile_enabled(DaemonService& service, const CallArgs& args) {
    return json_answer(daemon::set_profile_enabled(service, args.int64(0), args.boolean(1)));
}

CallResult clone_profile(DaemonService& service, const CallArgs& args) {
    return json_answer(daemon::clone_profile(service, args.int64(0), args.string(1)));
}

CallResult delete_profile(DaemonService& service, const CallArgs& args) {
    return answer(daemon::delete_profile(service, args.int64(0)));
}

CallResult apply_global_defaults_to_profiles(DaemonService& service, const CallArgs&) {
    return answer(daemon::apply_global_defaults_to_profiles(service));
}

}  // namespace methods

}  // namespace corvanta::daemon
