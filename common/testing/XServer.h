#pragma once
// A private X server for tests, with no TCP listener, stopped when the object
// goes. The object takes a free display number by holding the display's
// abstract socket name for its whole life; the server listens on the
// display's socket file alone. So no other server takes the number while the
// object lives, not even between a kill() and a restart(). Tests that need one
// skip when the server program is missing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Descriptors.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace common::testing {

class XServer {
public:
    enum class Kind {
        // Xvfb: one screen, one RandR output; the screen cannot grow past its start size.
        xvfb,
        // Xorg with the dummy video driver: a large virtual screen whose RandR
        // outputs can be given new modes and arranged.
        xorgDummy,
    };

    struct Options {
        Kind kind = Kind::xvfb;
        int width = 1280;
        int height = 720;
        int depth = 24;
    };

    // Starts a server; nothing when it cannot (the reason in `error`).
    static std::unique_ptr<XServer> start(const Options& options, std::string* error = nullptr);
    static std::unique_ptr<XServer> start() { return start(Options{}); }
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N", for DISPLAY or XOpenDisplay.
    const std::string& displayName() const { return display_; }
    int displayNumber() const { return number_; }
    // Kills the server (SIGKILL) and reaps it: for tests of a server that dies.
    // Its display number stays taken until this object goes, so that a server
    // another test starts meanwhile does not answer on it.
    void kill();
    bool running() const;
    // The server's process (for benchmarks that count its processor time);
    // 0 when it is not running.
    int pid() const;
    // Starts the server again on the same display number (killing it first
    // when it still runs): for tests of a server that comes back. False (the
    // reason in `error`) when it does not accept connections in time.
    bool restart(std::string* error = nullptr);

    // Whether the program for `kind` is installed.
    static bool available(Kind kind);

private:
    XServer() = default;

    // The program's arguments without the display choice.
    std::vector<std::string> argv_;
    // Starts the program on `display_` and waits until it serves it.
    bool spawn(std::string* error);

    TempDir dir_;
    std::unique_ptr<Subprocess> process_;
    std::string display_;
    int number_ = -1;
    UniqueFd heldName_;
};

}  // namespace common::testing
