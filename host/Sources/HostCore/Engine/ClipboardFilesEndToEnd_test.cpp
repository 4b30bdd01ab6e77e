// Files copied on the laptop and pasted on the host's X display, through the
// whole engine: the laptop offers them over the control stream, a real
// clipboard reader on the display asks for them as a file manager does, the
// laptop uploads them over the file port when the host asks, and the reader
// gets the URLs of the finished files. A transfer the laptop withdraws gives
// the reader nothing, the person a notice, and leaves no file behind. A
// program that copies and never answers holds up no main loop, on X and on
// sway.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "HostCore/Clipboard/ClipboardMessage.h"
#include "HostCore/Clipboard/testing/FileTestClient.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/Engine/HostController.h"
#include "HostCore/Engine/testing/EngineTesting.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/Streaming/testing/ControlTestClient.h"
#include "HostCore/Streaming/testing/SessionTesting.h"
#include "Platform/Platform.h"
#include "Platform/linux/shared/DataControlPasteboard.h"
#include "Platform/linux/x11/X11Pasteboard.h"
#include "Platform/linux/testing/WaylandClipboardOwner.h"
#include "Platform/sim/SimPinPrompt.h"
#include "Platform/sim/SimScreenLock.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/Strings.h"
#include "common/testing/SwayCompositor.h"
#include "common/testing/TempDir.h"
#include "common/testing/XServer.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<std::string> programOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    for (const auto& dir : common::split(path ? path : "/usr/bin:/bin", ':')) {
        const fs::path candidate = fs::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// The clipboard reader: xclip printing the clipboard's `target`.
std::unique_ptr<common::Subprocess> xclipRead(const std::string& xclip, const std::string& display,
                                                  const std::string& target) {
    common::ProcessOptions o;
    o.argv = {xclip, "-selection", "clipboard", "-o", "-t", target};
    o.environment = std::vector<std::string>{"DISPLAY=" + display};
    return common::Subprocess::spawn(o);
}

std::string httpRequest(const std::string& line, std::string_view body) {
    return line + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The drop identifier of the host's next drop request (0x5212) for offer `seq`.
std::optional<std::string> dropRequestedFor(testing::ControlTestClient& control, std::uint32_t seq) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        const auto m = control.receive(200ms);
        if (!m || m->type != 0x5212) continue;
        const std::string body = common::toString(m->payload);
        const auto at = body.find("\"drop\":\"");
        if (at == std::string::npos || body.find("\"seq\":" + std::to_string(seq)) == std::string::npos) continue;
        return body.substr(at + 8, body.find('"', at + 8) - at - 8);
    }
    return std::nullopt;
}

void offerFiles(testing::ControlTestClient& control, std::uint32_t seq, const std::string& json) {
    for (const auto& chunk : ClipboardMessage::encode(seq, common::toBytes(json))) control.send(0x5211, chunk);
}

// The engine over the sim platform with the X clipboard of a test X server,
// a paired laptop streaming, and its control stream.
struct ClipboardFilesEndToEnd : ::testing::Test {
    // Starts the desktop whose clipboard the engine shares; false (the reason
    // in `why`) when it cannot be had here.
    virtual bool startDesktop(std::string& why) {
        xclip = programOnPath("xclip");
        if (!xclip) {
            why = "xclip is not installed";
            return false;
        }
        server = common::testing::XServer::start(common::testing::XServer::Options{}, &why);
        if (!server) return false;
        platform.pasteboard = std::make_shared<platform::X11Pasteboard>(server->displayName());
        return true;
    }

    void SetUp() override {
        std::string why;
        if (!startDesktop(why)) GTEST_SKIP() << why;
        platform.pinPrompt = dialogs;
        context = std::make_unique<EngineContext>(main.loop(), platform);
        engine = testing::makeTestEngine(dir.path(), ports, platform, *context);
        ASSERT_TRUE(engine->start().ok());

        const testing::GameStreamTestClient client(ports.http(), ports.https(), laptop, "0123456789ABCDEF");
        dialogs->scriptConfirm("4071");
        ASSERT_TRUE(client.pair("4071", false, "Desk").paired);
        const std::string key = "00112233445566778899aabbccddeeff";
        ASSERT_EQ(
            client.get("/launch?uniqueid=0123456789ABCDEF&rikey=" + key + "&rikeyid=7&mode=1920x1080x60", true).status,
            200);
        const std::uint32_t connectData = testing::negotiateStream(ports.rtsp());
        control = std::make_unique<testing::ControlTestClient>(*common::fromHex(key));
        ASSERT_TRUE(control->connect(ports.control(), connectData));
        control->send(0x0307);
        ASSERT_TRUE(testing::eventually([&] { return log.count("info [session] streaming (") == 1; }));
    }
    void TearDown() override {
        if (!engine) return;
        engine->shutdown(HostController::ShutdownReason::quitting);
        EXPECT_TRUE(testing::eventually([&] { return !engine->streamHost().isBusy(); }));
        // A read of another program's copy still under way keeps the X
        // clipboard until it gives up; it must be gone before its X server.
        control.reset();
        engine.reset();
        std::weak_ptr<platform::Pasteboard> pasteboard = platform.pasteboard;
        platform.pasteboard.reset();
        EXPECT_TRUE(testing::eventually([&] { return pasteboard.expired(); }, std::chrono::seconds(30)));
    }

