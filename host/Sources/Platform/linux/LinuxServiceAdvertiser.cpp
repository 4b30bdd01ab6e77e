#include "Platform/linux/LinuxServiceAdvertiser.h"

#include <map>
#include <mutex>

#include "common/Log.h"

#ifdef TOLVANE_HAVE_AVAHI
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#endif

namespace tolvane::platform {

namespace {
constexpr const char* kLinuxServiceAdvertiserCategory = "avahi";
}  // namespace

#ifdef TOLVANE_HAVE_AVAHI

struct LinuxServiceAdvertiser::Impl {
    // Passed to Avahi as the group callback's userdata, so its address must stay the same while
    // the group lives; the map therefore holds it by pointer.
    struct Entry {
        Impl* impl = nullptr;
        Service service;
        std::string name;  // the advertised name (changed on a name conflict)
        AvahiEntryGroup* group = nullptr;
        // Cleared whenever the daemon no longer has the service; publishAll() skips entries where
        // it is set.
        bool committed = false;
    };

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // Set in the failure callback, which leaves the client itself in place. The next
    // ensureClient() frees it and makes another.
    bool clientFailed = false;
    bool warned = false;
    Id next = 1;
    std::map<Id, std::unique_ptr<Entry>> entries;

    // Everything below runs with the poll's lock held (callbacks run on the
    // poll's thread, which holds it).
    class Locked {
    public:
        // A null poll, left when the event loop did not start, makes the lock a no-op.
        explicit Locked(AvahiThreadedPoll* p) : p_(p) {
            if (p_) avahi_threaded_poll_lock(p_);
        }
        ~Locked() {
            if (p_) avahi_threaded_poll_unlock(p_);
        }

    private:
        AvahiThreadedPoll* p_;
    };

    Impl() {
        poll = avahi_threaded_poll_new();
        if (poll && avahi_threaded_poll_start(poll) < 0) {
            avahi_threaded_poll_free(poll);
            poll = nullptr;
        }
    }

    ~Impl() {
        if (!poll) return;
        // Stopped first, and without the lock held, so that no callback runs while the client is
        // freed.
        avahi_threaded_poll_stop(poll);
        if (client) avahi_client_free(client);  // frees the groups too
        avahi_threaded_poll_free(poll);
    }

    void warnOnce(const std::string& why) {
        if (warned) return;
        warned = true;
        Log::warn(kLinuxServiceAdvertiserCategory, "not advertising on the local network: " + why);
    }

