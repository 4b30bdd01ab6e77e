// A file dropped on the streamed picture, through the whole engine: a paired
// laptop streams, announces a drop with its pointer position over the file
// port and uploads the file, which lands in the folder of the file manager's
// window under that point; a drop without a position lands in Downloads.

#include <gtest/gtest.h>

#include "HostCore/Clipboard/FileServer.h"
#include "HostCore/Clipboard/testing/FileTestClient.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/Engine/HostController.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/Streaming/testing/ControlTestClient.h"
#include "HostCore/Streaming/testing/SessionTesting.h"
#include "HostCore/System/ScreenLock.h"
#include "Platform/Platform.h"
#include "Platform/sim/SimFinder.h"
#include "Platform/sim/SimInputEvents.h"
#include "Platform/sim/SimPinPrompt.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string dropRequest(const std::string& line, const std::string& body) {
    return line + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(FileDropEndToEnd, ALaptopDropsAFileOntoThePicture) {
    common::testing::TempDir dir;
    common::testing::ScopedEnv logsEnv{"VDHOST_LOGS_DIR", (dir.path() / "logs").c_str()};
    common::testing::ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
    const fs::path drops = dir.path() / "drops";
    const fs::path home = dir.path() / "home";
    fs::create_directories(drops);
    fs::create_directories(home);  // with neither Desktop nor Downloads yet
    FileServer::setTestFolder(drops);
    testing::MainLoopThread main;
    platform::Platform platform = platform::makeSimPlatform();
    auto dialogs = std::make_shared<platform::SimPinPrompt>();
    platform.pinPrompt = dialogs;
    auto input = std::static_pointer_cast<platform::SimInputEvents>(platform.inputEvents);
    auto finder = std::static_pointer_cast<platform::SimFinder>(platform.finder);
    finder->setHome(home);
    const PortLayout ports{testing::reservedPortOffset()};
    EngineContext context(main.loop(), platform);
    HostController::Options o;
    o.systemRoot = dir.path() / "root";
    o.portOffset = ports.offset;
    o.ownerLookup = [](std::uint16_t, HostError::Transport) { return std::nullopt; };
    HostController engine(dir.path() / "state", HostController::Mode::user, platform, context, o);
    ASSERT_TRUE(engine.start().ok());
    ASSERT_EQ(engine.files().boundPort(), ports.files());
    Log::Capture log;

    const auto laptop = testing::ClientIdentity::generate("Laptop");
    const testing::GameStreamTestClient client(ports.http(), ports.https(), laptop, "0123456789ABCDEF");
    dialogs->scriptConfirm("4071");
    ASSERT_TRUE(client.pair("4071", false, "Desk").paired);

    // Before a session streams, there is nowhere to drop.
    const std::string announce =
        R"({"items":[{"path":"note.txt","size":5}],"x":960,"y":540,"refWidth":1920,"refHeight":1080})";
    {
        testing::FileTestConnection files(ports.files(), &laptop);
        files.send(dropRequest("POST /tv/drop", announce));
        EXPECT_EQ(files.read().value_or(testing::Answer{}).status, 409);
    }

    // Launch, negotiate and start a session.
    const std::string key = "00112233445566778899aabbccddeeff";
    ASSERT_EQ(client.get("/launch?uniqueid=0123456789ABCDEF&rikey=" + key + "&rikeyid=7&mode=1920x1080x60", true).status,
              200);
    const std::uint32_t connectData = testing::negotiateStream(ports.rtsp());
    testing::ControlTestClient control(*common::fromHex(key));
    ASSERT_TRUE(control.connect(ports.control(), connectData));
    control.send(0x0307);
    ASSERT_TRUE(testing::eventually([&] { return log.count("info [session] streaming (") == 1; }));
    ASSERT_TRUE(testing::eventually([&] { return engine.streamHost().fileSession(laptop.fingerprint()).has_value(); }));

    // A file manager's window showing the drops folder lies under the point
    // of the drop, another program's window elsewhere.
    const auto point = engine.streamHost().fileSession(laptop.fingerprint())->movePointer(960, 540, 1920, 1080);
    ASSERT_TRUE(point);
    platform::Finder::Window fileManager;
    fileManager.id = 91;
    fileManager.bounds = {point->x - 50, point->y - 50, 100, 100};
    fileManager.program = "org.gnome.Nautilus";
    fileManager.pid = 91;
    fileManager.fileManager = true;
    platform::Finder::Window editor = fileManager;
    editor.id = 92;
    editor.bounds.x += 400;
    editor.fileManager = false;
    finder->setWindows({editor, fileManager});
    finder->setWindowFolders({{fileManager.id, drops}, {editor.id, dir.path() / "other"}});

    // A locked host refuses; an unlocked one opens the drop in that folder.
    testing::FileTestConnection files(ports.files(), &laptop);
    context.screenLock.setLocked(true);
    files.send(dropRequest("POST /tv/drop", announce));
    EXPECT_EQ(files.read().value_or(testing::Answer{}).status, 423);
    context.screenLock.setLocked(false);
    const auto moves = input->events().size();
    files.send(dropRequest("POST /tv/drop", announce));
    const auto opened = files.read();
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 200) << opened->body;
    EXPECT_NE(opened->body.find(R"("folder":"drops")"), std::string::npos);
    EXPECT_EQ(input->events().size(), moves);  // a test run leaves the pointer alone
    const std::string id = opened->body.substr(opened->body.find("\"id\":\"") + 6, 16);

    files.send(dropRequest("PUT /tv/drop/" + id + "/0", "hello"));
    const auto put = files.read();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->body, R"({"complete":true,"received":5,"sha256":")" +
                             common::hex(common::crypto::sha256(common::view("hello"))) + "\"}");
    EXPECT_EQ(common::readTextFile(drops / "note.txt"), "hello");
    EXPECT_TRUE(log.contains("info [files] drop " + id + " from Desk: 1 file(s), 0 folder(s), 0.0 MB into " +
                             drops.string()));

    // Without a position, the drop goes to Downloads of the host user's home.
    files.send(dropRequest("POST /tv/drop", R"({"items":[{"path":"note.txt","size":2}]})"));
    const auto plain = files.read();
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, 200) << plain->body;
    EXPECT_NE(plain->body.find(R"("folder":"Downloads")"), std::string::npos);
    const std::string second = plain->body.substr(plain->body.find("\"id\":\"") + 6, 16);
    files.send(dropRequest("PUT /tv/drop/" + second + "/0", "hi"));
    ASSERT_TRUE(files.read());
    EXPECT_EQ(common::readTextFile(home / "Downloads" / "note.txt"), "hi");

    // With no window under the point, the drop goes to the Desktop, made when missing.
    finder->setWindows({});
    files.send(dropRequest("POST /tv/drop", announce));
    const auto desk = files.read();
    ASSERT_TRUE(desk);
    ASSERT_EQ(desk->status, 200) << desk->body;
    EXPECT_NE(desk->body.find(R"("folder":"Desktop")"), std::string::npos);
    const std::string third = desk->body.substr(desk->body.find("\"id\":\"") + 6, 16);
    files.send(dropRequest("PUT /tv/drop/" + third + "/0", "desk!"));
    ASSERT_TRUE(files.read());
    EXPECT_EQ(common::readTextFile(home / "Desktop" / "note.txt"), "desk!");
    EXPECT_EQ(fs::status(home / "Desktop").permissions() & fs::perms::all, fs::perms::owner_all);

    FileServer::setTestFolder(std::nullopt);
    engine.shutdown(HostController::ShutdownReason::quitting);
    // The shutdown waits a while only; the teardown still posts to the main
    // loop, which must outlive it.
    EXPECT_TRUE(testing::eventually([&] { return !engine.streamHost().isBusy(); }));
}

}  // namespace
}  // namespace tolvane
