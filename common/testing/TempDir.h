#pragma once
// Test helpers shared by every module's tests.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

namespace common::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The source tree (for test data beside the code).
std::filesystem::path sourceDir();

// The first of `candidates` that exists (where distributions put a file
// they install); nothing when none does.
std::optional<std::filesystem::path> firstExisting(std::initializer_list<const char*> candidates);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // nullptr unsets
    ~ScopedEnv();

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace common::testing
