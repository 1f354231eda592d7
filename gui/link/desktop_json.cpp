#include "gui/link/desktop_json.hpp"

#include <array>
#include <optional>
#include <utility>

namespace corvanta::desktop_json {

std::string write_request(const profile::NewProfile& v) { return json::to_json(v); }
std::string write_request(const profile::CredentialVerifyInput& v) { return json::to_json(CredentialVerifyRequest{v}); }
std::string write_request(const restore::ListCatalogRequest& v) { return json::to_json(CatalogRequest{v}); }
std::string write_request(const restore::RestoreArchiveRequest& v) { return json::to_json(RestoreRequest{v}); }
std::string write_request(const pbs_mount::MountSnapshotRequest& v) { return json::to_json(MountRequest{v}); }
std::string write_request(const encryption::CreateEncryptionKeyInput& v) { return json::to_json(CreateKeyRequest{v}); }
std::string write_request(const encryption::ImportEncryptionKeyInput& v) { return json::to_json(ImportKeyRequest{v}); }
std::string write_request(const pbs_install_result::PbsInstallResult& v) { return json::to_json(v); }

}  // namespace corvanta::desktop_json

namespace corvanta::json {

namespace {

using Kind = updates::UpdateCheckOutcome::Kind;

// In the order of the outcome's kinds, as the unknown-variant text lists them.
constexpr std::array<std::pair<std::string_view, Kind>, 3> kKinds{{
    {"update_available", Kind::UpdateAvailable},
    {"up_to_date", Kind::UpToDate},
    {"error", Kind::Error},
}};

struct HeldMember {
    std::string key;
    std::size_t from = 0;
    std::size_t to = 0;
};

// The tag's value: a string naming one of the kinds.
bool read_kind(Reader& r, std::optional<Kind>& kind) {
    const int c = r.skip_ws();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c != '"') {
        r.peek_invalid_type("variant identifier");
        r.fix_position();
        return false;
    }
    std::string name;
    if (!r.read_string(name)) return false;
    for (const auto& [text, k] : kKinds) {
        if (text == name) {
            kind = k;
            return true;
        }
    }
    r.fail_custom("unknown variant `" + name + "`, expected one of `update_available`, `up_to_date`, `error`");
    r.fix_position();
    return false;
}

// Reads the held-back members named `key` as a V: the first one is read, a second one is a
// duplicate, none is missing. Failures here carry no position: the members were read earlier.
template <class V>
bool read_held(Reader& r, const std::vector<HeldMember>& held, std::string_view key, V& out) {
    bool seen = false;
    for (const auto& m : held) {
        if (m.key != key) continue;
        if (seen) return r.fail_unpositioned("duplicate field `" + std::string(key) + "`");
        Reader sub(r.slice(m.from, m.to), r.enum_mismatch());
        if (!Codec<V>::read(sub, out) || !sub.finish()) return r.fail_unpositioned(sub.take_failure().message);
        seen = true;
    }
    if (!seen) return r.fail_unpositioned("missing field `" + std::string(key) + "`");
    return true;
}

}  // namespace

bool Codec<desktop_json::UpdateCheckReply>::read(Reader& r, desktop_json::UpdateCheckReply& out) {
    if (!r.expect_container(Container::Object, "internally tagged enum UpdateCheckOutcome")) return false;
    std::optional<Kind> kind;
    std::vector<HeldMember> held;
    const bool ok = read_items<Container::Object>(r, [&](Reader& rr, std::string_view key) {
        if (key == "kind") {
            if (kind) {
                rr.fail_custom("duplicate field `kind`");
                rr.fix_position();
                return false;
            }
            return rr.parse_colon() && read_kind(rr, kind);
        }
        HeldMember m{std::string(key)};
        if (!rr.parse_colon()) return false;
        rr.skip_ws();
        m.from = rr.index();
        if (!rr.skip_value()) return false;
        m.to = rr.index();
        held.push_back(std::move(m));
        return true;
    });
    if (!ok) return false;
    if (!kind) {
        r.fail_custom("missing field `kind`");
        r.fix_position();
        return false;
    }
    updates::UpdateCheckOutcome outcome;
    outcome.kind = *kind;
    switch (*kind) {
        case Kind::UpToDate: break;
        case Kind::UpdateAvailable: {
            updates::UpdateAvailability availability;
            if (!read_held(r, held, "availability", availability)) return false;
            outcome.availability = std::move(availability);
            break;
        }
        case Kind::Error:
            if (!read_held(r, held, "message", outcome.message)) return false;
            break;
    }
    static_cast<updates::UpdateCheckOutcome&>(out) = std::move(outcome);
    return true;
}

}  // namespace corvanta::json
