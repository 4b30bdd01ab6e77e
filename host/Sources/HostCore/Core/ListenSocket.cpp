#include "HostCore/Core/ListenSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "HostCore/Core/ServerTLS.h"
#include "common/IPAddress.h"
#include "common/TaskRunner.h"
#include "common/Thread.h"
#include "common/ThreadPool.h"

namespace tolvane {

void closeAccepted(int fd) { ::close(fd); }

std::string peerAddressOf(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
    return common::socketAddressText(&addr);
}

// ------------------------------------------------------------------ gate

std::string admissionGroup(const std::string& address) {
    in6_addr a6{};
    if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &a6) != 1) return address;
    std::fill(a6.s6_addr + 8, a6.s6_addr + 16, 0);
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET6, &a6, text, sizeof text)) return address;
    return std::string(text) + "/64";
}

struct ConnectionGate::State : std::enable_shared_from_this<ConnectionGate::State> {
    enum class Stage { opening, open, busy, answered };
    struct Entry {
        std::uint64_t id;
        std::string group;
        common::SteadyTime admitted;
        Stage stage = Stage::opening;
        bool paired = false;
        bool gaveBack = false;  // its opening allowance went back already
        std::function<void()> drop;
    };
    // An address group's allowance of connections that have not proved
    // themselves yet.
    struct Allowance {
        double left = 0;
        common::SteadyTime at{};
    };
    // Allowances kept at most; full ones are forgotten first, then the
    // fullest.
    static constexpr std::size_t maxAllowances = ConnectionGate::maxAllowances;
    // How long an address that presented a paired certificate is known as
    // a paired client's, and how many such addresses are remembered.
    static constexpr common::Duration trustLife = std::chrono::minutes(10);
    static constexpr std::size_t maxTrusted = 1024;

    State(ConnectionLimits limits, common::Scheduler& scheduler, const std::string& name, const std::string& category)
        : limits(limits),
          scheduler(scheduler),
          name(name),
          rateLimitedLine(category, scheduler.clock()),
          fullLine(category, scheduler.clock()),
          droppedLine(category, scheduler.clock()) {}

    const ConnectionLimits limits;
    common::Scheduler& scheduler;
    const std::string name;
    RateLimitedWarning rateLimitedLine;
    RateLimitedWarning fullLine;
    RateLimitedWarning droppedLine;
    mutable std::mutex lock;
    // The opening limits run out on the gate's sequence alone.
    common::SequenceChecker onSequence{common::SequenceChecker::detached};
    std::list<Entry> entries;  // oldest first
    std::map<std::string, int> perGroup;
    std::map<std::string, Allowance> allowances;
    std::map<std::string, common::SteadyTime> trustedUntil;
    std::uint64_t nextID = 1;
    std::uint64_t dropped = 0;
    Refusals refusals;

    // Under the lock: forgets `it` and hands back its drop action.
    std::function<void()> remove(std::list<Entry>::iterator it) {
        auto count = perGroup.find(it->group);
        if (count != perGroup.end() && --count->second <= 0) perGroup.erase(count);
        auto drop = std::move(it->drop);
        entries.erase(it);
        return drop;
    }

    // Under the lock: the allowance of `group`, refilled up to now.
    Allowance& allowance(const std::string& group, common::SteadyTime now) {
        if (allowances.size() >= maxAllowances && !allowances.count(group)) {
            std::erase_if(allowances, [&](const auto& kv) { return refilled(kv.second, now) >= limits.acceptBurst; });
            // Still full: a flood of addresses. The eighth closest to full
            // goes, which gains the least by starting afresh; the others,
            // the emptiest, are not touched.
            if (allowances.size() >= maxAllowances) forgetFullest(allowances.size() / 8, now);
        }
        auto [it, fresh] = allowances.try_emplace(group);
        if (fresh) {
            it->second.left = limits.acceptBurst;
        } else {
            it->second.left = refilled(it->second, now);
        }
        it->second.at = now;
        return it->second;
    }

    // Under the lock: forgets the `count` allowances closest to full.
    void forgetFullest(std::size_t count, common::SteadyTime now) {
        std::vector<std::pair<double, std::map<std::string, Allowance>::iterator>> byLeft;
        byLeft.reserve(allowances.size());
        for (auto it = allowances.begin(); it != allowances.end(); ++it) byLeft.emplace_back(refilled(it->second, now), it);
        count = std::clamp<std::size_t>(count, 1, byLeft.size());
        std::nth_element(byLeft.begin(), byLeft.begin() + static_cast<std::ptrdiff_t>(count - 1), byLeft.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = 0; i < count; ++i) allowances.erase(byLeft[i].second);
    }

