#include "Platform/linux/mutter/MutterRemoteDesktop.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterShellExtension.h"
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
// How long after Mutter closed a session that nothing kept through a lock
// the screen shield is asked whether the screen locked: it says so only
// once its lock screen has shown, a moment after the shell inhibited remote
// access.
constexpr std::chrono::milliseconds kLockAsked{400};
constexpr int kLockAskings = 6;
constexpr const char* kScreenSaver = "org.gnome.Shell.ScreenShield";
constexpr const char* kScreenSaverPath = "/org/gnome/ScreenSaver";
constexpr const char* kScreenSaverInterface = "org.gnome.ScreenSaver";
// A Mutter (or bus) that stalls costs sharing the clipboard, or asking
// whether Mutter is there, two seconds, not the bus's 25.
constexpr std::uint64_t kSessionCallUsec = 2'000'000;
// How often a caller waiting for an answer reads the connection itself, for
// when the bus thread cannot (it runs the end handler, say).
constexpr std::chrono::milliseconds kWaitingReads{20};
// How much longer than a caller waits the bus keeps a call's answer coming.
constexpr std::uint64_t kLateAnswerUsec = 1'000'000;
// X's VoidSymbol: a keysym no keyboard has.
constexpr std::uint32_t kVoidSymbol = 0xffffff;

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
    // The host's GNOME Shell extension, asked to keep remote access allowed
    // while a session is open; none: nothing keeps it through a lock.
    std::shared_ptr<MutterShellExtension> extension;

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
    // The extension keeps remote access allowed for the open session.
    bool kept = false;
    // The extension was keeping it for a session that went without end():
    // it is let go once no other session opens (fire()).
    bool releaseWanted = false;
    // The streaming sessions' holds on the open session, with their handlers.
    std::map<Hold, EndHandler> holders;
    Hold lastHold = 0;
    // Holds the desktop ended, their handlers not yet called, each with
    // why its own session went (a session lost before the handlers of the
    // one lost before it ran does not change what those hear).
    struct Ending {
        EndHandler handler;
        common::Status why;
    };
    std::map<Hold, Ending> ending;
    // Sessions closed where nothing kept them through a lock, by generation,
    // while the screen shield is asked whether the screen locked: their
    // holds wait for why (decideClosed), `otherwise` unless it did.
    struct Undecided {
        std::map<Hold, EndHandler> holds;
        common::Status otherwise;
    };
    std::map<std::uint64_t, Undecided> undecided;
    std::deque<Event> events;
    std::function<void()> wake;
    bool wakeWanted = false;
    // The open session's errors to calls sent without waiting, logged once
    // each: "<method> <error name>".
    std::set<std::string> refusalsLogged;
    std::uint64_t marks = 0;  // settle()'s, counted
    // A session being opened (by begin(), which lets go of `mutex` while it
    // waits for Mutter): what its signals told meanwhile, kept for after
    // the opened event, and why it went before it was open.
    bool opening = false;
    std::vector<Event> heldWhileOpening;
    std::optional<common::Status> lostWhileOpening;
    // Notified (under `mutex`) when a call waited for is answered.
    std::condition_variable answered;

    // Serialises begin(), end() and endedByDesktop(): an opening that waits
    // for Mutter does not hold `mutex`, which input and the clipboard take.
    std::mutex lifecycle;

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
        if (opening && !lostWhileOpening) lostWhileOpening = why;
        if (!open) return;
        dropSessionLocked();
        releaseWanted = releaseWanted || kept;
        kept = false;
        queue(Event{.kind = Event::Kind::closed, .generation = generation.load(), .why = why.message()});
        // Every hold ends with it; each handler hears why.
        for (auto& [hold, handler] : holders) ending.emplace(hold, Ending{std::move(handler), why});
        holders.clear();
        Log::info(kRemoteDesktopCategory, "Mutter's remote-desktop session ended: " + why.message());
    }

    // Keeps `e` for the clipboard; under `mutex`. Without one nothing is kept.
    // The signals of a session being opened wait for its opened event.
    void queue(Event e) {
        if (!wake) return;
        if (opening) {
            heldWhileOpening.push_back(std::move(e));
            return;
        }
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

    // Outside `mutex`: calls the end handlers and wakes the clipboard for
    // what the last step heard.
    void fire() {
        std::unique_lock guard(firing);
        std::map<Hold, Ending> handlers;
        std::function<void()> wakeUp;
        bool release = false;
        {
            std::lock_guard lock(mutex);
            handlers = std::exchange(ending, {});
            if (std::exchange(wakeWanted, false)) wakeUp = wake;
            release = std::exchange(releaseWanted, false);
        }
        firingThread = std::this_thread::get_id();
        for (auto& [hold, ended] : handlers)
            if (ended.handler) ended.handler(ended.why);
        firingThread = std::thread::id();
        guard.unlock();
        if (wakeUp) wakeUp();
        if (release) releaseKeep();
    }

    // Lets the shell inhibit remote access again (the extension's keeping
    // is not left behind a session that went), unless a session opened
    // meanwhile keeps it.
    void releaseKeep() {
        std::lock_guard life(lifecycle);
        {
            std::lock_guard lock(mutex);
            if (open || opening || kept) return;
        }
        if (extension) extension->keepRemoteAccess(false).ignore();
    }

    // What GNOME Shell's screen shield says: up (its lock screen shows),
    // not up, or nothing (no shell on the bus, or no bus): a desktop with
    // no lock screen of GNOME Shell's. Under `mutex`, which `lock` lets go
    // of while the shell answers.
    enum class Shield { up, down, absent };
    Shield screenShieldLocked(std::unique_lock<std::mutex>& lock) {
        int active = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = askLocked(lock, kScreenSaver, kScreenSaverPath, kScreenSaverInterface, "GetActive",
                                kSessionCallUsec, &error, {}, [&](sd_bus_message* reply) {
                                    if (sd_bus_message_read(reply, "b", &active) < 0) active = 0;
                                });
        const bool absent = r == -ENOTCONN || sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                            sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        sd_bus_error_free(&error);
        if (absent) return Shield::absent;
        return active != 0 ? Shield::up : Shield::down;
    }

    static common::Status lockedScreen() { return common::Status::permissionDenied(kLockedScreenReason); }

    // The open session went (Mutter closed it, or the desktop closed its
    // casts, `stop` then stopping it too) while nothing kept it through a
    // lock: it is closed at once, so that the next streaming session opens
    // a new one, and its holds hear why once decideClosed knows, after
    // `firstAsk`; under `mutex`.
    void closeUndecidedLocked(common::Status otherwise, bool stop, std::chrono::milliseconds firstAsk) {
        if (!open) return;
        const std::uint64_t session = generation.load();
        if (stop) stopLocked();
        dropSessionLocked();
        queue(Event{.kind = Event::Kind::closed, .generation = session, .why = "Mutter closed the session"});
        undecided[session] = Undecided{std::exchange(holders, {}), std::move(otherwise)};
        loop->postDelayedDetached(firstAsk, [this, session] { decideClosed(session, 0); });
    }

    // Why a session closed undecided went: the screen shield says, a moment
    // later, whether the screen locked (the lock then closed it); else it
    // went for the reason it was closed with. The shield is asked again
    // while it is down, kLockAskings times in all; `asked` counts the
    // askings. On the loop, holding nothing while it waits for the next.
    void decideClosed(std::uint64_t session, int asked) {
        TOLVANE_CHECK_SEQUENCE(onLoop);
        {
            std::unique_lock lock(mutex);
            if (!undecided.contains(session)) return;
            const Shield shield = screenShieldLocked(lock);
            const auto it = undecided.find(session);
            if (it == undecided.end()) return;
            std::optional<common::Status> why;
            if (shield == Shield::up) {
                why = lockedScreen();
            } else if (shield == Shield::absent || asked + 1 >= kLockAskings) {
                why = it->second.otherwise;
            }
            if (!why) {
                loop->postDelayedDetached(kLockAsked, [this, session, asked] { decideClosed(session, asked + 1); });
                return;
            }
            for (auto& [hold, handler] : it->second.holds) ending.emplace(hold, Ending{std::move(handler), *why});
            undecided.erase(it);
            Log::info(kRemoteDesktopCategory, "Mutter's remote-desktop session ended: " + why->message());
        }
        fire();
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
    // (unreferenced by the caller); under `mutex`. The open session's
    // unless `session` names another.
    int newSessionCall(const char* method, const Append& append, sd_bus_message** m,
                       const std::string* session = nullptr) {
        int r = sd_bus_message_new_method_call(bus.get(), m, kRemoteDesktop, (session ? *session : path).c_str(),
                                               kRemoteDesktopSession, method);
        if (r >= 0 && append) r = append(*m);
        return r;
    }

    // A call waited for: its answer, kept by whichever thread reads the
    // connection (under `mutex`).
    struct Awaited {
        Impl* impl;
        sd_bus_message* reply = nullptr;
    };

    static int onAwaitedAnswer(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* awaited = static_cast<Awaited*>(data);
        if (!awaited->reply) awaited->reply = sd_bus_message_ref(m);
        awaited->impl->answered.notify_all();
        return 0;
    }

    // Calls `m` and waits at most `limitUsec` (0: the bus's own limit) for
    // its answer without holding `mutex`: `lock` holds it on entry and on
    // return, and `read` reads a successful answer under it. Meanwhile input
    // and the clipboard use the connection, and what they send after this
    // call reaches Mutter after it. A negative errno when the call fails
    // (the error in `error`): -ETIMEDOUT only when no answer came in time (a
    // Mutter that is busy or stopped), -ECONNRESET when the bus says Mutter
    // left without answering or the connection went.
    int awaitLocked(std::unique_lock<std::mutex>& lock, sd_bus_message* m, std::uint64_t limitUsec, sd_bus_error* error,
                    const Read& read) {
        sd_bus* b = bus.get();
        if (!b) return -ENOTCONN;
        if (limitUsec == 0 && sd_bus_get_method_call_timeout(b, &limitUsec) < 0) limitUsec = 25'000'000;
        Awaited awaited{this};
        sd_bus_slot* slot = nullptr;
        // The bus's own limit lies beyond the wait's: the answer it would make
        // up at its limit (a "no reply" error) is never taken for Mutter's.
        int r = sd_bus_call_async(b, &slot, m, &onAwaitedAnswer, &awaited, limitUsec + kLateAnswerUsec);
        if (r < 0) return r;
        // The bus thread writes what the socket did not take at once and
        // reads the answer; the caller reads too now and then, in case the
        // bus thread is busy elsewhere.
        poke();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(limitUsec);
        while (!awaited.reply && bus.get() == b) {
            processLocked();
            if (awaited.reply || bus.get() != b) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            answered.wait_until(lock, std::min(deadline, now + kWaitingReads));
        }
        // The call is forgotten (a later answer is dropped). The slot holds
        // the connection, should it have gone meanwhile, until here.
        sd_bus_slot_unref(slot);
        if (!awaited.reply) return bus.get() == b ? -ETIMEDOUT : -ECONNRESET;
        if (const sd_bus_error* refused = sd_bus_message_get_error(awaited.reply)) {
            r = -sd_bus_message_get_errno(awaited.reply);
            if (r >= 0) r = -EIO;
            // The bus's word that the callee left the bus before it answered
            // (its errno would read as a timeout).
            if (sd_bus_error_has_name(refused, SD_BUS_ERROR_NO_REPLY)) r = -ECONNRESET;
            if (error) sd_bus_error_copy(error, refused);
        } else {
            r = 0;
            if (read) read(awaited.reply);
        }
        sd_bus_message_unref(awaited.reply);
        return r;
    }

    // Calls `method` of `object` at `service` (see awaitLocked).
    int askLocked(std::unique_lock<std::mutex>& lock, const char* service, const std::string& object,
                  const char* interface, const char* method, std::uint64_t limitUsec, sd_bus_error* error,
                  const Append& append, const Read& read) {
        if (!bus) return -ENOTCONN;
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus.get(), &m, service, object.c_str(), interface, method);
        if (r >= 0 && append) r = append(m);
        if (r >= 0) r = awaitLocked(lock, m, limitUsec, error, read);
        sd_bus_message_unref(m);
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

    // A ping of Mutter's whose answer is the clipboard's `settled` event.
    struct Settling {
        Impl* impl;
        std::uint64_t mark;
        std::uint64_t generation;
    };

    static int onSettled(sd_bus_message*, void* data, sd_bus_error*) {
        // An error (none within the bus's limit) settles as well: it comes
        // after whatever Mutter sent before it too.
        const auto* settling = static_cast<const Settling*>(data);
        settling->impl->queue(
            Event{.kind = Event::Kind::settled, .generation = settling->generation, .mark = settling->mark});
        return 0;
    }

    // Pings Mutter without waiting, for settle(); under `mutex`. 0 when the
    // ping cannot be sent.
    std::uint64_t settleLocked() {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus.get(), &m, kRemoteDesktop, kRemoteDesktopPath,
                                               "org.freedesktop.DBus.Peer", "Ping");
        auto* settling = new Settling{this, ++marks, generation.load()};
        sd_bus_slot* slot = nullptr;
        if (r >= 0) r = sd_bus_call_async(bus.get(), &slot, m, &onSettled, settling, 0);
        sd_bus_message_unref(m);
        if (r < 0) {
            delete settling;
            return 0;
        }
        const std::uint64_t mark = settling->mark;
        sd_bus_slot_set_destroy_callback(slot, [](void* data) { delete static_cast<Settling*>(data); });
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
        return mark;
    }

    static int onClosed(sd_bus_message*, void* data, sd_bus_error*) {
        auto* self = of(data);
        // GNOME Shell closes it when the person turns its sharing off, and
        // when its screen locks unless the extension keeps remote access.
        if (self->kept || !self->open) {
            self->lostLocked(common::Status::cancelled(kStoppedSharing));
        } else {
            self->closeUndecidedLocked(common::Status::cancelled(kStoppedSharing), false, kLockAsked);
        }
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

    // Sends `method` of `session` (a session path) for Mutter to take
    // without an answer; under `mutex`.
    void tellLocked(const std::string& session, const char* method, const Append& append = {}) {
        if (!bus || session.empty()) return;
        sd_bus_message* m = nullptr;
        int r = newSessionCall(method, append, &m, &session);
        if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
        if (r >= 0) sd_bus_send(bus.get(), m, nullptr);
        sd_bus_message_unref(m);
    }

    // Opens a session; under `mutex`, which `lock` lets go of while Mutter
    // answers each step (the session is not open meanwhile: input and the
    // clipboard find none). `unavailable` with the step Mutter refused;
    // nothing of it stays then.
    common::Status openLocked(std::unique_lock<std::mutex>& lock) {
        if (auto connected = connectLocked(); !connected.ok()) return connected;
        sd_bus* b = bus.get();
        opening = true;
        heldWhileOpening.clear();
        lostWhileOpening.reset();
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::string session;
        std::vector<Cast> madeCasts;
        std::vector<sd_bus_slot*> madeSlots;
        auto abandon = [&](std::string why) {
            sd_bus_error_free(&error);
            for (auto* slot : madeSlots) sd_bus_slot_unref(slot);
            if (bus.get() == b) tellLocked(session, "Stop");
            opening = false;
            heldWhileOpening.clear();
            return common::Status::unavailable(std::move(why));
        };
        auto fail = [&](const std::string& what, int r) { return abandon(what + ": " + sdbus::errorText(error, r)); };
        // One step of the opening, waited for within `limitUsec` (0: the
        // bus's limit). A connection replaced while it waited (the session's
        // loss) fails it.
        auto ask = [&](const char* service, const std::string& object, const char* interface, const char* method,
                       std::uint64_t limitUsec, const Append& append, const Read& read) {
            int r = askLocked(lock, service, object, interface, method, limitUsec, &error, append, read);
            return r >= 0 && bus.get() != b ? -ECONNRESET : r;
        };
        // Calls a method whose answer is an object path, into `out`.
        auto askPath = [&](const char* service, const std::string& object, const char* interface, const char* method,
                           std::string& out, const Append& append = {}) {
            int read = -EBADMSG;
            int r = ask(service, object, interface, method, 0, append, [&](sd_bus_message* reply) {
                const char* path = nullptr;
                read = sd_bus_message_read(reply, "o", &path);
                if (read >= 0) out = path;
            });
            return r < 0 ? r : read;
        };
        int r = askPath(kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "CreateSession", session);
        if (r < 0) return fail("Mutter made no remote-desktop session", r);
        std::string id;
        {
            int read = -EBADMSG;
            r = ask(
                kRemoteDesktop, session, "org.freedesktop.DBus.Properties", "Get", 0,
                [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kRemoteDesktopSession, "SessionId"); },
                [&](sd_bus_message* reply) {
                    const char* text = nullptr;
                    read = sd_bus_message_read(reply, "v", "s", &text);
                    if (read >= 0) id = text;
                });
            if (r >= 0) r = read;
        }
        if (r < 0) return fail("Mutter's remote-desktop session has no id", r);
        std::string cast;
        r = askPath(kScreenCast, kScreenCastPath, kScreenCast, "CreateSession", cast, [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s", id.c_str());
        });
        if (r < 0) return fail("Mutter made no screen-cast session", r);
        // A cast of each monitor gives the pointer a place on it.
        for (auto display : displays->activeDisplays()) {
            const auto connector = displays->connector(display);
            if (!connector) continue;
            std::string stream;
            r = askPath(kScreenCast, cast, kScreenCastSession, "RecordMonitor", stream, [&](sd_bus_message* m) {
                return sd_bus_message_append(m, "sa{sv}", connector->c_str(), 1, "cursor-mode", "u", std::uint32_t(0));
            });
            if (r < 0) return fail("Mutter refused to cast " + *connector, r);
            madeCasts.push_back({displays->bounds(display), stream});
        }
        struct Match {
            const char* member;
            sd_bus_message_handler_t handler;
        };
        for (const Match& match : {Match{"Closed", &onClosed}, Match{"SelectionOwnerChanged", &onOwnerChanged},
                                   Match{"SelectionTransfer", &onTransfer}}) {
            sd_bus_slot* slot = nullptr;
            r = sd_bus_match_signal(b, &slot, kRemoteDesktop, session.c_str(), kRemoteDesktopSession, match.member,
                                    match.handler, this);
            if (r < 0) return fail("couldn't listen to Mutter's remote-desktop session", r);
            madeSlots.push_back(slot);
        }
        r = ask(kRemoteDesktop, session, kRemoteDesktopSession, "Start", 0, {}, {});
        if (r < 0) return fail("Mutter did not start the remote-desktop session", r);
        r = ask(kRemoteDesktop, session, kRemoteDesktopSession, "EnableClipboard", kSessionCallUsec,
                [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); }, {});
        if (r < 0) return fail("Mutter did not share its clipboard", r);
        makeDevicesLocked(session);
        // Closed (or Mutter gone) while it opened.
        if (lostWhileOpening)
            return abandon("Mutter's remote-desktop session ended as it opened: " + lostWhileOpening->message());
        path = session;
        casts = std::move(madeCasts);
        slots = std::move(madeSlots);
        open = true;
        opening = false;
        refusalsLogged.clear();
        const std::uint64_t now = ++generation;
        queue(Event{.kind = Event::Kind::opened, .generation = now});
        for (auto& e : std::exchange(heldWhileOpening, {})) {
            e.generation = now;
            queue(std::move(e));
        }
        return {};
    }

    // Mutter makes the session's keyboard and pointer with the first event
    // of each kind, and a program asks for the seat's new keyboard or pointer
    // only when it hears of it: that first event reaches no program. Events
    // no program sees make them now, before anybody types or clicks: a
    // relative move by nothing, and a key with no place on any keyboard
    // (VoidSymbol), which Mutter finds no key for. No answer is waited for.
    void makeDevicesLocked(const std::string& session) {
        tellLocked(session, "NotifyPointerMotionRelative",
                   [](sd_bus_message* m) { return sd_bus_message_append(m, "dd", 0.0, 0.0); });
        for (const int down : {1, 0}) {
            tellLocked(session, "NotifyKeyboardKeysym", [down](sd_bus_message* m) {
                return sd_bus_message_append(m, "ub", kVoidSymbol, down);
            });
        }
    }

    // Stops the open session; Mutter takes it without an answer being
    // waited for (nothing waits behind a busy Mutter's).
    void stopLocked() {
        if (!open) return;
        tellLocked(path, "Stop");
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

std::shared_ptr<MutterRemoteDesktop> MutterRemoteDesktop::make(std::shared_ptr<MutterDisplays> displays,
                                                               std::shared_ptr<MutterShellExtension> extension) {
    std::shared_ptr<MutterRemoteDesktop> self(new MutterRemoteDesktop());
    auto impl = std::make_shared<Impl>();
    impl->displays = std::move(displays);
    impl->extension = std::move(extension);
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

common::StatusOr<MutterRemoteDesktop::Hold> MutterRemoteDesktop::begin(EndHandler onEnded) {
    common::Status opened;
    bool joined = false;
    Hold hold = 0;
    {
        std::lock_guard life(impl_->lifecycle);
        bool wasOpen = false;
        {
            std::lock_guard lock(impl_->mutex);
            impl_->processLocked();
            wasOpen = impl_->open;
        }
        // The extension keeps remote access allowed before the session is
        // made: a screen that is locked already is streamed too.
        bool keeps = false;
        if (!wasOpen && impl_->extension) {
            const auto kept = impl_->extension->keepRemoteAccess(true);
            keeps = kept.ok();
            if (!keeps) Log::warn(kRemoteDesktopCategory, kept.message() + "; a locked screen ends the stream");
        }
        std::unique_lock lock(impl_->mutex);
        impl_->processLocked();
        joined = impl_->open;
        if (!joined) {
            opened = impl_->openLocked(lock);
            impl_->kept = opened.ok() && keeps;
        }
        if (opened.ok()) {
            hold = ++impl_->lastHold;
            impl_->holders.emplace(hold, std::move(onEnded));
        }
        if (!opened.ok() && keeps) {
            lock.unlock();
            impl_->extension->keepRemoteAccess(false).ignore();
        } else if (!opened.ok() && impl_->extension) {
            opened = common::Status(opened.code(), opened.message() + " (" + kInhibitedWithoutExtension + ")");
        }
    }
    impl_->poke();
    if (!opened.ok()) return Log::warned(kRemoteDesktopCategory, opened);
    if (!joined) Log::info(kRemoteDesktopCategory, "opened Mutter's remote-desktop session");
    return hold;
}

void MutterRemoteDesktop::end(Hold hold) {
    bool closed = false;
    {
        std::lock_guard life(impl_->lifecycle);
        std::unique_lock lock(impl_->mutex);
        impl_->ending.erase(hold);
        for (auto& [session, closed] : impl_->undecided) closed.holds.erase(hold);
        // The session goes with its last hold.
        if (impl_->holders.erase(hold) != 0 && impl_->holders.empty() && impl_->open) {
            impl_->stopLocked();
            impl_->dropSessionLocked();
            // Nobody streams: the shell inhibits remote access again where it wants.
            if (std::exchange(impl_->kept, false)) {
                lock.unlock();
                impl_->extension->keepRemoteAccess(false).ignore();
                lock.lock();
            }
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

bool MutterRemoteDesktop::keptThroughLock() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open && impl_->kept;
}

std::uint64_t MutterRemoteDesktop::generation() const {
    return impl_->generation.load();
}

bool MutterRemoteDesktop::reachable() const {
    int owned = 0;
    {
        std::unique_lock lock(impl_->mutex);
        if (!impl_->connectLocked().ok()) return false;
        impl_->askLocked(
            lock, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            kSessionCallUsec, nullptr, [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kRemoteDesktop); },
            [&](sd_bus_message* reply) {
                if (sd_bus_message_read(reply, "b", &owned) < 0) owned = 0;
            });
    }
    impl_->poke();
    return owned != 0;
}

common::Status MutterRemoteDesktop::call(const char* method, std::chrono::microseconds limit, const Append& append,
                                         const Read& read) {
    common::Status status;
    {
        std::unique_lock lock(impl_->mutex);
        if (!impl_->open)
            return common::Status::unavailable(std::string(method) + ": no remote-desktop session is open");
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = impl_->askLocked(lock, kRemoteDesktop, impl_->path, kRemoteDesktopSession, method,
                                       std::uint64_t(limit.count()), &error, append, read);
        if (r == -ETIMEDOUT) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
            status = common::Status::timedOut(std::string(method) + ": Mutter did not answer within " +
                                              std::to_string(ms) + " ms");
        } else if (r < 0) {
            status = common::Status(common::StatusCode::failed, std::string(method) + ": " + sdbus::errorText(error, r),
                                    -r);
        }
        sd_bus_error_free(&error);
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

MutterRemoteDesktop::Presence MutterRemoteDesktop::ping(std::chrono::microseconds limit) {
    int r = -ENOTCONN;
    {
        std::unique_lock lock(impl_->mutex);
        if (!impl_->bus) return Presence::gone;
        r = impl_->askLocked(lock, kRemoteDesktop, kRemoteDesktopPath, "org.freedesktop.DBus.Peer", "Ping",
                             std::uint64_t(limit.count()), nullptr, {}, {});
    }
    impl_->poke();
    if (r >= 0) return Presence::answers;
    return r == -ETIMEDOUT ? Presence::slow : Presence::gone;
}

std::uint64_t MutterRemoteDesktop::settle() {
    std::uint64_t mark = 0;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->processLocked();
        if (impl_->open) mark = impl_->settleLocked();
    }
    // The loop writes what the socket did not take at once and reads the answer.
    impl_->poke();
    return mark;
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
        std::lock_guard life(impl_->lifecycle);
        std::lock_guard lock(impl_->mutex);
        if (!impl_->open) return;
        // Unless the extension keeps remote access, a lock of the screen
        // closes the casts too: the screen shield tells, a moment later.
        if (impl_->kept) {
            impl_->stopLocked();
            impl_->lostLocked(common::Status::cancelled(reason));
        } else {
            impl_->closeUndecidedLocked(common::Status::cancelled(reason), true, std::chrono::milliseconds(0));
        }
    }
    impl_->fire();
}

}  // namespace tolvane::platform
