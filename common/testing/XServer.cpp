#include "common/testing/XServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/testing/ChildProcess.h"
#include "common/testing/StopProcess.h"

namespace common::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

// The dummy driver's screen: large enough for a 4K output beside a 1080p one,
// within the video memory it is given.
std::string dummyConfig(const XServer::Options& o) {
    return "Section \"Device\"\n"
           "  Identifier \"dummy\"\n"
           "  Driver \"dummy\"\n"
           "  VideoRam 512000\n"
           "EndSection\n"
           "Section \"Monitor\"\n"
           "  Identifier \"monitor\"\n"
           "  HorizSync 5.0-1000.0\n"
           "  VertRefresh 5.0-200.0\n"
           "EndSection\n"
           "Section \"Screen\"\n"
           "  Identifier \"screen\"\n"
           "  Device \"dummy\"\n"
           "  Monitor \"monitor\"\n"
           "  DefaultDepth " + std::to_string(o.depth) + "\n"
           "  SubSection \"Display\"\n"
           "    Depth " + std::to_string(o.depth) + "\n"
           "    Virtual 8192 6144\n"
           "    Modes \"" + std::to_string(o.width) + "x" + std::to_string(o.height) + "\"\n"
           "  EndSubSection\n"
           "EndSection\n"
           "Section \"ServerFlags\"\n"
           "  Option \"AutoAddDevices\" \"false\"\n"
           "  Option \"AutoAddGPU\" \"false\"\n"
           "EndSection\n";
}

bool socketAccepts(int number) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool XServer::available(Kind kind) {
    if (kind == Kind::xvfb) return findProgram("Xvfb").has_value();
    return findProgram("Xorg").has_value() && std::ifstream("/usr/lib/xorg/modules/drivers/dummy_drv.so").good();
}

std::unique_ptr<XServer> XServer::start(const Options& options, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<XServer> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    if (!available(options.kind)) {
        return fail(options.kind == Kind::xvfb ? "Xvfb is not installed" : "Xorg or its dummy driver is not installed");
    }
    std::unique_ptr<XServer> server(new XServer());

    ProcessOptions po;
    // The server writes the display number it chose to standard output.
    if (options.kind == Kind::xvfb) {
        po.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                   std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                       std::to_string(options.depth)};
    } else {
        const auto config = server->dir_ / "xorg.conf";
        std::ofstream(config) << dummyConfig(options);
        std::filesystem::create_directories(server->dir_ / "xorg.conf.d");
        po.argv = {"Xorg", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-config", config.string(),
                   "-configdir", (server->dir_ / "xorg.conf.d").string(), "-logfile",
                   (server->dir_ / "xorg.log").string()};
    }
    po.stdoutMode = ProcessOptions::Output::pipe;
    po.stderrMode = ProcessOptions::Output::null;
    int launchError = 0;
    server->process_ = Subprocess::spawn(po, &launchError);
    if (!server->process_) return fail("could not start the X server: " + std::string(std::strerror(launchError)));

    // Read the display number, then wait until the socket accepts.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string why;
    const auto said = readFirstLine(*server->process_, kStartLimit, &why);
    if (!said) return fail("the X server did not say its display number: " + why);
    const std::string& line = *said;
    int number = -1;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), number);
    if (ec != std::errc() || number < 0) return fail("the X server wrote no display number: " + line);
    while (!socketAccepts(number)) {
        if (std::chrono::steady_clock::now() > deadline) return fail("the X server's socket never accepted");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server->number_ = number;
    server->display_ = ":" + std::to_string(number);
    return server;
}

bool XServer::running() const {
    return process_ && !process_->exited() && socketAccepts(number_);
}

void XServer::kill() {
    if (!process_ || process_->exited()) return;
    process_->kill(SIGKILL);
    process_->wait();
    // A new server skips a display whose abstract socket name is in use (the
    // killed server's socket file is stale and would simply be replaced).
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number_);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
        heldName_ = fd;
    } else {
        ::close(fd);
    }
}

XServer::~XServer() {
    if (process_) stopProcess(*process_);
    if (heldName_ >= 0) ::close(heldName_);
}

}  // namespace common::testing
