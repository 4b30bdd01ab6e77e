/*
 * Launches a dbus-daemon child on a socket in the object's own temporary folder and learns the
 * address from the first line the child prints. start() hands out the object only after that line
 * has arrived, so address() can be used at once. Any failure returns null with the reason, and the
 * half-built object's destructor stops a child already launched.
 */
#include "common/testing/DBusDaemon.h"

#include <chrono>
#include <cstring>
#include <fstream>

#include "common/testing/ChildProcess.h"
#include "common/testing/StopProcess.h"

namespace common::testing {

namespace {

constexpr auto kBusStartLimit = std::chrono::seconds(10);

}  // namespace

bool DBusDaemon::available() {
    return findProgram("dbus-daemon").has_value();
}

std::unique_ptr<DBusDaemon> DBusDaemon::start(const Options& options, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<DBusDaemon> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    if (!available()) return fail("dbus-daemon is not installed");
    std::unique_ptr<DBusDaemon> bus(new DBusDaemon());

    // --nofork keeps the daemon in the spawned process, the one the destructor stops.
    // --print-address=1 writes to descriptor 1, hence the piped stdout below.
    ProcessOptions po;
    // The session configuration lets every connection of this user own
    // names and send anything; the address replaces its listening socket.
    po.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
               "--address=unix:path=" + (bus->dir_ / "bus").string(), "--print-address=1"};
    if (!options.activation) {
        // The session configuration without its service folders.
        const auto config = bus->dir_ / "session.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        // Takes the place of "--session", which must therefore stay at index 1. The temporary
        // stream above closed with its statement, so the file is written out before the launch.
        po.argv[1] = "--config-file=" + config.string();
    }
    po.stdoutMode = ProcessOptions::Output::pipe;
    po.stderrMode = ProcessOptions::Output::null;
    int launchError = 0;
    bus->process_ = Subprocess::spawn(po, &launchError);
    if (!bus->process_) return fail("could not start dbus-daemon: " + std::string(std::strerror(launchError)));

    // The daemon prints its address once it listens.
    std::string why;
    const auto line = readFirstLine(*bus->process_, kBusStartLimit, &why);
    if (!line) return fail("dbus-daemon did not say its address: " + why);
    bus->address_ = *line;
    if (bus->address_.rfind("unix:", 0) != 0) return fail("dbus-daemon printed no address: " + *line);
    return bus;
}

DBusDaemon::~DBusDaemon() {
    // Null when start() failed before the launch. This body runs before the members are destroyed,
    // so the daemon is stopped while its socket's folder still exists.
    if (process_) stopProcess(*process_);
}

}  // namespace common::testing
