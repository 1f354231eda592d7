// The desktop program's readers and writers of the service's records: exact texts and positions.
#include "gui/link/desktop_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gui/link/dbus_client.hpp"

namespace corvanta {
namespace {

using dbus_client::parse_json;

// Holds the required keys and is 186 characters long on one line. The columns expected below are
// counted from that length, so any edit to this text shifts them.
constexpr const char* kProfile =
    R"({"id":3,"name":"Docs","enabled":true,"repository":"r","backup_id":"pc","paths":["/a"],)"
    R"("schedule":{"type":"daily"},"created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z"})";

// Returns the error text, or "<ok>" when parsing succeeds, so that a wrongly accepted input shows
// up as a plain text mismatch. It also checks that a parse error is of the Failure kind.
template <class T>
std::string json_error_of(const std::string& text) {
    auto r = parse_json<T>(text);
    if (r) return "<ok>";
    EXPECT_EQ(r.error().kind(), dbus_client::DbusClientError::Kind::Failure);
    return r.error().display();
}

std::string with(const std::string& base, const std::string& extra) {
    // Drops the closing brace and appends the extra member, so `base` must be a non-empty object
    // ending in "}". For kProfile 185 characters remain, the comma is column 186 and the extra
    // text starts at column 187.
    return base.substr(0, base.size() - 1) + "," + extra + "}";
}

// Positions point at the last character read when the fault is found. For the duplicate, the key
// "enabled" with its quotes fills columns 187 to 195, hence 195. A missing field is noticed at the
// closing brace, and a wrong outermost type is reported at column 0. A null where a variant name
// is expected is reported at its first letter, 209, and not at its end.
TEST(DesktopJsonTest, ProfileReaderFailuresNameTheFaultAndPosition) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    const std::string p = kProfile;
    const Case cases[] = {
        {"name and paths missing: the first in table order", R"({"id":1,"enabled":true})",
         "missing field `name` at line 1 column 23"},
        {"duplicate enabled", with(p, R"("enabled":false)"), "duplicate field `enabled` at line 1 column 195"},
        {"excludes null", with(p, R"("excludes":null)"), "invalid type: null, expected a sequence at line 1 column 201"},
        {"pre_backup null", with(p, R"("pre_backup":null)"),
         "invalid type: null, expected struct PreBackupConfig at line 1 column 203"},
        {"when with a capital", with(p, R"("post_backup":{"when":"Success"})"),
         "unknown variant `Success`, expected one of `success`, `failure`, `always` at line 1 column 217"},
        {"when null", with(p, R"("post_backup":{"when":null})"), "expected value at line 1 column 209"},
        {"depth unknown", with(p, R"("verification":{"depth":"deep"})"),
         "unknown variant `deep`, expected `quick` or `full` at line 1 column 216"},
        {"weekday out of u8", R"({"type":"weekly","weekday":300})", ""},
        {"timeout -1", with(p, R"("pre_backup":{"timeout_secs":-1})"),
         "invalid value: integer `-1`, expected u32 at line 1 column 217"},
        {"id as float", R"({"id":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 9"},
        {"not an object", "[1]", "invalid type: sequence, expected struct BackupProfile at line 1 column 0"},
        {"trailing characters", p + " x", "trailing characters at line 1 column 188"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This case is a schedule rather than a profile, so it is picked out by its name and has
        // its own expected text; the empty message in the table is not used. Renaming the case
        // would send it down the profile path. The number 300 ends at column 30 and does not fit
        // in a u8.
        if (std::string(c.name) == "weekday out of u8") {
            EXPECT_EQ(json_error_of<profile::Schedule>(c.text),
                      "invalid value: integer `300`, expected u8 at line 1 column 30");
            continue;
        }
        EXPECT_EQ(json_error_of<profile::BackupProfile>(c.text), c.message);
    }
}

// An absent key and a present but empty object can give different values, so both forms are
// checked.
TEST(DesktopJsonTest, ProfileDefaultsForAbsentKeys) {
    auto p = parse_json<profile::BackupProfile>(kProfile);
    ASSERT_TRUE(p) << p.error().display();
    // With no "conditions" key at all the server check is off, whereas the empty object parsed
    // further down turns it on.
    EXPECT_FALSE(p->conditions.require_server_reachable);
    EXPECT_FALSE(p->api_token_configured);
    EXPECT_TRUE(p->excludes.empty());
    EXPECT_EQ(p->health_check.warn_after_days, 2u);
    EXPECT_EQ(p->health_check.critical_after_days, 5u);
    // Empty objects bring out the defaults of their inner fields. The unknown key "x" appears
    // twice, once with nested content: unknown keys are skipped whole and do not count as
    // duplicates.
    auto q = parse_json<profile::BackupProfile>(
        with(kProfile, R"("conditions":{},"health_check":{},"pre_backup":{"enabled":true},"post_backup":{},"namespace":null,"x":{"a":[1,{"b":2}]},"x":1)"));
    ASSERT_TRUE(q) << q.error().display();
    EXPECT_TRUE(q->conditions.require_server_reachable);
    EXPECT_EQ(q->pre_backup.timeout_secs, 3600u);
    // The two hooks differ in their default: a failing step before the backup counts as an error,
    // one after it does not.
    EXPECT_TRUE(q->pre_backup.fail_on_error);
    EXPECT_TRUE(q->pre_backup.include_staging_in_backup);
    EXPECT_EQ(q->post_backup.when, profile::PostBackupWhen::Success);
    EXPECT_FALSE(q->post_backup.fail_on_error);
    EXPECT_FALSE(q->namespace_);
    // A step may leave out its name, which becomes empty, but not its command.
    auto step = parse_json<profile::HookStep>(R"({"command":"true"})");
    ASSERT_TRUE(step);
    EXPECT_EQ(step->name, "");
    EXPECT_EQ(json_error_of<profile::HookStep>(R"({"name":"n"})"), "missing field `command` at line 1 column 12");
    // The reader checks that the number fits its type, not that it names a day, so 9 passes where
    // 300 fails. Code that uses the weekday cannot count on a valid day.
    auto weekday = parse_json<profile::Schedule>(R"({"type":"weekly","weekday":9})");
    ASSERT_TRUE(weekday);
    EXPECT_EQ(*weekday->weekday, 9);
}

// Optional fields do not all treat null alike: "last_run" and "message" take it as absent, while
// "retryable" and "conflicts" reject it. Being absent is accepted for "conflicts", which then
// stays empty.
TEST(DesktopJsonTest, StatusRunAndResultReaders) {
    EXPECT_EQ(json_error_of<profile::BackupStartResult>("{}"), "missing field `run_id` at line 1 column 2");
    EXPECT_EQ(json_error_of<profile::BackupRun>("{}"), "missing field `id` at line 1 column 2");
    EXPECT_EQ(json_error_of<profile::CredentialVerifyResult>(R"({"ok":true,"ok":false})"),
              "duplicate field `ok` at line 1 column 15");
    // A null still counts as having seen the key, so the second "message" is a duplicate. It is
    // reported at the key's closing quote, column 35, before its value is read.
    EXPECT_EQ(json_error_of<profile::CredentialVerifyResult>(R"({"ok":true,"message":null,"message":"x"})"),
              "duplicate field `message` at line 1 column 35");
    EXPECT_EQ(
        json_error_of<profile::BackupStartResult>(R"({"run_id":1,"started":true,"skipped":false,"retryable":null})"),
        "invalid type: null, expected a boolean at line 1 column 59");
    EXPECT_EQ(json_error_of<profile::RestoreStartResult>(R"({"started":true,"ok":true,"conflicts":null})"),
              "invalid type: null, expected a sequence at line 1 column 42");
    auto restore = parse_json<profile::RestoreStartResult>(R"({"started":true,"ok":true})");
    ASSERT_TRUE(restore);
    EXPECT_TRUE(restore->conflicts.empty());
    // The closing brace is left off so that each case can end the object itself or add a member
    // first.
    const std::string run = R"({"id":1,"profile_id":2,"started_at":"2024-05-01T10:00:00+02:00","status":"success")";
    auto r = parse_json<profile::BackupRun>(run + "}");
    ASSERT_TRUE(r) << r.error().display();
    // The offset is applied on reading: 10:00 at +02:00 is 08:00 in UTC.
    EXPECT_EQ(time::format_rfc3339_z(r->started_at), "2024-05-01T08:00:00Z");
    EXPECT_EQ(r->bytes_uploaded, 0u);
    EXPECT_EQ(json_error_of<profile::BackupRun>(run + R"(,"bytes_uploaded":-1})"),
              "invalid value: integer `-1`, expected u64 at line 1 column 102");
    EXPECT_EQ(json_error_of<profile::BackupRun>(R"({"id":1,"profile_id":2,"started_at":5})"),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 37");
    EXPECT_EQ(json_error_of<profile::BackupRun>(
                  R"({"id":1,"profile_id":2,"started_at":"2024-05-01T10:00:00Z","status":"Success"})"),
              "unknown variant `Success`, expected one of `pending`, `running`, `success`, `failed`, `skipped`, "
              "`cancelled` at line 1 column 77");
    // A number written with a decimal point is refused for an integer field even when its value is
    // whole.
    EXPECT_EQ(json_error_of<profile::PruneResult>(R"({"ok":true,"dry_run":true,"removed_count":1.0})"),
              "invalid type: floating point `1.0`, expected u32 at line 1 column 45");
    // The first record has "last_run" as null and the second leaves it out; both must read as no
    // run.
    auto statuses = parse_json<std::vector<profile::ProfileStatus>>(
        R"([{"profile_id":1,"profile_name":"a","enabled":true,"health":"ok","last_run":null,"backup_in_progress":false,"progress_message":null},)"
        R"({"profile_id":2,"profile_name":"b","enabled":true,"health":"unknown","backup_in_progress":false}])");
    ASSERT_TRUE(statuses) << statuses.error().display();
    EXPECT_FALSE((*statuses)[0].last_run);
    EXPECT_FALSE((*statuses)[1].last_run);
    // White space around the document is allowed, and an empty list is a valid answer.
    EXPECT_TRUE(parse_json<std::vector<profile::ProfileStatus>>(" [] ")->empty());
    auto hook = parse_json<backup_hooks::HookReport>(R"({"ok":true})");
    ASSERT_TRUE(hook) << hook.error().display();
    EXPECT_TRUE(hook->steps.empty());
}

// "kind" decides how the other members are read but may come after them, so nothing can be judged
// until it has been found.
TEST(DesktopJsonTest, UpdateCheckOutcomeIsTaggedAnywhere) {
    using Kind = updates::UpdateCheckOutcome::Kind;
    auto e = parse_json<updates::UpdateCheckOutcome>(R"({"message":"down","kind":"error"})");
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(e->kind, Kind::Error);
    EXPECT_EQ(e->message, "down");
    // A number would be a wrong type for "message", but this kind does not use that member, so it
    // is passed over.
    auto u = parse_json<updates::UpdateCheckOutcome>(R"({"kind":"up_to_date","message":5})");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->kind, Kind::UpToDate);
    auto a = parse_json<updates::UpdateCheckOutcome>(
        R"({"availability":{"version":"1.1.0","tag":"v1.1.0","download_url":"u","package_filename":"p","release_url":"r"},"kind":"update_available"})");
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->availability->version, "1.1.0");
    // The checksum and the notes may be absent from an availability record; its other members are
    // given here.
    EXPECT_FALSE(a->availability->sha256);
    EXPECT_FALSE(a->availability->notes);
    struct Case {
        const char* text;
        const char* message;
    };
    // Faults found while looking for the tag carry a position. Faults in the members belonging to
    // a kind, such as a missing or repeated "message", are reported without one.
    const Case cases[] = {
        {R"({"kind":"error"})", "missing field `message`"},
        {R"({"kind":"later"})", "unknown variant `later`, expected one of `update_available`, `up_to_date`, `error` at line 1 column 15"},
        {"{}", "missing field `kind` at line 1 column 2"},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"kind":"error","kind":"error"})", "duplicate field `kind` at line 1 column 22"},
        {R"({"kind":"error","message":"a","message":"b"})", "duplicate field `message`"},
        {R"({"kind":"update_available","availability":{"version":"1","tag":"t","download_url":"u","package_filename":"p"}})",
         "missing field `release_url`"},
        {"null", "invalid type: null, expected internally tagged enum UpdateCheckOutcome at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_error_of<updates::UpdateCheckOutcome>(c.text), c.message);
    }
}

