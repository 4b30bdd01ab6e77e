/*
 * Looks for, downloads and installs one package's update by driving PackageKit over sd-bus. Each
 * of these operations posts a task to one serial queue, and the task runs a whole transaction: it
 * opens a connection, asks for a transaction path, subscribes to that path's signals, starts the
 * method and pumps the bus until an end is signalled, the time is up or the object is being
 * destroyed. The signal handler gathers packages, error and exit code in an Outcome, from which
 * the failure text is derived. Callbacks are called from the queue's task, while the availability
 * test runs directly in its caller.
 */
#include "Platform/linux/LinuxPackageUpdates.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <vector>

#include "Platform/linux/shared/SdBus.h"
#include "common/Log.h"
#include "common/SerialQueue.h"
#include "common/SequenceChecker.h"

namespace tolvane::platform {

namespace {

constexpr const char* kPackageUpdatesCategory = "update";
constexpr const char* kPackageKit = "org.freedesktop.PackageKit";
constexpr const char* kPackageKitPath = "/org/freedesktop/PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";

// PackageKit's bit fields: bit n stands for enum value n.
constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }
constexpr std::uint64_t kFilterNone = bit(1);
constexpr std::uint64_t kOnlyTrusted = bit(1);
constexpr std::uint64_t kOnlyDownload = bit(3);
constexpr std::uint32_t kExitSuccess = 1;
constexpr std::uint32_t kExitCancelled = 3;

// What a transaction said while it ran.
struct Outcome {
    bool finished = false;
    // Stays 0 unless a Finished signal was read. Since 0 is not kExitSuccess, a transaction that
    // ends without a result counts as failed.
    std::uint32_t exit = 0;
    std::vector<std::string> packages;
    std::optional<std::string> error;
};

// Called by sd-bus while run pumps the connection; data is the Outcome that run's caller owns, so
// it must outlive the match.
int onTransactionSignal(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& outcome = *static_cast<Outcome*>(data);
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    if (member == "Package") {
        std::uint32_t info = 0;
        const char* id = nullptr;
        // The id points into the message, so it is copied into the list.
        if (sd_bus_message_read(m, "us", &info, &id) >= 0 && id) outcome.packages.emplace_back(id);
    } else if (member == "ErrorCode") {
        std::uint32_t code = 0;
        const char* details = nullptr;
        // The first error is kept and later ones are dropped. Without details the code stands in,
        // so code 4 gives "error 4".
        if (sd_bus_message_read(m, "us", &code, &details) >= 0 && !outcome.error) {
            outcome.error = details && *details ? std::string(details) : "error " + std::to_string(code);
        }
    } else if (member == "Finished") {
        std::uint32_t exit = 0, runtime = 0;
        if (sd_bus_message_read(m, "uu", &exit, &runtime) >= 0) outcome.exit = exit;
        // Set even when the arguments cannot be read, so that run does not sit out its time limit.
        outcome.finished = true;
    } else if (member == "Destroy") {
        outcome.finished = true;
    }
    return 0;
}

}  // namespace

struct LinuxPackageUpdates::Impl {
    Options options;
    // Set by the destructor while run may be looping on the queue, hence atomic.
    std::atomic<bool> stopping{false};
    common::SerialQueue queue{"update.packagekit"};
    common::SequenceChecker onQueue{common::SequenceChecker::detached};  // transactions run on queue alone

    // Runs one transaction: `start` calls its method on the transaction's
    // path. Nothing on success, else the text of what went wrong.
    std::optional<std::string> run(const char* what, std::chrono::seconds limit,
                                   const std::function<int(sd_bus*, const char* path, sd_bus_error*)>& start,
                                   Outcome& outcome) {
        TOLVANE_CHECK_SEQUENCE(onQueue);
        auto opened = sdbus::open(sdbus::Which::system, options.busAddress);
        if (!opened.ok()) return opened.status().text();
        auto bus = std::move(*opened);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus.get(), kPackageKit, kPackageKitPath, kPackageKit, "CreateTransaction", &error,
                                   &reply, "");
        const char* raw = nullptr;
        if (r >= 0) r = sd_bus_message_read(reply, "o", &raw);
        // raw points into reply, so the path is copied before reply is released.
        const std::string path = raw ? raw : "";
        sd_bus_message_unref(reply);
        if (r < 0) {
            // The text has to be taken before sd_bus_error_free clears the error.
            const auto text = "PackageKit: " + sdbus::errorText(error, r);
            sd_bus_error_free(&error);
            return text;
        }
        sd_bus_slot* match = nullptr;
        // Subscribing comes before start: a quick transaction could otherwise signal packages or
        // its end before anyone listens, and the loop below would run into the limit. Signals that
        // arrive while start awaits its reply are queued by sd-bus and dispatched in the loop.
        r = sd_bus_match_signal(bus.get(), &match, kPackageKit, path.c_str(), kTransaction, nullptr,
                                &onTransactionSignal, &outcome);
        if (r >= 0) r = start(bus.get(), path.c_str(), &error);
        std::optional<std::string> failure;
        if (r < 0) {
            failure = "PackageKit refused to " + std::string(what) + ": " + sdbus::errorText(error, r);
        } else {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!outcome.finished && !stopping) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= end) break;
                r = sd_bus_process(bus.get(), nullptr);
                if (r < 0) break;
                // Something was handled and more may be queued, so process again before waiting.
                if (r > 0) continue;
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now);
                // Waits at most 200000 microseconds (0.2 s) at a time, less when the limit is
                // nearer, so that stopping is noticed soon even on a silent bus.
                sd_bus_wait(bus.get(), std::min<std::uint64_t>(left.count(), 200000));
            }
            if (!outcome.finished) {
                failure = stopping ? std::string("stopped") : "PackageKit did not finish " + std::string(what);
            } else if (outcome.exit != kExitSuccess) {
                // PackageKit's own words come first, then the plain cancel, then the bare code:
                // exit 4 without an ErrorCode during an install gives "PackageKit could not
                // install the update (exit 4)".
                failure = outcome.error ? *outcome.error
                          : outcome.exit == kExitCancelled
                              ? std::string("cancelled")
                              : "PackageKit could not " + std::string(what) + " (exit " + std::to_string(outcome.exit) +
                                    ")";
            }
        }
        sd_bus_slot_unref(match);
        sd_bus_error_free(&error);
        return failure;
    }

    std::optional<std::string> change(const Update& update, bool onlyDownload) {
        // A download passes 2 | 8 = 10, an install 2.
        const std::uint64_t flags = kOnlyTrusted | (onlyDownload ? kOnlyDownload : 0);
        Outcome outcome;
        return run(onlyDownload ? "download the update" : "install the update", options.changeLimit,
                   [&](sd_bus* bus, const char* path, sd_bus_error* error) {
                       // Hints belong to a transaction, so they are set on this path before
                       // UpdatePackages starts it. The result is ignored: without the hint the
                       // install is still tried.
                       if (!onlyDownload) {
                           // A polkit agent may ask for an administrator's password.
                           sd_bus_call_method(bus, kPackageKit, path, kTransaction, "SetHints", nullptr, nullptr, "as",
                                              1, "interactive=true");
                       }
                       // In "tas" the array is passed as its length, 1, followed by the single
                       // package id.
                       return sd_bus_call_method(bus, kPackageKit, path, kTransaction, "UpdatePackages", error,
                                                 nullptr, "tas", flags, 1, update.packageId.c_str());
                   },
                   outcome);
    }
};

