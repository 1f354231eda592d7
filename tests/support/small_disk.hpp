// A small file system of its own over a folder for one test: a tmpfs that fills up, or a bind of
// it that is read-only for a while. The service's data folder goes there to meet the faults of a
// real disk (no space left, a read-only mount) through the kernel rather than through a stand-in.
// Mounting needs the right to (root, as in CI); `ready()` says whether it was made, and
// `why_not()` why not. The mounts are the test's own and are detached (umount2, no tool) when it
// ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace corvanta::testing {

class SmallDisk {
public:
    // A tmpfs of `bytes` at `backing` (created when missing); `view()` is the same folder.
    SmallDisk(std::filesystem::path backing, std::size_t bytes);
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk();

    [[nodiscard]] bool ready() const { return why_not_.empty(); }
    [[nodiscard]] const std::string& why_not() const { return why_not_; }
    [[nodiscard]] const std::filesystem::path& backing() const { return backing_; }

    // Writes a filler file until the disk has no space left; false when it could not.
    bool fill();
    // The same, then gives `pages` pages (of the system's page size) back: room for that much and
    // no more.
    bool fill_leaving(std::size_t pages);
    // Removes the filler.
    void free_up();

    // Binds the disk at `view` (created when missing) as a second mount of it, read-only or not;
    // `set_view_read_only` switches that mount later (files open for writing through `backing`
    // do not stand in the way, as they would for the whole disk). False with why_not() set when
    // the kernel refused.
    bool bind_view(const std::filesystem::path& view, bool read_only);
    bool set_view_read_only(bool read_only);

private:
    std::filesystem::path backing_;
    std::optional<std::filesystem::path> view_;
    std::string why_not_;
    bool mounted_ = false;
};

}  // namespace corvanta::testing
