// Fuzzes the JSON reader: every input must give a value or a failure with a position, never a
// crash; whatever was read must be written and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/base/json_value.hpp"

namespace corvanta::json {

// Puts the same bytes through three reads: as one record, as a list of records and as a free-form
// value. The record types hold scalars, optionals, lists, an enum and nested records, and their
// Record and Enum specializations tell the JSON library the field names and the read and write
// rules. Each successful read is written out in compact and in pretty form and read again, with
// the compact text as the yardstick.
enum class FuzzKind { Daily, Hourly, Weekly };
template <>
struct Enum<FuzzKind> {
    static constexpr std::array<std::string_view, 3> names{"daily", "hourly", "weekly"};
};

struct FuzzInner {
    FuzzKind kind = FuzzKind::Daily;
    // Can hold 0 to 255; nothing here narrows it to seven days.
    std::optional<std::uint8_t> weekday;
    std::vector<std::string> names;
};

struct FuzzRecord {
    std::int64_t id = 0;
    std::string name;
    bool enabled = false;
    std::optional<std::string> ns;
    std::vector<std::string> paths;
    FuzzInner inner;
    std::optional<std::uint32_t> limit;
    std::optional<time::Timestamp> at;
    std::vector<FuzzInner> steps;
};

template <>
struct Record<FuzzInner> {
    static constexpr std::string_view name = "FuzzInner";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("kind", &FuzzInner::kind, Write::Always, required),
                                              field("weekday", &FuzzInner::weekday, Write::WhenSet, keep_default),
                                              field("names", &FuzzInner::names, Write::WhenNotEmpty, keep_default));
        return t;
    }
};

// The fields mix the write rules on purpose of coverage: ns is an optional marked Write::Always,
// while limit and at are optionals marked Write::WhenSet. Only id and name are required; the
// others are marked keep_default.
template <>
struct Record<FuzzRecord> {
    static constexpr std::string_view name = "FuzzRecord";
    static const auto& fields() {
        // Built once, on the first call, and then handed out by reference, so repeated fuzz runs
        // share one table.
        static const auto t = std::make_tuple(
            field("id", &FuzzRecord::id, Write::Always, required), field("name", &FuzzRecord::name, Write::Always, required),
            field("enabled", &FuzzRecord::enabled, Write::WhenTrue, keep_default),
            field("ns", &FuzzRecord::ns, Write::Always, keep_default), field("paths", &FuzzRecord::paths, Write::Always, keep_default),
            field("inner", &FuzzRecord::inner, Write::Always, keep_default),
            field("limit", &FuzzRecord::limit, Write::WhenSet, keep_default), field("at", &FuzzRecord::at, Write::WhenSet, keep_default),
            field("steps", &FuzzRecord::steps, Write::WhenNotEmpty, keep_default));
        return t;
    }
};

}  // namespace corvanta::json

namespace {

template <class T>
void check_round_trip(std::string_view text) {
    using namespace corvanta::json;
    auto first = from_json<T>(text);
    if (!first) {
        if (first.error().line == 0 || first.error().message.empty()) std::abort();
        return;
    }
    // The input itself is not the yardstick, since its spacing may differ from the writer's; this
    // first compact text is.
    std::string written = to_json(*first);
    auto second = from_json<T>(written);
    // The failure test comes first because a failed result has no value to dereference.
    if (!second || to_json(*second) != written) std::abort();
    std::string pretty = to_json_pretty(*first);
    auto third = from_json<T>(pretty);
    // Written compactly again, since the pretty text differs from the yardstick in its layout.
    if (!third || to_json(*third) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes have no terminating zero, so the length must come from size.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // A refused text only returns from the check, so the later reads still get their turn.
    check_round_trip<corvanta::json::FuzzRecord>(text);
    check_round_trip<std::vector<corvanta::json::FuzzRecord>>(text);
    check_round_trip<corvanta::json::Value>(text);
    return 0;
}
