// The desktop program's side of the JSON that travels to and from the service: the readers of every
// reply record and the writers of every request record.
//
// Most records read and write here exactly as the shared field tables describe them, so they use
// those tables. Where the desktop program's form differs (a key that must be present, a default, a
// key order, a key written as null or left out), the record has a desktop form below: a struct that
// derives from the shared one and describes the same members in a table of its own. The JSON reader
// is the shared one; there is no second parser.
//
// Desktop reading rules that hold for every reply (on top of the reader's): an enumeration given as
// anything but a string stops with "expected value" (EnumMismatch::ExpectedValue), and every
// failure text ends with " at line L column C", except those raised while reading the held-back
// members of an UpdateCheckOutcome, which carry no position.
//
// Pure functions: no state, safe on any thread (in practice the call's worker thread).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/client/encryption.hpp"
#include "core/client/pbs_mount.hpp"
#include "core/client/restore/catalog/catalog.hpp"
#include "core/client/restore/restore.hpp"
#include "core/client/restore/snapshots.hpp"
#include "core/jobs/preflight.hpp"
#include "core/jobs/updates/release_check.hpp"
#include "core/model/backup_hooks.hpp"
#include "core/model/profile.hpp"
#include "core/store/pbs_install_result.hpp"

namespace corvanta::desktop_json {

// ---- desktop forms of shared records ------------------------------------------------------------

// Replies.
struct HookReportReply : backup_hooks::HookReport {};      // `steps` may be absent
struct SnapshotInfoReply : restore::PbsSnapshotInfo {};    // `size_bytes` and `archives` required
struct CatalogReply : restore::ListCatalogResponse {};     // all four keys required
struct EncryptionKeyReply : encryption::EncryptionKey {};  // `in_use` may be absent
// `kind` may stand anywhere; the other members are read once the kind is known.
struct UpdateCheckReply : updates::UpdateCheckOutcome {};

// Requests.
struct CredentialVerifyRequest : profile::CredentialVerifyInput {};  // absent values left out
struct CatalogRequest : restore::ListCatalogRequest {};              // key and fingerprint last, left out when none
struct RestoreRequest : restore::RestoreArchiveRequest {};           // key, fingerprint left out when none
struct MountRequest : pbs_mount::MountSnapshotRequest {};            // key, fingerprint left out when none
struct CreateKeyRequest : encryption::CreateEncryptionKeyInput {};   // hint always, null when none
struct ImportKeyRequest : encryption::ImportEncryptionKeyInput {};   // hint always, null when none

// The form a reply of type T is read in: its desktop form, or T itself.
template <class T>
struct ReplyForm {
    using type = T;
};
template <> struct ReplyForm<backup_hooks::HookReport> { using type = HookReportReply; };
template <> struct ReplyForm<restore::PbsSnapshotInfo> { using type = SnapshotInfoReply; };
template <> struct ReplyForm<restore::ListCatalogResponse> { using type = CatalogReply; };
template <> struct ReplyForm<encryption::EncryptionKey> { using type = EncryptionKeyReply; };
template <> struct ReplyForm<updates::UpdateCheckOutcome> { using type = UpdateCheckReply; };
template <class T>
struct ReplyForm<std::vector<T>> {
    using type = std::vector<typename ReplyForm<T>::type>;
};

namespace detail {
template <class T, class Form>
T from_form(Form&& form) {
    if constexpr (std::is_same_v<T, Form>) {
        return std::move(form);
    } else if constexpr (requires { typename T::value_type; typename Form::value_type; }) {
        T out;
        out.reserve(form.size());
        for (auto& item : form) out.push_back(from_form<typename T::value_type>(std::move(item)));
        return out;
    } else {
        return T(std::move(static_cast<T&>(form)));
    }
}
}  // namespace detail

// Reads a whole reply text as a T by the desktop rules; only blanks may follow the value.
template <class T>
[[nodiscard]] tl::expected<T, JsonFailure> read_reply(std::string_view text) {
    using Form = typename ReplyForm<T>::type;
    auto form = json::from_json<Form>(text, json::EnumMismatch::ExpectedValue);
    if (!form) return tl::unexpected(std::move(form.error()));
    return detail::from_form<T>(std::move(*form));
}

// The compact JSON text of a request record, in the desktop program's form.
[[nodiscard]] std::string write_request(const profile::NewProfile& v);
[[nodiscard]] std::string write_request(const profile::CredentialVerifyInput& v);
[[nodiscard]] std::string write_request(const restore::ListCatalogRequest& v);
[[nodiscard]] std::string write_request(const restore::RestoreArchiveRequest& v);
[[nodiscard]] std::string write_request(const pbs_mount::MountSnapshotRequest& v);
[[nodiscard]] std::string write_request(const encryption::CreateEncryptionKeyInput& v);
[[nodiscard]] std::string write_request(const encryption::ImportEncryptionKeyInput& v);
// The content of the client installation's result file.
[[nodiscard]] std::string write_request(const pbs_install_result::PbsInstallResult& v);

}  // namespace corvanta::desktop_json

