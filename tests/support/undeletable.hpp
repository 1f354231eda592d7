// Makes one file impossible to delete for this process while a guard lives, so tests can reach the
// failure paths of code that deletes files.
#pragma once

#include <filesystem>

namespace corvanta::testing {

// For an ordinary user the file's folder is made read-only; a process that may write anywhere
// (root) gets the file's immutable attribute set instead. Both are undone when the guard ends.
// active() is false when neither works here (root on a file system without the attribute); such a
// test should skip.
class UndeletableGuard {
public:
    explicit UndeletableGuard(std::filesystem::path file);
    UndeletableGuard(const UndeletableGuard&) = delete;
    UndeletableGuard& operator=(const UndeletableGuard&) = delete;
    ~UndeletableGuard();

    [[nodiscard]] bool active() const { return how_ != How::None; }

private:
    enum class How { None, ReadOnlyFolder, Immutable };
    std::filesystem::path file_;
    How how_ = How::None;
    unsigned folder_mode_ = 0;
};

}  // namespace corvanta::testing