    common::testing::TempDir dir;
    common::testing::ScopedEnv logsEnv{"VDHOST_LOGS_DIR", (dir.path() / "logs").c_str()};
    common::testing::ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
    std::optional<std::string> xclip;
    std::unique_ptr<common::testing::XServer> server;
    testing::MainLoopThread main;
    platform::Platform platform = platform::makeSimPlatform();
    std::shared_ptr<platform::SimNotifications> notices =
        std::static_pointer_cast<platform::SimNotifications>(platform.notifications);
    std::shared_ptr<platform::SimPinPrompt> dialogs = std::make_shared<platform::SimPinPrompt>();
    const PortLayout ports{testing::reservedPortOffset()};
    std::unique_ptr<EngineContext> context;
    std::unique_ptr<HostController> engine;
    const testing::ClientIdentity laptop = testing::ClientIdentity::generate("Laptop");
    std::unique_ptr<testing::ControlTestClient> control;
    Log::Capture log;
};

TEST_F(ClipboardFilesEndToEnd, TheLaptopsCopiedFilesPasteOnTheXDisplayByteForByte) {
    // The laptop copies a note and a folder holding a large file.
    const std::string note = "hello from the laptop\n";
    std::string big(16 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 11);
    offerFiles(*control, 1,
          R"({"kind":"files","items":[{"path":"note.txt","size":)" + std::to_string(note.size()) +
              R"(},{"path":"Photos","dir":true},{"path":"Photos\/big.bin","size":)" + std::to_string(big.size()) +
              "}]}");
    ASSERT_TRUE(testing::eventually([&] {
        return xclipRead(*xclip, server->displayName(), "TARGETS")->communicate({}, 5s).out.find(
                   "x-special/gnome-copied-files") != std::string::npos;
    }));

    // A file manager pastes: it waits while the laptop uploads, then gets
    // the finished files.
    auto reader = xclipRead(*xclip, server->displayName(), "x-special/gnome-copied-files");
    ASSERT_TRUE(reader);
    const auto id = dropRequestedFor(*control, 1);
    ASSERT_TRUE(id);
    {
        testing::FileTestConnection files(ports.files(), &laptop);
        files.send(httpRequest("PUT /tv/drop/" + *id + "/0", note));
        ASSERT_EQ(files.read().value_or(testing::Answer{}).status, 200);
        files.send(httpRequest("PUT /tv/drop/" + *id + "/2", big));
        ASSERT_EQ(files.read().value_or(testing::Answer{}).status, 200);
    }
    const auto pasted = reader->communicate({}, 60s);
    ASSERT_EQ(pasted.exitStatus, 0) << pasted.err;
    EXPECT_EQ(pasted.out.rfind("copy\n", 0), 0u) << pasted.out;
    const auto paths = platform::Pasteboard::parseURIList(pasted.out);
    ASSERT_EQ(paths.size(), 2u) << pasted.out;
    // The file manager copies what the URLs name into the folder it shows.
    const fs::path shown = dir.path() / "home" / "Documents";
    fs::create_directories(shown);
    for (const auto& p : paths) fs::copy(p, shown / p.filename(), fs::copy_options::recursive);
    EXPECT_EQ(common::readTextFile(shown / "note.txt"), note);
    EXPECT_TRUE(common::readTextFile(shown / "Photos" / "big.bin") == big);

    // Pasted again, as a plain URL list: the same files, no second upload.
    const auto again = xclipRead(*xclip, server->displayName(), "text/uri-list")->communicate({}, 10s);
    EXPECT_EQ(platform::Pasteboard::parseURIList(again.out), paths);
    EXPECT_EQ(log.count("info [clipboard] pasting the laptop's"), 1u);

    // A new copy whose upload the laptop withdraws half-way.
    const std::size_t halfSize = 8 << 20;
    offerFiles(*control, 2, R"({"kind":"files","items":[{"path":"half.bin","size":)" + std::to_string(halfSize) + "}]}");
    ASSERT_TRUE(testing::eventually([&] { return !fs::exists(paths[0]); }));  // the earlier copy's files went
    auto failing = xclipRead(*xclip, server->displayName(), "x-special/gnome-copied-files");
    const auto second = dropRequestedFor(*control, 2);
    ASSERT_TRUE(second);
    {
        testing::FileTestConnection files(ports.files(), &laptop);
        const std::string head =
            "PUT /tv/drop/" + *second + "/0 HTTP/1.1\r\nContent-Length: " + std::to_string(halfSize) + "\r\n\r\n";
        files.send(head + std::string(halfSize / 2, 'h'));
    }
    // What arrived waits in the drop's staging, under no final name.
    const fs::path dropStaging = dir.path() / "cache" / "Korvel" / "Drops";
    const auto halfFiles = [&] {
        std::vector<fs::path> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dropStaging, ec); !ec && it != fs::end(it); it.increment(ec)) {
            if (it->is_regular_file() && it->file_size() > 0) found.push_back(it->path());
        }
        return found;
    };
    ASSERT_TRUE(testing::eventually([&] { return halfFiles().size() == 1; }));
    EXPECT_LT(fs::file_size(halfFiles()[0]), halfSize);
    EXPECT_NE(halfFiles()[0].filename(), "half.bin");
    {
        testing::FileTestConnection files(ports.files(), &laptop);
        files.send(httpRequest("DELETE /tv/drop/" + *second, ""));
        EXPECT_EQ(files.read().value_or(testing::Answer{}).status, 200);
    }
    const auto refused = failing->communicate({}, 60s);
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_TRUE(refused.out.empty());
    ASSERT_TRUE(testing::eventually([&] {
        const auto posted = notices->posted();
        return !posted.empty() && posted.back().title == "The laptop's files didn't come over";
    }));
    EXPECT_EQ(log.count("the laptop's 1 item(s) didn't arrive (the laptop withdrew them)"), 1u);
    EXPECT_TRUE(halfFiles().empty());
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename(), "half.bin") << entry.path();

}

