/*
 * Runs a real HostController behind a HostModel to check that the adapters carry calls down to the
 * engine and notices and answers back up. A restart is played by ending one model and making
 * another from the same fixture, which keeps the state folder. Web requests go to a transport that
 * records them and answers at once with a prepared result. The feedback test needs no engine and
 * drives its adapter alone.
 */
#include "TolvaneAppCore/EngineWiring.h"

#include <gtest/gtest.h>

#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/Mic/MicReceiver.h"
#include "HostCore/System/JSONPostTransport.h"
#include "HostCore/System/KeepAwake.h"
#include "HostCore/System/SessionAlerts.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Roamwise/RoamwiseController.h"
#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/testing/AppTesting.h"

namespace tolvane {
namespace {

// Answers every post with `next` at once and keeps what was posted.
class RecordingTransport final : public JSONPostTransport {
public:
    // The lock guards the two lists, which the test reads while the controller may post from its
    // queue. It is released before the completion runs, so a completion that posts again does not
    // lock the same mutex twice.
    void post(const std::string& url, common::Bytes json, Completion completion) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            urls.push_back(url);
            bodies.emplace_back(json.begin(), json.end());
        }
        completion(next);
    }
    JSONPostResult next = JSONPostReply{201, {}, std::nullopt};
    std::mutex lock;
    std::vector<std::string> urls;
    std::vector<std::string> bodies;
};

// The engine factory captures the fixture and reads `web` when the engine is made, not when make()
// is called. The fixture must therefore outlive the model, and `web` has to be set before the
// model starts.
struct WiringFixture : testing::AppFixture {
    std::shared_ptr<Notices> notices = std::make_shared<Notices>(notifications, [] { return true; });
    std::shared_ptr<JSONPostTransport> web;

    std::shared_ptr<HostModel> make() {
        HostModel::Services s;
        s.makeEngine = [this] {
            HostController::Options o;
            o.systemRoot = dir.path() / "root";
            o.portOffset = tolvane::testing::reservedPortOffset();
            o.ownerLookup = [](std::uint16_t, HostError::Transport) { return std::nullopt; };
            o.webTransport = web;
            // The "engine" folder is the same for every engine of this fixture, so a second model
            // finds what the first one stored.
            return engineParts(std::make_unique<HostController>(dir.path() / "engine", HostController::Mode::user,
                                                                context().platform, engineContext, o));
        };
        s.notices = notices;
        s.redirectLog = false;
        return std::make_shared<HostModel>(context(), s);
    }
};

TEST(EngineWiring, TheModelDrivesTheEnginesPartsAndItsNoticesReachTheApp) {
    WiringFixture f;
    // Both values are stored before start(), so the checks that find keep-awake off and locking on
    // show stored settings reaching the engine, not the effect of a setter called later.
    f.defaults->set("keepAwake", false);
    f.defaults->set("lockWhenSessionEnds", true);
    auto model = f.make();
    model->start();
    HostController* engine = model->host();
    ASSERT_NE(engine, nullptr) << model->startupError().value_or("");
    ASSERT_TRUE(model->engine().mic);
    ASSERT_TRUE(model->engine().sessionAlerts);

    EXPECT_FALSE(engine->keepAwake().isEnabled());
    model->setKeepAwake(true);
    EXPECT_TRUE(engine->keepAwake().isEnabled());
    const auto alerts = engine->sessionAlerts();
    ASSERT_NE(alerts, nullptr);
    EXPECT_TRUE(alerts->lockWhenSessionEnds());
    model->setNotifyOnConnect(false);
    EXPECT_FALSE(alerts->notifyOnConnect());

    model->refresh();
    // The two enums are separate types, so they are compared by number; this needs both to give
    // the state the same position, while the adapter maps them by name.
    EXPECT_EQ(static_cast<int>(model->micState()), static_cast<int>(engine->mic().state()));

    // An engine notice goes through the app's notices on the main queue, without user info.
    ASSERT_NE(alerts->notices(), nullptr);
    alerts->notices()->post({"laptop-connected", "Ann connected", "body"});
    // Nothing is delivered until the main queue is drained, which shows that the notice was handed
    // over and not delivered inside post().
    EXPECT_TRUE(f.notifications->delivered().empty());
    f.main.drain();
    ASSERT_EQ(f.notifications->delivered().size(), 1u);
    EXPECT_EQ(f.notifications->delivered()[0].identifier, "laptop-connected");
    EXPECT_TRUE(f.notifications->delivered()[0].userInfo.empty());
    model->applicationWillTerminate();
}

