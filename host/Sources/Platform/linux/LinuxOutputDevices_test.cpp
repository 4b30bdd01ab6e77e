#include "Platform/linux/LinuxOutputDevices.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "HostCore/Core/Log.h"
#include "common/Files.h"
#include "common/Thread.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using common::testing::TempDir;

// A stand-in for pactl: logs its arguments, answers from fixed sinks and a
// default-sink file, and refuses to change any sink but "spk".
struct Fixture {
    TempDir tmp;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    LinuxOutputDevices devices{options(), scheduler};

    LinuxOutputDevices::Options options() {
        setDefault("spk");
        const std::string script = "#!/bin/sh\necho \"$*\" >> '" + (tmp / "calls").string() +
                                   "'\n"
                                   "[ \"$1\" = --format=json ] && [ \"$2\" = -- ] || exit 9\nshift 2\n"
                                   "case \"$1\" in\n"
                                   "get-default-sink) cat '" +
                                   (tmp / "default").string() +
                                   "' ;;\n"
                                   "list) echo '[{\"index\":1,\"name\":\"spk\",\"description\":\"Built-in "
                                   "Speakers\",\"mute\":false},{\"name\":\"-odd\",\"description\":\"Odd\",\"mute\":"
                                   "true},{\"name\":\"nomute\",\"description\":\"\"}]' ;;\n"
                                   "set-sink-mute) [ \"$2\" = spk ] || exit 3 ;;\n"
                                   "*) exit 2 ;;\n"
                                   "esac\n";
        EXPECT_TRUE(common::writeFile(tmp / "pactl", common::view(script), 0755));
        LinuxOutputDevices::Options o;
        o.program = (tmp / "pactl").string();
        return o;
    }
    void setDefault(const std::string& name) {
        EXPECT_TRUE(common::writeFile(tmp / "default", common::view(name + "\n")));
    }
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        const auto text = common::readTextFile(tmp / "calls");
        if (!text) return lines;
        std::size_t start = 0;
        for (std::size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text->substr(start, nl - start));
        return lines;
    }
};

TEST(LinuxOutputDevices, ReadsSinksThroughPactl) {
    Fixture f;
    EXPECT_EQ(f.devices.defaultOutputUID(), "spk");
    f.setDefault("@DEFAULT_SINK@");
    EXPECT_EQ(f.devices.defaultOutputUID(), std::nullopt);
    EXPECT_EQ(f.devices.name("spk"), "Built-in Speakers");
    EXPECT_EQ(f.devices.name("nomute"), "nomute");
    EXPECT_EQ(f.devices.name("gone"), "gone");
    EXPECT_EQ(f.devices.isMuted("spk"), false);
    EXPECT_EQ(f.devices.isMuted("-odd"), true);
    EXPECT_EQ(f.devices.isMuted("nomute"), std::nullopt);
    EXPECT_EQ(f.devices.isMuted("gone"), std::nullopt);
}

TEST(LinuxOutputDevices, SetsMuteAndReportsRefusals) {
    Fixture f;
    Log::Capture log;
    f.devices.setMuted("spk", true);
    f.devices.setMuted("-odd", false);
    f.devices.setMuted("gone", true);
    std::vector<std::string> sets;
    for (const auto& call : f.calls())
        if (call.find("set-sink-mute") != std::string::npos) sets.push_back(call);
    // The sink name always comes after "--", so it never reads as an option.
    EXPECT_EQ(sets, (std::vector<std::string>{"--format=json -- set-sink-mute spk 1",
                                              "--format=json -- set-sink-mute -odd 0"}));
    EXPECT_TRUE(log.contains("WARN [audio] could not unmute -odd: 3"));
    EXPECT_EQ(log.count("could not"), 1u);
}

TEST(LinuxOutputDevices, WithoutPactlThereIsNothing) {
    TempDir tmp;
    LinuxOutputDevices::Options o;
    o.program = (tmp / "absent").string();
    LinuxOutputDevices devices(o);
    Log::Capture log;
    EXPECT_EQ(devices.defaultOutputUID(), std::nullopt);
    EXPECT_EQ(devices.name("spk"), "spk");
    EXPECT_EQ(devices.isMuted("spk"), std::nullopt);
    devices.setMuted("spk", true);
    EXPECT_EQ(log.count("[audio]"), 0u);
}

TEST(LinuxOutputDevices, DefaultChangesAreFollowedWhileSomeoneListens) {
    Fixture f;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> threads;
    const auto id = f.devices.onDefaultChange([&] {
        std::lock_guard guard(mutex);
        threads.push_back(common::currentThreadName());
        changed.notify_all();
    });
    ASSERT_TRUE(id);
    f.setDefault("hdp");
    f.clock.advance(1s);  // one look at the default sink
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !threads.empty(); }));
    }
    f.devices.removeDefaultChange(*id);
    EXPECT_EQ(f.scheduler.pending(), 0u);
    f.setDefault("spk");
    f.clock.advance(5s);
    std::lock_guard guard(mutex);
    EXPECT_EQ(threads, std::vector<std::string>{"audio.outputs"});
}

}  // namespace
}  // namespace tolvane::platform
