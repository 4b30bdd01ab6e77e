#include "Platform/linux/portal/PortalInputEvents.h"

#include <gtest/gtest.h>

#include "Platform/linux/portal/PortalScreenCapture.h"
#include "Platform/linux/testing/PortalStandIn.h"
#include "Platform/sim/SimUserDefaults.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using testing::PortalStandIn;
using namespace std::chrono_literals;

// The settings entry the grant writes its token to; the tests read it directly to see which token
// was kept.
constexpr const char* kInputTokenKey = "remoteDesktopRestoreToken";

class PortalInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { portal_ = PortalStandIn::start(why_).release(); }
    static void TearDownTestSuite() {
        delete portal_;
        portal_ = nullptr;
    }
    void SetUp() override {
        if (!portal_) GTEST_SKIP() << why_;
        for (const char* method : {"CreateSession", "SelectDevices", "SelectSources", "Start"})
            portal_->respond(method, 0);
        // Smaller than the host's 1920 by 1080 monitor on purpose of scaling: a location sent on
        // unscaled would show up as a wrong number.
        portal_->shareNode(77, 1280, 720);
        portal_->grantDevices(PortalSession::keyboard | PortalSession::pointer);
        portal_->clearRecords();
        defaults_ = std::make_shared<SimUserDefaults>();
        grant_ = std::make_shared<PortalGrant>(defaults_, kInputTokenKey);
        // The temporary directory holds no connectors, so PortalDisplays falls back to its single
        // 1920 by 1080 monitor, the size the pointer cases are worked out from.
        displays_ = std::make_shared<PortalDisplays>(drm_.path());
    }
    std::unique_ptr<PortalInputEvents> input() {
        return std::make_unique<PortalInputEvents>(grant_, displays_, portal_->busAddress());
    }

    static PortalStandIn* portal_;
    static std::string why_;
    common::testing::TempDir drm_;
    std::shared_ptr<SimUserDefaults> defaults_;
    std::shared_ptr<PortalGrant> grant_;
    std::shared_ptr<PortalDisplays> displays_;
};

PortalStandIn* PortalInputTest::portal_ = nullptr;
std::string PortalInputTest::why_;

// `clientKey` must be a key the keymap knows, as the result of find() is dereferenced unchecked.
// 0x41, for example, reaches the portal as evdev code 30.
SyntheticEvent keyEvent(EventType type, std::uint8_t clientKey, std::uint64_t flags = 0) {
    SyntheticEvent e;
    e.type = type;
    e.key = Keymap::find(clientKey)->key;
    e.flags = flags;
    return e;
}

// `button` matters for the otherMouse types; left and right events leave it 0 and are told apart
// by their type. Button 3 with otherMouseDown arrives as 275.
SyntheticEvent pointerEvent(EventType type, double x, double y, std::int64_t button = 0) {
    SyntheticEvent e;
    e.type = type;
    e.location = {x, y};
    e.buttonNumber = button;
    return e;
}

// Positive values scroll up and left here, while the portal counts down and right as positive, so
// the expected numbers have the opposite sign.
SyntheticEvent scrollEvent(std::int32_t vertical, std::int32_t horizontal) {
    SyntheticEvent e;
    e.type = EventType::scrollWheel;
    e.wheel1 = vertical;
    e.wheel2 = horizontal;
    return e;
}

// Text travels as a keyDown marked textOnly, with no key set, and comes out as keysyms instead of
// a keycode.
SyntheticEvent textEvent(std::u16string text) {
    SyntheticEvent e;
    e.type = EventType::keyDown;
    e.text = std::move(text);
    e.textOnly = true;
    return e;
}

