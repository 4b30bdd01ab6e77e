/*
 * Runs a real file server on loopback and checks its answers on the wire, on disk, in the log and
 * in its counters. The main fixture builds the clock, scheduler, host state and pacer, then the
 * server that points at them, and gives it hooks that read fixture fields, so a test changes the
 * server's behaviour by changing a field. In the fixtures time is manual: deadlines, pacing and
 * retries move when a test advances the clock, while the server's threads run in real time, so
 * effects of an advance are polled for. A second fixture starts with the port taken, and the last
 * test runs on the system clock against a crowd.
 */
#include "HostCore/Clipboard/FileServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Clipboard/testing/FileTestClient.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/Core/testing/ConnectionFlood.h"
#include "HostCore/Core/testing/FailingEventfd.h"
#include "HostCore/Core/testing/TlsObjects.h"
#include "Platform/linux/FileManagerFinder.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ClientIdentity;
using testing::FileTestConnection;

using common::testing::waitFor;

// Hashes the bytes of the text as they stand, to compare with the "sha256" field in the reply to a
// finished upload.
std::string fileServerSha(std::string_view s) {
    return common::hex(common::crypto::sha256(common::Bytes(s.begin(), s.end())));
}

// Content-Length is counted from `body`, so a request without one still says 0. `headers` goes in
// as it is and must end each of its lines with \r\n. Tests that announce more bytes than they send
// write their request by hand.
std::string fileServerRequest(const std::string& line, const std::string& body = "", const std::string& headers = "") {
    return line + " HTTP/1.1\r\nHost: mac\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Client identities are slow to make; every test shares two.
const ClientIdentity& pairedClient() {
    // Made at the first call and kept until the process ends, so the reference and the address
    // used as a default argument stay valid across tests.
    static const ClientIdentity id = ClientIdentity::generate("Paired");
    return id;
}
// Has a certificate of its own that SetUp does not pair, which is a different case from a client
// with no certificate. Pairing it in a test makes it a second laptop.
const ClientIdentity& strangerClient() {
    static const ClientIdentity id = ClientIdentity::generate("Stranger");
    return id;
}

// A started server on a free port with a manual clock, a paired client, a
// session that answers, and its own pacer.
struct FileServerTest : ::testing::Test {
    // Declared first and so destroyed last: the state, the identity and the server have paths
    // below this folder.
    common::testing::TempDir dir;
    // Staging folders go below the cache folder on the destination's volume.
    common::testing::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").c_str()};
    // The scheduler, the problems, the pacer and the drop store share this clock, so one advance
    // moves timers, pacing and drop expiry together.
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    HostProblems problems{clock};
    HostState state{dir / "state", std::nullopt, false, problems};
    ServerIdentity identity{dir / "state", true};
    FilePacer pacer{clock};
    fs::path downloads = dir / "Downloads";
    fs::path other = dir / "Other";
    // Atomic because the hooks read and count on the server's side while the test's thread sets
    // and checks them.
    std::atomic<bool> locked{false};
    std::atomic<bool> hasSession{true};
    std::atomic<int> pointerMoves{0};
    // What the free-space hook returns. Left empty it gives no figure and drops go through; at
    // 100, a drop of 5000 bytes is refused with 507.
    std::optional<std::int64_t> free;
    // Where drops land; none: `downloads` and `other`.
    std::shared_ptr<platform::Finder> finder;
    // Optional so that it can be built in SetUp, once a derived fixture has set its fields, and
    // destroyed in TearDown.
    std::optional<FileServer> server;

    // A derived fixture has to set `finder` before it calls this, since the options take it when
    // the server is built. Pairing comes before the start, so the first connection is already
    // known.
    void SetUp() override {
        fs::create_directories(downloads);
        fs::create_directories(other);
        state.addPaired("laptop", pairedClient().fingerprint(), "Anna's laptop");
        FileServer::Options o;
        // With 0 the system picks a free port, so tests can run side by side; the number is known
        // from boundPort() once the server has started.
        o.port = 0;
        o.scheduler = &scheduler;
        o.problems = &problems;
        o.pacer = &pacer;
        o.bindAddress = "127.0.0.1";
        o.drops = std::make_shared<DropStore>(DropStore::Options{&clock, nullptr, nullptr});
        o.finder = finder;
        server.emplace(identity, state, o);
        // Gives no session both when none is streaming and when the fingerprint is another
        // client's. `locked` is copied at the call, so a changed value counts from the next
        // session that is asked for.
        server->setSession([this](const std::string& fp) -> std::optional<FileSession> {
            if (!hasSession || fp != pairedClient().fingerprint()) return std::nullopt;
            FileSession s;
            s.isLocked = locked;
            // Hands the point back unscaled and counts the call, which lets a test tell whether a
            // request's position was used at all.
            s.movePointer = [this](int x, int y, int, int) -> std::optional<platform::Point> {
                ++pointerMoves;
                return platform::Point{double(x), double(y)};
            };
            return s;
        });
        // With a finder the two folder hooks stay unset, and the places come from the finder.
        if (!finder) {
            server->setDownloads([this] { return FileServer::Place{downloads, "Downloads"}; });
            server->setFolderAt([this](platform::Point) { return FileServer::Place{other, "Other"}; });
        }
        server->setFreeSpace([this](const fs::path&) { return free; });
        ASSERT_TRUE(server->start().ok());
        ASSERT_NE(server->boundPort(), 0);
    }
    // Ends the server before any member goes. Members of a derived fixture would otherwise be
    // destroyed first, while the server was still running.
    void TearDown() override { server.reset(); }

    std::uint16_t port() const { return server->boundPort(); }
    // A null `id` connects without a client certificate.
    std::unique_ptr<FileTestConnection> connect(const ClientIdentity* id = &pairedClient()) {
        return std::make_unique<FileTestConnection>(port(), id);
    }
    // One request on a fresh connection.
    testing::Answer ask(const std::string& raw) {
        // The connection lasts for this one call. A missing answer becomes a default Answer, so
        // the caller fails on the status or body it compares instead of reading an empty optional.
        auto c = connect();
        c->send(raw);
        return c->read().value_or(testing::Answer{});
    }
    // Two addresses fill every place with paired connections that shook
    // hands but never ask for anything, known as paired and past their grace.
    void fillWithPaired(std::vector<std::unique_ptr<FileTestConnection>>& held) {
        for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
            for (int i = 0; i < FileServer::maxConnectionsPerAddress; ++i) {
                held.push_back(std::make_unique<FileTestConnection>(port(), &pairedClient(), 5000ms, from));
                ASSERT_TRUE(held.back()->connected());
            }
        }
        ASSERT_TRUE(waitFor([&] { return server->admittedConnections() == FileServer::maxConnections; }));
        // The client's handshake ends before the server has read its last
        // flight: give the server's threads a moment to know them as paired.
        std::this_thread::sleep_for(200ms);
        // The grace is measured on the manual clock, so the sleep above does not use it up; this
        // step does.
        clock.advance(1s);
    }
    // `items` is the text of a JSON list and goes into the body unchanged. The drop belongs to the
    // paired client, as ask() connects with its certificate.
    std::string startDrop(const std::string& items) {
        const auto a = ask(fileServerRequest("POST /tv/drop", R"({"items":)" + items + "}"));
        EXPECT_EQ(a.status, 200) << a.body;
        // In {"folder":"Downloads","id":"0123456789abcdef"} the search stops at the quote before
        // id; the six characters of "id":" are skipped and the 16 after them are the id. Without
        // an id the result is empty.
        const auto at = a.body.find("\"id\":\"");
        return at == std::string::npos ? "" : a.body.substr(at + 6, 16);
    }
};

