/*
 * Looks a device up by scanning the sound server's list for an equal UID; a list that cannot be
 * read throws, while an absent device gives an empty result.
 */
#include "PipeSource/SoundSourceLocator.h"

namespace vxl {

AudioDeviceLookupError::AudioDeviceLookupError(std::string operation, common::Status status)
    : operation_(std::move(operation)), status_(std::move(status)) {
    // Built once here because what() is noexcept and hands out a pointer into this string.
    text_ = operation_ + " failed: " + status_.text();
}

SoundSourceLocator::SoundSourceLocator(std::shared_ptr<SoundServer> hal) : hal_(std::move(hal)) {}

std::optional<AudioDeviceID> SoundSourceLocator::deviceID(const std::string& uid) {
    const auto count = hal_->deviceCount();
    if (!count.ok()) throw AudioDeviceLookupError("list audio devices", count.status());
    if (*count == 0) return std::nullopt;
    const auto devices = hal_->readDevices();
    if (!devices.ok()) throw AudioDeviceLookupError("read audio devices", devices.status());
    for (AudioDeviceID device : *devices) {
        const auto deviceUID = hal_->deviceUID(device);
        if (deviceUID && !deviceUID->empty() && *deviceUID == uid) return device;
    }
    return std::nullopt;
}

}  // namespace vxl
