#include "HostCore/GameStream/PairingManager.h"

#include <gtest/gtest.h>

#include "HostCore/Core/AESECB.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/GameStream/HTTPParser.h"
#include "HostCore/GameStream/PairingCodeWindow.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ClientIdentity;
using testing::GameStreamTestClient;
using testing::xmlAttribute;
using testing::xmlElement;

const ClientIdentity& pairingManagerLaptop() {
    static const ClientIdentity id = ClientIdentity::generate("Laptop");
    return id;
}

// Other clients, each with a certificate of its own.
const ClientIdentity& otherClient(int n) {
    static std::map<int, ClientIdentity> made;
    auto it = made.find(n);
    if (it == made.end()) it = made.emplace(n, ClientIdentity::generate("Client " + std::to_string(n))).first;
    return it->second;
}

struct PairingManagerFixture {
    common::testing::TempDir dir;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    HostProblems problems{clock};
    HostState state{dir.path(), std::nullopt, false, problems, clock};
    ServerIdentity identity{dir.path(), true};
    std::shared_ptr<PairingCodeWindow> window = std::make_shared<PairingCodeWindow>(clock, scheduler);
    std::shared_ptr<PairingManager> manager = std::make_shared<PairingManager>(identity, state, window, clock, &scheduler);
    std::string remote = "192.168.1.50";

    // Every PIN request answered at once with `pin`.
    void answerPins(std::optional<std::string> pin) {
        manager->setPinProvider([pin](const std::string&, PairingManager::PinCompletion done) { done(pin); });
    }

    Answer request(const std::string& target, const std::optional<common::Bytes>& cert = std::nullopt) {
        std::optional<HTTPResponse> answer;
        manager->handle(
            HTTPParser::splitTarget(target).query, remote, [&](HTTPResponse r) { answer = r; }, cert);
        if (!answer) return Answer{};
        return Answer{answer->status, "", {{"Content-Type", answer->contentType}}, common::toString(answer->body)};
    }

    GameStreamTestClient::Transport transport() {
        return [this](const std::string& target, bool) { return request(target); };
    }

    GameStreamTestClient::Pairing pair(const std::string& uniqueID, const std::string& secret, bool code,
                                       std::optional<std::string> name = std::nullopt,
                                       const ClientIdentity& who = pairingManagerLaptop()) {
        return GameStreamTestClient::pair(transport(), who, uniqueID, secret, code, std::move(name));
    }

    std::string target(const std::string& id, const std::map<std::string, std::string>& items) {
        return GameStreamTestClient::pairTarget(id, items);
    }

    std::map<std::string, std::string> certItems(const common::Bytes& salt,
                                                 const ClientIdentity& who = pairingManagerLaptop()) {
        return {{"phrase", "getservercert"},
                {"salt", common::hex(salt)},
                {"clientcert", common::hex(common::view(who.certPEM))}};
    }
};

std::string message(const Answer& a) { return xmlAttribute(a.body, "root", "status_message").value_or("(none)"); }

TEST(PairingManager, PairsByPin) {
    PairingManagerFixture f;
    f.answerPins("1234");
    Log::Capture log;
    const auto result = f.pair("client-1", "1234", false, "Studio Laptop");
    ASSERT_TRUE(result.paired) << result.failure;
    EXPECT_EQ(result.serverCertPEM, f.identity.certPEM());
    EXPECT_TRUE(f.state.isPaired(pairingManagerLaptop().fingerprint()));
    EXPECT_EQ(f.state.name(pairingManagerLaptop().fingerprint()), "Studio Laptop");
    EXPECT_FALSE(f.manager->get("client-1"));
    EXPECT_TRUE(log.contains("info [pair] pairing request from client-1; waiting for PIN"));
    EXPECT_TRUE(log.contains("info [pair] paired client client-1"));
}

TEST(PairingManager, WrongPinFailsInTheLastPhase) {
    PairingManagerFixture f;
    f.answerPins("1234");
    const auto result = f.pair("client-1", "4321", false);
    EXPECT_FALSE(result.paired);
    EXPECT_FALSE(result.hostKnewSecret);
    EXPECT_EQ(result.failure, "hash mismatch (wrong PIN?)");
    EXPECT_EQ(f.state.pairedCount(), 0u);
    EXPECT_FALSE(f.manager->get("client-1"));
}

TEST(PairingManager, PairsByCodeAndClosesTheWindow) {
    PairingManagerFixture f;
    std::vector<PairingCodeWindow::Event> events;
    f.window->setOnChange([&](const PairingCodeWindow::Event& e) { events.push_back(e); });
    const std::string code = f.window->open();
    const auto result = f.pair("client-2", code, true, "Desk");
    ASSERT_TRUE(result.paired) << result.failure;
    EXPECT_TRUE(f.state.isPaired(pairingManagerLaptop().fingerprint()));
    EXPECT_EQ(events.back(), PairingCodeWindow::Event::closed(PairingCodeWindow::CloseReason::paired("Desk")));

    // The window is closed now: the refusal asks to open it.
    const auto again = f.pair("client-3", code, true);
    EXPECT_EQ(again.failure, "open Korvel on your Linux computer and choose Pair a laptop");
}

TEST(PairingManager, WrongCodeCountsAsAFailedAttempt) {
    PairingManagerFixture f;
    f.window->open("246810", false);
    const auto result = f.pair("client-2", "111111", true);
    EXPECT_EQ(result.failure, "hash mismatch (wrong PIN?)");
    EXPECT_EQ(f.window->attemptsUsed(), 1);
    EXPECT_TRUE(f.window->current());  // a fixed code stays open

    // The code changes between the first and the last phase: the attempt
    // was left open too long and a new code is showing.
    const std::string code = f.window->open();
    std::vector<PairingCodeWindow::Event> events;
    f.window->setOnChange([&](const PairingCodeWindow::Event& e) { events.push_back(e); });
    const auto slow = [&](const std::string& target, bool) {
        if (target.find("clientpairingsecret") != std::string::npos) {
            f.clock.advance(PairingCodeWindow::attemptGrace);
            common::waitForPosted(f.window->runner());
        }
        return f.request(target);
    };
    const auto late = GameStreamTestClient::pair(slow, pairingManagerLaptop(), "client-4", code, true, std::nullopt);
    EXPECT_EQ(late.failure, "the pairing window closed");
    EXPECT_EQ(f.window->attemptsUsed(), 1);
    EXPECT_EQ(events.size(), 2u);  // a new code after the grace, another after the failure
    EXPECT_FALSE(f.manager->get("client-4"));
    EXPECT_EQ(f.state.pairedCount(), 0u);
}