// Follows one drop from its start to the placed files without reconnecting. The drop has a single
// file, which is index 0 in the upload's path.
TEST_F(FileServerTest, UploadsAreStagedAndPlacedOnOneKeptConnection) {
    Log::Capture log;
    const auto c = connect();
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->send(fileServerRequest("POST /tv/drop", R"({"items":[{"path":"a.txt","size":11},{"path":"d","dir":true}]})")));
    const auto started = c->read();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200);
    EXPECT_EQ(started->headers.at("Content-Type"), "application/json");
    // The id differs from run to run, so the body is compared by length with a sample: the same
    // folder name and an id of 16 characters give the same size.
    ASSERT_EQ(started->body.size(), std::string(R"({"folder":"Downloads","id":"0123456789abcdef"})").size());
    const std::string id = started->body.substr(started->body.find("\"id\":\"") + 6, 16);
    EXPECT_TRUE(log.contains("info [files] drop " + id + " from Anna's laptop: 1 file(s), 1 folder(s), 0.0 MB into " +
                             downloads.string()));

    // The upload, with the next request right behind its body.
    c->send(fileServerRequest("PUT /tv/drop/" + id + "/0", "hello world") + fileServerRequest("GET /tv/drop/" + id + "/0"));
    // Both requests left in one write. The server has to end the body after its 11 bytes and take
    // what follows as the next head, and the answers come back in the order of the requests.
    const auto put = c->read();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200);
    EXPECT_EQ(put->body, R"({"complete":true,"received":11,"sha256":")" + fileServerSha("hello world") + "\"}");
    const auto status = c->read();
    ASSERT_TRUE(status);
    // Asking about a finished file gives the same JSON as its upload did, hash included, so a
    // client that lost the first answer can still learn the result.
    EXPECT_EQ(status->body, put->body);
    EXPECT_EQ(common::readTextFile(downloads / "a.txt"), "hello world");
    // A folder entry needs no upload of its own: the drop is finished once its one file is
    // complete.
    EXPECT_TRUE(fs::is_directory(downloads / "d"));
    EXPECT_TRUE(fs::is_empty(dir / "cache/Korvel/Drops"));  // the finished drop's staging is gone
}

// The state of an upload belongs to the drop and not to the connection, so the three later
// requests, each on a fresh connection, find what the broken one left.
TEST_F(FileServerTest, ABrokenUploadResumesFromWhatWasReceived) {
    const auto id = startDrop(R"([{"path":"f.bin","size":10}])");
    {
        auto c = connect();
        // Announces ten bytes and sends five, which the request helper cannot do because it counts
        // the body.
        c->send("PUT /tv/drop/" + id + "/0 HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234");
        // The five bytes must have reached the drop before the scope ends and the client hangs up;
        // otherwise the count checked below would depend on timing.
        ASSERT_TRUE(waitFor([&] { return server->drops()->status(id, 0, pairedClient().fingerprint())->received == 5; }));
    }  // the client goes away mid-body
    EXPECT_EQ(ask(fileServerRequest("GET /tv/drop/" + id + "/0")).body, R"({"complete":false,"received":5})");
    // Offset 3 is inside the file but not where it ends. The 409 names the five bytes held, so the
    // client knows where to go on, and the stored part stays as it was: the upload from 5 still
    // fits.
    const auto wrongOffset = ask(fileServerRequest("PUT /tv/drop/" + id + "/0?offset=3", "3456789"));
    EXPECT_EQ(wrongOffset.status, 409);
    EXPECT_EQ(wrongOffset.body, R"({"received":5})");
    const auto resumed = ask(fileServerRequest("PUT /tv/drop/" + id + "/0?offset=5", "56789"));
    EXPECT_EQ(resumed.status, 200);
    // The hash covers all ten bytes, including the five that came over the first connection.
    EXPECT_EQ(resumed.body, R"({"complete":true,"received":10,"sha256":")" + fileServerSha("0123456789") + "\"}");
    EXPECT_EQ(common::readTextFile(downloads / "f.bin"), "0123456789");
}

// A client that sends Expect holds its body back until it hears from the server, so a refusal can
// spare it the upload.
TEST_F(FileServerTest, ContinueIsSentOnlyForAcceptedUploads) {
    const auto id = startDrop(R"([{"path":"f","size":4}])");
    {
        auto c = connect();
        // Nothing is stored yet, so offset 2 is refused. No 100 goes out, and the connection
        // closes: with two body bytes announced, whatever came next could not be told from a new
        // head.
        c->send("PUT /tv/drop/" + id + "/0?offset=2 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
        const auto a = c->read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 409);
        EXPECT_EQ(a->body, R"({"received":0})");
        EXPECT_EQ(a->headers.at("Connection"), "close");
        EXPECT_FALSE(c->sawContinue());
        EXPECT_TRUE(c->closedByServer());
    }
    auto c = connect();
    // The value is spelled with a capital C here and in lower case above: it is matched without
    // regard to case. The body is sent without waiting, and sawContinue() tells whether the
    // interim answer came in before the final one.
    c->send("PUT /tv/drop/" + id + "/0 HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n");
    c->send("abcd");
    const auto a = c->read();
    ASSERT_TRUE(a);
    EXPECT_TRUE(c->sawContinue());
    EXPECT_EQ(a->status, 200);
}

