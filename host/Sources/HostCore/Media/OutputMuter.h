#pragma once
// Mutes the computer's own sound output while a session streams it (the
// client asked not to play it locally) and unmutes it afterwards, also after
// a crash.
//
// begin() mutes the default output and every output that becomes the
// default during the session; restore() unmutes exactly the outputs it
// muted (one that was muted already stays muted). Every output is written to
// the record file ("muted-outputs.json", a JSON object of UID → "was muted
// already") before it is touched, so that restoreLeftovers() at the next
// start can unmute what a crashed run left muted. A record that cannot be
// saved leaves the output playing and is reported to the problems registry
// under "muted-outputs.json" until the next restore().
//
// Threads: the muter's state lives on its own sequence. begin() and the
// default-output listener (on the device layer's thread) post their work
// there and return; restore() posts and waits until its work has run, so
// that the sound is back when it returns and a host that quits right after
// leaves nothing muted. Make it with std::make_shared: posted work and the
// listener hold it weakly.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/OutputDevices.h"
#include "common/SequenceChecker.h"
#include "common/TaskRunner.h"

namespace tolvane {

class HostProblems;

class OutputMuter : public std::enable_shared_from_this<OutputMuter> {
public:
    static constexpr const char* recordFileName = "muted-outputs.json";
    static constexpr const char* problemKey = "muted-outputs.json";

    // Starts inactive with nothing touched and no listener.
    OutputMuter(std::shared_ptr<platform::OutputDevices> devices, std::filesystem::path recordFile,
                HostProblems& problems);
    ~OutputMuter();
    OutputMuter(const OutputMuter&) = delete;
    OutputMuter& operator=(const OutputMuter&) = delete;

    // Unmutes what an earlier run left muted and removes its record. Once,
    // before any session, on the caller's thread.
    void restoreLeftovers();
    // Mutes the default output and follows default-output changes; a second
    // call while active does nothing. Returns at once; the work follows on
    // the muter's sequence.
    void begin();
    // Unmutes what begin() muted and removes the record; nothing while
    // inactive. Returns once that is done; not on the muter's sequence.
    void restore();

    const std::filesystem::path& recordFile() const { return recordFile_; }
    // Where the muter's work runs (tests wait for it).
    common::TaskRunner& sequence() { return sequence_; }

private:
    // On the sequence.
    void beginHere();
    void muteDefault();
    void restoreHere();

    void removeRecord();

    const std::shared_ptr<platform::OutputDevices> devices_;
    const std::filesystem::path recordFile_;
    HostProblems& problems_;
    // On the sequence: UID → whether it was muted before the muter came to it.
    std::map<std::string, bool> touched_;
    bool active_ = false;
    std::optional<platform::OutputDevices::ListenerID> listener_;
    common::SequenceChecker onSequence_{common::SequenceChecker::detached};
    // Last: it goes first, dropping work not yet started.
    common::Sequence sequence_{"output.muter"};
};

}  // namespace tolvane
