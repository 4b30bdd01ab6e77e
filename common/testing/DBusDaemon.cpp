#include "common/testing/DBusDaemon.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace common::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);

}  // namespace

bool DBusDaemon::available() {
    return findProgram("dbus-daemon").has_value();
}

std::unique_ptr<DBusDaemon> DBusDaemon::start(std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<DBusDaemon> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    if (!available()) return fail("dbus-daemon is not installed");
    std::unique_ptr<DBusDaemon> bus(new DBusDaemon());

    ProcessOptions po;
    // The session configuration lets every connection of this user own
    // names and send anything; the address replaces its listening socket.
    po.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
               "--address=unix:path=" + (bus->dir_ / "bus").string(), "--print-address=1"};
    po.stdoutMode = ProcessOptions::Output::pipe;
    po.stderrMode = ProcessOptions::Output::null;
    int launchError = 0;
    bus->process_ = Subprocess::spawn(po, &launchError);
    if (!bus->process_) return fail("could not start dbus-daemon: " + std::string(std::strerror(launchError)));

    // The daemon prints its address once it listens.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string line;
    const int fd = bus->process_->outputDescriptor();
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("dbus-daemon did not say its address in time");
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[256];
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return fail("dbus-daemon ended before it listened");
        line.append(buf, static_cast<std::size_t>(n));
    }
    bus->address_ = line.substr(0, line.find('\n'));
    if (bus->address_.rfind("unix:", 0) != 0) return fail("dbus-daemon printed no address: " + line);
    return bus;
}

DBusDaemon::~DBusDaemon() {
    if (!process_ || process_->exited()) return;
    process_->kill(SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ProcessResult result;
    while (!process_->poll(result)) {
        if (std::chrono::steady_clock::now() > end) {
            process_->kill(SIGKILL);
            process_->wait();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace common::testing