// Each row sets the session and lock fields and posts one body; a last part checks the space
// limit. A refused drop must leave nothing on disk.
TEST_F(FileServerTest, DropStartRefusals) {
    // The locked row sends a body that isn't JSON and still gets 423, so the lock is checked
    // before the body is parsed. The nested row puts 100000 open brackets where a path belongs: it
    // must end in a plain 400 and not exhaust the stack.
    struct Case {
        const char* name;
        bool session;
        bool locked;
        std::string body;
        int status;
        std::string json;
    } cases[] = {
        {"no session", false, false, R"({"items":[]})", 409, R"({"error":"no session is streaming to this laptop"})"},
        {"locked before the body", true, true, "not json", 423, R"({"error":"the Linux computer is locked"})"},
        {"not an object", true, false, "[1]", 400, R"({"error":"the body isn't a JSON object"})"},
        {"no items", true, false, "{}", 400, R"({"error":"items must be a list"})"},
        {"escaping path", true, false, R"({"items":[{"path":"../x","size":1}]})", 400,
         R"({"error":"bad path \"../x\""})"},
        {"absolute path", true, false, R"({"items":[{"path":"/etc/cron.d/x","size":1}]})", 400,
         R"({"error":"bad path \"/etc/cron.d/x\""})"},
        {"deeply nested", true, false, R"({"items":[{"path":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}",
         400, R"({"error":"bad path "})"},
        {"hidden parent", true, false, R"({"items":[{"path":"a/../../x","size":1}]})", 400,
         R"({"error":"bad path \"a/../../x\""})"},
    };
    // The session hook reads both fields when a drop is asked for, so setting them before the
    // request is enough and one server serves all rows.
    for (const auto& c : cases) {
        hasSession = c.session;
        locked = c.locked;
        const auto a = ask(fileServerRequest("POST /tv/drop", c.body));
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.body, c.json) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(downloads));
    // "../x" taken from the downloads folder would end up here, one level above it.
    EXPECT_FALSE(fs::exists(dir / "x"));

    hasSession = true;
    locked = false;
    // 5000 bytes wanted against 100 free gives 507, with both figures in the body.
    free = 100;
    Log::Capture log;
    const auto a = ask(fileServerRequest("POST /tv/drop", R"({"items":[{"path":"big","size":5000}]})"));
    EXPECT_EQ(a.status, 507);
    EXPECT_EQ(a.headers.at("Content-Length"), std::to_string(a.body.size()));
    EXPECT_EQ(a.body, R"({"free":100,"needed":5000})");
    EXPECT_TRUE(log.contains("WARN [files] drop refused: noSpace(needed: 5000, free: 100)"));
    // The free space is still 100 here. Blanks are no JSON object, so the answer is 400: the body
    // is judged before the space is.
    EXPECT_TRUE(ask(fileServerRequest("POST /tv/drop", std::string(200, ' '), "")).status == 400);
}

// The same folder item is posted twice and differs just in the position that comes with it.
TEST_F(FileServerTest, ThePositionChoosesTheFolder) {
    // `extra` lands inside the object behind the item list, so it has to begin with a comma.
    const auto post = [&](const std::string& extra) {
        return ask(fileServerRequest("POST /tv/drop", R"({"items":[{"path":"d","dir":true}])" + extra + "}")).body;
    };
    // A reference width of 0 gives no scale to place x by. The position is passed over, the
    // pointer stays where it is and the drop goes to the downloads folder.
    EXPECT_NE(post(R"(,"x":10,"y":20,"refWidth":0,"refHeight":1080)").find(R"("folder":"Downloads")"),
              std::string::npos);
    EXPECT_EQ(pointerMoves, 0);
    // With a usable reference size the pointer is moved once and the folder at that point is
    // taken. The fraction in 10.7 is accepted.
    EXPECT_NE(post(R"(,"x":10.7,"y":20,"refWidth":1920,"refHeight":1080)").find(R"("folder":"Other")"),
              std::string::npos);
    EXPECT_EQ(pointerMoves, 1);
    EXPECT_TRUE(fs::is_directory(other / "d"));
}

