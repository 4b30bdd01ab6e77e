/*
 * Puts a mock logind on a private D-Bus daemon and drives it through sd-bus. start() brings up the
 * daemon, points python3-dbusmock at it as its system bus, and polls until logind's name is owned.
 * addSession() creates a session object and then fills in its properties, and activate() names the
 * session that seat0 shows as active. Each of these opens a connection of its own and closes it on
 * return, so the object holds only the daemon and the mock process.
 */
#include "Platform/linux/testing/MockLogind.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/testing/StopProcess.h"

namespace tolvane::platform::testing {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kLogin = "org.freedesktop.login1";

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// Each step runs only if the one before it succeeded; the result is null when any failed.
Bus connect(const std::string& address) {
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    // Marks the other end as a bus daemon, so that sd-bus registers with it for a unique name. It
    // has to be set before the connection starts.
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
    // Takes ownership before the result is tested, so a handle whose setup failed is released too.
    Bus bus(raw);
    if (r < 0) return nullptr;
    return bus;
}

// The id goes in unescaped, so it may hold only what D-Bus allows in a path element: letters,
// digits and underscores. "c1" gives "/org/freedesktop/login1/session/c1".
std::string sessionPath(const std::string& id) {
    return "/org/freedesktop/login1/session/" + id;
}

}  // namespace

bool MockLogind::available() {
    if (!common::testing::DBusDaemon::available() || ::access(kPython, X_OK) != 0) return false;
    common::ProcessOptions po;
    // Importing the template itself proves that both dbusmock and its logind part load, which
    // finding the interpreter alone would not.
    po.argv = {kPython, "-c", "import dbusmock.templates.logind"};
    po.stdoutMode = common::ProcessOptions::Output::null;
    po.stderrMode = common::ProcessOptions::Output::null;
    return common::runProcess(po, {}, std::chrono::seconds(20)).succeeded();
}

std::unique_ptr<MockLogind> MockLogind::start(std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<MockLogind> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    std::unique_ptr<MockLogind> logind(new MockLogind());
    std::string why;
    logind->bus_ = common::testing::DBusDaemon::start(&why);
    if (!logind->bus_) return fail(why);
    common::ProcessOptions po;
    po.argv = {kPython, "-m", "dbusmock", "--system", "--template", "logind"};
    // This address is what makes --system mean the private daemon; without it the mock would look
    // for the machine's own system bus.
    po.environment = std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + logind->address(), "PATH=/usr/bin:/bin"};
    po.stdoutMode = common::ProcessOptions::Output::null;
    po.stderrMode = common::ProcessOptions::Output::null;
    logind->mock_ = common::Subprocess::spawn(po);
    if (!logind->mock_) return fail("could not start python3-dbusmock");
    // Ready once the name is owned.
    Bus bus = connect(logind->address());
    if (!bus) return fail("could not join the private bus");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // An int, not a bool, because sd-bus writes a D-Bus boolean as an int. It stays 0 when the
        // call fails, which counts as not ready yet.
        int owned = 0;
        if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &err, &reply, "s", kLogin) >= 0)
            (void)sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&err);
        if (owned) return logind;
        common::ProcessResult ended;
        // A mock that has died will never take the name, so this reports its status at once
        // instead of waiting out the 20 s.
        if (logind->mock_->poll(ended)) return fail("python3-dbusmock ended with status " + std::to_string(ended.exitStatus));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail("python3-dbusmock did not take logind's name");
}

MockLogind::~MockLogind() {
    stop();
}

// Only the mock ends. The daemon stays up, so address() remains valid and clients still find a
// bus, but one without logind.
void MockLogind::stop() {
    if (mock_) common::testing::stopProcess(*mock_);
}

// AddSession comes first because it creates the object whose properties are set afterwards. The
// first failure returns false and leaves in place what was already added.
bool MockLogind::addSession(const std::string& id, uid_t uid, const std::string& sessionClass,
                            const std::string& type, const std::string& display, pid_t leader, bool active) {
    Bus bus = connect(address());
    if (!bus) return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus.get(), kLogin, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                               "AddSession", &err, nullptr, "ssusb", id.c_str(), "seat0", static_cast<std::uint32_t>(uid),
                               ("user" + std::to_string(uid)).c_str(), active ? 1 : 0);
    sd_bus_error_free(&err);
    if (r < 0) return false;
    const std::string path = sessionPath(id);
    const char* interface = "org.freedesktop.login1.Session";
    // The value goes through C varargs, so its type must match the signature exactly: a C string
    // for "s", a 32-bit unsigned for "u".
    const auto set = [&](const char* name, const char* type, auto value) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        const int s = sd_bus_set_property(bus.get(), kLogin, path.c_str(), interface, name, &e, type, value);
        sd_bus_error_free(&e);
        return s >= 0;
    };
    if (!set("Class", "s", sessionClass.c_str()) || !set("Type", "s", type.c_str()) ||
        !set("Display", "s", display.c_str()) || !set("Leader", "u", static_cast<std::uint32_t>(leader)))
        return false;
    // An inactive session leaves the seat's current active session as it was.
    if (!active) return true;
    return activate(id);
}

bool MockLogind::activate(const std::string& id) {
    Bus bus = connect(address());
    if (!bus) return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // A D-Bus object path cannot be empty, so no session is sent as "/". The id "c2" sends the
    // pair "c2" and "/org/freedesktop/login1/session/c2"; nothing here checks that such a session
    // was added.
    const std::string path = id.empty() ? "/" : sessionPath(id);
    const int r = sd_bus_set_property(bus.get(), kLogin, "/org/freedesktop/login1/seat/seat0",
                                      "org.freedesktop.login1.Seat", "ActiveSession", &err, "(so)", id.c_str(),
                                      path.c_str());
    sd_bus_error_free(&err);
    return r >= 0;
}

}  // namespace tolvane::platform::testing