TEST(PairingManager, FailureTexts) {
    PairingManagerFixture f;
    const common::Bytes salt(16, 1);
    const auto pemHex = common::hex(common::view(pairingManagerLaptop().certPEM));
    struct Case {
        const char* name;
        std::string target;
        std::string expected;
    };
    const Case cases[] = {
        {"no uniqueid", "/pair?phrase=getservercert", "missing uniqueid"},
        {"no step", f.target("c", {}), "unknown pair step"},
        {"unknown phrase", f.target("c", {{"phrase", "hello"}}), "unknown pair step"},
        {"salt of 15 bytes", f.target("c", {{"phrase", "getservercert"}, {"salt", common::hex(common::Bytes(15, 1))},
                                            {"clientcert", pemHex}}),
         "bad getservercert parameters"},
        {"salt of 17 bytes", f.target("c", {{"phrase", "getservercert"}, {"salt", common::hex(common::Bytes(17, 1))},
                                            {"clientcert", pemHex}}),
         "bad getservercert parameters"},
        {"certificate not hex", f.target("c", {{"phrase", "getservercert"}, {"salt", common::hex(salt)},
                                               {"clientcert", "zz"}}),
         "bad getservercert parameters"},
        {"text without a PEM block",
         f.target("c", {{"phrase", "getservercert"}, {"salt", common::hex(salt)},
                        {"clientcert", common::hex(common::view(std::string("hello there")))}}),
         "bad getservercert parameters"},
        {"PEM block with nothing in it",
         f.target("c", {{"phrase", "getservercert"}, {"salt", common::hex(salt)},
                        {"clientcert", common::hex(common::view(
                                           std::string("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n")))}}),
         "bad getservercert parameters"},
        {"no salt", f.target("c", {{"phrase", "getservercert"}, {"clientcert", pemHex}}),
         "bad getservercert parameters"},
        {"tvcode other than 1 asks for a PIN",
         f.target("c", {{"phrase", "getservercert"}, {"salt", common::hex(salt)}, {"clientcert", pemHex},
                        {"tvcode", "2"}}),
         "no PIN provider"},
        {"code pairing without a window",
         f.target("c", {{"phrase", "getservercert"}, {"salt", common::hex(salt)}, {"clientcert", pemHex},
                        {"tvcode", "1"}}),
         "open Korvel on your Linux computer and choose Pair a laptop"},
        {"challenge first", f.target("c", {{"clientchallenge", "00112233445566778899aabbccddeeff"}}),
         "out of order clientchallenge"},
        {"response first", f.target("c", {{"serverchallengeresp", "00"}}), "out of order serverchallengeresp"},
        {"secret first", f.target("c", {{"clientpairingsecret", "00"}}), "out of order clientpairingsecret"},
    };
    for (const auto& c : cases) {
        const Answer a = f.request(c.target);
        EXPECT_EQ(a.status, 200) << c.name;
        EXPECT_EQ(a.headers.at("Content-Type"), "application/xml") << c.name;
        EXPECT_EQ(a.body, "<root status_code=\"400\" status_message=\"" + xmlEscape(c.expected) +
                              "\"><paired>0</paired></root>")
            << c.name;
    }
    EXPECT_EQ(f.request(f.target("never-paired", {{"phrase", "pairchallenge"}})).body,
              "<root status_code=\"200\"><paired>1</paired></root>");
    EXPECT_EQ(PairingManager::failure("a & b <c> \"d\" it's").body,
              common::toBytes("<root status_code=\"400\" status_message=\"a &amp; b &lt;c&gt; &quot;d&quot; it's\">"
                              "<paired>0</paired></root>"));
}

TEST(PairingManager, OutOfOrderAndMalformedStepsLeaveTheRecord) {
    PairingManagerFixture f;
    // The PIN is still being typed when the challenge arrives.
    PairingManager::PinCompletion later;
    f.manager->setPinProvider([&](const std::string&, PairingManager::PinCompletion done) { later = done; });
    std::optional<HTTPResponse> first;
    f.manager->handle(HTTPParser::splitTarget(f.target("c1", f.certItems(common::Bytes(16, 2)))).query, f.remote,
                      [&](HTTPResponse r) { first = r; });
    ASSERT_FALSE(first);
    Log::Capture log;
    const struct {
        std::map<std::string, std::string> items;
        const char* message;
    } steps[] = {
        {{{"clientchallenge", std::string(32, 'a')}}, "out of order clientchallenge"},
        {{{"serverchallengeresp", std::string(64, 'a')}}, "out of order serverchallengeresp"},
        {{{"clientpairingsecret", std::string(96, 'a')}}, "out of order clientpairingsecret"},
        {{{"phrase", "getservercert"}, {"salt", "00"}}, "bad getservercert parameters"},
        {{{"phrase", "nonsense"}}, "unknown pair step"},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(message(f.request(f.target("c1", step.items))), step.message);
        EXPECT_TRUE(log.contains(std::string("WARN [pair] c1: ") + step.message));
        ASSERT_TRUE(f.manager->get("c1")) << step.message;
        EXPECT_EQ(f.manager->get("c1")->step, 0);
    }
    later("1234");
    ASSERT_TRUE(first);
    EXPECT_EQ(xmlElement(common::toString(first->body), "paired"), "1");
    EXPECT_EQ(f.manager->get("c1")->step, 1);

    // With the key known: malformed hex and blocks of the wrong size.
    const struct {
        const char* step;
        const char* hex;
        const char* message;
    } malformed[] = {
        {"clientchallenge", "xyz", "out of order clientchallenge"},
        {"clientchallenge", "00112233", "bad clientchallenge"},
        {"clientchallenge", "00112233445566778899aabbccddeeff00", "bad clientchallenge"},
        {"serverchallengeresp", "00", "out of order serverchallengeresp"},
    };
    for (const auto& m : malformed) {
        EXPECT_EQ(message(f.request(f.target("c1", {{m.step, m.hex}}))), m.message) << m.hex;
        ASSERT_TRUE(f.manager->get("c1"));
        EXPECT_EQ(f.manager->get("c1")->step, 1);
    }
}