// Without a finder or a folder set there is nowhere to put a drop.
TEST_F(FileServerTest, ADropWithoutAFolderIsRefused) {
    server->setDownloads(nullptr);
    server->setFolderAt(nullptr);
    // The request carries a usable position, so the refusal is not down to a missing one.
    const auto a = ask(fileServerRequest(
        "POST /tv/drop", R"({"items":[{"path":"d","dir":true}],"x":1,"y":2,"refWidth":10,"refHeight":10})"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, R"({"error":"no folder here receives drops"})");
}

// A German account as xdg-user-dirs names its folders: the desktop is
// ~/Schreibtisch, the downloads folder lies outside the home folder and is
// not made yet. Drops go there, by those names, never to ~/Desktop or
// ~/Downloads.
struct FileServerUserDirs : FileServerTest {
    // The base is built before these members, so `dir` already exists. The environment is set
    // during construction too, which is before SetUp makes the finder.
    fs::path home = dir / "home";
    fs::path inbox = dir / "Eingang";
    common::testing::ScopedEnv homeEnv{"HOME", home.c_str()};
    common::testing::ScopedEnv configEnv{"XDG_CONFIG_HOME", (dir / "config").c_str()};

    void SetUp() override {
        fs::create_directories(home / "Schreibtisch");
        fs::create_directories(dir / "config");
        // The two entries show both forms this file format has: one path relative to $HOME and one
        // absolute.
        ASSERT_TRUE(common::writeFile(dir / "config/user-dirs.dirs",
                                      common::view("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                   "XDG_DOWNLOAD_DIR=\"" + inbox.string() + "\"\n")));
        // Must come before the base's SetUp, which passes the finder to the server and leaves the
        // folder hooks unset because there is one.
        finder = std::make_shared<platform::FileManagerFinder>();  // no display: every point is the bare desktop
        FileServerTest::SetUp();
    }
    // Starts a one-file drop and uploads the file; the folder's name shown.
    std::string drop(const std::string& position, const std::string& file) {
        // `position` is either empty or JSON text that begins with a comma. The size of 2 matches
        // the body "hi", so the one upload below completes the drop and places the file.
        const auto a = ask(fileServerRequest("POST /tv/drop", R"({"items":[{"path":")" + file + R"(","size":2}])" +
                                                                  position + "}"));
        EXPECT_EQ(a.status, 200) << a.body;
        const auto at = a.body.find("\"id\":\"");
        if (at == std::string::npos) return "";
        const auto put = ask(fileServerRequest("PUT /tv/drop/" + a.body.substr(at + 6, 16) + "/0", "hi"));
        EXPECT_EQ(put.status, 200) << put.body;
        return nlohmann::json::parse(a.body, nullptr, false).value("folder", "");
    }
};

// Checks both ways to a folder: without a position the downloads folder is used, with one the
// desktop under the pointer.
TEST_F(FileServerUserDirs, DropsLandInThePersonsFolders) {
    EXPECT_EQ(drop("", "plain.txt"), "Eingang");
    EXPECT_EQ(common::readTextFile(inbox / "plain.txt"), "hi");
    EXPECT_EQ(fs::status(inbox).permissions(), fs::perms::owner_all);  // made when missing, private
    EXPECT_EQ(drop(R"(,"x":10,"y":20,"refWidth":1920,"refHeight":1080)", "placed.txt"), "Schreibtisch");
    EXPECT_EQ(common::readTextFile(home / "Schreibtisch" / "placed.txt"), "hi");
    // Neither English name may turn up as a fallback beside the configured folders.
    EXPECT_FALSE(fs::exists(home / "Desktop"));
    EXPECT_FALSE(fs::exists(home / "Downloads"));
}

// Checks the connection's fate along with each answer, because a wrong choice there spoils the
// request that follows.
TEST_F(FileServerTest, MalformedAndUnknownRequests) {
    // In these rows a refusal keeps the connection when the request had no body. It closes when a
    // body was announced or chunked, since unread body bytes would be taken for the next head, or
    // when the client asks for it in any letter case.
    struct Case {
        const char* name;
        std::string raw;
        int status;
        std::string json;
        bool closes;
    } cases[] = {
        {"unknown keeps", fileServerRequest("GET /tv/nothing"), 404, R"({"error":"not found"})", false},
        {"unknown with a body closes", fileServerRequest("PATCH /tv/drop", "x"), 404, R"({"error":"not found"})", true},
        {"unknown asking to close", fileServerRequest("GET /x", "", "Connection: Close\r\n"), 404, R"({"error":"not found"})",
         true},
        {"chunked", "POST /tv/drop HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, R"({"error":"bad request"})",
         true},
        {"status with a body", fileServerRequest("GET /tv/drop/abc/0", "x"), 400, R"({"error":"no body expected"})", true},
        {"bad offset", fileServerRequest("PUT /tv/drop/abc/0?offset=-1", "x"), 400, R"({"error":"bad offset"})", true},
        {"no such drop", fileServerRequest("GET /tv/drop/abc/0"), 404, R"({"error":"no such drop or file"})", false},
        {"negative index", fileServerRequest("PUT /tv/drop/abc/-1", "x"), 404, R"({"error":"no such drop or file"})", true},
        {"signed offset", fileServerRequest("PUT /tv/drop/abc/0?offset=+0", "x"), 404, R"({"error":"no such drop or file"})",
         true},
        {"cancel unknown", fileServerRequest("DELETE /tv/drop/abc"), 404, R"({"error":"no such drop or file"})", false},
        {"cancel with a body", fileServerRequest("DELETE /tv/drop/abc", "x"), 400, R"({"error":"no body expected"})",
         true},
        {"clipboard item with a body", fileServerRequest("GET /tv/clip/1/0", "x"), 400,
         R"({"error":"no body expected"})", true},
        {"item list too long", "POST /tv/drop HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", 400,
         R"({"error":"item list too long"})", true},
        {"traversal in the id", fileServerRequest("GET /tv/drop/..%2F..%2Fetc/0"), 404, R"({"error":"not found"})", false},
    };
    // Some rows pin down the order of the checks. Offset -1 stops at the offset check, while +0
    // counts as 0 and gets as far as the drop lookup. 8388609 is one more than 8 * 1024 * 1024 and
    // is refused on the announced length alone, as no body is sent.
    for (const auto& c : cases) {
        auto conn = connect();
        conn->send(c.raw);
        const auto a = conn->read();
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, c.status) << c.name;
        EXPECT_EQ(a->body, c.json) << c.name;
        // The header must be there exactly when the server is going to close; a kept connection
        // carries none.
        EXPECT_EQ(a->headers.count("Connection") == 1, c.closes) << c.name;
        if (c.closes) {
            EXPECT_TRUE(conn->closedByServer()) << c.name;
        }
    }
}

// The limit is 16384 bytes, not counting the blank line that ends the head.
TEST_F(FileServerTest, HeadLengthLimit) {
    auto exact = connect();
    // The request line with its \r\n is 20 bytes and "X: " is 3, so the filler brings the head to
    // exactly 16384. It has no end yet, and the server must go on waiting.
    exact->send("GET /tv/x HTTP/1.1\r\nX: " + std::string(16384 - 23, 'a'));
    auto over = connect();
    // One byte more makes 16385. The refusal comes although the end of the head has not arrived,
    // so a client cannot make the server buffer without limit.
    over->send("GET /tv/x HTTP/1.1\r\nX: " + std::string(16384 - 22, 'a'));
    const auto refused = over->read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, R"({"error":"request head too long"})");
    // The exact one still waits for its end.
    exact->send("\r\n\r\n");
    // The end marker takes the total past 16384 but does not count, so this is an ordinary request
    // for an unknown path.
    const auto answered = exact->read();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 404);
    // A head one byte over that comes whole, its end with it, is refused too.
    auto whole = connect();
    whole->send("GET /tv/x HTTP/1.1\r\nX: " + std::string(16384 - 22, 'a') + "\r\n\r\n");
    const auto alsoRefused = whole->read();
    ASSERT_TRUE(alsoRefused);
    EXPECT_EQ(alsoRefused->status, 400);
    EXPECT_EQ(alsoRefused->body, R"({"error":"request head too long"})");
}

