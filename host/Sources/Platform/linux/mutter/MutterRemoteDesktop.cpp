#include "Platform/linux/mutter/MutterRemoteDesktop.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/shared/SdBus.h"
#include "common/IoLoop.h"
#include "common/Log.h"
#include "common/SequenceChecker.h"
#include "common/Thread.h"

namespace tolvane::platform {

using namespace mutter;

namespace {

constexpr const char* kRemoteDesktopCategory = "display";
constexpr const char* kStoppedSharing = "the person at the computer stopped sharing the screen";
// A Mutter that stalls costs opening or closing two seconds, not the bus's 25.
constexpr std::uint64_t kSessionCallUsec = 2'000'000;

}  // namespace

int MutterRemoteDesktop::readOwnerChange(sd_bus_message* m, Event& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read(m, "s", &key);
        if (r < 0) break;
        const std::string k = key;
        if (k == "mime-types") {
            // Mutter 43 wraps the list in a struct: "(as)"; "as" is read too.
            const char* contents = nullptr;
            r = sd_bus_message_peek_type(m, nullptr, &contents);
            const bool wrapped = r >= 0 && contents && contents[0] == '(';
            if (r >= 0) r = sd_bus_message_enter_container(m, 'v', contents);
            if (r >= 0 && wrapped) r = sd_bus_message_enter_container(m, 'r', "as");
            if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "s");
            const char* t = nullptr;
            while (r >= 0 && (r = sd_bus_message_read(m, "s", &t)) > 0) out.mimeTypes.emplace_back(t);
            if (r >= 0) r = sd_bus_message_exit_container(m);
            if (r >= 0 && wrapped) r = sd_bus_message_exit_container(m);
            if (r >= 0) r = sd_bus_message_exit_container(m);
        } else if (k == "session-is-owner") {
            int owner = 0;
            r = sd_bus_message_enter_container(m, 'v', "b");
            if (r >= 0) r = sd_bus_message_read(m, "b", &owner);
            if (r >= 0) r = sd_bus_message_exit_container(m);
            out.sessionIsOwner = owner != 0;
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return r;
}

struct MutterRemoteDesktop::Impl {
    std::shared_ptr<MutterDisplays> displays;

    mutable std::mutex mutex;
    // Under `mutex`:
    sdbus::Bus bus;
    sd_bus_slot* nameSlot = nullptr;
    std::vector<sd_bus_slot*> slots;  // the open session's signals
    std::string path;                 // the open session
    struct Cast {
        Rect bounds;
        std::string stream;
    };
    std::vector<Cast> casts;
    bool open = false;
    EndHandler onEnded;
    std::optional<common::Status> endedWhy;  // heard, the handler not yet called
    std::deque<Event> events;
    std::function<void()> wake;
    bool wakeWanted = false;
    // The open session's errors to calls sent without waiting, logged once
    // each: "<method> <error name>".
    std::set<std::string> refusalsLogged;

    std::atomic<std::uint64_t> generation{0};
    // "mutter.session": reads the connection and calls the handlers; made
    // first, ended first.
    std::unique_ptr<common::IoLoop> loop;
    common::IoLoop::Watch busWatch;  // on the loop
    int watchedFd = -1;              // on the loop
    common::SequenceChecker onLoop{common::SequenceChecker::detached};
    // Held while the end handler runs, so end() can wait for one under way.
    std::mutex firing;
    std::atomic<std::thread::id> firingThread{};

    // Has the loop read the connection (again); any thread.
    void poke() const {
        loop->post([self = const_cast<Impl*>(this)] { self->round(); });
    }

    // Connects to the bus when there is no live connection; under `mutex`.
    // `unavailable` with the bus's text when there is none.
    common::Status connectLocked() {
        if (bus && sd_bus_is_open(bus.get()) > 0) return {};
        dropSessionLocked();
        if (nameSlot) nameSlot = sd_bus_slot_unref(nameSlot);
        auto opened = sdbus::open(sdbus::Which::session, displays->busAddress());
        if (!opened.ok()) return common::Status::unavailable(opened.status().text());
        bus = std::move(*opened);
        const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                             "member='NameOwnerChanged',arg0='") +
                                 kRemoteDesktop + "'";
        sd_bus_add_match(bus.get(), &nameSlot, rule.c_str(), &onNameOwner, this);
        poke();  // the bus thread polls the new connection
        return {};
    }