TEST(PairingManager, StepsFromAnotherRequesterNeitherAdvanceNorCancelAPairing) {
    // Before every step of the real client, someone else sends a bad step
    // with its uniqueid: from another address, and from its address over TLS
    // with another certificate. The real pairing still completes.
    for (const bool code : {false, true}) {
        SCOPED_TRACE(code ? "code" : "PIN");
        PairingManagerFixture f;
        f.answerPins("1234");
        const std::string secret = code ? f.window->open() : "1234";
        const auto stranger = ClientIdentity::generate("Stranger");
        int foreign = 0;
        const auto transport = [&](const std::string& target, bool) {
            if (f.manager->get("victim")) {
                const std::string real = f.remote;
                for (const char* step : {"clientchallenge", "serverchallengeresp", "clientpairingsecret"}) {
                    f.remote = "192.168.1.66";
                    EXPECT_EQ(message(f.request(f.target("victim", {{step, std::string(64, 'a')}}))),
                              "another pairing of this client is in progress");
                    f.remote = real;
                    EXPECT_EQ(message(f.request(f.target("victim", {{step, std::string(64, 'a')}}), stranger.certDER)),
                              "another pairing of this client is in progress");
                }
                f.remote = "192.168.1.66";
                auto items = f.certItems(common::Bytes(16, 9));
                if (code) items["tvcode"] = "1";
                EXPECT_EQ(message(f.request(f.target("victim", items))),
                          "another pairing of this client is in progress");
                f.remote = real;
                ++foreign;
            }
            return f.request(target);
        };
        const auto result = GameStreamTestClient::pair(transport, pairingManagerLaptop(), "victim", secret, code, std::nullopt);
        ASSERT_TRUE(result.paired) << result.failure;
        EXPECT_EQ(foreign, 3);
        EXPECT_TRUE(f.state.isPaired(pairingManagerLaptop().fingerprint()));
        EXPECT_FALSE(f.state.isPaired(stranger.fingerprint()));
    }
}

TEST(PairingManager, AStalePairingMayBeStartedOverFromElsewhere) {
    PairingManagerFixture f;
    f.answerPins("1234");
    ASSERT_EQ(xmlElement(f.request(f.target("c1", f.certItems(common::Bytes(16, 2)))).body, "paired"), "1");
    f.remote = "192.168.1.51";
    EXPECT_EQ(message(f.request(f.target("c1", f.certItems(common::Bytes(16, 3))))),
              "another pairing of this client is in progress");
    EXPECT_EQ(f.manager->get("c1")->address, "192.168.1.50");
    f.clock.advance(PairingManager::pendingLife);
    ASSERT_EQ(xmlElement(f.request(f.target("c1", f.certItems(common::Bytes(16, 3)))).body, "paired"), "1");
    EXPECT_EQ(f.manager->get("c1")->address, "192.168.1.51");
}

TEST(PairingManager, ShortClientHashAndShortSecret) {
    PairingManagerFixture f;
    f.answerPins("1234");
    const common::Bytes salt(16, 9);
    const auto key = [&] {
        common::Bytes input = salt;
        common::append(input, common::view(std::string("1234")));
        auto d = sha256(input);
        d.resize(16);
        return d;
    }();
    const auto start = [&](const std::string& id) {
        ASSERT_EQ(xmlElement(f.request(f.target(id, f.certItems(salt))).body, "paired"), "1");
        ASSERT_EQ(
            xmlElement(f.request(f.target(id, {{"clientchallenge",
                                                common::hex(AESECB::encrypt(common::Bytes(16, 1), key).value())}}))
                           .body,
                       "paired"),
            "1");
    };
    // A client hash of one block only: refused, never read past, though
    // the client signed its secret.
    start("short-hash");
    ASSERT_EQ(xmlElement(
                  f.request(f.target("short-hash", {{"serverchallengeresp",
                                                     common::hex(AESECB::encrypt(common::Bytes(16, 5), key).value())}}))
                      .body,
                  "paired"),
              "1");
    const common::Bytes secret(16, 1);
    common::Bytes signedSecret = secret;
    common::append(signedSecret, testing::signSha256(pairingManagerLaptop().key, secret));
    EXPECT_EQ(message(f.request(f.target("short-hash", {{"clientpairingsecret", common::hex(signedSecret)}}))),
              "hash mismatch (wrong PIN?)");
    // A wrong PIN shown by the client's own signature ends the pairing.
    EXPECT_FALSE(f.manager->get("short-hash"));

    // A pairing secret of exactly 16 bytes.
    start("short-secret");
    // Before it, a client hash that is not whole cipher blocks: the client
    // hears why, and the pairing stays where it was.
    EXPECT_EQ(
        message(f.request(f.target("short-secret", {{"serverchallengeresp", common::hex(common::Bytes(17, 5))}}))),
        "crypto error: ECB needs 16-byte blocks and key");
    ASSERT_TRUE(f.manager->get("short-secret"));
    EXPECT_EQ(f.manager->get("short-secret")->step, 2);
    ASSERT_EQ(xmlElement(f.request(f.target("short-secret",
                                            {{"serverchallengeresp",
                                              common::hex(AESECB::encrypt(common::Bytes(32, 5), key).value())}}))
                             .body,
                         "paired"),
              "1");
    EXPECT_EQ(message(f.request(f.target("short-secret", {{"clientpairingsecret", common::hex(common::Bytes(16, 1))}}))),
              "out of order clientpairingsecret");
    EXPECT_EQ(f.state.pairedCount(), 0u);
}

// A stranger's PIN request comes first and its dialog is on screen: the
// laptop's own request is answered "busy" at once, not queued behind it, so
// nobody types the laptop's PIN into the stranger's dialog.
TEST(PairingManager, OneDialogAtATimeAndOthersAreToldItIsBusy) {
    PairingManagerFixture f;
    std::vector<std::pair<std::string, PairingManager::PinCompletion>> asked;
    f.manager->setPinProvider(
        [&](const std::string& id, PairingManager::PinCompletion done) { asked.emplace_back(id, done); });
    std::map<std::string, std::optional<HTTPResponse>> answers;
    const auto ask = [&](const std::string& id, const std::string& from, std::uint8_t salt) {
        f.remote = from;
        f.manager->handle(HTTPParser::splitTarget(f.target(id, f.certItems(common::Bytes(16, salt)))).query, from,
                          [&answers, id](HTTPResponse r) { answers[id] = r; });
    };
    const auto answered = [&](const std::string& id) {
        return answers[id] ? message(Answer{200, "", {}, common::toString(answers[id]->body)}) : "(none)";
    };
    Log::Capture log;
    ask("stranger", "192.168.1.66", 1);
    struct Case {
        const char* name;
        const char* id;
        const char* address;
    } cases[] = {
        {"the laptop", "laptop", "192.168.1.50"},
        {"the stranger again", "stranger", "192.168.1.66"},
        {"five more addresses", "s2", "192.168.1.67"},
        {"an address of another network", "s3", "2001:db8:1:2::66"},
    };
    for (const Case& c : cases) {
        ask(c.id, c.address, 2);
        EXPECT_EQ(answered(c.id), PairingManager::busyMessage) << c.name;
        answers.erase(c.id);
    }
    EXPECT_EQ(asked.size(), 1u) << "only the first request reached the dialog";
    EXPECT_EQ(std::string(PairingManager::busyMessage), "another pairing is waiting for its PIN on the Linux computer");
    EXPECT_TRUE(log.contains("info [pair] refused a PIN request from laptop at 192.168.1.50: the PIN dialog is open "
                             "for another pairing"));

    // The dialog ends: the next request gets it.
    asked[0].second(std::nullopt);
    EXPECT_EQ(answered("stranger"), "pairing cancelled");
    ask("laptop", "192.168.1.50", 4);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].first, "laptop");
    asked[1].second("1234");
    asked[1].second("9999");  // a second answer is ignored
    EXPECT_EQ(xmlElement(common::toString(answers["laptop"]->body), "plaincert"),
              common::hex(common::view(f.identity.certPEM())));
    EXPECT_EQ(f.manager->get("laptop")->step, 1);
    EXPECT_EQ(f.manager->get("laptop")->salt, common::Bytes(16, 4));
    // Until its pairing ends, the dialog is still the laptop's.
    ask("s4", "192.168.1.70", 5);
    EXPECT_EQ(answered("s4"), PairingManager::busyMessage);
    EXPECT_EQ(asked.size(), 2u);
}

