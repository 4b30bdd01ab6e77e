#pragma once
// Finding an audio device's identifier by its UID.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "PipeSource/PipeSourceWriter.h"

namespace vxl {

class AudioDeviceLookupError : public std::exception {
public:
    AudioDeviceLookupError(std::string operation, common::Status status);
    const std::string& operation() const { return operation_; }
    const common::Status& status() const { return status_; }
    // "<operation> failed: <the status's text>"
    std::string description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string operation_;
    common::Status status_;
    std::string text_;
};

class AudioDeviceLocating {
public:
    virtual ~AudioDeviceLocating() = default;
    // The first device with this UID, or nothing. Throws
    // AudioDeviceLookupError when the device list cannot be read.
    virtual std::optional<AudioDeviceID> deviceID(const std::string& uid) = 0;
};

// Over the platform's audio hardware layer: walks the device list in the
// system's order; a device whose UID cannot be read is skipped.
class SoundSourceLocator final : public AudioDeviceLocating {
public:
    explicit SoundSourceLocator(std::shared_ptr<SoundServer> hal);
    std::optional<AudioDeviceID> deviceID(const std::string& uid) override;

private:
    std::shared_ptr<SoundServer> hal_;
};

}  // namespace vxl
