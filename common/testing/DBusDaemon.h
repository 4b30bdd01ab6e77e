#pragma once
// A private D-Bus message bus for tests: `dbus-daemon --session` listening
// on a socket in its own temporary folder (no TCP, no abstract name), stopped
// when the object goes. Tests that need one skip when dbus-daemon is missing.

#include <memory>
#include <string>

#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace common::testing {

class DBusDaemon {
public:
    struct Options {
        // Services started on demand from the machine's service files; off,
        // the bus reads none, so a name nobody owns stays unowned.
        bool activation = true;
    };
    // Starts a bus; nothing when it cannot (the reason in `error`).
    static std::unique_ptr<DBusDaemon> start(const Options& options, std::string* error = nullptr);
    static std::unique_ptr<DBusDaemon> start(std::string* error = nullptr) { return start(Options{}, error); }
    ~DBusDaemon();
    DBusDaemon(const DBusDaemon&) = delete;
    DBusDaemon& operator=(const DBusDaemon&) = delete;

    // The bus address clients connect to ("unix:path=...,guid=...").
    const std::string& address() const { return address_; }

    static bool available();

private:
    DBusDaemon() = default;

    TempDir dir_;
    std::unique_ptr<Subprocess> process_;
    std::string address_;
};

}  // namespace common::testing