// Once the PIN is typed, how the pairing ended is told once, and the
// dialog is free again.
TEST(PairingManager, TellsHowAPinPairingEnded) {
    using Kind = PinOutcome::Kind;
    using OnWrongSecret = GameStreamTestClient::OnWrongSecret;
    enum class Laptop { pairs, goesOn, givesUp, stops, startsOver };
    struct Case {
        const char* name;
        Laptop laptop;
        const char* typed;
        Kind kind;
    } cases[] = {
        {"right PIN", Laptop::pairs, "4821", Kind::paired},
        {"wrong PIN, the laptop goes on", Laptop::goesOn, "1234", Kind::wrongPin},
        {"wrong PIN, the laptop gives up", Laptop::givesUp, "1234", Kind::laptopGaveUp},
        {"the laptop goes quiet", Laptop::stops, "4821", Kind::timedOut},
        {"the laptop starts over", Laptop::startsOver, "4821", Kind::laptopGaveUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairingManagerFixture f;
        f.answerPins(c.typed);
        std::vector<PinOutcome> told;
        f.manager->setPinOutcome([&](const PinOutcome& o) { told.push_back(o); });
        // The test client's "/unpair" reaches the manager as the front door would hand it on.
        const auto transport = [&](const std::string& target, bool) {
            if (target.rfind("/unpair?", 0) == 0) {
                f.manager->withdraw(HTTPParser::splitTarget(target).query.at("uniqueid"), f.remote);
                return Answer{200, "", {}, "<root status_code=\"200\"/>"};
            }
            return f.request(target);
        };
        switch (c.laptop) {
            case Laptop::pairs:
            case Laptop::goesOn:
            case Laptop::givesUp: {
                const auto result = GameStreamTestClient::pair(
                    transport, pairingManagerLaptop(), "c1", "4821", false, "Sam's Surface",
                    c.laptop == Laptop::givesUp ? OnWrongSecret::giveUp : OnWrongSecret::goOn);
                EXPECT_EQ(result.paired, c.kind == Kind::paired) << result.failure;
                break;
            }
            case Laptop::stops:
            case Laptop::startsOver: {
                auto items = f.certItems(common::Bytes(16, 1));
                items["devicename"] = "Sam's Surface";
                ASSERT_EQ(xmlElement(f.request(f.target("c1", items)).body, "paired"), "1");
                EXPECT_TRUE(told.empty());
                if (c.laptop == Laptop::stops) {
                    f.clock.advance(PairingManager::outcomeWait - 1s);
                    EXPECT_TRUE(told.empty()) << "told before its time";
                    f.clock.advance(1s);
                } else {
                    f.request(f.target("c1", f.certItems(common::Bytes(16, 2))));
                }
                break;
            }
        }
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], (PinOutcome{c.kind, "c1", "Sam's Surface", "192.168.1.50"}));
        // Nothing more later, and the dialog is free for another laptop (a
        // laptop that started over holds it with its new pairing).
        if (c.laptop != Laptop::startsOver) {
            f.clock.advance(PairingManager::outcomeWait * 2);
            EXPECT_EQ(told.size(), 1u);
        }
        f.remote = "192.168.1.77";
        const Answer next = f.request(f.target("c9", f.certItems(common::Bytes(16, 9))));
        EXPECT_EQ(xmlElement(next.body, "paired").value_or("0"), c.laptop == Laptop::startsOver ? "0" : "1")
            << message(next);
    }
}

// A stranger's long uniqueid does not make a long log line.
TEST(PairingManager, LongUniqueIDsAreCutInTheLog) {
    PairingManagerFixture f;
    Log::Capture log;
    const std::string id(15000, 'A');
    f.request(f.target(id, {{"clientchallenge", "00"}}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "WARN [pair] " + std::string(maxLoggedPath, 'A') + "\xE2\x80\xA6 (15000 bytes): out of "
                              "order clientchallenge");
}

// A decline holds the address; a block the address and the requester's
// certificate and uniqueid, wherever it asks from next. Neither holds an
// IPv6 /64 at once, nor code pairing.
TEST(PairingManager, DeclineHoldsTheAddressAndBlockTheRequesterToo) {
    struct Case {
        const char* name;
        const char* first;
        const char* then;
        bool sameRequester;  // its certificate and uniqueid
        bool heldAfterDecline;
        bool heldAfterBlock;
    } cases[] = {
        {"another requester at the same IPv4 address", "192.168.1.66", "192.168.1.66", false, true, true},
        {"another requester at another IPv4 address", "192.168.1.66", "192.168.1.67", false, false, false},
        {"the same requester at another IPv4 address", "192.168.1.66", "192.168.1.67", true, false, true},
        {"another requester at the same IPv6 address", "2001:db8:1:2::66", "2001:db8:1:2::66", false, true, true},
        {"another requester in the same IPv6 /64", "2001:db8:1:2::66", "2001:db8:1:2:abcd::9", false, false, false},
        {"the same requester in another /64", "2001:db8:1:2::66", "2001:db8:1:3::66", true, false, true},
    };
    for (const Case& c : cases) {
        for (const bool block : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (block ? ", blocked" : ", declined"));
            PairingManagerFixture f;
            f.manager->setPinProvider([&](const std::string& id, PairingManager::PinCompletion done) {
                if (block) f.manager->block(id);
                done(std::nullopt);
            });
            const ClientIdentity& first = otherClient(1);
            const ClientIdentity& then = c.sameRequester ? first : otherClient(2);
            const std::string thenID = c.sameRequester ? "s1" : "s2";
            f.remote = c.first;
            EXPECT_EQ(message(f.request(f.target("s1", f.certItems(common::Bytes(16, 1), first)))), "pairing cancelled");
            f.answerPins("1234");
            f.remote = c.then;
            const std::string refusal = block ? PairingManager::blockedMessage : PairingManager::declinedMessage;
            const bool held = block ? c.heldAfterBlock : c.heldAfterDecline;
            const Answer next = f.request(f.target(thenID, f.certItems(common::Bytes(16, 2), then)));
            EXPECT_EQ(message(next) == refusal, held) << message(next);
            if (!held) f.manager->withdraw(thenID, c.then);  // its pairing frees the dialog
            // A decline ends after 300 s; a block lasts while the host runs.
            f.clock.advance(PairingManager::declinedWait);
            const Answer later = f.request(f.target(thenID, f.certItems(common::Bytes(16, 3), then)));
            EXPECT_EQ(message(later) == refusal, held && block) << message(later);
            if (!(held && block)) f.manager->withdraw(thenID, c.then);
            // Code pairing is never held.
            const auto byCode = f.pair("s4", f.window->open(), true, std::nullopt, then);
            EXPECT_TRUE(byCode.paired) << byCode.failure;
        }
    }
}

