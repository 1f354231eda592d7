#include "core/client/prune_answer.hpp"

#include <algorithm>

#include "core/base/json_value.hpp"
#include "core/base/text.hpp"

namespace corvanta::pbs_lifecycle {

namespace {

// The number of snapshots an array of the prune answer names as removed. The client lists the
// whole group, marking each snapshot with "keep"; counting every element would claim that a dry run
// of a healthy group removes everything.
std::uint32_t count_removed(const json::Value::Array& items) {
    const bool marked = !items.empty() && std::all_of(items.begin(), items.end(), [](const json::Value& v) {
        const json::Value* keep = v.get("keep");
        return keep != nullptr && keep->is_bool();
    });
    if (!marked) return static_cast<std::uint32_t>(items.size());
    return static_cast<std::uint32_t>(
        std::count_if(items.begin(), items.end(), [](const json::Value& v) { return !*v.get("keep")->as_bool(); }));
}

const json::Value* member_or(const json::Value& v, std::string_view key, std::string_view alternative) {
    if (const auto* m = v.get(key)) return m;
    return v.get(alternative);
}

}  // namespace

std::uint32_t parse_prune_removed_count(std::string_view text) {
    const std::string_view trimmed = text::trim_whitespace(text);
    if (trimmed.empty()) return 0;
    const auto value = json::parse_value(trimmed);
    if (!value) return 0;
    if (const auto* items = value->as_array()) return count_removed(*items);
    if (!value->is_object()) return 0;
    if (const auto* data = value->get("data"); data != nullptr && data->is_array())
        return count_removed(*data->as_array());
    if (const auto* number = member_or(*value, "removed", "count")) {
        if (auto n = number->as_u64()) return static_cast<std::uint32_t>(*n);
    }
    if (const auto* list = member_or(*value, "removed", "removals"); list != nullptr && list->is_array()) {
        return static_cast<std::uint32_t>(list->as_array()->size());
    }
    return 0;
}

}  // namespace corvanta::pbs_lifecycle
