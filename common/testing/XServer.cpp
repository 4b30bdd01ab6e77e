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
    if (options.kind == Kind::xvfb) {
        server->argv_ = {"Xvfb", "-nolisten", "tcp", "-noreset", "-screen", "0",
                         std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                             std::to_string(options.depth)};
    } else {
        const auto config = server->dir_ / "xorg.conf";
        std::ofstream(config) << dummyConfig(options);
        std::filesystem::create_directories(server->dir_ / "xorg.conf.d");
        server->argv_ = {"Xorg", "-nolisten", "tcp", "-noreset", "-config", config.string(),
                         "-configdir", (server->dir_ / "xorg.conf.d").string(), "-logfile",
                         (server->dir_ / "xorg.log").string()};
    }
    // The server writes the display number it chose to standard output.
    std::string why;
    if (!server->spawn({"-displayfd", "1"}, &why)) return fail(why);
    return server;
}

bool XServer::spawn(const std::vector<std::string>& choice, std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    ProcessOptions po;
    po.argv = {argv_.front()};
    po.argv.insert(po.argv.end(), choice.begin(), choice.end());
    po.argv.insert(po.argv.end(), argv_.begin() + 1, argv_.end());
    po.stdoutMode = ProcessOptions::Output::pipe;
    po.stderrMode = ProcessOptions::Output::null;
    int launchError = 0;
    process_ = Subprocess::spawn(po, &launchError);
    if (!process_) return fail("could not start the X server: " + std::string(std::strerror(launchError)));

    // Read the display number (when the server chose it), then wait until
    // the socket accepts.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    const bool chosen = number_ >= 0;
    if (!chosen) {
        std::string why;
        const auto said = readFirstLine(*process_, kStartLimit, &why);
        if (!said) return fail("the X server did not say its display number: " + why);
        const std::string& line = *said;
        int number = -1;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), number);
        if (ec != std::errc() || number < 0) return fail("the X server wrote no display number: " + line);
        number_ = number;
        display_ = ":" + std::to_string(number);
    }
    // A display given to the server has a lock file naming the server that
    // took it: another test's server may have taken the number in the moment
    // it was free. (A server that chose its number keeps no lock file.)
    const auto ours = [&] {
        if (!chosen) return true;
        std::ifstream lock("/tmp/.X" + std::to_string(number_) + "-lock");
        long pid = 0;
        return (lock >> pid) && pid == long(process_->pid());
    };
    while (!socketAccepts(number_) || !ours()) {
        if (process_->exited()) return fail("the X server ended at start (display " + display_ + " taken?)");
        if (std::chrono::steady_clock::now() > deadline) return fail("the X server's socket never accepted");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool XServer::restart(std::string* error) {
    kill();
    // The display's name was held for this object: the new server takes it.
    if (heldName_ >= 0) ::close(heldName_);
    heldName_ = -1;
    return spawn({display_}, error);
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

int XServer::pid() const { return process_ && !process_->exited() ? int(process_->pid()) : 0; }

XServer::~XServer() {
    if (process_) stopProcess(*process_);
    if (heldName_ >= 0) ::close(heldName_);
}

}  // namespace common::testing
