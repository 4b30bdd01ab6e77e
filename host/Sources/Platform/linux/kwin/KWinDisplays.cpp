/*
 * Holds the connection to KWin for the displays and replaces it when KWin has restarted. A change
 * heard by the connection calls refresh(), whose reading comes from read(), and every use of the
 * connection goes through current(), which reconnects when it must. connectionMutex_ guards the
 * connection, its generation and the record of refusals; refresh() is called only with it
 * released, because reading takes it again. The generation ties a refused virtual output to the
 * KWin process that refused it.
 */
#include "Platform/linux/kwin/KWinDisplays.h"

#include <atomic>
#include <vector>

#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kKWinDisplaysCategory = "display";
constexpr auto kReconnectEvery = std::chrono::seconds(1);

// A connection to KWin at `display` whose changes refresh `displays`.
common::StatusOr<std::unique_ptr<KWinConnection>> connectTo(const std::string& display,
                                                           std::weak_ptr<KWinDisplays> displays) {
    // The connection belongs to the displays, so its callback holds them weakly: a strong pointer
    // would be a cycle that keeps both alive.
    return KWinConnection::open(display, [displays = std::move(displays)] {
        if (auto d = displays.lock()) d->refresh();
    });
}

}  // namespace

common::StatusOr<std::shared_ptr<KWinDisplays>> KWinDisplays::open(const std::string& waylandDisplay) {
    std::shared_ptr<KWinDisplays> displays(new KWinDisplays());
    displays->display_ = waylandDisplay;
    auto connection = connectTo(waylandDisplay, displays);
    if (!connection.ok()) return connection.status();
    displays->connection_ = std::move(*connection);
    // Generations start at 1 and grow by one with each reconnection, so a refusal by one KWin
    // never matches a later one.
    displays->generation_ = 1;
    displays->refresh();
    return displays;
}

KWinDisplays::~KWinDisplays() {
    // The connections' threads may be telling this object of a change.
    std::shared_ptr<KWinConnection> connection;
    std::vector<std::shared_ptr<KWinConnection>> retired;
    {
        // The connections are only moved out under the mutex and destroyed after it: a
        // connection's destructor may wait for its callback, and no such wait should hold this
        // lock.
        std::lock_guard guard(connectionMutex_);
        connection = std::move(connection_);
        retired = std::move(retired_);
    }
    connection.reset();
    retired.clear();
}

std::pair<std::shared_ptr<KWinConnection>, std::uint64_t> KWinDisplays::current(bool* renewed) {
    std::lock_guard guard(connectionMutex_);
    if (renewed) *renewed = false;
    // The pointer returned is never null: until a reconnection succeeds, callers get the lost
    // connection, whose outputs() is nothing.
    if (!connection_->lost()) return {connection_, generation_};
    const auto now = std::chrono::steady_clock::now();
    // The time is noted before the attempt, so failed ones count too: after a try at 10.0 s, a
    // call at 10.4 s gets the lost connection and one at 11.0 s tries again. The mutex is held
    // meanwhile, so other callers wait for the outcome.
    if (now - lastTry_ < kReconnectEvery) return {connection_, generation_};
    lastTry_ = now;
    auto connection = connectTo(display_, weak_from_this());
    if (!connection.ok()) return {connection_, generation_};
    // The lost connection may still be telling of its loss, which waits
    // for a refresh under way (maybe this very one): it goes with this
    // object, not here.
    retired_.push_back(std::exchange(connection_, std::move(*connection)));
    ++generation_;
    Log::info(kKWinDisplaysCategory, "connected to KWin again (it restarted)");
    // The caller does the refresh, once the mutex is free: from here it would lock
    // connectionMutex_ a second time on the same thread.
    if (renewed) *renewed = true;
    return {connection_, generation_};
}

std::shared_ptr<KWinConnection> KWinDisplays::connection() {
    bool renewed = false;
    auto connection = current(&renewed).first;
    // The new KWin's outputs, told to whoever listens.
    if (renewed) refresh();
    return connection;
}