// Covers three cases: a certificate that isn't paired, no certificate, and a pairing that is
// removed while the client is connected.
TEST_F(FileServerTest, UnpairedClientsAreRefused) {
    Log::Capture log;
    {
        auto c = connect(&strangerClient());
        c->send(fileServerRequest("GET /tv/drop/abc/0"));
        // The stranger gets no HTTP answer at all, not even a 401: the connection ends without a
        // byte of a reply.
        EXPECT_FALSE(c->read());
        EXPECT_TRUE(c->closedByServer());
        EXPECT_TRUE(c->rest().empty());
    }
    // The log line is written on the server's side, so it may come a moment after the client sees
    // the close.
    EXPECT_TRUE(waitFor([&] { return log.contains("WARN [files] refused a connection: client certificate is not paired"); }));
    {
        auto c = connect(nullptr);  // no certificate: no handshake
        c->send(fileServerRequest("GET /tv/drop/abc/0"));
        EXPECT_FALSE(c->read());
    }
    // Unpaired while connected: 401 at the next request.
    auto c = connect();
    c->send(fileServerRequest("GET /tv/drop/abc/0"));
    EXPECT_EQ(c->read().value_or(testing::Answer{}).status, 404);
    // Pairing is looked up again at each request, not just at the handshake: the same request on
    // the same connection gives 404 before this line and 401 after it.
    state.removePaired("laptop");
    c->send(fileServerRequest("GET /tv/drop/abc/0"));
    const auto a = c->read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401);
    EXPECT_EQ(a->body, R"({"error":"not paired"})");
    EXPECT_TRUE(c->closedByServer());
    EXPECT_TRUE(log.contains("WARN [files] refused GET /tv/drop/abc/0: client certificate is not paired"));
}

// Downloads come from a hook that the server asks for an item by client, sequence number and
// index; the bytes are then read in parts through the item's own function.
TEST_F(FileServerTest, ClipboardDownloads) {
    const std::string content = "0123456789";
    std::atomic<bool> failReads{false};
    // Knows a single item, number 7 index 0, and just for the paired client. An empty result
    // becomes the answer that the item is gone.
    server->setClipFile([&](const std::string& fp, std::uint32_t seq, int index) -> std::optional<ClipFile> {
        if (fp != pairedClient().fingerprint() || seq != 7 || index != 0) return std::nullopt;
        ClipFile f;
        f.size = static_cast<std::int64_t>(content.size());
        f.contentType = "image/png";
        // A read near the end returns fewer bytes than asked, because substr stops at the end of
        // the text. An empty optional means the read failed, which is different from an empty
        // part.
        f.read = [&](std::int64_t offset, int count) -> std::optional<common::Bytes> {
            if (failReads) return std::nullopt;
            const auto part = content.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
            return common::Bytes(part.begin(), part.end());
        };
        return f;
    });
    auto c = connect();
    // Three requests in one write, answered in order. Offset 10 equals the size and is valid: a
    // 200 with an empty body, which is what a client that already has everything gets.
    c->send(fileServerRequest("GET /tv/clip/7/0") + fileServerRequest("GET /tv/clip/7/0?offset=4") + fileServerRequest("GET /tv/clip/7/0?offset=10"));
    for (const std::string expected : {"0123456789", "456789", ""}) {
        const auto a = c->read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->headers.at("Content-Type"), "image/png");
        EXPECT_EQ(a->body, expected);
    }
    c->send(fileServerRequest("GET /tv/clip/8/0"));
    EXPECT_EQ(c->read().value_or(testing::Answer{}).body, R"({"error":"that clipboard item is gone"})");
    // One past the size is a bad offset. This refusal closes the connection although the request
    // had no body.
    c->send(fileServerRequest("GET /tv/clip/7/0?offset=11"));
    EXPECT_EQ(c->read().value_or(testing::Answer{}).body, R"({"error":"bad offset"})");
    EXPECT_TRUE(c->closedByServer());

    // The size is known before the first read, so a head promising ten bytes is already out when
    // the read fails. The status can no longer change; cutting the connection is how the client
    // learns that the body is short.
    failReads = true;
    auto broken = connect();
    broken->send(fileServerRequest("GET /tv/clip/7/0"));
    EXPECT_FALSE(broken->read());  // the head went out, the body never did
    EXPECT_NE(broken->rest().find("Content-Length: 10"), std::string::npos);
}

// Measures pacing in manual time: the clock is moved in small steps while a transfer runs, and the
// sum of the steps is how long the server made it wait.
TEST_F(FileServerTest, TransfersArePacedOnTheScheduler) {
    const std::string content(3'000'000, 'z');
    server->setClipFile([&](const std::string&, std::uint32_t, int) -> std::optional<ClipFile> {
        return ClipFile{static_cast<std::int64_t>(content.size()),
                        [&](std::int64_t offset, int count) -> std::optional<common::Bytes> {
                            return common::Bytes(content.begin() + offset, content.begin() + offset + count);
                        },
                        "application/octet-stream"};
    });
    // Five bad verdicts bring the rate down to 2,000,000 bytes per second. The assert guards the
    // times below, which are worked out from that rate.
    for (int i = 0; i < 5; ++i) pacer.report(QualityController::Verdict::bad(QualityReason::late));
    ASSERT_EQ(pacer.rate(), 2e6);
    auto c = connect();
    c->send(fileServerRequest("GET /tv/clip/1/0"));
    // The read blocks until the answer is complete, so it needs its own thread while this one
    // moves the clock.
    auto answer = std::async(std::launch::async, [&] { return c->read(); });
    common::Duration advanced{};
    // The 2 ms of real waiting let the server's threads work between two steps. The cap of 20 s
    // ends the stepping if the transfer is stuck.
    while (answer.wait_for(2ms) != std::future_status::ready && advanced < 20s) {
        clock.advance(50ms);
        advanced += 50ms;
    }
    const auto a = answer.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body.size(), content.size());
    // 3 MB at 2 MB/s: the second and third chunks wait for the first ones'
    // budget, less the 50 ms of slack.
    EXPECT_GE(advanced, 950ms);

    // Uploads draw on the same budget, piece by piece.
    const auto id = startDrop(R"([{"path":"big.bin","size":3000000}])");
    auto up = connect();
    // Sending belongs in the thread as well: a paced server reads slowly, the socket buffers fill
    // up and the send blocks until the clock moves.
    auto put = std::async(std::launch::async, [&] {
        up->send(fileServerRequest("PUT /tv/drop/" + id + "/0", content));
        return up->read();
    });
    advanced = {};
    while (put.wait_for(2ms) != std::future_status::ready && advanced < 20s) {
        clock.advance(50ms);
        advanced += 50ms;
    }
    const auto stored = put.get();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    // 3 MB at this rate take 1500 ms, less 50 ms of slack 1450 ms; the bound leaves one more clock
    // step of room.
    EXPECT_GE(advanced, 1400ms);  // 3 MB at 2 MB/s, less the slack
    EXPECT_EQ(fs::file_size(downloads / "big.bin"), content.size());
}