// Someone at the client's own address (behind the same NAT) sends steps
// under its uniqueid, over plain HTTP, while it waits for its PIN and
// before each of its steps. None of them ends the record or changes what
// it is bound to (its salt and key; a well-formed challenge step is
// answered from the record's one server secret), and the real pairing
// completes.
TEST(PairingManager, BystandersAtTheClientsAddressCannotBreakAPairing) {
    const auto stranger = ClientIdentity::generate("Stranger");
    const auto strangerSigned = [&] {
        const common::Bytes secret(16, 7);
        common::Bytes out = secret;
        common::append(out, testing::signSha256(stranger.key, secret));
        return common::hex(out);
    }();
    const struct {
        const char* what;
        std::map<std::string, std::string> items;
    } bystanders[] = {
        {"a challenge", {{"clientchallenge", std::string(32, 'a')}}},
        {"a malformed challenge", {{"clientchallenge", "xyz"}}},
        {"a challenge response", {{"serverchallengeresp", std::string(64, 'b')}}},
        {"an unsigned secret", {{"clientpairingsecret", std::string(96, 'c')}}},
        {"a secret signed by another key", {{"clientpairingsecret", strangerSigned}}},
        {"a fresh start with another certificate",
         {{"phrase", "getservercert"},
          {"salt", std::string(32, 'd')},
          {"clientcert", common::hex(common::view(stranger.certPEM))}}},
        {"a malformed start", {{"phrase", "getservercert"}, {"salt", "0"}}},
        {"an unknown step", {{"phrase", "unpair"}}},
    };
    for (const bool code : {false, true}) {
        for (const auto& b : bystanders) {
            SCOPED_TRACE(std::string(code ? "code, " : "PIN, ") + b.what);
            PairingManagerFixture f;
            int struck = 0;
            // Refused, or answered without any effect on the record.
            const auto strike = [&] {
                const auto before = f.manager->get("victim");
                f.request(f.target("victim", b.items));
                const auto after = f.manager->get("victim");
                ASSERT_TRUE(after);
                EXPECT_EQ(after->serial, before->serial);
                EXPECT_EQ(after->salt, before->salt);
                EXPECT_EQ(after->key, before->key);
                EXPECT_EQ(after->serverSecret.has_value(), after->step >= 2);
                ++struck;
            };
            f.manager->setPinProvider([&](const std::string&, PairingManager::PinCompletion done) {
                strike();
                done(std::string("1234"));
            });
            const std::string secret = code ? f.window->open() : "1234";
            const auto transport = [&](const std::string& target, bool) {
                if (f.manager->get("victim")) strike();
                return f.request(target);
            };
            const auto result =
                GameStreamTestClient::pair(transport, pairingManagerLaptop(), "victim", secret, code, std::nullopt);
            ASSERT_TRUE(result.paired) << result.failure;
            EXPECT_GE(struck, 3);
            EXPECT_TRUE(f.state.isPaired(pairingManagerLaptop().fingerprint()));
            EXPECT_FALSE(f.state.isPaired(stranger.fingerprint()));
        }
    }
}

TEST(PairingManager, DeclinedDialogHoldsTheAddressForFiveMinutes) {
    PairingManagerFixture f;
    f.answerPins(std::nullopt);
    Log::Capture log;
    EXPECT_EQ(message(f.request(f.target("c1", f.certItems(common::Bytes(16, 2))))), "pairing cancelled");
    EXPECT_TRUE(log.contains("info [pair] pairing cancelled; no new PIN request from 192.168.1.50 for 5 minutes"));
    EXPECT_FALSE(f.manager->get("c1"));

    f.answerPins("1234");
    const std::string declined =
        "pairing was declined on the Linux computer: wait 5 minutes, or use Pair a Laptop in Korvel on the Linux computer";
    f.clock.advance(299s);
    EXPECT_EQ(message(f.request(f.target("c1", f.certItems(common::Bytes(16, 2))))), declined);
    EXPECT_TRUE(log.contains("info [pair] refused a PIN request from 192.168.1.50: the last one from there was "
                             "declined on this computer"));
    // Code pairing from the same address still works.
    const auto byCode = f.pair("c1", f.window->open(), true);
    EXPECT_TRUE(byCode.paired) << byCode.failure;
    // Another address is not held.
    f.remote = "192.168.1.60";
    EXPECT_EQ(xmlElement(f.request(f.target("c5", f.certItems(common::Bytes(16, 2)))).body, "paired"), "1");
    // The hold ends when its time is reached (the other laptop's pairing,
    // which holds the dialog until it ends, gives up first).
    EXPECT_TRUE(f.manager->withdraw("c5", std::string("192.168.1.60")));
    f.remote = "192.168.1.50";
    f.clock.advance(1s);
    EXPECT_EQ(xmlElement(f.request(f.target("c6", f.certItems(common::Bytes(16, 2)))).body, "paired"), "1");
}

