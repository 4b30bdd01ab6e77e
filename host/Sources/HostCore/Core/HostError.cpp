/*
 * Builds the host's error values and renders their texts and codes. Each factory sets the kind,
 * fills only the fields that kind needs and ends in finish(), which joins the description and the
 * suggestion into the stored line that asStatus() later passes on. No method changes a field after
 * that, so the line stays in step with the fields. Texts and codes are chosen by switches on the
 * kind, so a new kind needs a case in errorDescription(), recoverySuggestion() and code().
 */
#include "HostCore/Core/HostError.h"

#include <cerrno>
#include <system_error>

namespace tolvane {

namespace {

const char* const kRetryOrFeedback = "Restart this computer. If it keeps happening, send feedback from the Korvel menu.";

}  // namespace

// Has to be the last step of a factory, because both texts are built from the fields as they stand
// now; a field set later would be missing from the line. Keeping the line as a member lets what()
// return a pointer that lives as long as the error. The result is a reference to the factory's
// local object, which `return e.finish()` copies out before that object goes away.
HostError& HostError::finish() {
    line_ = errorDescription() + " " + recoverySuggestion();
    return *this;
}

HostError HostError::portInUse(std::uint16_t port, Transport transport, std::optional<PortOwner> owner) {
    HostError e(Kind::portInUse);
    e.port_ = port;
    e.transport_ = transport;
    e.owner_ = std::move(owner);
    return e.finish();
}

HostError HostError::listenFailed(std::uint16_t port, Transport transport, std::string reason) {
    HostError e(Kind::listenFailed);
    e.port_ = port;
    e.transport_ = transport;
    e.reason_ = std::move(reason);
    return e.finish();
}

HostError HostError::bindFailed(std::uint16_t port, std::int32_t errorNumber) {
    HostError e(Kind::bindFailed);
    e.port_ = port;
    e.errno_ = errorNumber;
    return e.finish();
}

HostError HostError::controlBindFailed(std::uint16_t port) {
    HostError e(Kind::controlBindFailed);
    e.port_ = port;
    return e.finish();
}

HostError HostError::displayNotCapturable(std::uint32_t display) {
    HostError e(Kind::displayNotCapturable);
    e.display_ = display;
    return e.finish();
}

HostError HostError::encoderFailed(std::int32_t status) {
    HostError e(Kind::encoderFailed);
    e.status_ = status;
    return e.finish();
}

HostError HostError::audioEncoderFailed(std::string what, std::int32_t status) {
    HostError e(Kind::audioEncoderFailed);
    e.what_ = std::move(what);
    e.status_ = status;
    return e.finish();
}

HostError HostError::saveFailed(std::string what, std::string path, std::string reason) {
    HostError e(Kind::saveFailed);
    e.what_ = std::move(what);
    e.path_ = std::move(path);
    e.reason_ = std::move(reason);
    return e.finish();
}

HostError HostError::readFailed(std::string what, std::string path, std::string reason) {
    HostError e(Kind::readFailed);
    e.what_ = std::move(what);
    e.path_ = std::move(path);
    e.reason_ = std::move(reason);
    return e.finish();
}

HostError HostError::noDisplayForAudio() {
    return HostError(Kind::noDisplayForAudio).finish();
}

std::string HostError::errorDescription() const {
    // Transport and port are rendered for every kind, though not every text uses them. A kind
    // without a transport holds the default tcp here, and its text leaves it out.
    const std::string transport(rawValue(transport_));
    const std::string port = std::to_string(port_);
    switch (kind_) {
        case Kind::portInUse:
            // With owner {812, "node"} on UDP 48111 this gives "node (process 812) is using UDP
            // port 48111, which Korvel needs."
            if (owner_) {
                return owner_->name + " (process " + std::to_string(owner_->pid) + ") is using " + transport +
                       " port " + port + ", which Korvel needs.";
            }
            return "Another app is using " + transport + " port " + port + ", which Korvel needs.";
        case Kind::listenFailed:
            // The reason goes in as given and a period is added, so pass it without a closing one.
            return "Korvel couldn't listen on " + transport + " port " + port + ": " + reason_ + ".";
        case Kind::bindFailed:
            // The system supplies the wording for the error number. "UDP" is spelled out because
            // this kind takes no transport.
            return "Korvel couldn't open UDP port " + port + ": " + std::generic_category().message(errno_) + ".";
        case Kind::controlBindFailed:
            return "Korvel couldn't open UDP port " + port + " for keyboard and mouse.";
        case Kind::displayNotCapturable:
            return "Korvel can't capture display " + std::to_string(display_) + ".";
        case Kind::encoderFailed:
            return "This computer's video encoder wouldn't start (error " + std::to_string(status_) + ").";
        case Kind::audioEncoderFailed:
            return "This computer's sound can't be sent: " + what_ + " (error " + std::to_string(status_) + ").";
        case Kind::saveFailed:
            return "Korvel couldn't save " + what_ + " to " + path_ + ": " + reason_ + ".";
        case Kind::readFailed:
            return "Korvel couldn't read " + what_ + " at " + path_ + ": " + reason_ + ".";
        case Kind::noDisplayForAudio:
            return "There's no display to capture this computer's sound from.";
    }
    // Reached only if kind_ holds none of the listed values. The switch has no default, so a
    // compiler that checks enum switches can point out a kind left out.
    return {};
}

std::string HostError::recoverySuggestion() const {
    switch (kind_) {
        case Kind::portInUse:
            if (owner_) return "Quit " + owner_->name + " or restart this computer.";
            // "It" refers to "Another app" in the matching description, so these two texts have to
            // change together.
            return "Quit it or restart this computer.";
        case Kind::listenFailed:
        case Kind::bindFailed:
        case Kind::controlBindFailed:
            return kRetryOrFeedback;
        case Kind::displayNotCapturable:
            return "Check that the desktop lets Korvel share the screen, then connect again.";
        case Kind::encoderFailed:
            return "Quit apps that record or stream video, then connect again.";
        case Kind::audioEncoderFailed:
            return "Connect again. If sound stays off, restart Korvel.";
        case Kind::saveFailed:
            return "Check that the disk has free space and that the folder is yours to write to.";
        case Kind::readFailed:
            // Fixed text: nothing here touches the file, so the sentence is true only if the
            // caller has already set the file aside.
            return "Korvel set the file aside and started fresh. Pair your laptops again if they're missing.";
        case Kind::noDisplayForAudio:
            return "Connect again so Korvel can make its display, or wake a display on this computer.";
    }
    return {};
}

// Fixed numbers share one range with numbers passed through from the caller, so a code alone
// doesn't identify the kind: bindFailed with error number 2 and controlBindFailed both give 2. Use
// kind() to tell errors apart.
std::int32_t HostError::code() const {
    switch (kind_) {
        case Kind::portInUse:
            return EADDRINUSE;
        case Kind::listenFailed:
            return 10;
        case Kind::bindFailed:
            return errno_;
        case Kind::controlBindFailed:
            return 2;
        case Kind::displayNotCapturable:
            return 1;
        case Kind::encoderFailed:
            return status_;
        case Kind::audioEncoderFailed:
            return status_;
        case Kind::saveFailed:
            return 11;
        case Kind::readFailed:
            return 12;
        case Kind::noDisplayForAudio:
            return 3;
    }
    return 0;
}

// The stored line is left out because it follows from the fields compared here. Fields a kind
// doesn't use keep their defaults, so they never make two errors of that kind differ.
bool HostError::operator==(const HostError& other) const {
    return kind_ == other.kind_ && port_ == other.port_ && transport_ == other.transport_ && owner_ == other.owner_ &&
           reason_ == other.reason_ && errno_ == other.errno_ && display_ == other.display_ &&
           status_ == other.status_ && what_ == other.what_ && path_ == other.path_;
}

common::Status HostError::asStatus() const {
    switch (kind_) {
        case Kind::portInUse: return {common::StatusCode::unavailable, line_};
        case Kind::displayNotCapturable:
        case Kind::noDisplayForAudio: return {common::StatusCode::notFound, line_};
        // Unlike the other switches this one has a default, so a kind added later becomes failed
        // without a compiler warning.
        default: return {common::StatusCode::failed, line_};
    }
}

}  // namespace tolvane
