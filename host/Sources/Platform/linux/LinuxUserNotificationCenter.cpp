/*
 * Shows notices through the notification server on the session bus and reports clicks on them.
 * Adds are posted to one loop, which joins the bus when first needed, sends the Notify call and
 * takes the answers and signals, so the bus and the maps of shown notices need no lock; the mutex
 * guards only the click handler and the count of adds under way. An add goes through notify and
 * answered to finished, which tells the caller and lets flush return. When the bus is lost this
 * state is dropped, and the next notice joins again.
 */
#include "Platform/linux/LinuxUserNotificationCenter.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/linux/shared/SdBus.h"
#include "common/IoLoop.h"
#include "common/Log.h"
#include "common/SequenceChecker.h"
#include "common/TaskRunner.h"

namespace tolvane::platform {

namespace {

constexpr const char* kNoticeCategory = "notice";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The desktop file the installed package names the app by.
constexpr const char* kDesktopEntry = "com.brisalt.tolvane";

}  // namespace

struct LinuxUserNotificationCenter::Impl {
    std::optional<std::string> address;
    std::string appName;
    std::unique_ptr<common::IoLoop> loop;
    // Tasks and calls under way hold this and not a strong pointer, so they can't keep the object
    // alive and do nothing once it is gone.
    std::weak_ptr<Impl> weakSelf;

    // The loop's: the bus while it is joined, and what the server shows.
    common::SequenceChecker onLoop{common::SequenceChecker::detached};
    sdbus::Bus bus;
    std::unique_ptr<sdbus::LoopBus> served;
    std::vector<sd_bus_slot*> matches;
    // The server that answered last (its unique name), and the notices it
    // shows: by its number, and the number of each identifier.
    std::string server;
    // These two mirror each other: signals carry only the number, new adds only the identifier. An
    // entry added to or taken from one needs the same change in the other.
    std::map<std::uint32_t, Request> shown;
    std::map<std::string, std::uint32_t> numbers;

    // Any thread.
    std::mutex mutex;
    std::condition_variable settled;
    ClickHandler clickHandler;
    // Goes up in add and down in finished, so each way out of notify has to reach finished exactly
    // once or flush waits in vain.
    int underWay = 0;  // adds not yet answered

    ~Impl() {
        common::endLoop(loop);
        close();
    }

    // The order matters: served works on the raw bus pointer and the slots belong to the bus, so
    // both go before it. A second call finds everything empty and does nothing.
    void close() {
        served.reset();
        for (sd_bus_slot* slot : matches) sd_bus_slot_unref(slot);
        matches.clear();
        bus.reset();
        forget();
    }

    // Numbers mean something only to the server that gave them out. After this a new notice
    // replaces nothing, and signals are ignored until a server has answered.
    void forget() {
        server.clear();
        shown.clear();
        numbers.clear();
    }

    // The bus, joined when it is not; why not when it cannot be.
    common::Status join() {
        TOLVANE_CHECK_SEQUENCE(onLoop);
        if (bus) return {};
        auto opened = sdbus::open(sdbus::Which::session, address);
        if (!opened.ok()) return opened.status();
        bus = std::move(*opened);
        // The handlers get a bare this, which holds because close() releases the slots before the
        // object goes.
        auto match = [this](const char* rule, sd_bus_message_handler_t handler) {
            sd_bus_slot* slot = nullptr;
            const int r = sd_bus_add_match(bus.get(), &slot, rule, handler, this);
            if (r >= 0) matches.push_back(slot);
            return r;
        };
        int r = match("type='signal',interface='org.freedesktop.Notifications',member='ActionInvoked'", &Impl::onAction);
        if (r >= 0) r = match("type='signal',interface='org.freedesktop.Notifications',member='NotificationClosed'", &Impl::onClosed);
        if (r >= 0) {
            // arg0 limits this to changes of the one name; without it each program joining or
            // leaving the bus would wake the loop.
            r = match("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                      "member='NameOwnerChanged',arg0='org.freedesktop.Notifications'",
                      &Impl::onOwnerChanged);
        }
        // A bus with only some of the matches would miss clicks or closings, so it is given up
        // whole and the next join starts afresh.
        if (r < 0) {
            close();
            return common::Status::fromErrno("can't follow the notification server", -r);
        }
        // Closing is posted and not done inside this callback, because close() destroys the
        // LoopBus that is running it.
        served = std::make_unique<sdbus::LoopBus>(*loop, bus.get(), weakSelf, [this](int error) {
            Log::warn(kNoticeCategory, std::string("lost the session bus: ") + std::strerror(-error));
            // Joined again at the next notice.
            loop->post(common::bindWeak(weakSelf, [](Impl* self) { self->close(); }));
        });
        return {};
    }

