#include "common/testing/XServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/testing/StopProcess.h"

namespace common::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);
// The display numbers looked at, and the servers started at most, before a
// start gives up.
constexpr int kDisplays = 1000;
constexpr int kStartTries = 8;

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

// The display's abstract socket name, bound and not listening: a server
// that picks its own number skips it, one given it cannot start on it, and
// a client falls back to the socket file. Nothing when it is taken.
UniqueFd holdName(int number) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) return {};
    return fd;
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
    // The display number: the first whose abstract socket name this object
    // can take. It holds the name for as long as it lives, so that no other
    // server (another test's, a nested compositor's Xwayland) starts on the
    // number, also not while its own server is killed and started again; its
    // server listens on the display's socket file alone.
    std::string why = "no display number was free";
    int tries = 0;
    for (int number = 0; number < kDisplays && tries < kStartTries; ++number) {
        UniqueFd held = holdName(number);
        // Taken, or served by a server that holds no abstract name.
        if (!held || socketAccepts(number)) continue;
        ++tries;
        server->heldName_ = std::move(held);
        server->number_ = number;
        server->display_ = ":" + std::to_string(number);
        if (server->spawn(&why)) return server;
        // A server that ended at start found the number locked by one that
        // holds no abstract name (or is about to give it up): the next one.
        const bool ended = server->process_ && server->process_->exited();
        if (server->process_) stopProcess(*server->process_);
        server->process_.reset();
        server->heldName_.reset();
        if (!ended) break;
    }
    return fail(why);
}

bool XServer::spawn(std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    ProcessOptions po;
    po.argv = {argv_.front(), display_, "-nolisten", "local"};
    po.argv.insert(po.argv.end(), argv_.begin() + 1, argv_.end());
    po.stdoutMode = ProcessOptions::Output::null;
    po.stderrMode = ProcessOptions::Output::null;
    int launchError = 0;
    process_ = Subprocess::spawn(po, &launchError);
    if (!process_) return fail("could not start the X server: " + std::string(std::strerror(launchError)));

    // Wait until the socket accepts, and the display's lock file names this
    // server: another server that holds no abstract name may have the number.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    const auto ours = [&] {
        std::ifstream lock("/tmp/.X" + std::to_string(number_) + "-lock");
        long pid = 0;
        return (lock >> pid) && pid == long(process_->pid());
    };
    while (!socketAccepts(number_) || !ours()) {
        ProcessResult status;
        if (process_->poll(status)) return fail("the X server ended at start (display " + display_ + " taken?)");
        if (std::chrono::steady_clock::now() > deadline) return fail("the X server's socket never accepted");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool XServer::restart(std::string* error) {
    kill();
    // The display's name stayed held: the new server takes the number at once.
    return spawn(error);
}

bool XServer::running() const {
    return process_ && !process_->exited() && socketAccepts(number_);
}

void XServer::kill() {
    if (!process_ || process_->exited()) return;
    process_->kill(SIGKILL);
    process_->wait();
}

int XServer::pid() const { return process_ && !process_->exited() ? int(process_->pid()) : 0; }

XServer::~XServer() {
    if (!process_) return;
    const long pid = process_->pid();
    stopProcess(*process_);
    // A killed server's lock file stays behind: gone with the name.
    const std::string lockFile = "/tmp/.X" + std::to_string(number_) + "-lock";
    std::ifstream lock(lockFile);
    long named = 0;
    if ((lock >> named) && named == pid) ::unlink(lockFile.c_str());
}

}  // namespace common::testing