    void ensureClient() {
        if (!poll) {
            warnOnce("could not start the Avahi event loop");
            return;
        }
        // A client that is still connecting is kept too; its callback publishes the entries once
        // it runs.
        if (client && !clientFailed) return;
        if (client) {
            // The failure callback has already cleared the entries' group pointers, so none is
            // left pointing at a group freed here.
            avahi_client_free(client);
            client = nullptr;
        }
        clientFailed = false;
        int error = 0;
        // With no flags set, creation fails when no daemon is running. The callback may already
        // run inside this call, before `client` is assigned below.
        AvahiClient* c =
            avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), &Impl::clientCallback, this, &error);
        if (!c) {
            warnOnce(std::string("avahi-daemon is not reachable (") + avahi_strerror(error) + ")");
            return;
        }
        client = c;
        // Harmless if the callback has published already, since committed entries are skipped.
        if (avahi_client_get_state(c) == AVAHI_CLIENT_S_RUNNING) publishAll(c);
    }

    void publishAll(AvahiClient* c) {
        for (auto& [id, entry] : entries) {
            if (!entry->committed) publish(c, *entry);
        }
    }

    void publish(AvahiClient* c, Entry& e) {
        // A group is made once for a client and reused after a reset.
        if (!e.group) {
            e.group = avahi_entry_group_new(c, &Impl::groupCallback, &e);
            if (!e.group) {
                Log::warn(kLinuxServiceAdvertiserCategory, "could not advertise " + e.name + ": " + avahi_strerror(avahi_client_errno(c)));
                return;
            }
        }
        int rc = avahi_entry_group_add_service(e.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                               e.name.c_str(), e.service.type.c_str(), nullptr, nullptr, e.service.port,
                                               static_cast<const char*>(nullptr));
        // Here the name is already taken on this machine. It is changed and tried once more; a
        // clash found later on the network arrives in groupCallback().
        if (rc == AVAHI_ERR_COLLISION) {
            rename(e);
            rc = avahi_entry_group_add_service(e.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                               e.name.c_str(), e.service.type.c_str(), nullptr, nullptr, e.service.port,
                                               static_cast<const char*>(nullptr));
        }
        // Adding only fills the group; the commit is what announces it. An error from either step
        // is handled below.
        if (rc >= 0) rc = avahi_entry_group_commit(e.group);
        if (rc < 0) {
            Log::warn(kLinuxServiceAdvertiserCategory, "could not advertise " + e.name + ": " + avahi_strerror(rc));
            // Emptied, so that a later attempt does not add the service to the group twice.
            avahi_entry_group_reset(e.group);
            return;
        }
        e.committed = true;
    }

    static void rename(Entry& e) {
        // Gives the next free-looking name, for example "Host" becomes "Host #2". The string is
        // Avahi's to free.
        char* alternative = avahi_alternative_service_name(e.name.c_str());
        if (!alternative) return;
        Log::info(kLinuxServiceAdvertiserCategory, "the name " + e.name + " is taken on the local network; advertising as " + alternative);
        e.name = alternative;
        avahi_free(alternative);
    }

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto& e = *static_cast<Entry*>(userdata);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            rename(e);
            // The group has to be emptied of the old name before publish() adds the new one to it.
            avahi_entry_group_reset(group);
            e.committed = false;
            e.group = group;
            if (e.impl->client) e.impl->publish(e.impl->client, e);
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            Log::warn(kLinuxServiceAdvertiserCategory, "advertising " + e.name + " failed: " +
                                     avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        }
    }

    static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto& impl = *static_cast<Impl*>(userdata);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                // Stored here as well, because this can run before avahi_client_new() has
                // returned.
                impl.client = c;
                impl.publishAll(c);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The daemon renames the host; publish again once it runs.
                for (auto& [id, e] : impl.entries) {
                    // Withdraws the services but keeps the group for the next RUNNING state.
                    if (e->group) avahi_entry_group_reset(e->group);
                    e->committed = false;
                }
                break;
            case AVAHI_CLIENT_FAILURE:
                Log::warn(kLinuxServiceAdvertiserCategory, std::string("lost the avahi-daemon: ") + avahi_strerror(avahi_client_errno(c)));
                impl.clientFailed = true;
                // The groups go with the client.
                for (auto& [id, e] : impl.entries) {
                    e->group = nullptr;
                    e->committed = false;
                }
                break;
            case AVAHI_CLIENT_CONNECTING:
                break;
        }
    }

    Id advertise(const Service& service) {
        Locked lock(poll);
        const Id id = next++;
        auto entry = std::make_unique<Entry>();
        entry->impl = this;
        entry->service = service;
        entry->name = service.name;
        auto& e = *entry;
        // Entered before ensureClient(), so that a client made there finds it in publishAll(). `e`
        // stays valid: the move passes on the pointer, not the entry.
        entries.emplace(id, std::move(entry));
        const bool hadClient = client && !clientFailed;
        ensureClient();
        // Only a client that existed before needs this; a new one has published the entry itself
        // or will do so from its callback.
        if (hadClient && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING) publish(client, e);
        return id;
    }

    void stop(Id id) {
        Locked lock(poll);
        auto it = entries.find(id);
        // An unknown or already stopped id is ignored.
        if (it == entries.end()) return;
        if (it->second->group) avahi_entry_group_free(it->second->group);
        entries.erase(it);
    }

    bool connected() const {
        Locked lock(poll);
        return client && !clientFailed && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    }
};

#else  // no Avahi in this build

struct LinuxServiceAdvertiser::Impl {
    std::mutex mutex;
    Id next = 1;
    bool warned = false;

    // Ids stay distinct even though nothing is advertised.
    Id advertise(const Service&) {
        std::lock_guard lock(mutex);
        if (!warned) {
            warned = true;
            Log::warn(kLinuxServiceAdvertiserCategory, "not advertising on the local network: built without Avahi");
        }
        return next++;
    }
    void stop(Id) {}
    bool connected() const { return false; }
};

#endif

LinuxServiceAdvertiser::LinuxServiceAdvertiser() : impl_(std::make_unique<Impl>()) {}
LinuxServiceAdvertiser::~LinuxServiceAdvertiser() = default;

ServiceAdvertiser::Id LinuxServiceAdvertiser::advertise(const Service& service) {
    return impl_->advertise(service);
}

void LinuxServiceAdvertiser::stop(Id id) {
    impl_->stop(id);
}

bool LinuxServiceAdvertiser::connected() const {
    return impl_->connected();
}

}  // namespace tolvane::platform