    double refilled(const Allowance& a, common::SteadyTime now) const {
        const double seconds = std::chrono::duration<double>(now - a.at).count();
        return std::min<double>(limits.acceptBurst, a.left + std::max(0.0, seconds) * limits.acceptsPerSecond);
    }

    // Under the lock: the connection proved itself; its allowance goes back.
    void giveBack(Entry& e) {
        if (e.gaveBack) return;
        e.gaveBack = true;
        const auto it = allowances.find(e.group);
        if (it != allowances.end()) it->second.left = std::min<double>(limits.acceptBurst, it->second.left + 1);
    }

    bool trusted(const std::string& group, common::SteadyTime now) const {
        const auto it = trustedUntil.find(group);
        return it != trustedUntil.end() && now < it->second;
    }

    // Under the lock: `group` has just shown a paired certificate.
    void trust(const std::string& group, common::SteadyTime now) {
        if (trustedUntil.size() >= maxTrusted && !trustedUntil.count(group)) {
            std::erase_if(trustedUntil, [&](const auto& kv) { return kv.second <= now; });
            if (trustedUntil.size() >= maxTrusted) return;
        }
        trustedUntil[group] = now + trustLife;
    }

    // Whether `e` may give its place to a newcomer; one from an address
    // known as a paired client's does not wait for a stranger's grace.
    bool evictable(const Entry& e, common::SteadyTime now, bool byTrusted = false) const {
        if (e.paired || e.stage == Stage::busy) return false;
        if (e.stage == Stage::answered) return true;
        return now - e.admitted >= limits.grace || (byTrusted && !trusted(e.group, now));
    }

    // Under the lock: the oldest stranger's connection that has its answer,
    // of `group` (all groups when null), other than `except`.
    std::list<Entry>::iterator oldestAnswered(const std::string* group, std::uint64_t except = 0) {
        return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.stage == Stage::answered && !e.paired && e.id != except && (!group || e.group == *group);
        });
    }

    // Under the lock: the oldest answered, else idle, connection of `group`.
    std::list<Entry>::iterator oldestIdle(const std::string& group, common::SteadyTime now) {
        if (auto it = oldestAnswered(&group); it != entries.end()) return it;
        return std::find_if(entries.begin(), entries.end(),
                            [&](const Entry& e) { return e.group == group && evictable(e, now); });
    }

    // Under the lock: `self` got past its opening. Connections past theirs
    // leave limits.openingReserve places to those still opening: when they
    // would take one, the oldest answered stranger's connection gives way,
    // else the oldest idle one past its grace, else `self` (unless paired).
    // Returns the drop action of the one that goes.
    std::function<void()> keepOpeningReserve(std::list<Entry>::iterator self, common::SteadyTime now) {
        const auto finished = std::count_if(entries.begin(), entries.end(),
                                            [](const Entry& e) { return e.stage != Stage::opening; });
        if (finished <= limits.total - limits.openingReserve) return {};
        auto victim = oldestAnswered(nullptr, self->id);
        if (victim == entries.end()) {
            victim = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
                return e.id != self->id && e.stage == Stage::open && evictable(e, now);
            });
        }
        if (victim == entries.end()) {
            if (self->paired) return {};
            victim = self;
        }
        ++dropped;
        droppedLine.warn(name + ": dropped a connection from " + victim->group +
                         " to keep places for connections still opening");
        return remove(victim);
    }

    // Under the lock: the place a newcomer from `group` (holding `own`
    // places) may take on a full listener: the oldest idle connection of
    // the largest group above the newcomer's count and not under its share
    // (the places over the groups present, the newcomer's included). Of the
    // newcomer's own places only those still waiting for a request count: a
    // paired client's finished request does not stand against its next.
    std::list<Entry>::iterator roomFor(const std::string& group, int own, common::SteadyTime now) {
        // A connection that has its answer is done; it goes first.
        if (auto it = oldestAnswered(nullptr); it != entries.end()) return it;
        const std::size_t groups = perGroup.size() + (own == 0 ? 1 : 0);
        const bool byTrusted = trusted(group, now);
        const int waiting = static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.group == group && e.stage != Stage::busy && e.stage != Stage::answered && !e.paired;
        }));
        auto best = entries.end();
        int bestCount = 0;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->group == group || !evictable(*it, now, byTrusted)) continue;
            // A paired client's address still in its handshake keeps its
            // place however long that takes (a slow link, a loaded
            // machine): its certificate is not seen before the handshake
            // ends.
            if (it->stage == Stage::opening && trusted(it->group, now)) continue;
            const int count = perGroup[it->group];
            if (count <= waiting || static_cast<std::size_t>(count) < entries.size() / groups) continue;
            // Oldest first within a count, so the first one seen wins ties.
            if (count > bestCount) {
                best = it;
                bestCount = count;
            }
        }
        return best;
    }

    std::list<Entry>::iterator find(std::uint64_t id) {
        return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    }

    void openingOver(std::uint64_t id) {
        TOLVANE_CHECK_SEQUENCE(onSequence);
        std::function<void()> drop;
        {
            std::lock_guard g(lock);
            const auto it = find(id);
            if (it == entries.end() || it->stage != Stage::opening) return;
            drop = remove(it);
            ++dropped;
        }
        if (drop) drop();
    }
};