// Three deadlines apply one after the other in a connection's life; each is checked just before it
// is due and again when it is.
TEST_F(FileServerTest, IdleConnectionsAreClosed) {
    // No TLS handshake within 3 s, no first request within 10 s.
    const int bare = testing::openFrom("127.0.0.1", port());
    ASSERT_GE(bare, 0);
    auto quiet = connect();
    ASSERT_TRUE(quiet->connected());
    // Both connections have to be known to the server before the clock moves, or their deadlines
    // would start from a later time.
    ASSERT_TRUE(waitFor([&] { return server->openConnections() == 2; }));
    std::this_thread::sleep_for(50ms);  // let the handshake reach the server's thread
    clock.advance(3s);
    EXPECT_TRUE(waitFor([&] { return server->openConnections() == 1; }));
    char c;
    // Blocks until the server has let go of the socket: 0 for an orderly close, negative for a
    // reset.
    EXPECT_LE(::recv(bare, &c, 1, 0), 0);
    ::close(bare);
    // Makes 9 s since the connection was opened, one short of the limit. The next step reaches 10
    // s and closes it.
    clock.advance(6s);
    EXPECT_EQ(server->openConnections(), 1);
    clock.advance(1s);
    EXPECT_TRUE(waitFor([&] { return server->openConnections() == 0; }));
    EXPECT_TRUE(quiet->closedByServer());

    // After a first request the next head may take 60 s.
    auto kept = connect();
    kept->send(fileServerRequest("GET /tv/nothing"));
    // Reading the answer first makes sure the first request is over, so the 60 s for the next head
    // run from the clock's present time.
    ASSERT_TRUE(kept->read());
    clock.advance(59s);
    EXPECT_EQ(server->openConnections(), 1);
    clock.advance(1s);
    EXPECT_TRUE(kept->closedByServer());
}

// The limit for one source address has to leave places for the others, whatever that address
// opens.
TEST_F(FileServerTest, IdleConnectionsFromOneAddressDoNotShutOthersOut) {
    // The descriptors stay open until the end; closing them here would free places by itself and
    // prove nothing.
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
        idle.push_back(testing::openFrom("127.0.0.1", port()));
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(waitFor([&] { return server->admittedConnections() <= FileServer::maxConnectionsPerAddress; }));
    // Comes from a second address while the sixty sockets of the first are still open on the
    // client's side.
    FileTestConnection c(port(), &pairedClient(), 1000ms, "127.0.0.2");
    ASSERT_TRUE(c.connected());
    c.send(fileServerRequest("GET /tv/nothing"));
    const auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
    for (const int fd : idle) ::close(fd);
}

TEST_F(FileServerTest, AFullServerDropsItsOldestIdleConnectionForANewcomer) {
    // Four addresses fill every place with connections that never start a
    // handshake.
    std::vector<int> idle;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        // A quarter of the places from each address stays below the limit for one address, which
        // is half of them, so it is the server's overall limit that is reached.
        for (int i = 0; i < FileServer::maxConnections / 4; ++i) {
            idle.push_back(testing::openFrom(from, port()));
            ASSERT_GE(idle.back(), 0);
        }
    }
    ASSERT_TRUE(waitFor([&] { return server->admittedConnections() == FileServer::maxConnections; }));
    clock.advance(1s);  // past the newest connections' grace
    FileTestConnection c(port(), &pairedClient(), 1000ms, "127.0.0.6");
    ASSERT_TRUE(c.connected());
    c.send(fileServerRequest("GET /tv/nothing"));
    const auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
    char byte;
    // The first socket opened is the oldest, and the newcomer took its place. A result of 0 means
    // the server closed it in an orderly way.
    EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);
    for (const int fd : idle) ::close(fd);
}

TEST_F(FileServerTest, PairedConnectionsKeepTheirPlacesAgainstNewcomers) {
    // A newcomer finds no place.
    std::vector<std::unique_ptr<FileTestConnection>> held;
    // An assert inside the helper leaves just the helper, so without this wrapper the test would
    // go on with too few connections.
    ASSERT_NO_FATAL_FAILURE(fillWithPaired(held));
    const int stranger = testing::openFrom("127.0.0.4", port());
    ASSERT_GE(stranger, 0);
    char byte;
    // The newcomer has a fresh address with no connections of its own, so the close comes from the
    // full server and not from the limit for one address.
    EXPECT_EQ(::recv(stranger, &byte, 1, 0), 0);
    ::close(stranger);
    // Every held connection is still there to ask.
    for (auto& h : held) {
        ASSERT_TRUE(h->send(fileServerRequest("GET /tv/nothing")));
        const auto a = h->read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 404);
    }
}

