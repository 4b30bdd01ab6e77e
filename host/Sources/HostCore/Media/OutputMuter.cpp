/*
 * Mutes the default output for the length of a session and undoes exactly that afterwards. Work
 * from begin(), restore() and the device listener is posted to one sequence, which alone changes
 * touched_, active_ and listener_ and so needs no lock. Each output passes through muteDefault(),
 * which saves the record before it mutes; restoreHere() walks the same map back and then deletes
 * the record. restoreLeftovers() does the same from the file alone and belongs before the first
 * begin(), since it reads and removes the record on the caller's thread.
 */
#include "HostCore/Media/OutputMuter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "HostCore/Core/AtomicFile.h"
#include "HostCore/Core/HostError.h"
#include "HostCore/Core/HostProblems.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace {

constexpr const char* kOutputMuterCategory = "audio";
// The record names a handful of outputs; anything larger is not one.
constexpr std::size_t kMaxRecord = 1u << 20;

}  // namespace

OutputMuter::OutputMuter(std::shared_ptr<platform::OutputDevices> devices, std::filesystem::path recordFile,
                         HostProblems& problems)
    : devices_(std::move(devices)), recordFile_(std::move(recordFile)), problems_(problems) {}

OutputMuter::~OutputMuter() {
    // The last owner: no work of the muter runs (a task holds it while it
    // runs), so the listener is read here safely.
    if (listener_) devices_->removeDefaultChange(*listener_);
}

void OutputMuter::begin() {
    // Bound weakly, so a queued task does not keep the muter alive.
    sequence_.post(common::bindWeak(weak_from_this(), &OutputMuter::beginHere));
}

void OutputMuter::restore() {
    sequence_.post(common::bindWeak(weak_from_this(), &OutputMuter::restoreHere));
    // Waiting on the sequence from a task running on it would never end, hence the rule that
    // restore() is not called there.
    common::waitForPosted(sequence_);
}

void OutputMuter::beginHere() {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    if (active_) return;
    // Set before muteDefault(), which returns at once while inactive.
    active_ = true;
    muteDefault();
    // The device layer calls from its own thread; the change is looked at
    // here, in order with begin() and restore().
    listener_ = devices_->onDefaultChange([anchor = sequence_.anchor(), weak = weak_from_this()] {
        common::TaskRunner::postTo(anchor, common::bindWeak(weak, &OutputMuter::muteDefault));
    });
}

void OutputMuter::muteDefault() {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    // A default change posted during a session can run after restoreHere(); this check keeps it
    // from muting an output nobody would unmute.
    if (!active_) return;
    const auto uid = devices_->defaultOutputUID();
    if (!uid) return;
    // An output muted earlier in the session now reads as muted. Recording it again would turn its
    // false into true, and restoreHere() would leave it silent.
    if (touched_.count(*uid)) return;
    const auto wasMuted = devices_->isMuted(*uid);
    if (!wasMuted) {
        Log::warn(kOutputMuterCategory, "this computer's output " + devices_->name(*uid) +
                                 " has no mute control; it keeps playing during the session");
        return;
    }
    // Built as a copy, so touched_ stays as it was when the save fails and the output can be tried
    // again later.
    auto next = touched_;
    next[*uid] = *wasMuted;
    std::optional<std::string> failure;
    // dump() throws on a UID that is not valid UTF-8; the catch turns that into the same failure
    // as a write error.
    try {
        nlohmann::json record = nlohmann::json::object();
        for (const auto& [key, value] : next) record[key] = value;
        const std::string text = record.dump();
        const auto written = AtomicFile::write(
            common::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), recordFile_, 0600);
        if (!written.ok()) failure = written.text();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        const auto error = HostError::saveFailed("the list of muted outputs", recordFile_.string(), *failure);
        problems_.report(problemKey, error);
        Log::error(kOutputMuterCategory, error.errorDescription() + " Sound keeps playing on this computer's " + devices_->name(*uid) +
                                  " during the session.");
        return;
    }
    // The record is on disk, so from here on a crash can be repaired by restoreLeftovers().
    touched_ = std::move(next);
    const std::string name = devices_->name(*uid);
    if (*wasMuted) {
        Log::info(kOutputMuterCategory, "this computer's " + name + " was already muted; leaving it that way");
    } else {
        devices_->setMuted(*uid, true);
        Log::info(kOutputMuterCategory, "muted this computer's " + name + " for the session");
    }
}

void OutputMuter::restoreHere() {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    if (!active_) return;
    active_ = false;
    std::map<std::string, bool> taken;
    // Leaves touched_ empty, so the next session looks at each output afresh.
    taken.swap(touched_);
    if (const auto listener = std::exchange(listener_, std::nullopt)) devices_->removeDefaultChange(*listener);
    int unmuted = 0;
    for (const auto& [uid, wasMuted] : taken) {
        if (wasMuted) continue;
        devices_->setMuted(uid, false);
        ++unmuted;
    }
    // Removed only after the unmuting: a crash in the loop above still leaves the record for the
    // next start.
    removeRecord();
    problems_.clear(problemKey);
    if (unmuted > 0) Log::info(kOutputMuterCategory, "this computer's own sound is back on");
}

void OutputMuter::removeRecord() {
    std::error_code ec;
    std::filesystem::remove(recordFile_, ec);
    // A missing file is normal here: a session whose only output has no mute control writes no
    // record.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        Log::warn(kOutputMuterCategory, "couldn't remove " + recordFile_.string() + ": " + ec.message());
    }
}

void OutputMuter::restoreLeftovers() {
    // The record an earlier session left, if any.
    const auto read = common::readWholeText(recordFile_, kMaxRecord);
    const auto* failure = std::get_if<common::ReadFailure>(&read);
    // A read that failed on size goes on to the branch that removes the file; other failures end
    // here.
    if (failure && failure->step != common::ReadFailure::Step::size) {
        if (failure->error == ENOENT) return;
        Log::error(kOutputMuterCategory, "couldn't read " + recordFile_.string() +
                                  " to unmute what an earlier session muted: " +
                                  std::generic_category().message(failure->error));
        // The record stays in place, so a later start can try again.
        return;
    }
    // A record larger than the limit is not one.
    std::map<std::string, bool> record;
    bool decoded = !failure;
    if (decoded) {
        // With exceptions off, malformed text gives a discarded value, which is_object() rejects
        // like a list or a number.
        const auto json = nlohmann::json::parse(std::get<std::string>(read), nullptr, false);
        decoded = json.is_object();
        if (decoded) {
            for (const auto& [key, value] : json.items()) {
                if (!value.is_boolean()) {
                    decoded = false;
                    break;
                }
                // Entries are only collected here. One value that is not a boolean rejects the
                // whole record before any output is unmuted.
                record[key] = value.get<bool>();
            }
        }
    }
    if (!decoded) {
        Log::error(kOutputMuterCategory, recordFile_.string() +
                                  " isn't a list of outputs; removing it. Check this computer's sound output in the "
                                  "desktop's sound settings.");
        removeRecord();
        return;
    }
    // Unmute what that session muted.
    int count = 0;
    for (const auto& [uid, wasMuted] : record) {
        if (wasMuted) continue;
        // Counts the outputs the record names as unmuted by us, whether or not the device is still
        // there.
        ++count;
        devices_->setMuted(uid, false);
    }
    // The record has served.
    removeRecord();
    Log::info(kOutputMuterCategory, "unmuted " + std::to_string(count) + " output(s) left muted by an earlier session");
}

}  // namespace tolvane