ConnectionGate::ConnectionGate(ConnectionLimits limits, common::Scheduler& scheduler, std::string name,
                               std::string category)
    : state_(std::make_shared<State>(limits, scheduler, name, category)),
      sequence_("gate." + name, common::globalPool(), scheduler) {}

ConnectionGate::~ConnectionGate() = default;

std::unique_ptr<ConnectionGate::Slot> ConnectionGate::admit(const std::string& address,
                                                            std::function<void()> drop) {
    State& s = *state_;
    const std::string group = admissionGroup(address);
    std::function<void()> victim;
    std::string victimGroup;
    std::uint64_t id = 0;
    {
        std::lock_guard g(s.lock);
        const auto now = s.scheduler.clock().now();
        State::Allowance& allowance = s.allowance(group, now);
        if (allowance.left < 1) {
            ++s.refusals.rateLimited;
            s.rateLimitedLine.warn(s.name + ": refused a connection from " + address +
                                   ", which opens connections faster than it uses them");
            return nullptr;
        }
        allowance.left -= 1;
        const auto count = s.perGroup.find(group);
        const int own = count == s.perGroup.end() ? 0 : count->second;
        auto place = s.entries.end();
        bool needed = false;
        if (own >= s.limits.perAddress) {
            needed = true;
            place = s.oldestIdle(group, now);
        } else if (static_cast<int>(s.entries.size()) >= s.limits.total) {
            needed = true;
            place = s.roomFor(group, own, now);
            // Only the newcomer's own idle connection is left to give way.
            if (place == s.entries.end() && own > 0) place = s.oldestIdle(group, now);
        }
        if (needed && place == s.entries.end()) {
            ++s.refusals.full;
            s.fullLine.warn(s.name + ": refused a connection from " + address +
                            ": every place it could take is in use");
            return nullptr;
        }
        if (needed) {
            victimGroup = place->group;
            victim = s.remove(place);
            ++s.dropped;
        }
        id = s.nextID++;
        s.entries.push_back({id, group, now, State::Stage::opening, false, false, std::move(drop)});
        ++s.perGroup[group];
        if (needed) {
            s.droppedLine.warn(s.name + ": dropped an idle connection from " + victimGroup + " to make room for " +
                               address);
        }
    }
    if (victim) victim();
    std::unique_ptr<Slot> slot(new Slot(state_, id));
    slot->opening_ = sequence_.postDelayed(
        state_->limits.opening, common::bindWeak(std::weak_ptr<State>(state_), [id](State* s) { s->openingOver(id); }));
    return slot;
}

struct LateDrop::Target {
    std::mutex mutex;
    std::function<void()> cancel;
    bool dropped = false;
};

LateDrop::LateDrop() : target_(std::make_shared<Target>()) {}

std::function<void()> LateDrop::drop() const {
    return [target = target_] {
        std::function<void()> cancel;
        {
            std::lock_guard guard(target->mutex);
            target->dropped = true;
            cancel = target->cancel;
        }
        if (cancel) cancel();
    };
}

void LateDrop::attach(std::function<void()> cancel) {
    {
        std::lock_guard guard(target_->mutex);
        if (!target_->dropped) {
            target_->cancel = std::move(cancel);
            return;
        }
    }
    if (cancel) cancel();
}

ConnectionGate::Slot::~Slot() {
    opening_.cancel();
    // The drop action may hold the connection; it goes after the lock.
    std::function<void()> drop;
    std::lock_guard g(state_->lock);
    const auto it = state_->find(id_);
    if (it != state_->entries.end()) drop = state_->remove(it);
}

// The opening timer goes at once, so that a connection that ends after its
// scheduler never touches it.
std::function<void()> ConnectionGate::Slot::opened() {
    opening_.cancel();
    std::lock_guard g(state_->lock);
    const auto it = state_->find(id_);
    if (it == state_->entries.end() || it->stage != State::Stage::opening) return {};
    it->stage = State::Stage::open;
    return state_->keepOpeningReserve(it, state_->scheduler.clock().now());
}

void ConnectionGate::Slot::busy() {
    opening_.cancel();
    std::lock_guard g(state_->lock);
    const auto it = state_->find(id_);
    if (it == state_->entries.end()) return;
    it->stage = State::Stage::busy;
    state_->giveBack(*it);
}

