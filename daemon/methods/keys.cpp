#include "daemon/methods/keys.hpp"

#include "core/base/json/codec.hpp"
#include "core/client/encryption.hpp"

namespace corvanta::daemon::methods {

namespace {

// The reader's failure for a key input, without the text of a string it quotes: a caller that
// sent the bare password as the whole input must not get it back in the error.
CallResult input_failure(JsonFailure failure) {
    constexpr std::string_view kQuoted = "invalid type: string \"";
    constexpr std::string_view kExpected = "\", expected ";
    const auto end = failure.message.rfind(kExpected);
    if (failure.message.starts_with(kQuoted) && end != std::string::npos && end >= kQuoted.size()) {
        failure.message = "invalid type: string, expected " + failure.message.substr(end + kExpected.size());
    }
    return from_json_failure(failure);
}

}  // namespace

CallResult list_encryption_keys(DaemonService& service, const CallArgs&) {
    auto listing = service.list_encryption_keys();
    if (!listing) return from_core_error(listing.error());
    return CallValue(json::to_json(listing->keys));
}

CallResult list_encryption_key_records(DaemonService& service, const CallArgs&) {
    return json_answer(service.list_encryption_key_records());
}

CallResult create_encryption_key(DaemonService& service, const CallArgs& args) {
    auto input = json::from_json<encryption::CreateEncryptionKeyInput>(args.string(0));
    if (!input) return input_failure(input.error());
    return json_answer(service.create_encryption_key(*input));
}

CallResult import_encryption_key(DaemonService& service, const CallArgs& args) {
    auto input = json::from_json<encryption::ImportEncryptionKeyInput>(args.string(0));
    if (!input) return input_failure(input.error());
    return json_answer(service.import_encryption_key(*input));
}

CallResult store_encryption_key_password(DaemonService& service, const CallArgs& args) {
    // The password is passed on exactly as received: the key check decides whether it is right. A
    // key is answered as compact JSON of its record, which never holds a password.
    return json_answer(service.store_encryption_key_password(args.int64(0), args.string(1)));
}

CallResult delete_encryption_key(DaemonService& service, const CallArgs& args) {
    return answer(service.delete_encryption_key(args.int64(0)));
}

CallResult mark_encryption_key_exported(DaemonService& service, const CallArgs& args) {
    return answer(service.mark_encryption_key_exported(args.int64(0)));
}

CallResult profiles_using_encryption_key(DaemonService& service, const CallArgs& args) {
    return json_answer(service.profiles_using_encryption_key(args.int64(0)));
}

}  // namespace corvanta::daemon::methods