    void dropSessionLocked() {
        for (auto* slot : slots) sd_bus_slot_unref(slot);
        slots.clear();
        path.clear();
        casts.clear();
        open = false;
    }

    // The session went without end(): the clipboard and the end handler hear `why`.
    void lostLocked(const common::Status& why) {
        if (!open) return;
        dropSessionLocked();
        queue(Event{.kind = Event::Kind::closed, .generation = generation.load(), .why = why.message()});
        if (onEnded) endedWhy = why;
        Log::info(kRemoteDesktopCategory, "Mutter's remote-desktop session ended: " + why.message());
    }

    // Keeps `e` for the clipboard; under `mutex`. Without one nothing is kept.
    void queue(Event e) {
        if (!wake) return;
        events.push_back(std::move(e));
        wakeWanted = true;
    }

    // Reads what the bus has; under `mutex`.
    void processLocked() {
        if (!bus) return;
        int r = 0;
        while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        if (r < 0 || sd_bus_is_open(bus.get()) <= 0) {
            lostLocked(common::Status::unavailable("the session bus went away"));
            if (nameSlot) nameSlot = sd_bus_slot_unref(nameSlot);
            bus.reset();
        }
    }

    // Outside `mutex`: calls the end handler and wakes the clipboard for
    // what the last step heard.
    void fire() {
        std::unique_lock guard(firing);
        EndHandler handler;
        std::optional<common::Status> why;
        std::function<void()> wakeUp;
        {
            std::lock_guard lock(mutex);
            if (endedWhy) {
                why = std::exchange(endedWhy, std::nullopt);
                handler = std::exchange(onEnded, nullptr);
            }
            if (std::exchange(wakeWanted, false)) wakeUp = wake;
        }
        firingThread = std::this_thread::get_id();
        if (handler && why) handler(*why);
        firingThread = std::thread::id();
        guard.unlock();
        if (wakeUp) wakeUp();
    }

    static Impl* of(void* data) { return static_cast<Impl*>(data); }

    // A call sent without waiting, until its answer comes or the bus goes.
    struct Sent {
        Impl* impl;
        const char* method;
        const char* category;
        std::uint64_t generation;
    };

    static int onAnswer(sd_bus_message* m, void* data, sd_bus_error*) {
        const auto* sent = static_cast<const Sent*>(data);
        const sd_bus_error* error = sd_bus_message_get_error(m);
        if (error) sent->impl->refusedLocked(*sent, *error, sd_bus_message_get_errno(m));
        return 0;
    }

    static void forgetSent(void* data) { delete static_cast<Sent*>(data); }

    // A call of the session's `method` with `append`'s arguments in `*m`
    // (unreferenced by the caller); under `mutex`.
    int newSessionCall(const char* method, const Append& append, sd_bus_message** m) {
        int r = sd_bus_message_new_method_call(bus.get(), m, kRemoteDesktop, path.c_str(), kRemoteDesktopSession,
                                               method);
        if (r >= 0 && append) r = append(*m);
        return r;
    }

    // Sends `method` of the open session, its answer heard by onAnswer;
    // under `mutex`.
    common::Status sendLocked(const char* method, const Append& append, const char* category) {
        sd_bus* b = bus.get();
        sd_bus_message* m = nullptr;
        int r = newSessionCall(method, append, &m);
        sd_bus_slot* slot = nullptr;
        auto* sent = new Sent{this, method, category, generation.load()};
        // Within the bus's own limit: an answer that never comes is logged, not waited for.
        if (r >= 0) r = sd_bus_call_async(b, &slot, m, &onAnswer, sent, 0);
        sd_bus_message_unref(m);
        if (r < 0) {
            delete sent;
            return common::Status::fromErrno(std::string("couldn't send ") + method + " to Mutter", -r);
        }
        // The bus keeps the call until its answer comes or the bus goes.
        sd_bus_slot_set_destroy_callback(slot, &forgetSent);
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
        return {};
    }