LinuxPackageUpdates::LinuxPackageUpdates(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

LinuxPackageUpdates::~LinuxPackageUpdates() {
    // A loop in run sees this at its next turn and reports "stopped", instead of following the
    // transaction for up to changeLimit.
    impl_->stopping = true;
}

std::optional<PackageUpdates::Update> LinuxPackageUpdates::parsePackageId(const std::string& id) {
    const auto first = id.find(';');
    if (first == std::string::npos || first == 0) return std::nullopt;
    const auto second = id.find(';', first + 1);
    if (second == std::string::npos || second == first + 1) return std::nullopt;
    // For "korvel;1.1.0-1;amd64;x" first is 6 and second 14, so the version is the 14 - 6 - 1 = 7
    // characters from position 7. The whole id is kept, since UpdatePackages needs it.
    return Update{id, id.substr(first + 1, second - first - 1)};
}

std::optional<std::string> LinuxPackageUpdates::unavailable() {
    std::error_code ec;
    const auto program =
        impl_->options.program ? *impl_->options.program : std::filesystem::read_symlink("/proc/self/exe", ec);
    // The closing slash makes the prefix match whole folder names: "/usr/lib/korvelish/..." does
    // not start with "/usr/lib/korvel/".
    const auto folder = impl_->options.packageFolder.lexically_normal().string() + "/";
    if (ec || program.lexically_normal().string().rfind(folder, 0) != 0) {
        return "Korvel was not installed from its package, so the package manager does not update it";
    }
    auto opened = sdbus::open(sdbus::Which::system, impl_->options.busAddress);
    if (!opened.ok()) return opened.status().text();
    auto bus = std::move(*opened);
    // Pinging the name starts PackageKit where it is installed but idle.
    sd_bus_set_method_call_timeout(bus.get(), 5000000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus.get(), kPackageKit, kPackageKitPath, "org.freedesktop.DBus.Peer", "Ping",
                                     &error, nullptr, "");
    sd_bus_error_free(&error);
    if (r < 0) return std::string("PackageKit does not answer (Debian's package \"packagekit\")");
    return std::nullopt;
}

void LinuxPackageUpdates::check(Found found) {
    impl_->queue.post([impl = impl_.get(), found = std::move(found)] {
        Outcome outcome;
        const auto failure = impl->run("look for updates", impl->options.lookLimit,
                                       [](sd_bus* bus, const char* path, sd_bus_error* error) {
                                           return sd_bus_call_method(bus, kPackageKit, path, kTransaction,
                                                                     "GetUpdates", error, nullptr, "t", kFilterNone);
                                       },
                                       outcome);
        // A failure wins over packages that were listed before it. Nothing in both arguments, as
        // at the end, means the look worked but found no update.
        if (failure) return found(std::nullopt, failure);
        for (const auto& id : outcome.packages) {
            const auto update = parsePackageId(id);
            // The whole name before the first semicolon is compared, so "korvel-extra" does not
            // pass for "korvel". The first match answers and ends the look.
            if (update && id.substr(0, id.find(';')) == impl->options.packageName) {
                Log::info(kPackageUpdatesCategory, "PackageKit offers " + id);
                return found(update, std::nullopt);
            }
        }
        found(std::nullopt, std::nullopt);
    });
}

void LinuxPackageUpdates::download(const Update& update, Done done) {
    // update is copied into the task, because the caller's reference may be gone by the time the
    // queue gets to it.
    impl_->queue.post([impl = impl_.get(), update, done = std::move(done)] { done(impl->change(update, true)); });
}

void LinuxPackageUpdates::install(const Update& update, Done done) {
    impl_->queue.post([impl = impl_.get(), update, done = std::move(done)] { done(impl->change(update, false)); });
}

}  // namespace tolvane::platform