    void finished(const AddDone& done, std::optional<std::string> error) {
        // The caller is told before the count drops, so when flush sees zero the callbacks have
        // already run.
        if (done) done(std::move(error));
        {
            std::lock_guard guard(mutex);
            --underWay;
        }
        settled.notify_all();
    }

    void notify(const Request& request, const AddDone& done) {
        TOLVANE_CHECK_SEQUENCE(onLoop);
        if (const common::Status joined = join(); !joined.ok()) return finished(done, joined.text());
        bool clickable;
        {
            std::lock_guard guard(mutex);
            // Read under the lock and used after it. Without a handler the notice gets no actions,
            // so the server offers no click that nobody would take.
            clickable = static_cast<bool>(clickHandler);
        }
        // 0 asks for a new notice. If the identifier is still shown, say as number 5, sending 5
        // makes the server update that one in place.
        std::uint32_t replaces = 0;
        if (const auto it = numbers.find(request.identifier); it != numbers.end()) replaces = it->second;
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus.get(), &m, kService, kPath, kInterface, "Notify");
        if (r >= 0) r = sd_bus_message_append(m, "susss", appName.c_str(), replaces, "", request.title.c_str(),
                                              request.body.c_str());
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
        if (r >= 0 && clickable) {
            // The actions are one flat list of strings, key then label, so each append has to add
            // a pair.
            r = sd_bus_message_append(m, "ss", UserNotificationCenter::defaultAction, "Open");
            for (const Action& action : request.actions) {
                if (r >= 0) r = sd_bus_message_append(m, "ss", action.key.c_str(), action.label.c_str());
            }
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "desktop-entry", "s", kDesktopEntry);
        // A timeout of -1 leaves it to the server how long the notice stays.
        if (r >= 0) r = sd_bus_message_append(m, "i", -1);
        // The call's own record: told once, by the answer or, when the bus
        // goes first, as a failure; freed with the call's slot.
        struct Call {
            std::weak_ptr<Impl> impl;
            Request request;
            AddDone done;
            bool told = false;
        };
        // Owned by this function until the call is under way, and by the slot's destroy callback
        // from then on. That callback is set only after success, so the delete on failure can't
        // free it twice.
        auto* call = new Call{weakSelf, request, done};
        sd_bus_slot* slot = nullptr;
        if (r >= 0) {
            r = sd_bus_call_async(
                bus.get(), &slot, m,
                [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
                    auto* call = static_cast<Call*>(data);
                    // Set before anything else, so the destroy callback that follows the answer
                    // doesn't report the same add as failed.
                    call->told = true;
                    if (auto self = call->impl.lock()) self->answered(reply, std::move(call->request), call->done);
                    return 0;
                },
                call, std::chrono::duration_cast<std::chrono::microseconds>(answerLimit).count());
        }
        sd_bus_message_unref(m);
        if (r < 0) {
            delete call;
            return finished(done, std::string("couldn't send the notice: ") + std::strerror(-r));
        }
        sd_bus_slot_set_destroy_callback(slot, [](void* data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            if (call->told) return;
            if (auto self = call->impl.lock()) self->finished(call->done, std::string("the session bus went away"));
        });
        // A floating slot is kept by the bus. Without this, dropping our reference on the next
        // line would cancel the call.
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
        served->wake();
    }

