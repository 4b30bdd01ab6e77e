#pragma once
// One connection to an X server, shared by the X11 backends (picture,
// displays, input, clipboard). Each backend opens its own connection and uses
// it from one thread, or under its own lock.
//
// Xlib's defaults end the process on a protocol error or a lost connection;
// the first open replaces both: protocol errors are collected by an
// `X11ErrorTrap` on the calling thread (or logged once a second when none is
// set), and a lost connection marks the connection `broken()` instead of
// exiting. A broken connection must not be used again: the owner reports its
// failure and opens a new one when it wants to try again.
//
// Xlib keeps one lock for the whole process that it holds while it sets up a
// new connection, and every extension call (RandR, XFIXES, ...) takes it for
// a moment. A server that one of this process's connections holds grabbed
// sets nobody else's connection up until the ungrab, so a connection opened
// during a grab would wait for the grabbing thread while that thread waits
// for the lock: the host would hang. Grabs therefore go through
// `X11ServerGrab`, and opening a connection waits while one is held (and a
// grab waits for the opens under way).

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/Status.h"

struct _XDisplay;

namespace tolvane::platform {

class X11Connection {
public:
    // Opens `name` (":0", "host:1.0"); with an empty name, DISPLAY. Why not
    // when the server cannot be reached.
    static common::StatusOr<std::unique_ptr<X11Connection>> open(const std::string& name);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    _XDisplay* display() const { return display_; }
    // The display name as opened (DISPLAY's value when opened by default).
    const std::string& name() const { return name_; }
    // The connection's socket, for poll loops.
    int fd() const;
    // Whether the server speaks `extension` (e.g. "MIT-SHM", "RANDR").
    bool hasExtension(const char* extension) const;
    // Whether the connection is to a server on this machine (shared memory
    // is possible only then).
    bool isLocal() const;
    // True once the connection to the server was lost.
    bool broken() const { return broken_->load(); }

private:
    X11Connection() = default;
    _XDisplay* display_ = nullptr;
    std::string name_;
    std::shared_ptr<std::atomic<bool>> broken_ = std::make_shared<std::atomic<bool>>(false);
};

// Collects the X protocol errors raised on this thread while it lives.
// `check()` waits for the server to answer every request sent so far, then
// returns the first error's code (0 when none).
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(_XDisplay* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
    int check();
    // The first error's code so far, without waiting: enough right after a
    // request whose reply came (the server answers in order, so the errors
    // of the requests before it came first).
    int recorded() const { return code_; }
    // The first error's request code and text, for log lines.
    int requestCode() const { return request_; }
    std::string text() const;

    // Called by the process-wide handler.
    void record(int code, int request);

private:
    _XDisplay* display_;
    X11ErrorTrap* previous_;
    int code_ = 0;
    int request_ = 0;
};

// Holds the server grabbed through `display` while it lives; the ungrab is
// on its way to the server when it goes. No connection of this process is opened
// meanwhile. The holder makes only calls on its own connection in between.
class X11ServerGrab {
public:
    explicit X11ServerGrab(_XDisplay* display);
    ~X11ServerGrab();
    X11ServerGrab(const X11ServerGrab&) = delete;
    X11ServerGrab& operator=(const X11ServerGrab&) = delete;

private:
    _XDisplay* display_;
};

// The X display the host streams: `configured` when set and not empty, else
// DISPLAY; nothing when neither names one.
std::optional<std::string> hostXDisplayName(const std::optional<std::string>& configured);

}  // namespace tolvane::platform
