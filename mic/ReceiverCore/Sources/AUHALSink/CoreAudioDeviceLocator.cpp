/*
 * Finds the audio device with a given UID by going through the device list, and throws when the
 * list itself can't be had.
 */
#include "AUHALSink/CoreAudioDeviceLocator.h"

namespace vxl {

AudioDeviceLookupError::AudioDeviceLookupError(std::string operation, OSStatus status)
    : operation_(std::move(operation)), status_(status) {
    text_ = operation_ + " failed with OSStatus " + std::to_string(status_);
}

CoreAudioDeviceLocator::CoreAudioDeviceLocator(std::shared_ptr<AudioHAL> hal) : hal_(std::move(hal)) {}

std::optional<AudioDeviceID> CoreAudioDeviceLocator::deviceID(const std::string& uid) {
    std::uint32_t count = 0;
    if (const OSStatus s = hal_->deviceCount(count); s != AudioHAL::noError)
        throw AudioDeviceLookupError("list audio devices", s);
    // No devices is an ordinary "not found", not an error. The count serves this test alone; the
    // loop goes by the list read afterwards.
    if (count == 0) return std::nullopt;
    std::vector<AudioDeviceID> devices;
    if (const OSStatus s = hal_->readDevices(devices); s != AudioHAL::noError)
        throw AudioDeviceLookupError("read audio devices", s);
    for (AudioDeviceID device : devices) {
        const auto deviceUID = hal_->deviceUID(device);
        // A device without a readable UID is passed over and the search goes on. An empty UID
        // matches nothing, even when `uid` is empty too.
        if (deviceUID && !deviceUID->empty() && *deviceUID == uid) return device;
    }
    return std::nullopt;
}

}  // namespace vxl