std::optional<std::vector<CompositorOutput>> KWinDisplays::read() {
    // Does not ask whether the connection was renewed: this is already the reading a refresh would
    // make, and another refresh from here would recurse.
    return current().first->outputs();
}

common::Status KWinDisplays::arrange(const std::vector<CompositorOutput>& outputs) {
    // The output at the origin is the primary one; without one there the
    // primary stays.
    std::optional<std::uint32_t> primary;
    // With output 3 at (0, 0) and output 5 at (1920, 0), 3 becomes primary. Where several share
    // the origin, the last in the list wins.
    for (const auto& o : outputs) {
        if (o.x == 0 && o.y == 0) primary = o.id;
    }
    auto status = connection()->apply(outputs, primary);
    if (!status.ok()) Log::warn(kKWinDisplaysCategory, status.text());
    return status;
}

void KWinDisplays::refuseVirtualOutputsWhile(std::function<std::string()> why) {
    std::lock_guard guard(connectionMutex_);
    refuseWhile_ = std::move(why);
}

std::optional<std::string> KWinDisplays::refusedOn(std::uint64_t generation) {
    std::lock_guard guard(connectionMutex_);
    if (refuseWhile_) {
        // Asked anew each time, so the refusal ends as soon as the text is empty. It runs under
        // connectionMutex_ and must not call back into anything here that locks it.
        if (std::string why = refuseWhile_(); !why.empty()) return why;
    }
    if (refusedVirtual_ && refusedVirtual_->first == generation)
        return "KWin refused a virtual output before (" + refusedVirtual_->second +
               "); it is not asked again until it restarts";
    return std::nullopt;
}

void KWinDisplays::refused(std::uint64_t generation, std::string why) {
    std::lock_guard guard(connectionMutex_);
    refusedVirtual_.emplace(generation, std::move(why));
}

std::unique_ptr<VirtualDisplays::Display> KWinDisplays::create(const VirtualDisplayDescriptor& descriptor,
                                                               std::function<void()>) {
    // KWin names the output after the request; each gets a name of its own.
    static std::atomic<unsigned> made{0};
    // The number counts over the whole process: a first display named "Desk" becomes "Desk-1", an
    // unnamed second one "Virtual-2". The name is settled here, so each later call of `make` uses
    // the same one.
    const std::string base = descriptor.name.empty() ? std::string("Virtual") : descriptor.name;
    CastVirtualOutputs outputs;
    outputs.displays = weak_from_this();
    outputs.compositor = "KWin";
    outputs.noun = "virtual output";
    outputs.make = [weak = weak_from_this(), name = base + "-" + std::to_string(++made)](
                       const VirtualDisplayModeSpec& mode) -> common::StatusOr<std::shared_ptr<void>> {
        auto displays = weak.lock();
        if (!displays) return common::Status::unavailable("KWin's displays are gone");
        bool renewed = false;
        // Connection and generation are taken together, so a refusal is recorded against the KWin
        // that gave it, even if another caller reconnects in the meantime.
        const auto [connection, generation] = displays->current(&renewed);
        if (renewed) displays->refresh();
        if (auto why = displays->refusedOn(generation)) return common::Status::unavailable(*why);
        auto cast = connection->streamVirtualOutput(name, mode.width, mode.height, true);
        // Only `failed` is remembered. Other failures, such as KWin going away during the request,
        // leave the next call free to ask again.
        if (!cast.ok()) {
            // KWin said no (its other backends make none): not asked again.
            if (cast.status().code() == common::StatusCode::failed) displays->refused(generation, cast.status().text());
            return cast.status();
        }
        // The shared_ptr<void> keeps the cast's own deleter, so letting go of the last copy closes
        // the stream and KWin removes the output.
        return std::shared_ptr<void>(std::move(*cast));
    };
    return makeCastVirtualDisplay(std::move(outputs));
}

}  // namespace tolvane::platform