// Admission comes before anything is made for a connection: strangers who
// find every place held by paired clients are turned away without a
// connection or a TLS object of their own, however far they get in their
// handshake; a client admitted once a place is free still shakes hands and
// is answered.
TEST_F(FileServerTest, ARefusedConnectionCostsNoConnectionAndNoTlsObject) {
    std::vector<std::unique_ptr<FileTestConnection>> held;
    ASSERT_NO_FATAL_FAILURE(fillWithPaired(held));
    // Taken once every place is filled, as the marks to compare with. Up to here one connection
    // was made for each place, so a refused one would show as a higher count.
    const auto made = server->connectionsMade();
    const auto tlsMade = testing::tlsObjectsMade();
    EXPECT_EQ(made, std::uint64_t(FileServer::maxConnections));
    // The first bytes of a TLS handshake (a handshake record, TLS 1.0 header).
    const std::uint8_t hello[] = {0x16, 0x03, 0x01, 0x00, 0x2f, 0x01, 0x00, 0x00, 0x2b, 0x03, 0x03};
    for (int i = 0; i < 12; ++i) {
        // Uses two addresses that hold no places, so neither is near its own limit.
        const int stranger = testing::openFrom(i % 2 ? "127.0.0.4" : "127.0.0.5", port());
        ASSERT_GE(stranger, 0);
        ::send(stranger, hello, sizeof hello, MSG_NOSIGNAL);
        char byte;
        // Closing a socket that still has unread bytes makes TCP send a reset, so an error is as
        // good as 0 here. Where nothing was sent, the tests above expect exactly 0.
        EXPECT_LE(::recv(stranger, &byte, 1, 0), 0) << "stranger " << i;
        ::close(stranger);
    }
    EXPECT_EQ(server->connectionsMade(), made);
    EXPECT_EQ(testing::tlsObjectsMade(), tlsMade);

    // Destroying the client's end frees one place, but the server has to notice first. Connecting
    // before that would meet a full server again.
    held.pop_back();
    ASSERT_TRUE(waitFor([&] { return server->admittedConnections() < FileServer::maxConnections; }));
    FileTestConnection c(port(), &pairedClient(), 5000ms, "127.0.0.6");
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(fileServerRequest("GET /tv/nothing")));
    const auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(server->connectionsMade(), made + 1);
    EXPECT_EQ(testing::tlsObjectsMade(), tlsMade + 2);  // the server's and the client's
}

// No request has to come in for a drop to expire; the server's own timer takes it away.
TEST_F(FileServerTest, IdleDropsExpireOnTheTimer) {
    const auto id = startDrop(R"([{"path":"f","size":3}])");
    ASSERT_TRUE(server->drops()->info(id));
    // The expiry runs on the server's sequence, after the advance returns.
    clock.advance(120s);
    // After 120 s without an upload the drop is still kept; the next 30 s bring it to 150 s, and
    // it goes.
    EXPECT_TRUE(server->drops()->info(id));
    clock.advance(30s);
    EXPECT_TRUE(waitFor([&] { return !server->drops()->info(id); }));
}

TEST_F(FileServerTest, CancelGivesADropUp) {
    const auto id = startDrop(R"([{"path":"f","size":3}])");
    // Has to come before the connection is made, or the stranger would be turned away before its
    // request is read. Now it has a valid pairing, just not this drop.
    state.addPaired("other", strangerClient().fingerprint(), std::nullopt);
    auto c = connect(&strangerClient());
    auto mine = connect();
    c->send(fileServerRequest("DELETE /tv/drop/" + id));
    EXPECT_EQ(c->read().value_or(testing::Answer{}).status, 404);  // another laptop's drop is invisible
    // The owner can still cancel, so the other laptop's attempt did not touch the drop.
    mine->send(fileServerRequest("DELETE /tv/drop/" + id));
    const auto a = mine->read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, R"({"cancelled":true})");
    // Checked without waiting: the drop is gone by the time the answer arrives.
    EXPECT_FALSE(server->drops()->info(id));
}

TEST_F(FileServerTest, StopClosesEverything) {
    auto c = connect();
    // The server must have taken the connection before it is stopped, or there would be nothing to
    // close.
    ASSERT_TRUE(waitFor([&] { return server->openConnections() == 1; }));
    server->stop();
    EXPECT_TRUE(c->closedByServer());
    // Stopping leaves the port at 0 and the listener in its starting state, not in a failed one.
    EXPECT_EQ(server->boundPort(), 0);
    EXPECT_EQ(server->listenerState(), ListenerWatch::State::starting());
}