// ---- field tables of the desktop forms ----------------------------------------------------------

namespace corvanta::json {

template <>
struct Record<desktop_json::HookReportReply> {
    using T = desktop_json::HookReportReply;
    static constexpr std::string_view name = "HookReport";
    static const auto& fields() {
        static const auto t = std::make_tuple(inherited_field<T>("ok", &T::ok, Write::Always, required),
                                              inherited_field<T>("steps", &T::steps, Write::Always, keep_default),
                                              inherited_field<T>("message", &T::message, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<desktop_json::SnapshotInfoReply> {
    using T = desktop_json::SnapshotInfoReply;
    static constexpr std::string_view name = "PbsSnapshotInfo";
    static const auto& fields() {
        static const auto t =
            std::make_tuple(inherited_field<T>("path", &T::path, Write::Always, required),
                            inherited_field<T>("size_bytes", &T::size_bytes, Write::Always, required),
                            inherited_field<T>("archives", &T::archives, Write::Always, required),
                            inherited_field<T>("fingerprint", &T::fingerprint, Write::WhenSet, keep_default),
                            inherited_field<T>("encrypted", &T::encrypted, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<desktop_json::CatalogReply> {
    using T = desktop_json::CatalogReply;
    static constexpr std::string_view name = "ListCatalogResponse";
    static const auto& fields() {
        static const auto t =
            std::make_tuple(inherited_field<T>("parent_path", &T::parent_path, Write::Always, required),
                            inherited_field<T>("entries", &T::entries, Write::Always, required),
                            inherited_field<T>("archives", &T::archives, Write::Always, required),
                            inherited_field<T>("suggested_archive", &T::suggested_archive, Write::Always, required));
        return t;
    }
};

template <>
struct Record<desktop_json::EncryptionKeyReply> {
    using T = desktop_json::EncryptionKeyReply;
    static constexpr std::string_view name = "EncryptionKey";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            inherited_field<T>("id", &T::id, Write::Always, required),
            inherited_field<T>("name", &T::name, Write::Always, required),
            inherited_field<T>("key_file", &T::key_file, Write::Always, required),
            inherited_field<T>("password_hint", &T::password_hint, Write::WhenSet, keep_default),
            inherited_field<T>("created_at", &T::created_at, Write::Always, required),
            inherited_field<T>("last_exported_at", &T::last_exported_at, Write::WhenSet, keep_default),
            inherited_field<T>("fingerprint", &T::fingerprint, Write::WhenSet, keep_default),
            inherited_field<T>("profiles_using", &T::profiles_using, Write::WhenNotEmpty, keep_default),
            inherited_field<T>("profile_usage", &T::profile_usage, Write::WhenNotEmpty, keep_default),
            inherited_field<T>("password_configured", &T::password_configured, Write::WhenTrue, keep_default),
            inherited_field<T>("in_use", &T::in_use, Write::Always, keep_default),
            inherited_field<T>("profiles_not_asked", &T::profiles_not_asked, Write::WhenNotEmpty, keep_default));
        return t;
    }
};

template <>
struct Record<desktop_json::CredentialVerifyRequest> {
    using T = desktop_json::CredentialVerifyRequest;
    static constexpr std::string_view name = "CredentialVerifyInput";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            inherited_field<T>("repository", &T::repository, Write::Always, required),
            inherited_field<T>("namespace", &T::namespace_, Write::WhenSet, keep_default),
            inherited_field<T>("server_fingerprint", &T::server_fingerprint, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<desktop_json::CatalogRequest> {
    using T = desktop_json::CatalogRequest;
    static constexpr std::string_view name = "ListCatalogRequest";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            inherited_field<T>("profile_id", &T::profile_id, Write::Always, required),
            inherited_field<T>("snapshot", &T::snapshot, Write::Always, required),
            inherited_field<T>("archive_name", &T::archive_name, Write::Always, required),
            inherited_field<T>("parent_path", &T::parent_path, Write::Always, required),
            inherited_field<T>("force_refresh", &T::force_refresh, Write::Always, required),
            inherited_field<T>("encryption_key_id", &T::encryption_key_id, Write::WhenSet, keep_default),
            inherited_field<T>("snapshot_fingerprint", &T::snapshot_fingerprint, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<desktop_json::RestoreRequest> {
    using T = desktop_json::RestoreRequest;
    static constexpr std::string_view name = "RestoreArchiveRequest";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            inherited_field<T>("profile_id", &T::profile_id, Write::Always, required),
            inherited_field<T>("snapshot", &T::snapshot, Write::Always, required),
            inherited_field<T>("archive_name", &T::archive_name, Write::Always, required),
            inherited_field<T>("target_dir", &T::target_dir, Write::Always, required),
            inherited_field<T>("overwrite", &T::overwrite, Write::Always, required),
            inherited_field<T>("patterns", &T::patterns, Write::Always, required),
            inherited_field<T>("encryption_key_id", &T::encryption_key_id, Write::WhenSet, keep_default),
            inherited_field<T>("preserve_metadata", &T::preserve_metadata, Write::Always, required),
            inherited_field<T>("snapshot_fingerprint", &T::snapshot_fingerprint, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<desktop_json::MountRequest> {
    using T = desktop_json::MountRequest;
    static constexpr std::string_view name = "MountSnapshotRequest";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            inherited_field<T>("profile_id", &T::profile_id, Write::Always, required),
            inherited_field<T>("snapshot", &T::snapshot, Write::Always, required),
            inherited_field<T>("archive_name", &T::archive_name, Write::Always, required),
            inherited_field<T>("source_label", &T::source_label, Write::Always, required),
            inherited_field<T>("encryption_key_id", &T::encryption_key_id, Write::WhenSet, keep_default),
            inherited_field<T>("snapshot_fingerprint", &T::snapshot_fingerprint, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<desktop_json::CreateKeyRequest> {
    using T = desktop_json::CreateKeyRequest;
    static constexpr std::string_view name = "CreateEncryptionKeyInput";
    static const auto& fields() {
        static const auto t =
            std::make_tuple(inherited_field<T>("name", &T::name, Write::Always, required),
                            inherited_field<T>("password", &T::password, Write::Always, required),
                            inherited_field<T>("password_hint", &T::password_hint, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<desktop_json::ImportKeyRequest> {
    using T = desktop_json::ImportKeyRequest;
    static constexpr std::string_view name = "ImportEncryptionKeyInput";
    static const auto& fields() {
        static const auto t =
            std::make_tuple(inherited_field<T>("name", &T::name, Write::Always, required),
                            inherited_field<T>("source_path", &T::source_path, Write::Always, required),
                            inherited_field<T>("password", &T::password, Write::Always, required),
                            inherited_field<T>("password_hint", &T::password_hint, Write::Always, keep_default));
        return t;
    }
};

// The tagged outcome has no field table: its members are held back until the tag is known.
template <>
struct Codec<desktop_json::UpdateCheckReply> {
    static bool read(Reader& r, desktop_json::UpdateCheckReply& out);
};

}  // namespace corvanta::json
