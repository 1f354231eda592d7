// The throw-away home of a benchmark program: a fresh folder /tmp/corvanta-<name>-XXXXXX with
// home/, config/ and data/ below it, HOME, XDG_CONFIG_HOME and XDG_DATA_HOME pointing there, so
// the program's database, settings and vault never touch the user's own. The folder and all below
// it are removed when the object goes. The benchmark scripts make theirs with
// scripts/lib/private-bus.sh (start_throwaway_home) instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::bench {

class ThrowawayHome {
public:
    // Makes the folders and points the environment at them; none, after a message on the standard
    // error, when the folder cannot be made.
    [[nodiscard]] static std::optional<ThrowawayHome> create(std::string_view name);

    ThrowawayHome(ThrowawayHome&& other) noexcept;
    ThrowawayHome& operator=(ThrowawayHome&&) = delete;
    ThrowawayHome(const ThrowawayHome&) = delete;
    ThrowawayHome& operator=(const ThrowawayHome&) = delete;
    ~ThrowawayHome();

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    // The fake backup client's folder (its server.json and dumps); made by use_fake_client.
    [[nodiscard]] std::filesystem::path state() const { return root_ / "state"; }
    // Points CORVANTA_PBS_CLIENT at the fake backup client `client` and CORVANTA_FAKE_PBS_STATE at
    // state(), which it makes.
    void use_fake_client(const std::filesystem::path& client) const;

private:
    explicit ThrowawayHome(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;
};

// The fake backup client of the source tree (tests/fakes/pbs).
[[nodiscard]] std::filesystem::path source_tree_fake_client();

// Writes `text` to `file` as it is.
void write_text(const std::filesystem::path& file, const std::string& text);

}  // namespace corvanta::bench
