#include "Platform/linux/VirtualMicrophoneConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Platform/linux/LinuxSoundServer.h"
#include "common/Clock.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Scheduler.h"
#include "common/Strings.h"
#include "common/testing/PipeWirePulse.h"
#include "common/testing/PulseServer.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::ScopedEnv;
using common::testing::TempDir;
using Config = VirtualMicrophoneConfig;
using Server = Config::Server;
using State = Config::State;

constexpr const char* kUid = "korvel_microphone";

Config::Options scratch(const TempDir& dir) {
    Config::Options o;
    o.uid = kUid;
    o.description = "Korvel Microphone";
    o.fifoPath = dir / "runtime/mic.fifo";
    o.configHome = dir / "config";
    o.pulseConfig = dir / "home/.config/pulse";
    o.systemScript = dir / "system.pa";
    common::writeFile(o.systemScript, common::toBytes("load-module module-null-sink\n"));
    return o;
}

std::string read(const fs::path& path) { return common::readTextFile(path).value_or("<none>"); }

TEST(VirtualMicrophoneConfig, TheServerIsReadFromPactlInfo) {
    struct Case {
        const char* info;
        std::optional<Server> server;
    } cases[] = {
        {"Server String: /run/user/1000/pulse/native\nServer Name: PulseAudio (on PipeWire 0.3.65)\n", Server::pipeWire},
        {"Server Name: pulseaudio\nServer Version: 16.1\n", Server::pulseAudio},
        {"Server Name: some other server\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Config::serverFromInfo(c.info), c.server) << c.info;
}

// Each state of the file on disk, for both servers: what it is, whether it
// needs an install, and what an install leaves there.
TEST(VirtualMicrophoneConfig, TheFileOnDiskAgainstTheOneTheHostShips) {
    for (const auto server : {Server::pipeWire, Server::pulseAudio}) {
        SCOPED_TRACE(Config::name(server));
        TempDir dir;
        Config config(scratch(dir));
        const auto path = config.installedPath(server);
        const auto shipped = config.shipped(server);
        ASSERT_TRUE(shipped.ok()) << shipped.status().text();
        EXPECT_EQ(Config::version(path), std::nullopt);

        auto otherFifo = scratch(dir);
        otherFifo.fifoPath = dir / "elsewhere.fifo";
        const std::string moved = *Config(otherFifo).shipped(server);
        std::string older = *shipped, newer = *shipped;
        older.replace(older.find(": 2\n"), 4, ": 1\n");
        newer.replace(newer.find(": 2\n"), 4, ": 12\n");
        const std::string foreign = "# my own sound setup\nload-module module-null-sink\n";

        struct Case {
            const char* name;
            std::optional<std::string> onDisk;
            State state;
            bool replaced;
        } cases[] = {
            {"missing", std::nullopt, State::missing, true},
            {"current", *shipped, State::current, false},
            {"older", older, State::older, true},
            {"different", moved, State::different, true},
            {"newer", newer, State::newer, false},
            {"foreign", foreign, State::foreign, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove(path);
            if (c.onDisk) {
                fs::create_directories(path.parent_path());
                ASSERT_TRUE(common::writeFile(path, common::toBytes(*c.onDisk)));
            }
            EXPECT_EQ(config.state(server), c.state);
            EXPECT_EQ(Config::needsInstall(c.state), c.replaced);
            const auto failure = config.install(server);
            if (c.state == State::newer || c.state == State::foreign) {
                EXPECT_TRUE(failure);
                EXPECT_EQ(read(path), *c.onDisk);
            } else {
                EXPECT_EQ(failure, std::nullopt);
                EXPECT_EQ(read(path), *shipped);
                EXPECT_EQ(config.state(server), State::current);
                EXPECT_EQ(Config::version(path), Config::shippedVersion);
                EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
            }
        }
    }
}

TEST(VirtualMicrophoneConfig, TheUninstallRemovesOnlyWhatIsOurs) {
    TempDir dir;
    Config config(scratch(dir));
    ASSERT_EQ(config.install(Server::pipeWire), std::nullopt);
    // The user's own default.pa.
    const auto pulse = config.installedPath(Server::pulseAudio);
    fs::create_directories(pulse.parent_path());
    ASSERT_TRUE(common::writeFile(pulse, common::toBytes(".include /etc/pulse/default.pa\n")));

    EXPECT_EQ(config.uninstall(), std::nullopt);
    EXPECT_FALSE(fs::exists(config.installedPath(Server::pipeWire)));
    EXPECT_EQ(read(pulse), ".include /etc/pulse/default.pa\n");
    EXPECT_EQ(config.state(Server::pipeWire), State::missing);
    // Nothing left to remove is no failure.
    EXPECT_EQ(config.uninstall(), std::nullopt);
}

// Values that would change what the server reads are never written.
TEST(VirtualMicrophoneConfig, ValuesThatWouldChangeTheLineAreRefused) {
    TempDir dir;
    struct Case {
        const char* name;
        void (*change)(Config::Options&);
    } cases[] = {
        {"space in the path", [](Config::Options& o) { o.fifoPath = "/tmp/a b/mic.fifo"; }},
        {"quote in the path", [](Config::Options& o) { o.fifoPath = "/tmp/a\"/mic.fifo"; }},
        {"backslash in the path", [](Config::Options& o) { o.fifoPath = "/tmp/a\\ b/mic.fifo"; }},
        {"line break in the path", [](Config::Options& o) { o.fifoPath = "/tmp/a\nload-module x/mic.fifo"; }},
        {"relative path", [](Config::Options& o) { o.fifoPath = "mic.fifo"; }},
        {"space in the name", [](Config::Options& o) { o.uid = "mic file=/etc/passwd"; }},
        {"quote in the description", [](Config::Options& o) { o.description = "Korvel's Microphone"; }},
        {"double quote in the description", [](Config::Options& o) { o.description = "Korvel \"Mic\""; }},
        {"backslash in the description", [](Config::Options& o) { o.description = "Korvel\\ Microphone"; }},
        {"line break in the description", [](Config::Options& o) { o.description = "Korvel\n.include /x"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = scratch(dir);
        c.change(options);
        Config config(options);
        for (const auto server : {Server::pipeWire, Server::pulseAudio}) {
            const auto shipped = config.shipped(server);
            EXPECT_EQ(shipped.status().code(), common::StatusCode::invalidArgument);
            EXPECT_FALSE(shipped.status().message().empty());
            EXPECT_TRUE(config.install(server));
            EXPECT_FALSE(fs::exists(config.installedPath(server)));
        }
    }
}

TEST(VirtualMicrophoneConfig, AFileThatCannotBeWrittenIsReported) {
    TempDir dir;
    auto options = scratch(dir);
    // A folder that cannot be made, even by root: its parent is a file.
    ASSERT_TRUE(common::writeFile(dir / "file", common::toBytes("x")));
    options.configHome = dir / "file/config";
    options.pulseConfig = dir / "file/pulse";
    Config config(options);
    for (const auto server : {Server::pipeWire, Server::pulseAudio}) {
        const auto failure = config.install(server);
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->find((dir / "file").string()), std::string::npos) << *failure;
        EXPECT_EQ(config.state(server), State::missing);
    }

    // Without the system's script the user's default.pa would keep
    // PulseAudio from starting: it is not written.
    auto noSystem = scratch(dir);
    noSystem.systemScript = dir / "missing.pa";
    Config withoutSystem(noSystem);
    EXPECT_EQ(withoutSystem.shipped(Server::pulseAudio).status().code(), common::StatusCode::notFound);
    EXPECT_TRUE(withoutSystem.install(Server::pulseAudio));
    EXPECT_FALSE(fs::exists(withoutSystem.installedPath(Server::pulseAudio)));
    EXPECT_EQ(withoutSystem.install(Server::pipeWire), std::nullopt);
}

// Against real sound servers: the backend writes the declaration into the
// configuration the server reads, and the server makes the microphone on
// its next start by itself. HOME and XDG_CONFIG_HOME point at scratch
// folders, so the backend's own lookup of the folders is what is tested and
// no real configuration is touched.

bool hasSource(const std::optional<std::string>& sources, std::string_view name = kUid) {
    if (!sources) return false;
    for (const auto line : common::splitLines(*sources)) {
        const auto fields = common::split(line, '\t');
        if (fields.size() > 1 && fields[1] == name) return true;
    }
    return false;
}

std::size_t pipeSourceModules(const std::optional<std::string>& modules) {
    std::size_t n = 0;
    const std::string text = modules.value_or("");
    for (const auto line : common::splitLines(text)) n += line.find("module-pipe-source") != line.npos;
    return n;
}

struct Homes {
    explicit Homes(const fs::path& home, const fs::path& configHome)
        : home_("HOME", home.c_str()), config_("XDG_CONFIG_HOME", configHome.c_str()), pulse_("PULSE_CONFIG_PATH", nullptr) {}
    ScopedEnv home_, config_, pulse_;
};

LinuxSoundServer::Options declaring(const TempDir& dir) {
    LinuxSoundServer::Options o;
    o.fifoPath = dir / "mic.fifo";
    o.earlierFifoPaths = {dir / "earlier.fifo"};
    o.declarePipeSource = true;
    o.reconnectInterval = 200ms;
    return o;
}

// The backend's events connection is in the server's list of clients.
bool followed(const common::testing::PipeWirePulse& server) {
    return common::testing::waitFor([&] {
        return server.pactlText({"list", "clients"}).value_or("").find("\"Korvel audio devices\"") != std::string::npos;
    });
}

bool devicePresent(LinuxSoundServer& hal) {
    const auto devices = hal.readDevices();
    return devices.ok() && std::count(devices->begin(), devices->end(), LinuxSoundServer::virtualMicrophone) == 1;
}

TEST(VirtualMicrophoneOnPulseAudio, TheServerMakesTheDeclaredMicrophoneOnEachStart) {
    using common::testing::PulseServer;
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    TempDir dir;
    PulseServer::Options po;
    po.userConfig = true;
    std::string why;
    auto server = PulseServer::start(po, &why);
    // The first start has no user file: the system's script must do.
    if (!server) GTEST_SKIP() << "pulseaudio does not start from the system's script here: " << why;
    Homes homes(server->home(), dir / "config");
    Log::Capture log;
    {
        LinuxSoundServer hal(declaring(dir));
        const auto path = hal.config().installedPath(Server::pulseAudio);
        EXPECT_EQ(path, server->home() / ".config/pulse/default.pa");
        EXPECT_EQ(hal.config().state(Server::pulseAudio), State::missing);
        // The first look declares it and makes it for the running server.
        EXPECT_TRUE(devicePresent(hal));
        EXPECT_EQ(hal.config().state(Server::pulseAudio), State::current);
        EXPECT_EQ(log.count("declared the virtual microphone in " + path.string()), 1u);
        EXPECT_TRUE(hasSource(server->pactlText({"list", "short", "sources"})));
    }
    // A fresh server, no backend asking: the server makes it itself.
    ASSERT_TRUE(server->restart(&why)) << why;
    EXPECT_TRUE(hasSource(server->pactlText({"list", "short", "sources"})));
    EXPECT_EQ(pipeSourceModules(server->pactlText({"list", "short", "modules"})), 1u);

    // The uninstall: the file and the running source go, and the next start
    // has none.
    LinuxSoundServer hal(declaring(dir));
    EXPECT_EQ(hal.removeVirtualMicrophone(), std::nullopt);
    EXPECT_EQ(hal.config().state(Server::pulseAudio), State::missing);
    EXPECT_FALSE(hasSource(server->pactlText({"list", "short", "sources"})));
    EXPECT_FALSE(devicePresent(hal));
    ASSERT_TRUE(server->restart(&why)) << why;
    EXPECT_FALSE(hasSource(server->pactlText({"list", "short", "sources"})));
    EXPECT_FALSE(devicePresent(hal));
}

class VirtualMicrophoneOnPipeWire : public ::testing::Test {
protected:
    void SetUp() override {
        if (!common::testing::PipeWirePulse::available()) GTEST_SKIP() << "pipewire or pipewire-pulse is not installed";
        std::string why;
        server = common::testing::PipeWirePulse::start(&why);
        ASSERT_TRUE(server) << why;
    }

    // Restarts pipewire-pulse while the backend follows it; true once the
    // backend is back and has told its listener.
    bool restartFollowed(LinuxSoundServer& hal) {
        common::testing::ThreadNotes restarted;
        const auto listener = hal.addListener(SoundServer::Property::serviceRestarted, restarted.handler());
        if (!listener.ok()) return false;
        std::string why;
        bool back = followed(*server) && server->restartPulse(&why) &&
                    common::testing::waitFor([&] { return scheduler.pending() >= 1; });
        if (back) {
            // The backend waits before it connects again.
            clock.advance(200ms);
            back = restarted.reaches(1);
        }
        EXPECT_TRUE(back) << why;
        hal.removeListener(*listener);
        return back;
    }
    bool hasMicrophone() const { return hasSource(server->pactlText({"list", "short", "sources"})); }

    TempDir dir;
    std::unique_ptr<common::testing::PipeWirePulse> server;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
};

TEST_F(VirtualMicrophoneOnPipeWire, TheServerMakesTheDeclaredMicrophoneOnEachStart) {
    Homes homes(dir / "home", server->configHome());
    Log::Capture log;
    LinuxSoundServer hal(declaring(dir), scheduler);
    const auto path = hal.config().installedPath(Server::pipeWire);
    EXPECT_EQ(path, server->configHome() / "pipewire/pipewire-pulse.conf.d/korvel-microphone.conf");
    EXPECT_TRUE(devicePresent(hal));
    EXPECT_EQ(hal.config().state(Server::pipeWire), State::current);
    EXPECT_EQ(log.count("declared the virtual microphone in " + path.string()), 1u);

    // The backend follows the server, so it would make the source again
    // itself; the server's own one comes first and no second one is made.
    ASSERT_TRUE(restartFollowed(hal));
    EXPECT_TRUE(hasMicrophone());
    EXPECT_EQ(pipeSourceModules(server->pactlText({"list", "short", "modules"})), 1u);
    EXPECT_EQ(log.count("making it again"), 0u);
    EXPECT_TRUE(devicePresent(hal));

    // The uninstall; the next start has no microphone.
    EXPECT_EQ(hal.removeVirtualMicrophone(), std::nullopt);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(hasMicrophone());
    std::string why;
    ASSERT_TRUE(server->restartPulse(&why)) << why;
    EXPECT_FALSE(hasMicrophone());
    EXPECT_FALSE(devicePresent(hal));
}

// The pipe source an earlier version declared and made, under its earlier
// name ("korvel_microphone", a name nobody recognises in the sound
// settings): the first look unloads it from the running server, removes its
// FIFO and rewrites the declaration, so the server has the microphone under
// its new name only, now and after its next start.
TEST_F(VirtualMicrophoneOnPipeWire, AnEarlierNamedMicrophoneIsMovedToItsNameOnce) {
    Homes homes(dir / "home", server->configHome());
    auto earlierOptions = scratch(dir);
    earlierOptions.uid = "SonoquillBridge_UID";
    earlierOptions.fifoPath = dir / "earlier.fifo";
    earlierOptions.configHome = server->configHome();
    Config earlier(earlierOptions);
    std::string earlierText = *earlier.shipped(Server::pipeWire);
    earlierText.replace(earlierText.find(": 2\n"), 4, ": 1\n");
    const auto path = earlier.installedPath(Server::pipeWire);
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(common::writeFile(path, common::view(earlierText)));
    std::vector<std::string> load{"load-module", "module-pipe-source"};
    for (auto& a : Config::moduleArguments("SonoquillBridge_UID", dir / "earlier.fifo", "Korvel Microphone"))
        load.push_back(std::move(a));
    ASSERT_TRUE(server->pactlText(load));
    ASSERT_TRUE(hasSource(server->pactlText({"list", "short", "sources"}), "SonoquillBridge_UID"));
    ASSERT_TRUE(fs::exists(dir / "earlier.fifo"));

    Log::Capture log;
    {
        LinuxSoundServer hal(declaring(dir), scheduler);
        EXPECT_TRUE(devicePresent(hal));
        EXPECT_TRUE(hasMicrophone());
        EXPECT_FALSE(hasSource(server->pactlText({"list", "short", "sources"}), "SonoquillBridge_UID"));
        EXPECT_EQ(pipeSourceModules(server->pactlText({"list", "short", "modules"})), 1u);
        EXPECT_FALSE(fs::exists(dir / "earlier.fifo"));
        EXPECT_EQ(hal.config().state(Server::pipeWire), State::current);
        EXPECT_EQ(read(path).find("SonoquillBridge_UID"), std::string::npos);
        EXPECT_EQ(log.count("the virtual microphone's earlier source SonoquillBridge_UID is now korvel_microphone"), 1u);
    }
    // Found after: the server's next start makes it under its name only, and
    // a later look finds nothing earlier to move.
    std::string why;
    ASSERT_TRUE(server->restartPulse(&why)) << why;
    EXPECT_TRUE(common::testing::waitFor([&] { return hasMicrophone(); }));
    EXPECT_FALSE(hasSource(server->pactlText({"list", "short", "sources"}), "SonoquillBridge_UID"));
    LinuxSoundServer again(declaring(dir), scheduler);
    EXPECT_TRUE(devicePresent(again));
    EXPECT_EQ(log.count("earlier source"), 1u);
}

// Where the file cannot be written the microphone is still made while the
// host runs, and made again when the server comes back without it.
TEST_F(VirtualMicrophoneOnPipeWire, WithoutTheFileTheBackendMakesTheMicrophoneItself) {
    ASSERT_TRUE(common::writeFile(dir / "file", common::toBytes("x")));
    Homes homes(dir / "file/home", dir / "file/config");
    Log::Capture log;
    LinuxSoundServer hal(declaring(dir), scheduler);
    EXPECT_TRUE(devicePresent(hal));
    EXPECT_EQ(log.count("could not declare the virtual microphone for PipeWire"), 1u);
    EXPECT_TRUE(hasMicrophone());

    ASSERT_TRUE(restartFollowed(hal));
    EXPECT_TRUE(hasMicrophone());
    EXPECT_EQ(log.count("making it again"), 1u);
}

}  // namespace
}  // namespace tolvane::platform