TEST_F(PortalInputTest, WithoutAGrantNothingIsSentAndNoDialogIsRaised) {
    auto events = input();
    EXPECT_FALSE(events->isTrusted());
    Log::Capture log;
    EXPECT_EQ(events->post(keyEvent(EventType::keyDown, 0x41)),
              common::Status::unavailable("the remote desktop session is not open"));
    EXPECT_FALSE(events->post(keyEvent(EventType::keyUp, 0x41)).ok());
    // Two events were dropped but one warning is expected: the reason is logged once, not per
    // event.
    EXPECT_EQ(log.count("WARN [input] keyboard and mouse from the laptop are dropped: the RemoteDesktop portal has not "
                        "been allowed yet (allow it once in the setup window)"),
              1u);
    // Not even a session request may go out, since open() returns before it reaches the grant's
    // portal session when no token is kept.
    EXPECT_TRUE(portal_->calls().empty());
    EXPECT_TRUE(portal_->notifications().empty());
}

TEST_F(PortalInputTest, WhatIsSentIsWhatThePortalReceives) {
    auto events = input();
    const auto allowed = events->request();
    ASSERT_TRUE(allowed.ok()) << allowed.text();
    EXPECT_TRUE(events->isTrusted());
    EXPECT_EQ(defaults_->string(kInputTokenKey), portal_->tokensGiven().back());
    const auto calls = portal_->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "SelectDevices");
    EXPECT_EQ(calls[0].types, PortalSession::keyboard | PortalSession::pointer);
    EXPECT_EQ(calls[0].persistMode, 2u);
    // The monitor is chosen through the ScreenCast interface although this is a remote-desktop
    // session; absolute pointer motion needs that stream's node.
    EXPECT_EQ(calls[1].method, "SelectSources");
    EXPECT_EQ(calls[1].interface, "ScreenCast");

    using T = EventType;
    // The rows run in order on one backend, so held keys carry over: the repeat is swallowed
    // because the row before pressed the key, and the second key up because the first released it.
    // Locations scale by 1280/1920 and 720/1080, so (960, 540) becomes (640, 360) and (3, 6)
    // becomes (2, 4). The euro sign's keysym is 0x1000000 + 0x20AC = 16785580. A scroll of 80 is
    // two 40-pixel steps, while 10 is no whole step and goes out smooth.
    struct Case {
        const char* name;
        SyntheticEvent event;
        std::vector<std::string> received;
    };
    // The main display is 1920x1080 to the host; the portal's stream is 1280x720.
    const Case cases[] = {
        {"a key down", keyEvent(T::keyDown, 0x41), {"NotifyKeyboardKeycode 30 1"}},
        {"its repeat", [] { auto e = keyEvent(T::keyDown, 0x41); e.autorepeat = true; return e; }(), {}},
        {"the key up", keyEvent(T::keyUp, 0x41), {"NotifyKeyboardKeycode 30 0"}},
        {"a key up never pressed", keyEvent(T::keyUp, 0x41), {}},
        {"Print Screen", keyEvent(T::keyDown, 0x2C), {"NotifyKeyboardKeycode 99 1"}},
        {"left Shift down", keyEvent(T::flagsChanged, 0xA0, EventFlags::shift), {"NotifyKeyboardKeycode 42 1"}},
        {"Shift gone", keyEvent(T::flagsChanged, 0xA0, 0), {"NotifyKeyboardKeycode 42 0"}},
        {"text of any script", textEvent(u"é€"),
         {"NotifyKeyboardKeysym 233 1", "NotifyKeyboardKeysym 233 0", "NotifyKeyboardKeysym 16785580 1",
          "NotifyKeyboardKeysym 16785580 0"}},
        {"a move, scaled to the stream", pointerEvent(T::mouseMoved, 960, 540), {"NotifyPointerMotionAbsolute 77 640 360"}},
        {"a move off the display", pointerEvent(T::mouseMoved, 2500, 540), {}},
        {"left button", pointerEvent(T::leftMouseDown, 0, 0),
         {"NotifyPointerMotionAbsolute 77 0 0", "NotifyPointerButton 272 1"}},
        {"right button up", pointerEvent(T::rightMouseUp, 3, 6),
         {"NotifyPointerMotionAbsolute 77 2 4", "NotifyPointerButton 273 0"}},
        {"a side button", pointerEvent(T::otherMouseDown, 0, 0, 3),
         {"NotifyPointerMotionAbsolute 77 0 0", "NotifyPointerButton 275 1"}},
        {"two wheel steps up", scrollEvent(80, 0), {"NotifyPointerAxisDiscrete 0 -2"}},
        {"a step right", scrollEvent(0, -40), {"NotifyPointerAxisDiscrete 1 1"}},
        {"a smooth scroll", scrollEvent(-10, 0), {"NotifyPointerAxis 0 10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal_->clearRecords();
        // The status is ignored because a row is judged by what reached the portal, and some rows
        // rightly send nothing.
        events->post(c.event).ignore();
        EXPECT_EQ(portal_->notifications(), c.received);
    }
}

TEST_F(PortalInputTest, AKeptGrantIsReusedAndAClosedSessionReopened) {
    // This backend is gone at the end of the statement; what remains for the next one is the token
    // in the settings.
    const auto allowed = input()->request();
    ASSERT_TRUE(allowed.ok()) << allowed.text();
    const auto first = defaults_->string(kInputTokenKey);
    ASSERT_TRUE(first);
    portal_->clearRecords();
    auto events = input();
    EXPECT_TRUE(events->isTrusted());
    // No request() comes first: posting the event itself opens the session from the kept token.
    ASSERT_TRUE(events->post(keyEvent(EventType::keyDown, 0x41)).ok());
    auto calls = portal_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].restoreToken, first);
    EXPECT_EQ(portal_->notifications(), std::vector<std::string>{"NotifyKeyboardKeycode 30 1"});
    // The portal closes the session: the next events open one again with the newest grant.
    const auto second = defaults_->string(kInputTokenKey);
    // `second` was read after the restored session opened, so it is the token that opening stored,
    // and the one the next opening must hand back.
    portal_->closeSessions();
    // With the records emptied, a call seen below can only come from a new session being opened,
    // as Notify calls are recorded apart.
    portal_->clearRecords();
    // Events may still go to the closed session until its Closed signal is read.
    EXPECT_TRUE(common::testing::waitFor(
        [&] { return events->post(keyEvent(EventType::keyDown, 0x42)).ok() && !portal_->calls().empty(); }, 5s));
    calls = portal_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].restoreToken, second);
}

