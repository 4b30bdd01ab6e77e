/*
 * Checks that settings survive in the file with their types, and that unusable content reads as
 * absent. Most checks write through one object and read through a second one on the same path, so
 * they see the file and not the first object's memory.
 */
#include "Platform/linux/LinuxUserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempDir;

// The mask drops the file type and keeps the permission and special bits. If stat fails, the
// zeroed struct gives 0, which matches no expected mode.
unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(LinuxUserDefaults, PersistsTypedValuesPrivately) {
    TempDir tmp;
    // Neither folder exists yet, so the first set has to make them.
    const auto file = tmp / "config" / "Korvel" / "defaults.json";
    {
        LinuxUserDefaults d(file);
        d.set("roamwiseEnabled", true);
        // 2^40 does not fit in 32 bits, so a narrowing on the way would show.
        d.set("big", std::int64_t{1} << 40);
        d.set("negative", std::int64_t{-7});
        d.set("scale", 2.0);
        d.set("uid", "AppleHDA:5");
        d.set("gone", "x");
        d.remove("gone");
    }
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);

    LinuxUserDefaults d(file);
    EXPECT_EQ(d.boolean("roamwiseEnabled"), true);
    EXPECT_EQ(d.integer("big"), std::int64_t{1} << 40);
    EXPECT_EQ(d.integer("negative"), -7);
    EXPECT_EQ(d.number("scale"), 2.0);
    // 2.0 must come back as a floating-point number; written as a bare 2 it would be read as an
    // integer.
    EXPECT_EQ(d.integer("scale"), std::nullopt);
    EXPECT_EQ(d.string("uid"), "AppleHDA:5");
    EXPECT_EQ(d.boolean("uid"), std::nullopt);
    EXPECT_EQ(d.value("gone"), std::nullopt);
}

TEST(LinuxUserDefaults, UnreadableFilesAndOtherJsonKindsReadAsAbsent) {
    TempDir tmp;
    struct Case {
        const char* text;
        const char* key;
        std::optional<UserDefaults::Value> value;
    };
    const Case cases[] = {
        {"not json", "a", std::nullopt},
        {"[true]", "a", std::nullopt},
        {R"({"a":[1],"b":{"c":1},"d":null,"e":true})", "a", std::nullopt},
        {R"({"a":[1],"b":{"c":1},"d":null,"e":true})", "d", std::nullopt},
        {R"({"a":[1],"b":{"c":1},"d":null,"e":true})", "e", UserDefaults::Value(true)},
        {R"({"a":18446744073709551615})", "a", std::nullopt},
    };
    // Each round overwrites the same file and then makes a new object, as the file is read only in
    // the constructor.
    for (const auto& c : cases) {
        ASSERT_TRUE(common::writeFile(tmp / "d.json", common::view(c.text)));
        LinuxUserDefaults d(tmp / "d.json");
        EXPECT_EQ(d.value(c.key), c.value) << c.text << " " << c.key;
    }
    LinuxUserDefaults missing(tmp / "none" / "d.json");
    EXPECT_EQ(missing.value("a"), std::nullopt);
}

TEST(LinuxUserDefaults, DefaultFileFollowsXdgConfigHome) {
    TempDir tmp;
    {
        ScopedEnv config("XDG_CONFIG_HOME", (tmp / "cfg").c_str());
        EXPECT_EQ(LinuxUserDefaults::defaultFile(), tmp / "cfg" / "Korvel" / "defaults.json");
    }
    // With no XDG_CONFIG_HOME the path falls back to .config under HOME.
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", tmp.path().c_str());
    EXPECT_EQ(LinuxUserDefaults::defaultFile(), tmp / ".config" / "Korvel" / "defaults.json");
}

// Four threads set 25 keys each. Every save writes the whole map, so a write that overtook a later
// one would leave some of the 100 keys out of the file.
TEST(LinuxUserDefaults, ConcurrentWritersLoseNothing) {
    TempDir tmp;
    const auto file = tmp / "d.json";
    {
        LinuxUserDefaults d(file);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&d, t] {
                for (int i = 0; i < 25; ++i) d.set("k" + std::to_string(t) + "_" + std::to_string(i), std::int64_t{i});
            });
        }
        for (auto& th : threads) th.join();
    }
    LinuxUserDefaults d(file);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i) EXPECT_EQ(d.integer("k" + std::to_string(t) + "_" + std::to_string(i)), i);
    }
}

}  // namespace
}  // namespace tolvane::platform