    void answered(sd_bus_message* reply, Request request, const AddDone& done) {
        TOLVANE_CHECK_SEQUENCE(onLoop);
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            const std::string name = error->name ? error->name : "";
            // Nobody has the name, and nothing could be started for it.
            const bool missing = name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                                 name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
                                 name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0;
            const bool late = name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout";
            return finished(done, missing ? std::string("no notification server answers on the session bus")
                                  : late  ? std::string("the notification server didn't answer")
                                          : "the notification server refused it: " + sdbus::errorText(*error, -EIO));
        }
        std::uint32_t number = 0;
        if (sd_bus_message_read(reply, "u", &number) < 0) {
            return finished(done, std::string("the notification server's answer was unreadable"));
        }
        // The sender is the server's unique name and not the well-known one it was called by;
        // signals carry the same unique name, so fromServer can compare them.
        if (const char* sender = sd_bus_message_get_sender(reply)) server = sender;
        // The one it replaced goes.
        if (const auto it = numbers.find(request.identifier); it != numbers.end() && it->second != number) {
            // If the notice was number 5 and the server answers 8, entry 5 goes and 8 takes its
            // place. A late closing signal for 5 then finds nothing and can't remove the
            // identifier's new number.
            shown.erase(it->second);
        }
        // Has to come before the next line, which moves the request and its identifier away.
        numbers[request.identifier] = number;
        shown[number] = std::move(request);
        finished(done, std::nullopt);
    }

    // A signal from the server that shows our notices; anyone else's is not taken.
    bool fromServer(sd_bus_message* m) const {
        const char* sender = sd_bus_message_get_sender(m);
        // Until a server has answered, server is empty and no signal is accepted.
        return sender && !server.empty() && server == sender;
    }

    static int onAction(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        TOLVANE_CHECK_SEQUENCE(self->onLoop);
        std::uint32_t number = 0;
        const char* key = nullptr;
        if (!self->fromServer(m) || sd_bus_message_read(m, "us", &number, &key) < 0 || !key) return 0;
        const auto it = self->shown.find(number);
        // The signals can also be about other programs' notices, whose numbers are not in the map.
        if (it == self->shown.end()) return 0;
        const Request request = it->second;
        ClickHandler handler;
        {
            std::lock_guard guard(self->mutex);
            // Copied so that it runs without the lock; a handler that calls setClickHandler would
            // otherwise block on the mutex its own thread holds.
            handler = self->clickHandler;
        }
        if (handler) handler(request, key);
        return 0;
    }

    static int onClosed(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        TOLVANE_CHECK_SEQUENCE(self->onLoop);
        std::uint32_t number = 0;
        if (!self->fromServer(m) || sd_bus_message_read(m, "u", &number) < 0) return 0;
        const auto it = self->shown.find(number);
        if (it == self->shown.end()) return 0;
        // First, because the identifier is read from the entry that the next line erases.
        self->numbers.erase(it->second.identifier);
        self->shown.erase(it);
        return 0;
    }

    static int onOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        TOLVANE_CHECK_SEQUENCE(self->onLoop);
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || !before) return 0;
        // When the name is taken for the first time, before is empty and matches no server. A
        // change is acted on only if the owner that left is the one whose numbers are kept.
        if (self->server.empty() || self->server != before) return 0;
        // The server that showed our notices is gone: what it showed went with it.
        Log::info(kNoticeCategory, after && *after ? "the notification server restarted" : "the notification server went away");
        self->forget();
        return 0;
    }
};

LinuxUserNotificationCenter::LinuxUserNotificationCenter(std::optional<std::string> busAddress, std::string appName)
    : impl_(std::make_shared<Impl>()) {
    impl_->address = std::move(busAddress);
    impl_->appName = std::move(appName);
    // Can't be set inside Impl's constructor, since the shared pointer exists only after
    // make_shared returns. The loop is made last, so its tasks find these fields filled in.
    impl_->weakSelf = impl_;
    impl_->loop = std::make_unique<common::IoLoop>("notices");
}

LinuxUserNotificationCenter::~LinuxUserNotificationCenter() {
    // The loop ends here, with the bus: what it held goes on this thread.
    common::endLoop(impl_->loop);
    // Done while impl_ still holds the object, so calls under way can lock their weak pointers and
    // report a failure. In ~Impl those pointers would already have expired.
    impl_->close();
}

// There is no permission to ask for: the answer is whether the bus can be joined, and it doesn't
// tell whether a notification server runs. done is called on the loop.
void LinuxUserNotificationCenter::requestAuthorization(AuthorizationDone done) {
    impl_->loop->post(common::bindWeak(std::weak_ptr<Impl>(impl_), [done](Impl* impl) {
        const common::Status joined = impl->join();
        if (!joined.ok()) Log::info(kNoticeCategory, "no notices: " + joined.text());
        if (done) done(joined.ok());
    }));
}

void LinuxUserNotificationCenter::add(const Request& request, AddDone done) {
    {
        std::lock_guard guard(impl_->mutex);
        // Counted before the task is posted, so a flush right after add already waits for it.
        ++impl_->underWay;
    }
    impl_->loop->post(common::bindWeak(std::weak_ptr<Impl>(impl_),
                                       [request, done](Impl* impl) { impl->notify(request, done); }));
}

void LinuxUserNotificationCenter::setClickHandler(ClickHandler handler) {
    std::lock_guard guard(impl_->mutex);
    impl_->clickHandler = std::move(handler);
}

// Returns when all adds are answered or the limit is over, without saying which. Called on the
// loop it would hold up the very answers it waits for.
void LinuxUserNotificationCenter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    impl_->settled.wait_for(lock, limit, [this] { return impl_->underWay == 0; });
}

LinuxNotifications::LinuxNotifications(std::shared_ptr<UserNotificationCenter> center) : center_(std::move(center)) {}

void LinuxNotifications::post(const Notice& notice) {
    center_->add({notice.identifier, notice.title, notice.body, {}, {}},
                 [title = notice.title, body = notice.body](std::optional<std::string> error) {
                     // When the notice can't be shown, its text goes to the log in its place.
                     if (error) Log::info(kNoticeCategory, title + ": " + body);
                 });
}

}  // namespace tolvane::platform
