// The login screen's desktop on Wayland: a GNOME session run by another user
// (as GDM runs its greeter) is joined by the root process through its own bus,
// authenticated as that user, and the Mutter backends stream and type into
// it unchanged.

#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterInputEvents.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/mutter/MutterScreenCapture.h"
#include "Platform/linux/shared/SdBus.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/GreeterSession.h"
#include "Platform/linux/testing/SentEvents.h"
#include "Platform/linux/testing/WaylandInputRecorder.h"
#include "Platform/linux/testing/WaylandPainter.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::waitFor;
using testing::CapturedFrames;
using testing::GreeterSession;
using testing::WaylandInputRecorder;
using testing::WaylandPainter;
using namespace std::chrono_literals;

// Session buses are joined as the process again when the test ends.
struct JoinedAs {
    JoinedAs(uid_t uid, gid_t gid) { sdbus::joinSessionsAs(uid, gid); }
    ~JoinedAs() { sdbus::joinSessionsAs(::geteuid(), ::getegid()); }
};

TEST(MutterGreeter, TheLoginScreensDesktopIsStreamedAndTypedIntoAsItsUser) {
    std::string why;
    auto greeter = GreeterSession::start(1280, 720, &why);
    if (!greeter) GTEST_SKIP() << why;
    // Its bus lets in its own user only: root as itself gets nothing.
    {
        auto asRoot = sdbus::open(sdbus::Which::session, greeter->busAddress()).valueOr(nullptr);
        EXPECT_TRUE(!asRoot || !sdbus::hasOwner(asRoot.get(), "org.freedesktop.DBus"));
    }
    JoinedAs joined(GreeterSession::kUid, GreeterSession::kGid);
    std::shared_ptr<MutterDisplays> displays;
    ASSERT_TRUE(waitFor(
        [&] {
            auto opened = MutterDisplays::open(greeter->busAddress(), greeter->pipeWireSocket());
            if (!opened.ok()) why = opened.status().text();
            displays = std::move(opened).valueOr(nullptr);
            return displays != nullptr;
        },
        15s))
        << why;
    // The process itself stays root.
    EXPECT_EQ(::geteuid(), 0u);

    // The picture: known colours come out.
    const WaylandPainter::Colours colours{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    auto painter = WaylandPainter::open(greeter->waylandDisplay(), colours, why);
    ASSERT_TRUE(painter) << why;
    auto remote = MutterRemoteDesktop::make(displays);
    MutterScreenCapture capture(displays, remote);
    CapturedFrames frames;
    const auto settings = testing::testSettings(1280, 720);
    auto stream = capture.makeStream(displays->mainDisplay(), settings, frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    EXPECT_TRUE(frames.waitForComplete(
        [&](const CapturedImage& i) { return testing::showsQuadrants(i, colours, settings); }))
        << "stopped: " << frames.stopped.value_or("no");
    stream->stop();
    painter.reset();

    // The keyboard: a program on the login screen sees the keys.
    const auto hold = remote->begin(nullptr);
    ASSERT_TRUE(hold.ok());
    MutterInputEvents input(displays, remote);
    auto recorder = WaylandInputRecorder::open(greeter->waylandDisplay(), why);
    ASSERT_TRUE(recorder) << why;
    ASSERT_TRUE(input.post(testing::sentKey(0xA0, true, EventFlags::shift)).ok());
    ASSERT_TRUE(input.post(testing::sentKey(0xA0, false)).ok());
    ASSERT_TRUE(waitFor([&] {
        input.post(testing::sentPointer(EventType::leftMouseDown, {7, 7})).ignore();
        input.post(testing::sentPointer(EventType::leftMouseUp, {7, 7})).ignore();
        recorder->pump();
        return recorder->keyboardFocus();
    }));
    recorder->clear();
    ASSERT_TRUE(input.post(testing::sentKey(0x41, true)).ok());
    ASSERT_TRUE(input.post(testing::sentKey(0x41, false)).ok());
    // The window may still move as Mutter shows it full screen: its keys count.
    // The Shift sent before the focus was seen may reach the window after it
    // (the window can have had the focus from when it was shown): left out.
    std::vector<std::string> keys;
    waitFor([&] {
        recorder->pump();
        keys.clear();
        for (const auto& line : recorder->lines())
            if ((line.rfind("key ", 0) == 0 || line.rfind("up ", 0) == 0) && line.find("Shift_L") == std::string::npos)
                keys.push_back(line);
        return keys.size() >= 2;
    }, 5s);
    EXPECT_EQ(keys, (std::vector<std::string>{"key a 'a'", "up a"}));
    remote->end(*hold);
}

}  // namespace
}  // namespace tolvane::platform