    // Mutter answered a call sent without waiting with an error; under `mutex`
    // (answers are read only there).
    void refusedLocked(const Sent& sent, const sd_bus_error& error, int r) {
        if (!open || sent.generation != generation.load()) return;
        const std::string kind = std::string(sent.method) + " " + (error.name ? error.name : "");
        if (!refusalsLogged.insert(kind).second) return;
        Log::warn(sent.category, std::string("Mutter did not take ") + sent.method + ": " +
                                     sdbus::errorText(error, r));
    }

    static int onClosed(sd_bus_message*, void* data, sd_bus_error*) {
        // GNOME Shell closes it when the person turns its sharing off.
        of(data)->lostLocked(common::Status::cancelled(kStoppedSharing));
        return 0;
    }

    static int onNameOwner(sd_bus_message* m, void* data, sd_bus_error*) {
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && after && !*after)
            of(data)->lostLocked(common::Status::unavailable("Mutter is gone"));
        return 0;
    }

    static int onOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = of(data);
        Event e{.kind = Event::Kind::ownerChanged, .generation = self->generation.load()};
        if (readOwnerChange(m, e) < 0) return 0;
        self->queue(std::move(e));
        return 0;
    }

    static int onTransfer(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = of(data);
        const char* mime = nullptr;
        std::uint32_t serial = 0;
        if (sd_bus_message_read(m, "su", &mime, &serial) < 0) return 0;
        self->queue(
            Event{.kind = Event::Kind::transfer, .generation = self->generation.load(), .mime = mime, .serial = serial});
        return 0;
    }

    // Opens a session; under `mutex`. `unavailable` with the step Mutter
    // refused; nothing of it stays then.
    common::Status openLocked() {
        if (auto connected = connectLocked(); !connected.ok()) return connected;
        sd_bus* b = bus.get();
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        auto fail = [&](const std::string& what, int r) {
            auto refused = common::Status::unavailable(what + ": " + sdbus::errorText(error, r));
            sd_bus_error_free(&error);
            if (reply) sd_bus_message_unref(reply);
            if (!path.empty())
                sd_bus_call_method(b, kRemoteDesktop, path.c_str(), kRemoteDesktopSession, "Stop", nullptr, nullptr, "");
            dropSessionLocked();
            return refused;
        };
        const char* object = nullptr;
        int r = sd_bus_call_method(b, kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "CreateSession", &error,
                                   &reply, "");
        if (r < 0 || (r = sd_bus_message_read(reply, "o", &object)) < 0)
            return fail("Mutter made no remote-desktop session", r);
        path = object;
        reply = sd_bus_message_unref(reply);
        char* sessionId = nullptr;
        r = sd_bus_get_property_string(b, kRemoteDesktop, path.c_str(), kRemoteDesktopSession, "SessionId", &error,
                                       &sessionId);
        if (r < 0) return fail("Mutter's remote-desktop session has no id", r);
        const std::string id = sessionId;
        std::free(sessionId);
        r = sd_bus_call_method(b, kScreenCast, kScreenCastPath, kScreenCast, "CreateSession", &error, &reply, "a{sv}",
                               1, "remote-desktop-session-id", "s", id.c_str());
        if (r < 0 || (r = sd_bus_message_read(reply, "o", &object)) < 0)
            return fail("Mutter made no screen-cast session", r);
        const std::string cast = object;
        reply = sd_bus_message_unref(reply);
        // A cast of each monitor gives the pointer a place on it.
        for (auto display : displays->activeDisplays()) {
            const auto connector = displays->connector(display);
            if (!connector) continue;
            r = sd_bus_call_method(b, kScreenCast, cast.c_str(), kScreenCastSession, "RecordMonitor", &error, &reply,
                                   "sa{sv}", connector->c_str(), 1, "cursor-mode", "u", std::uint32_t(0));
            if (r < 0 || (r = sd_bus_message_read(reply, "o", &object)) < 0)
                return fail("Mutter refused to cast " + *connector, r);
            casts.push_back({displays->bounds(display), object});
            reply = sd_bus_message_unref(reply);
        }
        struct Match {
            const char* member;
            sd_bus_message_handler_t handler;
        };
        for (const Match& match : {Match{"Closed", &onClosed}, Match{"SelectionOwnerChanged", &onOwnerChanged},
                                   Match{"SelectionTransfer", &onTransfer}}) {
            sd_bus_slot* slot = nullptr;
            r = sd_bus_match_signal(b, &slot, kRemoteDesktop, path.c_str(), kRemoteDesktopSession, match.member,
                                    match.handler, this);
            if (r < 0) return fail("couldn't listen to Mutter's remote-desktop session", r);
            slots.push_back(slot);
        }
        r = sd_bus_call_method(b, kRemoteDesktop, path.c_str(), kRemoteDesktopSession, "Start", &error, nullptr, "");
        if (r < 0) return fail("Mutter did not start the remote-desktop session", r);
        sd_bus_message* enable = nullptr;
        r = sd_bus_message_new_method_call(b, &enable, kRemoteDesktop, path.c_str(), kRemoteDesktopSession,
                                           "EnableClipboard");
        if (r >= 0) r = sd_bus_message_append(enable, "a{sv}", 0);
        if (r >= 0) r = sd_bus_call(b, enable, kSessionCallUsec, &error, nullptr);
        sd_bus_message_unref(enable);
        if (r < 0) return fail("Mutter did not share its clipboard", r);
        open = true;
        refusalsLogged.clear();
        queue(Event{.kind = Event::Kind::opened, .generation = ++generation});
        return {};
    }

    void stopLocked() {
        if (!open) return;
        sd_bus_message* m = nullptr;
        const int r = newSessionCall("Stop", nullptr, &m);
        if (r >= 0) sd_bus_call(bus.get(), m, kSessionCallUsec, nullptr, nullptr);
        sd_bus_message_unref(m);
    }

    // On the loop: reads what the connection has, watches it (a new one
    // after a reconnection) for more, then calls the handlers.
    void round() {
        TOLVANE_CHECK_SEQUENCE(onLoop);
        int fd = -1;
        short events = 0;
        {
            std::lock_guard lock(mutex);
            processLocked();
            if (bus) {
                fd = sd_bus_get_fd(bus.get());
                const int wanted = sd_bus_get_events(bus.get());
                events = static_cast<short>(wanted > 0 ? wanted : POLLIN);
            }
        }
        if (fd != watchedFd || !busWatch) {
            busWatch.reset();
            watchedFd = fd;
            if (fd >= 0) busWatch = loop->watch(fd, events, [this](short) { round(); });
        } else {
            busWatch.setEvents(events);
        }
        fire();
    }
};