TEST(PairingManager, AClientThatGivesUpClosesItsDialogAndIsNotHeldOff) {
    struct Case {
        const char* name;
        const char* uniqueID;
        std::optional<std::string> address;
        bool withdrawn;
    };
    const Case cases[] = {
        {"the client itself", "c1", "192.168.1.50", true},
        {"another client", "c2", "192.168.1.50", false},
        {"the same uniqueid from elsewhere", "c1", "192.168.1.77", false},
        {"an unknown address", "c1", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairingManagerFixture f;
        PairingManager::PinCompletion answer;
        f.manager->setPinProvider([&](const std::string&, PairingManager::PinCompletion done) { answer = done; });
        int closed = 0;
        f.manager->setPinWithdrawal([&] { ++closed; });
        std::optional<HTTPResponse> reply;
        f.manager->handle(HTTPParser::splitTarget(f.target("c1", f.certItems(common::Bytes(16, 2)))).query, f.remote,
                          [&](HTTPResponse r) { reply = r; });
        ASSERT_TRUE(answer);
        EXPECT_EQ(f.manager->withdraw(c.uniqueID, c.address), c.withdrawn);
        EXPECT_FALSE(f.manager->withdraw(c.uniqueID, c.address)) << "withdrawn twice";
        EXPECT_EQ(closed, c.withdrawn ? 1 : 0);

        Log::Capture log;
        answer(std::nullopt);  // the dialog closes unanswered
        ASSERT_TRUE(reply);
        EXPECT_EQ(xmlAttribute(common::toString(reply->body), "root", "status_message"), "pairing cancelled");
        EXPECT_FALSE(f.manager->get("c1"));
        // Only a dialog someone at the host declined holds the address off.
        EXPECT_EQ(log.contains("info [pair] pairing cancelled; no new PIN request from 192.168.1.50 for 5 minutes"),
                  !c.withdrawn);
        f.answerPins("1234");
        const Answer again = f.request(f.target("c1", f.certItems(common::Bytes(16, 2))));
        EXPECT_EQ(xmlElement(again.body, "paired").value_or("0"), c.withdrawn ? "1" : "0") << message(again);
    }
    // Once the PIN is typed, the laptop giving up ends its pairing (once);
    // with nothing in progress there is nothing to withdraw.
    PairingManagerFixture f;
    f.answerPins("1234");
    ASSERT_EQ(xmlElement(f.request(f.target("c1", f.certItems(common::Bytes(16, 2)))).body, "paired"), "1");
    EXPECT_FALSE(f.manager->withdraw("c1", std::string("192.168.1.77"))) << "from elsewhere";
    EXPECT_TRUE(f.manager->withdraw("c1", f.remote));
    EXPECT_FALSE(f.manager->get("c1"));
    EXPECT_FALSE(f.manager->withdraw("c1", f.remote));
    EXPECT_FALSE(f.manager->withdraw("nobody", f.remote));
}

// A stranger asks for a PIN, gives up and asks again, twice a second for
// twenty seconds, while the laptop at another address asks every second:
// after two withdrawals the stranger is held off as if declined, the
// laptop gets the dialog, and the stranger's second dialog said it asked
// before.
TEST(PairingManager, AskingAndGivingUpOverAndOverKeepsNoOneElseFromTheDialog) {
    PairingManagerFixture f;
    // The dialog: open until answered or withdrawn.
    std::map<std::string, PairingManager::PinCompletion> open;
    std::vector<std::pair<std::string, int>> shown;  // who, and how often its group asked
    f.manager->setPinProvider([&](const std::string& id, PairingManager::PinCompletion done) {
        shown.emplace_back(id, f.manager->get(id)->asks);
        open[id] = std::move(done);
    });
    f.manager->setPinWithdrawal([&] {
        auto closing = std::exchange(open, {});
        for (auto& [id, done] : closing) done(std::nullopt);
    });
    const std::string laptop = "192.168.1.50";
    const std::string stranger = "192.168.1.66";
    // Asks for a PIN; the answer comes when the dialog ends, or at once.
    std::vector<std::string> answers;
    const auto ask = [&](const std::string& id, const std::string& address) {
        const ClientIdentity& who = id == "laptop" ? pairingManagerLaptop() : otherClient(1);
        f.manager->handle(HTTPParser::splitTarget(f.target(id, f.certItems(common::Bytes(16, 1), who))).query, address,
                          [&answers, id](HTTPResponse r) {
                              answers.push_back(id + ": " + xmlAttribute(common::toString(r.body), "root",
                                                                         "status_message")
                                                                .value_or("(paired)"));
                          });
    };
    Log::Capture log;
    int laptopTries = 0;
    for (int step = 0; step < 40 && open.count("laptop") == 0; ++step) {
        ask("s", stranger);
        if (step % 2 == 1) {
            // The laptop asks while the stranger's dialog is open.
            ++laptopTries;
            ask("laptop", laptop);
        }
        f.manager->withdraw("s", stranger);
        f.clock.advance(500ms);
    }
    EXPECT_EQ(open.count("laptop"), 1u) << "after " << laptopTries << " tries";
    EXPECT_EQ(laptopTries, 2);
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, int>>{{"s", 1}, {"s", 2}, {"laptop", 1}}));
    EXPECT_EQ(answers, (std::vector<std::string>{"s: pairing cancelled",
                                                 "laptop: " + std::string(PairingManager::busyMessage),
                                                 "s: pairing cancelled",
                                                 "s: " + std::string(PairingManager::withdrawnMessage),
                                                 "s: " + std::string(PairingManager::withdrawnMessage)}));
    EXPECT_TRUE(log.contains("info [pair] no new PIN request from 192.168.1.66, with its certificate or with its "
                             "uniqueid for 5 minutes: s at 192.168.1.66 gave up 2 requests within 5 minutes"));
    // The hold ends as a decline's does.
    f.clock.advance(PairingManager::declinedWait);
    answers.clear();
    open.at("laptop")(std::string("1234"));
    ask("s", stranger);
    EXPECT_EQ(answers, (std::vector<std::string>{"laptop: (paired)", "s: " + std::string(PairingManager::busyMessage)}));
}