// Inside a list the position is that of the faulty record, not of the end of the list: the missing
// "size_bytes" is noticed at the inner closing brace, column 27 of 28.
TEST(DesktopJsonTest, SnapshotMountAndKeyReaders) {
    EXPECT_EQ(json_error_of<std::vector<restore::PbsSnapshotInfo>>(R"([{"path":"p","size_bytes":-1,"archives":[]}])"),
              "invalid value: integer `-1`, expected u64 at line 1 column 28");
    EXPECT_EQ(json_error_of<std::vector<restore::PbsSnapshotInfo>>(R"([{"path":"p","archives":[]}])"),
              "missing field `size_bytes` at line 1 column 27");
    EXPECT_EQ(json_error_of<std::vector<restore::PbsSnapshotInfo>>("{}"),
              "invalid type: map, expected a sequence at line 1 column 0");
    // "suggested_archive" may not be left out, even when the lists are empty.
    EXPECT_EQ(json_error_of<restore::ListCatalogResponse>(R"({"parent_path":"","entries":[],"archives":[]})"),
              "missing field `suggested_archive` at line 1 column 45");
    auto key = parse_json<encryption::EncryptionKey>(
        R"({"id":1,"name":"k","key_file":"f","created_at":"2024-05-01T10:00:00Z"})");
    ASSERT_TRUE(key) << key.error().display();
    // A key record without usage details reads as not in use, with no password configured and no
    // profiles.
    EXPECT_FALSE(key->in_use);
    EXPECT_FALSE(key->password_configured);
    EXPECT_TRUE(key->profile_usage.empty());
    // The same field that may be absent may not be null.
    EXPECT_EQ(json_error_of<encryption::EncryptionKey>(
                  R"({"id":1,"name":"k","key_file":"f","created_at":"2024-05-01T10:00:00Z","in_use":null})"),
              "invalid type: null, expected a boolean at line 1 column 83");
    // Both "id" and "name" are missing; the error names the first in field order.
    EXPECT_EQ(json_error_of<encryption::EncryptionKey>(R"({"key_file":"f"})"),
              "missing field `id` at line 1 column 16");
    // Column 135 is the brace that closes the inner "mount" object; the outer one follows at 136.
    EXPECT_EQ(
        json_error_of<pbs_mount::MountSnapshotResult>(
            R"({"ok":true,"mount":{"id":"m","profile_id":1,"profile_name":"p","snapshot":"s","archive_name":"a","source_label":"l","mount_point":"/m"}})"),
        "missing field `started_at` at line 1 column 135");
    auto unmount = parse_json<pbs_mount::UnmountSnapshotResult>(R"({"ok":true,"message":null})");
    ASSERT_TRUE(unmount);
    EXPECT_FALSE(unmount->message);
    // 4294967296 is 2^32, one more than the largest u32, and must be refused rather than wrapped
    // to zero.
    EXPECT_EQ(json_error_of<encryption::EncryptionKeyProfileUsage>(
                  R"({"profile_name":"p","assigned":true,"encrypted_snapshots":4294967296})"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 68");
}

// The enclosing object counts as one level, so 126 brackets make 127 levels and pass, while 127
// brackets make 128 and fail. The prefix takes 15 characters, which puts the bracket that goes too
// far at column 142. The brackets sit under an unknown key, so skipped content is held to the
// limit as well.
TEST(DesktopJsonTest, NestingLimit) {
    std::string deep127 = std::string(126, '[') + std::string(126, ']');
    EXPECT_TRUE(parse_json<profile::CredentialVerifyResult>(R"({"ok":true,"x":)" + deep127 + "}"));
    std::string deep128 = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(json_error_of<profile::CredentialVerifyResult>(R"({"ok":true,"x":)" + deep128 + "}"),
              "recursion limit exceeded at line 1 column 142");
}

// The whole text is compared, so key order and the handling of unset values are part of what is
// fixed here. A changed default in a request type shows up as a difference too.
TEST(DesktopJsonTest, RequestWriters) {
    using desktop_json::write_request;
    profile::NewProfile p;
    p.name = "n";
    p.repository = "r";
    p.backup_id = "b";
    // An unset namespace is written as null, while the schedule carries its type and no time at
    // all.
    EXPECT_EQ(write_request(p),
              R"({"name":"n","enabled":false,"repository":"r","namespace":null,"backup_id":"b","paths":[],"excludes":[],)"
              R"("schedule":{"type":"daily"},"conditions":{"execution_context":"desktop","require_ac_power":false,)"
              R"("require_vpn":false,"require_server_reachable":false},"health_check":{"warn_after_days":2,"critical_after_days":5},)"
              R"("pre_backup":{"enabled":false,"timeout_secs":3600,"fail_on_error":true,"include_staging_in_backup":true,"steps":[]},)"
              R"("post_backup":{"enabled":false,"timeout_secs":3600,"fail_on_error":false,"when":"success","steps":[]},)"
              R"("retention":{"enabled":false,"run_after_backup":true},)"
              R"("verification":{"enabled":false,"depth":"quick","run_after_backup":true,"fail_on_error":false}})");
    // Both unset optional members are left out here instead of being written as null.
    EXPECT_EQ(write_request(profile::CredentialVerifyInput{"r", std::nullopt, std::nullopt}), R"({"repository":"r"})");
    restore::ListCatalogRequest c;
    c.profile_id = 7;
    c.snapshot = "s";
    c.archive_name = "a";
    c.parent_path = "/";
    EXPECT_EQ(write_request(c),
              R"({"profile_id":7,"snapshot":"s","archive_name":"a","parent_path":"/","force_refresh":false})");
    // The optional members are appended at the end once set, and the text before them stays the
    // same.
    c.encryption_key_id = 3;
    EXPECT_EQ(write_request(c),
              R"({"profile_id":7,"snapshot":"s","archive_name":"a","parent_path":"/","force_refresh":false,"encryption_key_id":3})");
    c.snapshot_fingerprint = "AB:cd";
    EXPECT_EQ(
        write_request(c),
        R"({"profile_id":7,"snapshot":"s","archive_name":"a","parent_path":"/","force_refresh":false,"encryption_key_id":3,"snapshot_fingerprint":"AB:cd"})");
    restore::RestoreArchiveRequest r;
    // A negative id is written as it is; the writer does no range check, and unset strings and
    // lists appear as empty values.
    r.profile_id = -1;
    EXPECT_EQ(write_request(r),
              R"({"profile_id":-1,"snapshot":"","archive_name":"","target_dir":"","overwrite":false,"patterns":[],"preserve_metadata":false})");
    r.snapshot_fingerprint = "ab";
    EXPECT_EQ(
        write_request(r),
        R"({"profile_id":-1,"snapshot":"","archive_name":"","target_dir":"","overwrite":false,"patterns":[],"preserve_metadata":false,"snapshot_fingerprint":"ab"})");
    // The fifth member is unset and leaves no key behind.
    pbs_mount::MountSnapshotRequest m{1, "s", "a", "l", std::nullopt};
    EXPECT_EQ(write_request(m), R"({"profile_id":1,"snapshot":"s","archive_name":"a","source_label":"l"})");
    EXPECT_EQ(write_request(encryption::CreateEncryptionKeyInput{"k", "p\"\\\t\x1f/é", std::nullopt}),
              "{\"name\":\"k\",\"password\":\"p\\\"\\\\\\t\\u001f/é\",\"password_hint\":null}");
    EXPECT_EQ(write_request(encryption::ImportEncryptionKeyInput{"k", "/f", "p", std::string("h")}),
              R"({"name":"k","source_path":"/f","password":"p","password_hint":"h"})");
    EXPECT_EQ(write_request(pbs_install_result::PbsInstallResult{pbs_install_result::PbsInstallResultStatus::Success, std::nullopt}),
              R"({"status":"success"})");
    // The fallback schedule does carry a time, so "time" is written here although the default
    // schedule above has none.
    EXPECT_EQ(json::to_json(profile::Schedule::fallback()), R"({"type":"daily","time":"12:00"})");
}

// A reply normally shows its error name before the message. The general "Failed" name is dropped
// when a message follows, and kept when it would otherwise leave nothing but "no details".
TEST(DesktopJsonTest, ErrorDisplayTexts) {
    using E = dbus_client::DbusClientError;
    EXPECT_EQ(E::error_reply("org.x.Y", std::nullopt).display(), "org.x.Y: no details");
    EXPECT_EQ(E::error_reply("org.freedesktop.DBus.Error.Failed", "boom").display(), "boom");
    // The service's internal category prefix never reaches a page; another sender's name stays.
    EXPECT_EQ(E::error_reply("org.freedesktop.DBus.Error.Failed", "pbs command failed: key in use").display(),
              "key in use");
    EXPECT_EQ(E::error_reply("org.x.Y", "pbs command failed: x").display(), "org.x.Y: pbs command failed: x");
    EXPECT_EQ(E::error_reply("org.freedesktop.DBus.Error.Failed", std::nullopt).display(),
              "org.freedesktop.DBus.Error.Failed: no details");
    EXPECT_EQ(E::failure("f").display(), "f");
    // Unreachable covers an unknown service name and a connection fault. A "Failed" reply does not
    // count, because something answered the call.
    EXPECT_TRUE(dbus_client::is_service_unreachable(E::error_reply("org.freedesktop.DBus.Error.ServiceUnknown", "x")));
    EXPECT_TRUE(dbus_client::is_service_unreachable(E::connection("I/O error: x")));
    EXPECT_FALSE(dbus_client::is_service_unreachable(E::error_reply("org.freedesktop.DBus.Error.Failed", "x")));
}

}  // namespace
}  // namespace corvanta