// A program on the display copies and then never answers: the clipboard
// sync waits for it on its own queue while the main loop, which the desktop
// app's window runs on, goes on.
TEST_F(ClipboardFilesEndToEnd, AnOwnerThatNeverAnswersDoesNotHoldUpTheMainLoop) {
    control->send(0x52F0);  // any extension: the companion client
    ASSERT_TRUE(testing::eventually([&] { return log.contains("info [clipboard] syncing text, images and files with the client"); }));

    // The other program's answer waits until the test is over.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> asked{0};
    platform::X11Pasteboard other(server->displayName());
    other.clearContents();
    platform::Pasteboard::Item item;
    item.promised = {platform::Pasteboard::plainText};
    item.provider = [&, released](const std::string&) -> std::optional<common::Bytes> {
        ++asked;
        released.wait();
        return std::nullopt;
    };
    ASSERT_TRUE(other.writeItem(std::move(item)).ok());
    ASSERT_TRUE(testing::eventually([&] { return asked.load() == 1; }));  // the host's read is under way

    // Tasks posted to the main loop meanwhile run before that read gives up.
    const std::string gaveUp = "WARN [clipboard] the clipboard's owner didn't send UTF8_STRING within 3000 ms; given up";
    for (int i = 0; i < 5; ++i) {
        std::promise<bool> ran;
        main.loop().post([&] { ran.set_value(log.count(gaveUp) == 0); });
        auto done = ran.get_future();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(done.get()) << "the main loop waited for the clipboard's owner";
    }
    EXPECT_EQ(log.count(gaveUp), 0u);
    EXPECT_TRUE(testing::eventually([&] { return log.count(gaveUp) == 1; }));
    release.set_value();
}

// The same engine sharing the clipboard of a headless sway.
struct ClipboardOnSway : ClipboardFilesEndToEnd {
    bool startDesktop(std::string& why) override {
        sway = common::testing::SwayCompositor::start({640, 480}, &why);
        if (!sway) return false;
        auto pasteboard = std::make_shared<platform::DataControlPasteboard>(sway->waylandDisplay());
        if (!pasteboard->connected()) {
            why = "sway offers no data-control";
            return false;
        }
        platform.pasteboard = pasteboard;
        return true;
    }
    std::unique_ptr<common::testing::SwayCompositor> sway;
};

TEST_F(ClipboardOnSway, AnOwnerThatNeverAnswersDoesNotHoldUpTheMainLoop) {
    control->send(0x52F0);  // any extension: the companion client
    ASSERT_TRUE(testing::eventually(
        [&] { return log.contains("info [clipboard] syncing text, images and files with the client"); }));

    std::string why;
    using platform::testing::WaylandClipboardOwner;
    auto owner = WaylandClipboardOwner::open(sway->waylandDisplay(), {"text/plain;charset=utf-8"}, {},
                                             WaylandClipboardOwner::Answer::never, why);
    ASSERT_TRUE(owner) << why;
    ASSERT_TRUE(testing::eventually([&] { return owner->asked() == 1; }));  // the host's read is under way

    // Tasks posted to the main loop meanwhile run long before that read gives up
    // (a loop held up by the read would run them only after it: seconds).
    const std::string gaveUp =
        "WARN [clipboard] the clipboard's owner didn't send text/plain;charset=utf-8 within 3000 ms; given up";
    for (int i = 0; i < 20; ++i) {
        const auto posted = std::chrono::steady_clock::now();
        std::promise<std::chrono::steady_clock::duration> ran;
        main.loop().post([&] { ran.set_value(std::chrono::steady_clock::now() - posted); });
        auto done = ran.get_future();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_LT(done.get(), 500ms);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(log.count(gaveUp), 0u);
    EXPECT_TRUE(testing::eventually([&] { return log.count(gaveUp) == 1; }));
}

}  // namespace
}  // namespace tolvane