// Strangers in the laptop's IPv6 /64 are declined: the first decline holds
// only its own address, and the laptop's request goes on; a second one
// within 5 minutes holds the /64, but never an address where a paired
// client was seen, nor one the person unblocked; an address's own decline
// holds it all the same. A block holds the stranger's address and who it is,
// not the /64.
TEST(PairingManager, AnIPv6GroupIsHeldOnlyAfterASecondDecline) {
    const std::string stranger = "2001:db8:1:2::66";
    const std::string other = "2001:db8:1:2::77";
    const std::string laptop = "2001:db8:1:2::50";
    const std::string neighbour = "2001:db8:1:2::88";
    for (const bool block : {false, true}) {
        SCOPED_TRACE(block ? "blocked" : "declined");
        PairingManagerFixture f;
        // Strangers ("s…") are declined (or blocked); the others' PINs are typed.
        f.manager->setPinProvider([&](const std::string& id, PairingManager::PinCompletion done) {
            if (id[0] != 's') return done(std::string("1234"));
            if (block) f.manager->block(id);
            done(std::nullopt);
        });
        // What a request gets: "dialog" when its PIN dialog was shown and
        // answered (its pairing is then given up, freeing the dialog).
        const auto asks = [&](const std::string& address, const std::string& id, int who) {
            f.remote = address;
            const Answer a = f.request(f.target(id, f.certItems(common::Bytes(16, 3), otherClient(who))));
            if (xmlElement(a.body, "paired") != "1") return message(a);
            f.manager->withdraw(id, address);
            return std::string("dialog");
        };
        const std::string refusal = block ? PairingManager::blockedMessage : PairingManager::declinedMessage;
        EXPECT_EQ(asks(stranger, "s1", 1), "pairing cancelled");
        EXPECT_EQ(asks(laptop, "laptop", 3), "dialog");
        EXPECT_EQ(asks(stranger, "x", 4), refusal) << "its address";
        if (block) {
            // Who it is, from elsewhere; and not the /64.
            EXPECT_EQ(asks("2001:db8:9::1", "s1", 5), refusal) << "its uniqueid";
            EXPECT_EQ(asks("2001:db8:9::2", "y", 1), refusal) << "its certificate";
            EXPECT_EQ(asks(neighbour, "n", 6), "dialog");
            const auto held = f.manager->heldOff();
            ASSERT_EQ(held.size(), 3u);
            for (const auto& h : held) {
                EXPECT_TRUE(h.blocked);
                EXPECT_EQ(h.addresses, std::vector<std::string>{stranger});
            }
            continue;
        }
        EXPECT_EQ(asks(other, "s2", 2), "pairing cancelled");
        // Now the /64 is held.
        EXPECT_EQ(asks(neighbour, "n", 6), refusal);
        EXPECT_EQ(asks(laptop, "laptop", 3), refusal);
        const auto held = f.manager->heldOff();
        const auto group = std::find_if(held.begin(), held.end(), [](const auto& h) { return h.group == "2001:db8:1:2::/64"; });
        ASSERT_NE(group, held.end());
        EXPECT_EQ(group->addresses, std::vector<std::string>{other});

        // The laptop is seen as a paired client: its own requests go on.
        f.manager->pairedClientSeen(laptop);
        EXPECT_EQ(asks(laptop, "laptop", 3), "dialog");
        EXPECT_EQ(asks(stranger, "s1", 1), refusal);
        // The person lets the neighbour ask again.
        f.manager->unblock(neighbour);
        EXPECT_EQ(asks(neighbour, "n", 6), "dialog");
        // Five minutes later it is over.
        f.clock.advance(PairingManager::declinedWait);
        EXPECT_EQ(asks("2001:db8:1:2::99", "z", 7), "dialog");
    }
    // A laptop that pairs from an address is known there from then on.
    PairingManagerFixture f;
    f.remote = laptop;
    const auto paired = f.pair("laptop", f.window->open(), true);
    ASSERT_TRUE(paired.paired) << paired.failure;
    f.answerPins(std::nullopt);
    for (const auto& [address, id] : {std::pair{stranger, "s1"}, std::pair{other, "s2"}}) {
        f.remote = address;
        EXPECT_EQ(message(f.request(f.target(id, f.certItems(common::Bytes(16, 1), otherClient(1))))), "pairing cancelled");
    }
    f.remote = neighbour;
    EXPECT_EQ(message(f.request(f.target("n", f.certItems(common::Bytes(16, 1), otherClient(2))))),
              PairingManager::declinedMessage);
    f.remote = laptop;
    EXPECT_EQ(message(f.request(f.target("again", f.certItems(common::Bytes(16, 1))))), "pairing cancelled");
}

// One client identity asks for a PIN and gives up again from 200 addresses
// of the network, ten a second, while the laptop asks: after two give-ups
// it is held off wherever it asks from, and the laptop pairs within 2 s of
// asking. The dialogs it was shown said how often and from how many
// addresses it asked.
TEST(PairingManager, ARequesterOfManyAddressesIsOneAndTheLaptopPairsWithinTwoSeconds) {
    PairingManagerFixture f;
    std::map<std::string, PairingManager::PinCompletion> open;
    std::vector<std::pair<int, int>> strangerDialogs;  // asks, addresses
    // The stranger's dialog stays open until it gives up; the laptop's PIN
    // is typed at once.
    f.manager->setPinProvider([&](const std::string& id, PairingManager::PinCompletion done) {
        if (id == "laptop") return done(std::string("4821"));
        const auto pending = f.manager->get(id);
        strangerDialogs.emplace_back(pending->asks, pending->askAddresses);
        open[id] = std::move(done);
    });
    f.manager->setPinWithdrawal([&] {
        auto closing = std::exchange(open, {});
        for (auto& [id, done] : closing) done(std::nullopt);
    });
    const auto strangerAsks = [&](const std::string& address) {
        auto answered = std::make_shared<bool>(false);
        f.manager->handle(HTTPParser::splitTarget(f.target("s", f.certItems(common::Bytes(16, 1), otherClient(1)))).query,
                          address, [answered](HTTPResponse) { *answered = true; });
        return !*answered;  // its dialog is open
    };
    Log::Capture log;
    std::optional<common::SteadyTime> laptopAsked, laptopPaired;
    int strangersDialogs = 0;
    for (int n = 1; n <= 200; ++n) {
        const std::string address = "10.0." + std::to_string(n / 100) + "." + std::to_string(n % 100 + 1);
        if (strangerAsks(address)) ++strangersDialogs;
        // The laptop asks, and again each second until it pairs.
        if (n == 2) laptopAsked = f.clock.now();
        if (laptopAsked && !laptopPaired && (f.clock.now() - *laptopAsked) % 1s == 0ms) {
            const auto result = f.pair("laptop", "4821", false);
            if (result.paired) laptopPaired = f.clock.now();
            else EXPECT_EQ(result.failure, PairingManager::busyMessage);
        }
        f.manager->withdraw("s", address);
        f.clock.advance(100ms);
    }
    ASSERT_TRUE(laptopPaired);
    EXPECT_LE(*laptopPaired - *laptopAsked, 2s);
    EXPECT_TRUE(f.state.isPaired(pairingManagerLaptop().fingerprint()));
    EXPECT_EQ(strangersDialogs, 2);
    EXPECT_EQ(strangerDialogs, (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}}));
    // One line said it was held; its refusals are lines of their addresses.
    EXPECT_EQ(log.count("gave up 2 requests within 5 minutes"), 1u);
    EXPECT_EQ(log.count("refused a PIN request from s at 10.0.1.1: its requests were given up again too often"), 1u);

    // The person blocks it instead: its dialog never shows again, from any
    // of the addresses.
    PairingManagerFixture g;
    int shown = 0;
    g.manager->setPinProvider([&](const std::string& id, PairingManager::PinCompletion done) {
        ++shown;
        g.manager->block(id);
        done(std::nullopt);
    });
    for (int n = 1; n <= 200; ++n) {
        g.remote = "10.0." + std::to_string(n / 100) + "." + std::to_string(n % 100 + 1);
        const Answer a = g.request(g.target("s", g.certItems(common::Bytes(16, 1), otherClient(1))));
        EXPECT_EQ(message(a), n == 1 ? std::string("pairing cancelled") : std::string(PairingManager::blockedMessage));
        g.clock.advance(100ms);
    }
    EXPECT_EQ(shown, 1);
    g.answerPins("4821");
    g.remote = "192.168.1.50";
    const auto paired = g.pair("laptop", "4821", false);
    EXPECT_TRUE(paired.paired) << paired.failure;
}