TEST_F(PortalInputTest, ARefusalOrCancellationIsReported) {
    struct Case {
        const char* method;
        std::uint32_t response;
        common::StatusCode code;
        const char* says;
    };
    const Case cases[] = {
        {"SelectDevices", 1, common::StatusCode::permissionDenied,
         "(refused): the portal's choice of devices was refused"},
        {"Start", 2, common::StatusCode::cancelled, "(cancelled): the portal's start was cancelled"},
    };
    // Each row makes one step fail and sets it back to 0 at the end, so the next row gets past
    // that step and fails at its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        portal_->respond(c.method, c.response);
        Log::Capture log;
        const auto refused = input()->request();
        EXPECT_EQ(refused.code(), c.code);
        EXPECT_NE(refused.message().find(c.says), std::string::npos) << refused.text();
        EXPECT_EQ(log.count("WARN [input] keyboard and mouse not allowed: the RemoteDesktop portal"), 1u);
        // The settings began empty, so this shows that a failed request stores no token.
        EXPECT_FALSE(grant_->granted());
        portal_->respond(c.method, 0);
    }
    // A portal that grants no device is no grant either.
    portal_->grantDevices(0);
    // All the requests now answer 0; the opening fails on the empty device mask alone.
    const auto none = input()->request();
    EXPECT_FALSE(none.ok());
    EXPECT_NE(none.message().find("neither keyboard nor pointer"), std::string::npos) << none.text();
}

}  // namespace
}  // namespace tolvane::platform
