#pragma once
// The host engine's one error type. Each case carries the facts that explain
// it and renders a user-facing description, a recovery suggestion and a
// one-line form of both for logs and the menu.
//
// It is a plain value: the problems registry and the listener watches keep
// it, and a call that fails with one returns `asStatus()`, so its line
// reaches the caller as the status's message. Only constructors throw it
// (an encoder that cannot be made); whoever makes one turns that into a
// status at once.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "HostCore/Core/PortOwner.h"
#include "common/Status.h"

namespace tolvane {

class HostError : public std::exception {
public:
    using Transport = PortTransport;

    enum class Kind {
        portInUse,
        listenFailed,
        bindFailed,
        controlBindFailed,
        displayNotCapturable,
        encoderFailed,
        audioEncoderFailed,
        saveFailed,
        readFailed,
        noDisplayForAudio,
    };

    static HostError portInUse(std::uint16_t port, Transport transport, std::optional<PortOwner> owner);
    static HostError listenFailed(std::uint16_t port, Transport transport, std::string reason);
    // `errorNumber` is a system error number (errno).
    static HostError bindFailed(std::uint16_t port, std::int32_t errorNumber);
    static HostError controlBindFailed(std::uint16_t port);
    static HostError displayNotCapturable(std::uint32_t display);
    static HostError encoderFailed(std::int32_t status);
    static HostError audioEncoderFailed(std::string what, std::int32_t status);
    static HostError saveFailed(std::string what, std::string path, std::string reason);
    static HostError readFailed(std::string what, std::string path, std::string reason);
    static HostError noDisplayForAudio();

    Kind kind() const { return kind_; }
    // The associated values; those a case does not carry are zero or empty.
    std::uint16_t port() const { return port_; }
    Transport transport() const { return transport_; }
    const std::optional<PortOwner>& owner() const { return owner_; }
    const std::string& reason() const { return reason_; }
    std::int32_t errorNumber() const { return errno_; }
    std::uint32_t display() const { return display_; }
    std::int32_t status() const { return status_; }
    // The `what` value: the failing audio step, or the data not saved or read.
    const std::string& whatValue() const { return what_; }
    const std::string& path() const { return path_; }

    // The user-facing description.
    std::string errorDescription() const;
    std::string recoverySuggestion() const;
    // The description, one space, the suggestion: the form for logs and the
    // problem summary.
    const std::string& description() const { return line_; }
    const char* what() const noexcept override { return line_.c_str(); }

    // As an error object of the platform: domain "Korvel" and this code.
    static constexpr const char* domain = "Korvel";
    std::int32_t code() const;

    // As the outcome of a call that reports failures by value: the one-line
    // description as the message, under the case's code: portInUse is
    // unavailable (another process has the port now), displayNotCapturable
    // and noDisplayForAudio are notFound, every other case is failed. The
    // status carries no errno, so its text() is the one-line description.
    common::Status asStatus() const;

    bool operator==(const HostError& other) const;

private:
    explicit HostError(Kind kind) : kind_(kind) {}
    HostError& finish();

    Kind kind_;
    std::uint16_t port_ = 0;
    Transport transport_ = Transport::tcp;
    std::optional<PortOwner> owner_;
    std::string reason_;
    std::int32_t errno_ = 0;
    std::uint32_t display_ = 0;
    std::int32_t status_ = 0;
    std::string what_;
    std::string path_;
    std::string line_;
};

}  // namespace tolvane