// While its PIN is awaited, the requester asks again under its uniqueid
// with another certificate: that is refused (one line), the dialog stays
// the first certificate's, and the person's block covers the certificate
// the dialog was shown for, its uniqueid and its address.
TEST(PairingManager, ACertificateChangedBeforeThePinTakesNothingOver) {
    PairingManagerFixture f;
    PairingManager::PinCompletion answer;
    f.manager->setPinProvider([&](const std::string&, PairingManager::PinCompletion done) { answer = done; });
    std::optional<HTTPResponse> first;
    f.manager->handle(HTTPParser::splitTarget(f.target("c1", f.certItems(common::Bytes(16, 1), otherClient(1)))).query,
                      f.remote, [&](HTTPResponse r) { first = r; });
    ASSERT_TRUE(answer);
    Log::Capture log;
    EXPECT_EQ(message(f.request(f.target("c1", f.certItems(common::Bytes(16, 2), otherClient(2))))),
              "another pairing of this client is in progress");
    EXPECT_EQ(log.count("another pairing of this client is in progress"), 1u);
    EXPECT_EQ(f.manager->get("c1")->clientCertDER, otherClient(1).certDER);
    f.manager->block("c1");
    answer(std::nullopt);
    ASSERT_TRUE(first);
    f.answerPins("1234");
    struct Case {
        const char* name;
        const char* address;
        const char* id;
        int who;
        bool blocked;
    } cases[] = {
        {"its certificate elsewhere", "192.168.1.70", "c7", 1, true},
        {"its uniqueid elsewhere", "192.168.1.71", "c1", 2, true},
        {"its address", "192.168.1.50", "c8", 3, true},
        {"the other certificate elsewhere", "192.168.1.72", "c9", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.remote = c.address;
        const Answer a = f.request(f.target(c.id, f.certItems(common::Bytes(16, 3), otherClient(c.who))));
        EXPECT_EQ(message(a) == PairingManager::blockedMessage, c.blocked) << message(a);
        if (!c.blocked) EXPECT_TRUE(f.manager->withdraw(c.id, c.address));
    }
}

// Requesters that are each new (their own certificate, uniqueid and
// address) ask and give up: past six give-ups within a minute PIN requests
// wait until the minute has passed, except from where a paired client was
// seen; code pairing goes on.
TEST(PairingManager, GiveUpsOfAnyoneAreCappedPerMinute) {
    PairingManagerFixture f;
    std::map<std::string, PairingManager::PinCompletion> open;
    f.manager->setPinProvider([&](const std::string& id, PairingManager::PinCompletion done) { open[id] = std::move(done); });
    f.manager->setPinWithdrawal([&] {
        auto closing = std::exchange(open, {});
        for (auto& [id, done] : closing) done(std::nullopt);
    });
    // What a request was answered at once; "(none)" while its dialog is open.
    const auto ask = [&](const std::string& id, const std::string& address, const ClientIdentity& who) {
        auto said = std::make_shared<std::string>("(none)");
        f.manager->handle(HTTPParser::splitTarget(f.target(id, f.certItems(common::Bytes(16, 1), who))).query, address,
                          [said](HTTPResponse r) {
                              *said = xmlAttribute(common::toString(r.body), "root", "status_message").value_or("");
                          });
        return std::string(*said);
    };
    for (int n = 0; n < PairingManager::maxGiveUpsPerMinute; ++n) {
        const std::string id = "s" + std::to_string(n);
        const std::string address = "10.0.0." + std::to_string(n + 1);
        EXPECT_EQ(ask(id, address, otherClient(10 + n)), "(none)") << "its dialog is open";
        EXPECT_TRUE(f.manager->withdraw(id, address));
        f.clock.advance(5s);
    }
    EXPECT_EQ(ask("t", "10.0.1.1", otherClient(20)), PairingManager::givenUpMessage);
    f.manager->pairedClientSeen("192.168.1.50");
    EXPECT_EQ(ask("laptop", "192.168.1.50", pairingManagerLaptop()), "(none)");
    EXPECT_TRUE(f.manager->withdraw("laptop", "192.168.1.50"));
    const auto byCode = f.pair("t", f.window->open(), true, std::nullopt, otherClient(20));
    EXPECT_TRUE(byCode.paired) << byCode.failure;
    // A minute after the first give-up, one of them has gone by.
    f.clock.advance(60s - 5s * (PairingManager::maxGiveUpsPerMinute - 1));
    EXPECT_EQ(ask("u", "10.0.1.2", otherClient(21)), "(none)");
}

TEST(PairingManager, LatePinDoesNotTouchACodePairingThatReplacedIt) {
    for (const std::optional<std::string>& pin : {std::optional<std::string>("1234"), std::optional<std::string>()}) {
        PairingManagerFixture f;
        PairingManager::PinCompletion later;
        f.manager->setPinProvider([&](const std::string&, PairingManager::PinCompletion done) { later = done; });
        std::optional<HTTPResponse> first;
        f.manager->handle(HTTPParser::splitTarget(f.target("c1", f.certItems(common::Bytes(16, 2)))).query, f.remote,
                          [&](HTTPResponse r) { first = r; });
        const std::string code = f.window->open();
        auto items = f.certItems(common::Bytes(16, 4));
        items["tvcode"] = "1";
        ASSERT_EQ(xmlElement(f.request(f.target("c1", items)).body, "paired"), "1");
        const auto codeRecord = *f.manager->get("c1");
        ASSERT_EQ(codeRecord.code, code);

        later(pin);  // typed or declined after the code pairing began
        ASSERT_TRUE(first);
        const auto after = f.manager->get("c1");
        ASSERT_TRUE(after) << (pin ? "typed" : "declined");
        EXPECT_EQ(after->key, codeRecord.key);
        EXPECT_EQ(after->salt, codeRecord.salt);
        EXPECT_EQ(after->step, 1);
        EXPECT_EQ(after->code, code);
    }
}

}  // namespace
}  // namespace tolvane