// A file server for a loopback port that another socket holds.
struct FileServerListenerTest : ::testing::Test {
    // The system picks the port for the blocking socket and getsockname() reads it back, so no
    // fixed number is needed. The server is built but not started, since one test frees the port
    // first.
    void SetUp() override {
        squatter = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The socket has to listen as well as be bound: on Linux a listening socket keeps the port
        // from others even if they set SO_REUSEADDR.
        ASSERT_EQ(::listen(squatter, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(squatter, reinterpret_cast<sockaddr*>(&a), &len);
        busy = ntohs(a.sin_port);

        FileServer::Options o;
        o.port = busy;
        o.bindAddress = "127.0.0.1";
        o.scheduler = &scheduler;
        o.problems = &problems;
        o.pacer = &pacer;
        // A fixed owner keeps the tests apart from what the system can tell about who holds the
        // port.
        o.ownerLookup = [](std::uint16_t, HostError::Transport) { return PortOwner{4242, "squatter"}; };
        server = std::make_unique<FileServer>(identity, state, o);
    }
    void TearDown() override { freePort(); }
    void freePort() {
        // The exchange leaves -1 behind, so the second call from TearDown does nothing. Closing
        // the old number again could hit a descriptor that has since been given to something else.
        if (squatter >= 0) ::close(std::exchange(squatter, -1));
    }

    common::testing::TempDir dir;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    HostProblems problems{clock};
    FilePacer pacer{clock};
    HostState state{dir / "state", std::nullopt, false, problems};
    ServerIdentity identity{dir / "state", true};
    int squatter = -1;
    std::uint16_t busy = 0;
    Log::Capture log;
    // Declared last and so destroyed first, while the clock, the scheduler, the state and the log
    // capture it works with still exist.
    std::unique_ptr<FileServer> server;
};

// A taken port is a state to wait in, not a failed start: the server keeps trying by timer and
// takes the port without another call.
TEST_F(FileServerListenerTest, ABusyPortIsReportedAndTakenOnceFree) {
    EXPECT_TRUE(server->start().ok());  // a busy port is waited for
    EXPECT_EQ(server->listenerState().kind(), ListenerWatch::State::Kind::failed);
    EXPECT_EQ(server->listenerState().error()->kind(), HostError::Kind::portInUse);
    EXPECT_TRUE(problems.summary());
    EXPECT_EQ(log.count("ERROR [files] file port waiting: "), 1u);

    // Still busy: tried again (the retry arms its next timer) and reported once.
    const auto timers = scheduler.pending();
    clock.advance(3s);
    ASSERT_TRUE(waitFor([&] { return scheduler.pending() == timers; }));
    EXPECT_EQ(log.count("ERROR [files] file port waiting: "), 1u);
    EXPECT_EQ(server->listenerState().kind(), ListenerWatch::State::Kind::failed);
    freePort();
    clock.advance(3s);
    ASSERT_TRUE(waitFor([&] { return server->listenerState() == ListenerWatch::State::ready(); }));
    EXPECT_EQ(server->boundPort(), busy);
    // Getting the port takes back the problem that was reported when it was busy.
    EXPECT_FALSE(problems.summary());
    EXPECT_TRUE(log.contains("info [files] file port " + std::to_string(busy) + " listening"));
}

TEST_F(FileServerListenerTest, AStoppedServerTriesNoMore) {
    EXPECT_TRUE(server->start().ok());
    ASSERT_EQ(server->listenerState().kind(), ListenerWatch::State::Kind::failed);
    EXPECT_EQ(scheduler.pending(), 2u);  // the retry and the expiry
    // Stopping cancels both timers, so nothing is left that could call into a stopped server.
    server->stop();
    EXPECT_EQ(scheduler.pending(), 0u);
    freePort();
    // With the port free and both intervals over, a surviving timer would now open the listener;
    // the checks below show that none did.
    clock.advance(FileServer::retryDelay + FileServer::expiryInterval);
    EXPECT_TRUE(server->start().ok());  // final: a stopped server does not start again
    EXPECT_EQ(scheduler.pending(), 0u);
    EXPECT_EQ(server->boundPort(), 0);
    EXPECT_FALSE(log.contains("listening"));
}

// Whether a loopback listener can be made on `port`.
bool canListenOnLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Set up without SO_REUSEADDR, so the bind fails as long as another socket holds the port. The
    // socket is closed right after, which leaves the port free for the server's next try.
    const bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return made;
}

// The socket is made and bound, then its accept loop cannot start (no
// descriptor left for the loop's wake): the port is given back at once (not
// held with nobody taking connections), the failure is reported, and the
// listener is made again.
TEST_F(FileServerListenerTest, AnAcceptLoopThatCannotStartGivesItsPortBackAndIsTriedAgain) {
    // The bind has to succeed here, so that the failure comes at the later step.
    freePort();
    testing::failNextEventfd = true;
    EXPECT_TRUE(server->start().ok());
    // The flag is cleared again, which shows that the failing call really happened inside start().
    EXPECT_FALSE(testing::failNextEventfd);
    EXPECT_EQ(server->boundPort(), 0);
    EXPECT_EQ(server->listenerState().kind(), ListenerWatch::State::Kind::failed);
    EXPECT_TRUE(problems.summary());
    EXPECT_EQ(log.count("ERROR [files] file port failed: "), 1u);
    // Asked before the clock moves: after the retry the server itself holds the port and this
    // would be false.
    EXPECT_TRUE(canListenOnLoopback(busy));

    // The same retry that waits for a busy port also recovers from this failure.
    clock.advance(FileServer::retryDelay);
    ASSERT_TRUE(waitFor([&] { return server->listenerState() == ListenerWatch::State::ready(); }));
    EXPECT_EQ(server->boundPort(), busy);
    EXPECT_FALSE(problems.summary());
    auto c = std::make_unique<FileTestConnection>(busy, &pairedClient());
    EXPECT_TRUE(c->connected());
}

// 64 addresses keep eight connections each open and reopen them as soon as
// the server closes them, half idle, half stalled in their TLS handshake;
// a paired client's file requests still get through, each within a few
// seconds (a sanitizer build's handshakes on a busy machine).
TEST(FileServerAdmission, APairedClientIsServedThroughAChurningCrowd) {
    // Built without a fixture and with the system clock, as the crowd and the server's deadlines
    // have to run against each other in real time.
    common::testing::TempDir dir;
    HostProblems problems;
    HostState state{dir / "state", std::nullopt, false, problems};
    const ServerIdentity identity{dir / "state", true};
    FilePacer pacer{common::systemClock()};
    state.addPaired("laptop", pairedClient().fingerprint(), "Anna's laptop");
    FileServer::Options o;
    o.port = 0;
    o.problems = &problems;
    o.pacer = &pacer;
    o.bindAddress = "127.0.0.1";
    FileServer server(identity, state, o);
    server.setSession([](const std::string&) { return std::optional<FileSession>(FileSession{}); });
    ASSERT_TRUE(server.start().ok());
    ASSERT_NE(server.boundPort(), 0);
    // Uses a new connection for each request, so each one has to win a place in the crowd. Any
    // failed step, from connecting to reading, counts as no answer; 404 is the expected one.
    const auto ask = [&] {
        FileTestConnection c(server.boundPort(), &pairedClient(), 3000ms, "127.0.0.1");
        const auto a = c.connected() && c.send(fileServerRequest("GET /tv/nothing")) ? c.read() : std::nullopt;
        return a && a->status == 404;
    };
    // The client was there before the crowd (it streams and drops files).
    ASSERT_TRUE(ask());

    testing::ConnectionFlood::Options crowd;
    crowd.port = server.boundPort();
    testing::ConnectionFlood flood(crowd);
    // Two short of full is enough: places change hands all the time, so a moment with every one
    // taken could be missed.
    ASSERT_TRUE(waitFor([&] { return server.admittedConnections() >= FileServer::maxConnections - 2; }));

    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        if (ask()) {
            ++answered;
        } else {
            // Records the failure and goes on, so the output shows which of the twenty requests
            // were lost.
            ADD_FAILURE() << "request " << i << " was not answered";
        }
    }
    EXPECT_EQ(answered, 20);
    const auto closedBefore = flood.closedByServer();
    // More than 16 further closes after the last request show that the crowd was still churning,
    // so the requests were served under load and not after it had died down.
    EXPECT_TRUE(waitFor([&] { return flood.closedByServer() > closedBefore + 16; }));
    flood.stop();
}

}  // namespace
}  // namespace tolvane