std::shared_ptr<MutterRemoteDesktop> MutterRemoteDesktop::make(std::shared_ptr<MutterDisplays> displays) {
    std::shared_ptr<MutterRemoteDesktop> self(new MutterRemoteDesktop());
    auto impl = std::make_shared<Impl>();
    impl->displays = std::move(displays);
    impl->loop = std::make_unique<common::IoLoop>("mutter.session");
    {
        std::lock_guard lock(impl->mutex);
        impl->connectLocked().ignore();  // tried again at each use
    }
    impl->poke();
    self->impl_ = std::move(impl);
    return self;
}

MutterRemoteDesktop::~MutterRemoteDesktop() {
    common::endLoop(impl_->loop);
    impl_->busWatch.reset();
    std::lock_guard lock(impl_->mutex);
    impl_->stopLocked();
    impl_->dropSessionLocked();
    if (impl_->nameSlot) sd_bus_slot_unref(impl_->nameSlot);
    impl_->bus.reset();
}

common::Status MutterRemoteDesktop::begin(EndHandler onEnded) {
    common::Status opened;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->processLocked();
        if (impl_->open) {
            impl_->onEnded = std::move(onEnded);
            return {};
        }
        opened = impl_->openLocked();
        if (opened.ok()) impl_->onEnded = std::move(onEnded);
    }
    impl_->poke();
    if (!opened.ok()) return Log::warned(kRemoteDesktopCategory, opened);
    Log::info(kRemoteDesktopCategory, "opened Mutter's remote-desktop session");
    return {};
}