TEST(EngineWiring, SignInThroughTheModelIsKeptAcrossRestartsUsedForTicketsAndAskedAgainWhenRefused) {
    WiringFixture f;
    auto web = std::make_shared<RecordingTransport>();
    f.web = web;
    auto model = f.make();
    model->start();
    ASSERT_NE(model->host(), nullptr) << model->startupError().value_or("");
    ASSERT_TRUE(model->roamwiseAccount());
    EXPECT_TRUE(model->roamwiseNeedsSignIn());
    EXPECT_EQ(model->roamwiseAccount()->service, "https://accounts.brisalt.com");

    // Bad input is refused with its reason and stores nothing.
    EXPECT_EQ(model->signInRoamwise("http://accounts.example.net", "tok-1"),
              std::optional<std::string>("The account service's address must start with https://."));
    EXPECT_EQ(model->signInRoamwise("https://accounts.example.net", "tok 1"),
              std::optional<std::string>("That credential contains characters a Korvel credential never has."));
    EXPECT_TRUE(model->roamwiseNeedsSignIn());

    ASSERT_EQ(model->signInRoamwise("https://accounts.example.net", "tok-1"), std::nullopt);
    EXPECT_FALSE(model->roamwiseNeedsSignIn());
    EXPECT_EQ(model->roamwiseAccount()->service, "https://accounts.example.net");
    // Kept for the check of the request's "mac_device_id" further down.
    const std::string uniqueID = model->host()->state().uniqueID();
    // Two snapshot() calls are needed. The transport answers inside post(), so the answer joins
    // the queue while the request runs and can land behind the first snapshot; the second one
    // waits for it and returns the state that includes it.
    auto askAndWait = [](HostModel& m) {
        m.host()->roamwise()->refreshTicket();
        // The queue runs the request and then the answer.
        m.host()->roamwise()->snapshot();
        return m.host()->roamwise()->snapshot();
    };
    askAndWait(*model);
    {
        std::lock_guard<std::mutex> guard(web->lock);
        // A count of one also shows that the two refused sign-ins and the accepted one posted
        // nothing by themselves.
        ASSERT_EQ(web->bodies.size(), 1u);
        EXPECT_EQ(web->urls[0], "https://accounts.example.net/v1/roamwise/ticket");
        EXPECT_NE(web->bodies[0].find("\"account_token\":\"tok-1\""), std::string::npos) << web->bodies[0];
        EXPECT_NE(web->bodies[0].find("\"mac_device_id\":\"" + uniqueID + "\""), std::string::npos);
    }
    // The first model is ended and destroyed before the next one opens the same state folder.
    model->applicationWillTerminate();
    model.reset();

    // A restart: the sign-in is still there and used.
    auto again = f.make();
    again->start();
    ASSERT_NE(again->host(), nullptr);
    ASSERT_TRUE(again->roamwiseAccount());
    EXPECT_TRUE(again->roamwiseAccount()->signedIn);
    EXPECT_EQ(again->roamwiseAccount()->service, "https://accounts.example.net");

    // The service refuses it as expired: it is gone and the sign-in is asked for.
    web->next = JSONPostReply{
        401, common::toBytes(R"({"error":"credential_expired","message":"Your sign-in has expired."})"), std::nullopt};
    const auto refused = askAndWait(*again);
    {
        std::lock_guard<std::mutex> guard(web->lock);
        // The second model made one request of its own. It was not given "tok-1" in this run, so
        // finding it in the body proves that it came from what the first model stored.
        ASSERT_EQ(web->bodies.size(), 2u);
        EXPECT_NE(web->bodies[1].find("\"account_token\":\"tok-1\""), std::string::npos);
    }
    EXPECT_EQ(refused.ticketProblem, std::optional<std::string>("Your sign-in has expired."));
    // Brings the model up to date with the refusal the controller has just received, before the
    // model's own view is checked.
    again->refresh();
    EXPECT_TRUE(again->roamwiseNeedsSignIn());
    EXPECT_EQ(again->roamwiseAccount()->refused, std::optional<std::string>("Your sign-in has expired."));

    // Signing in and out again.
    ASSERT_EQ(again->signInRoamwise("", "tok-2"), std::nullopt);
    EXPECT_FALSE(again->roamwiseNeedsSignIn());
    // The service is the default one again: the address of the earlier sign-in is not carried over
    // into a new one.
    EXPECT_EQ(again->roamwiseAccount()->service, "https://accounts.brisalt.com");
    EXPECT_EQ(again->signOutRoamwise(), std::nullopt);
    EXPECT_TRUE(again->roamwiseNeedsSignIn());
    // Signing out leaves no old refusal behind, so the earlier "Your sign-in has expired." is not
    // shown again.
    EXPECT_EQ(again->roamwiseAccount()->refused, std::nullopt);
    again->applicationWillTerminate();
}

// Needs no lock, unlike RecordingTransport: the feedback test posts from its own thread, and each
// post completes before it returns.
class ScriptedTransport final : public JSONPostTransport {
public:
    void post(const std::string& url, common::Bytes json, Completion completion) override {
        urls.push_back(url);
        bodies.emplace_back(json.begin(), json.end());
        completion(next);
    }
    JSONPostResult next = JSONPostReply{201, {}, std::nullopt};
    std::vector<std::string> urls;
    std::vector<std::string> bodies;
};

TEST(EngineWiring, FeedbackRepliesAndFailuresCarryOver) {
    auto inner = std::make_shared<ScriptedTransport>();
    auto transport = feedbackTransport(inner);
    std::vector<std::optional<FeedbackTransport::Reply>> replies;
    transport->post("https://x/v1/feedback", "{\"a\":1}", [&](auto r) { replies.push_back(r); });
    // The reply's third value, 5.0, has no counterpart in FeedbackTransport::Reply and is dropped
    // on the way.
    inner->next = JSONPostReply{503, common::Bytes{'{', '}'}, 5.0};
    transport->post("https://x/v1/feedback", "{}", [&](auto r) { replies.push_back(r); });
    inner->next = JSONPostError{"offline", JSONPostError::Kind::cannotConnect};
    transport->post("https://x/v1/feedback", "{}", [&](auto r) { replies.push_back(r); });
    // Can be checked without waiting, because the three completions ran inside their post() calls.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0]->status, 201);
    // A 503 still arrives as a reply, since the server did answer; the failed connection after it
    // is what gives none.
    EXPECT_EQ(replies[1]->status, 503);
    EXPECT_EQ(replies[1]->body, "{}");
    EXPECT_EQ(replies[2], std::nullopt);
    // The JSON goes from string to bytes in the adapter and back to a string in the transport, and
    // has to come through unchanged.
    EXPECT_EQ(inner->bodies[0], "{\"a\":1}");
}

}  // namespace
}  // namespace tolvane