void ConnectionGate::Slot::answered() {
    std::lock_guard g(state_->lock);
    const auto it = state_->find(id_);
    if (it == state_->entries.end()) return;
    it->stage = State::Stage::answered;
    state_->giveBack(*it);
}

std::function<void()> ConnectionGate::Slot::paired() {
    opening_.cancel();
    std::lock_guard g(state_->lock);
    const auto it = state_->find(id_);
    if (it == state_->entries.end()) return {};
    const auto now = state_->scheduler.clock().now();
    it->paired = true;
    state_->giveBack(*it);
    state_->trust(it->group, now);
    if (it->stage != State::Stage::opening) return {};
    it->stage = State::Stage::open;
    return state_->keepOpeningReserve(it, now);
}

const ConnectionLimits& ConnectionGate::limits() const { return state_->limits; }

int ConnectionGate::open() const {
    std::lock_guard g(state_->lock);
    return static_cast<int>(state_->entries.size());
}

int ConnectionGate::openFrom(const std::string& address) const {
    std::lock_guard g(state_->lock);
    const auto it = state_->perGroup.find(admissionGroup(address));
    return it == state_->perGroup.end() ? 0 : it->second;
}

std::uint64_t ConnectionGate::dropped() const {
    std::lock_guard g(state_->lock);
    return state_->dropped;
}

ConnectionGate::Refusals ConnectionGate::refused() const {
    std::lock_guard g(state_->lock);
    return state_->refusals;
}

void drainUntilClosed(int fd, std::chrono::milliseconds limit, std::size_t maxBytes,
                      const std::function<bool()>& cancelled) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t scratch[16384];
    std::size_t drained = 0;
    while (drained < maxBytes && !(cancelled && cancelled())) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

ListenSocket::~ListenSocket() {
    stop();
    if (fd >= 0) ::close(fd);
}

void ListenSocket::open(const std::string& bindAddress) {
    int family = AF_INET6;
    if (!bindAddress.empty()) {
        in_addr a4{};
        family = ::inet_pton(AF_INET, bindAddress.c_str(), &a4) == 1 ? AF_INET : AF_INET6;
    }
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && bindAddress.empty() && errno == EAFNOSUPPORT) {
        family = AF_INET;
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
}

int ListenSocket::bindAndListen(std::uint16_t port, const std::string& bindAddress, int backlog) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    sockaddr_storage own{};
    socklen_t ownLen = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen);
    if (own.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        if (!bindAddress.empty()) ::inet_pton(AF_INET, bindAddress.c_str(), &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        if (!bindAddress.empty() && ::inet_pton(AF_INET6, bindAddress.c_str(), &a->sin6_addr) != 1) {
            return EINVAL;
        }
        len = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return errno;
    if (::listen(fd, backlog) != 0) return errno;
    return 0;
}

std::uint16_t ListenSocket::localPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

void ListenSocket::serve(const std::string& threadName, std::function<bool(int)> accepted,
                         std::function<void(std::error_code)> failed) {
    accepted_ = std::move(accepted);
    failed_ = std::move(failed);
    loop_ = std::make_unique<common::IoLoop>(threadName);
    // Set up on the loop, where every later use of these fields runs.
    loop_->post([this] {
        watch_ = loop_->watch(fd, POLLIN, [this](short revents) {
            if (revents & (POLLERR | POLLNVAL)) {
                watch_.reset();
                failed_(std::error_code(EIO, std::system_category()));
                return;
            }
            acceptOne();
        });
    });
}

void ListenSocket::acceptOne() {
    TOLVANE_CHECK_SEQUENCE(onLoop_);
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
        switch (errno) {
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Out of descriptors or memory for now: pause briefly
                // instead of spinning.
                watch_.setEvents(0);
                pause_ = loop_->postDelayed(std::chrono::milliseconds(100), [this] { watch_.setEvents(POLLIN); });
                return;
            case EBADF:
            case EINVAL:
            case ENOTSOCK:
            case EOPNOTSUPP:
            case EFAULT: {
                const int error = errno;
                watch_.reset();
                failed_(std::error_code(error, std::system_category()));
                return;
            }
            default:  // the connection went away before it was taken
                return;
        }
    }
    if (!accepted_(conn)) watch_.reset();
}

void ListenSocket::stop() {
    if (!loop_) return;
    if (loop_->runsTasksInCurrentSequence()) {
        watch_.reset();
        pause_.cancel();
    }
    // Ending the loop drops the watch's callback and the pause with it; what
    // they point at (this) is not touched after.
    common::endLoop(loop_);
    watch_.reset();
    pause_.cancel();
}

}  // namespace tolvane