void MutterRemoteDesktop::end() {
    bool closed = false;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->onEnded = nullptr;
        impl_->endedWhy.reset();
        if (impl_->open) {
            impl_->stopLocked();
            impl_->dropSessionLocked();
            impl_->queue(Event{.kind = Event::Kind::closed,
                               .generation = impl_->generation.load(),
                               .why = "the streaming session ended",
                               .ended = true});
            closed = true;
        }
    }
    // A handler under way finishes first (unless it is the caller).
    if (impl_->firingThread != std::this_thread::get_id()) std::lock_guard wait(impl_->firing);
    impl_->poke();
    if (closed) Log::info(kRemoteDesktopCategory, "closed Mutter's remote-desktop session");
}

bool MutterRemoteDesktop::isOpen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

std::uint64_t MutterRemoteDesktop::generation() const {
    return impl_->generation.load();
}

bool MutterRemoteDesktop::reachable() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->connectLocked().ok()) return false;
    return sdbus::hasOwner(impl_->bus.get(), kRemoteDesktop);
}

common::Status MutterRemoteDesktop::call(const char* method, std::chrono::microseconds limit, const Append& append,
                                         const Read& read) {
    common::Status status;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->open)
            return common::Status::unavailable(std::string(method) + ": no remote-desktop session is open");
        int r = 0;
        sd_bus_message* m = nullptr;
        sd_bus_message* reply = nullptr;
        r = impl_->newSessionCall(method, append, &m);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (r >= 0) r = sd_bus_call(impl_->bus.get(), m, std::uint64_t(limit.count()), &error, &reply);
        if (r < 0) status = common::Status::failed(std::string(method) + ": " + sdbus::errorText(error, r));
        if (r >= 0 && read) read(reply);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
    }
    // What arrived during the call is read on the bus thread.
    impl_->poke();
    return status;
}

common::Status MutterRemoteDesktop::send(const char* method, const Append& append, const char* category) {
    common::Status status;
    {
        std::lock_guard lock(impl_->mutex);
        // What has arrived first: a Mutter already gone closed the session.
        impl_->processLocked();
        if (!impl_->open) {
            status = common::Status::unavailable(std::string(method) + ": no remote-desktop session is open");
        } else {
            status = impl_->sendLocked(method, append, category);
        }
    }
    // The loop writes what the socket did not take at once, reads the
    // answers, and tells of a session found closed.
    impl_->poke();
    return status;
}

bool MutterRemoteDesktop::mutterAnswers(std::chrono::microseconds limit) {
    int r = -ENOTCONN;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->bus) return false;
        sd_bus_message* m = nullptr;
        r = sd_bus_message_new_method_call(impl_->bus.get(), &m, kRemoteDesktop, kRemoteDesktopPath,
                                           "org.freedesktop.DBus.Peer", "Ping");
        if (r >= 0) r = sd_bus_call(impl_->bus.get(), m, std::uint64_t(limit.count()), nullptr, nullptr);
        sd_bus_message_unref(m);
    }
    impl_->poke();
    return r >= 0;
}

std::optional<std::pair<std::string, Point>> MutterRemoteDesktop::castAt(Point p) const {
    std::lock_guard lock(impl_->mutex);
    const Impl::Cast* on = nullptr;
    for (const auto& cast : impl_->casts) {
        const Rect& b = cast.bounds;
        if (p.x >= b.x && p.y >= b.y && p.x < b.x + b.width && p.y < b.y + b.height) on = &cast;
    }
    if (!on) return std::nullopt;
    return std::make_pair(on->stream, Point{p.x - on->bounds.x, p.y - on->bounds.y});
}

void MutterRemoteDesktop::setEventWake(std::function<void()> wake) {
    std::lock_guard lock(impl_->mutex);
    impl_->wake = std::move(wake);
    if (!impl_->wake) impl_->events.clear();
}

std::vector<MutterRemoteDesktop::Event> MutterRemoteDesktop::takeEvents() {
    std::vector<Event> out;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->processLocked();
        out.assign(std::make_move_iterator(impl_->events.begin()), std::make_move_iterator(impl_->events.end()));
        impl_->events.clear();
        impl_->wakeWanted = false;
    }
    impl_->fire();
    return out;
}

void MutterRemoteDesktop::endedByDesktop(const std::string& reason) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->open) return;
        impl_->stopLocked();
        impl_->lostLocked(common::Status::cancelled(reason));
    }
    impl_->fire();
}

}  // namespace tolvane::platform
