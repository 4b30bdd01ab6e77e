/*
 * Checks what Notices puts into each request, when a post reaches the notification centre, and how
 * a request's user info is read back for showing and clicking. The tests run against a simulated
 * centre, so the authorisation prompt is answered by hand with answer(). The first post waits for
 * that answer while later ones go straight through, so it matters whether a check stands before or
 * after the answer. The last test covers SessionNotices, with a plain vector as its main queue.
 */
#include "TolvaneAppCore/Notices.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimUserNotificationCenter.h"
#include "common/Log.h"

namespace tolvane {
namespace {

using Request = Notices::Request;

// The availability lambda captures this and reads the flag on each post, so a test can change it
// after construction; the fixture must stay where it is while its Notices is in use. center is
// declared first because notices is built from it.
struct NoticesFixture {
    std::shared_ptr<platform::SimUserNotificationCenter> center = std::make_shared<platform::SimUserNotificationCenter>();
    bool available = true;
    std::shared_ptr<Notices> notices = std::make_shared<Notices>(center, [this] { return available; });
};

// A row lists identifier, title, body, user info and actions in that order. The "opens" and
// "whileActive" entries are what Notices::opens and Notices::presentation read back, so changing
// them here also changes what a click does and how the notice shows.
TEST(Notices, BuildersGiveTheFixedIdentifiersTextsAndUserInfo) {
    struct Case {
        const char* name;
        Request request;
        Request expected;
    } cases[] = {
        {"input", Notices::permissionLostRequest(Notices::Lost::input),
         {"permission-input", "Korvel lost keyboard and mouse input",
          "Laptops can't control this computer until it's back. Click to open Setup.",
          {{"opens", std::string("setup")}, {"whileActive", true}}, {}}},
        {"display", Notices::permissionLostRequest(Notices::Lost::display),
         {"permission-display", "Korvel can't reach the display",
          "Laptops can't see this computer until it's back. Click to open Setup.",
          {{"opens", std::string("setup")}, {"whileActive", true}}, {}}},
        {"paired", Notices::pairedRequest("Ann's laptop", true),
         {"paired", "Paired with Ann's laptop",
          "It can connect to this computer now. Pair another laptop from Korvel's icon in the system tray.",
          {{"opens", std::string()}, {"whileActive", false}}, {}}},
        {"paired without a tray", Notices::pairedRequest("Ann's laptop", false),
         {"paired", "Paired with Ann's laptop",
          "It can connect to this computer now. Pair another laptop from Korvel's window.",
          {{"opens", std::string()}, {"whileActive", false}}, {}}},
        // The engine's: a click opens the panel; the connect notice ends the session from its button.
        {"laptop connected", Notices::engineRequest("laptop-connected", "Ann connected", "b"),
         {"laptop-connected", "Ann connected", "b", {}, {{"disconnect", "Disconnect"}}}},
        {"laptop disconnected", Notices::engineRequest("laptop-disconnected", "Ann disconnected", "b"),
         {"laptop-disconnected", "Ann disconnected", "b", {}, {}}},
        {"update", Notices::updateReadyRequest("2.1"),
         {"update", "Korvel 2.1 is ready",
          "It installs by itself once no laptop has been connected for 5 minutes.",
          {{"opens", std::string()}, {"whileActive", true}}, {}}},
        {"startup with empty next step",
         Notices::couldNotStartRequest(FriendlyProblem{FriendlyProblem::Kind::other, "Broke.", "", "x"}),
         {"startup", "Korvel couldn't start", "Broke. ", {{"opens", std::string("log")}, {"whileActive", true}}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request, c.expected);
    }
}

// The first notice is held until the prompt is answered, while one sent in the meantime goes
// directly to the centre. Delivery order is therefore the reverse of posting order: "update" lands
// at index 0 and "paired" at index 1.
TEST(Notices, FirstPostAsksOnceAndIsDeliveredOnlyWhenAllowed) {
    NoticesFixture f;
    Log::Capture log;
    f.notices->paired("A", true);
    EXPECT_EQ(f.center->authorizationRequests(), 1);
    // Already true though no answer has come: the flag records that the request was made, not how
    // it ended.
    EXPECT_TRUE(f.notices->asked());
    // A second notice while the prompt waits is added at once, without asking again.
    f.notices->updateReady("2.0");
    EXPECT_EQ(f.center->authorizationRequests(), 1);
    ASSERT_EQ(f.center->delivered().size(), 1u);
    EXPECT_EQ(f.center->delivered()[0].identifier, "update");

    f.center->answer(true);
    ASSERT_EQ(f.center->delivered().size(), 2u);
    EXPECT_EQ(f.center->delivered()[1].identifier, "paired");
    EXPECT_EQ(log.count("notifications are off"), 0u);
}

// A refusal drops the notice that was waiting for it and is logged at info level. Later notices
// still reach the centre, and an error from it becomes a warning naming the notice's identifier
// and the error text.
TEST(Notices, DeclinedAuthorisationLosesThatNoticeAndLogs) {
    NoticesFixture f;
    Log::Capture log;
    f.notices->paired("A", true);
    f.center->answer(false);
    EXPECT_TRUE(f.center->delivered().empty());
    EXPECT_TRUE(log.contains("info [notice] notifications are off for Korvel"));
    // Later posts go straight to the centre; its failures are logged.
    f.center->failAdds("denied");
    f.notices->permissionLost(Notices::Lost::input);
    // Still 1: a refusal does not reset the once-per-run request.
    EXPECT_EQ(f.center->authorizationRequests(), 1);
    EXPECT_TRUE(log.contains("WARN [notice] couldn't post permission-input: denied"));
}

// An unavailable post stops before the authorisation request, so asked() stays false and the run's
// single prompt is not used up.
TEST(Notices, NothingIsPostedWhenUnavailable) {
    NoticesFixture f;
    f.available = false;
    f.notices->couldNotStart(FriendlyProblem::startup("x"));
    EXPECT_EQ(f.center->authorizationRequests(), 0);
    EXPECT_FALSE(f.notices->asked());
    EXPECT_TRUE(f.center->delivered().empty());
}

// In these rows only a whileActive of boolean false gives listOnly; a missing key or a value of
// another type falls back to bannerAndList. In the same way opens gives the empty text, meaning
// the panel, when its key is missing or holds a boolean instead of a string.
TEST(Notices, PresentationAndClickRouting) {
    using P = Notices::Presentation;
    struct Case {
        const char* name;
        Notices::UserInfo info;
        P presentation;
        std::string opens;
    } cases[] = {
        {"paired", Notices::pairedRequest("x", true).userInfo, P::listOnly, ""},
        {"update", Notices::updateReadyRequest("1").userInfo, P::bannerAndList, ""},
        {"startup", Notices::couldNotStartRequest({}).userInfo, P::bannerAndList, "log"},
        {"permission", Notices::permissionLostRequest(Notices::Lost::input).userInfo, P::bannerAndList, "setup"},
        {"engine notice", {}, P::bannerAndList, ""},
        {"odd types", {{"whileActive", std::string("no")}, {"opens", true}}, P::bannerAndList, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Notices::presentation(c.info), c.presentation);
        EXPECT_EQ(Notices::opens(c.info), c.opens);
    }
}

// post only queues work: nothing is delivered until the queued function runs, as it would on the
// main thread. Auto answer is on so that the prompt of the first post does not hold the notice
// back.
TEST(SessionNotices, PostHopsToTheMainQueue) {
    NoticesFixture f;
    f.center->setAutoAnswer(true);
    std::vector<std::function<void()>> queued;
    // session keeps just a weak pointer, so it is the fixture that keeps the Notices alive until
    // the queued work runs.
    SessionNotices session([&](std::function<void()> work) { queued.push_back(std::move(work)); }, f.notices);
    session.post({"laptop-connected", "Ann connected", "", {}, {}});
    EXPECT_TRUE(f.center->delivered().empty());
    ASSERT_EQ(queued.size(), 1u);
    queued[0]();
    ASSERT_EQ(f.center->delivered().size(), 1u);
    EXPECT_EQ(f.center->delivered()[0].identifier, "laptop-connected");
}

}  // namespace
}  // namespace tolvane
