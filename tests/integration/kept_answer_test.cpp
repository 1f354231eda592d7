// The kept answer of a polled list: whatever the list did since the last call (nothing, one item
// changed, items moved, added or removed, emptied), the text given out is the one the whole list
// writes, although only the changed items' texts are written again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/base/json/codec.hpp"
#include "core/model/profile.hpp"
#include "daemon/bus/call.hpp"

namespace corvanta::daemon {
namespace {

profile::BackupProfile item(std::int64_t id, const std::string& name) {
    profile::BackupProfile p;
    p.id = id;
    p.name = name;
    p.repository = R"({"user":"alice@pbs","host":"nas","token":"","datastore":"store1"})";
    p.backup_id = "laptop";
    p.paths = {"/home/alice", "/home/alice/\"quoted\""};
    return p;
}

std::string text_of(const CallResult& result) {
    const auto* value = std::get_if<CallValue>(&result);
    if (value == nullptr) return "(error)";
    const auto* text = std::get_if<std::string>(value);
    return text != nullptr ? *text : "(no text)";
}

TEST(KeptJsonAnswerTest, EveryListGetsItsOwnTextWhateverChangedSinceTheLast) {
    using List = std::vector<profile::BackupProfile>;
    const List three = {item(1, "Alpha"), item(2, "Beta"), item(3, "Gamma")};
    List one_changed = three;
    one_changed[1].name = "Beta 2";
    List moved = {three[1], three[0], three[2]};
    List grown = three;
    grown.push_back(item(4, "Delta"));
    const List shrunk = {three[0], three[2]};
    struct Step {
        const char* what;
        List list;
    };
    const std::vector<Step> steps = {
        {"the first list", three},      {"the same list again", three},  {"one item changed", one_changed},
        {"the items moved", moved},     {"an item added", grown},        {"an item removed", shrunk},
        {"every item removed", List{}}, {"the same empty list", List{}}, {"items again", three},
    };
    for (const bool shared : {false, true}) {
        KeptJsonAnswer<List> kept;
        std::shared_ptr<const List> last;
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.what) + (shared ? " (shared)" : ""));
            std::string text;
            if (shared) {
                // The same object given again, as a source that keeps its list gives it.
                if (!last || !(*last == step.list)) last = std::make_shared<const List>(step.list);
                text = text_of(kept.answer(Result<std::shared_ptr<const List>>(last)));
            } else {
                text = text_of(kept.answer(Result<List>(step.list)));
            }
            EXPECT_EQ(text, json::to_json(step.list));
        }
    }
}

}  // namespace
}  // namespace corvanta::daemon
