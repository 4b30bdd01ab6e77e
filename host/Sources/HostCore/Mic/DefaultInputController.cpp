/*
 * Switches the default input to the virtual microphone and back, reporting each failure as a
 * status with a text for the user. The controller decides the order of steps; it reaches the audio
 * layer through DefaultInputSystem and the remembered UID through SavedInputStoring. A switch
 * saves the old input first and a restore forgets it last, so an interruption in between leaves
 * the UID in the store. Both read the default back before they report success.
 */
#include "HostCore/Mic/DefaultInputController.h"

#include "PipeSource/SoundSourceLocator.h"
#include "Platform/SoundServer.h"
#include "Platform/UserDefaults.h"

namespace tolvane {

common::Status DefaultInputFailure::refused(const std::string& operation, const common::Status& status) {
    // An ok status handed in by mistake still becomes a failure; other codes pass through, so
    // callers can tell a refusal from an unavailable server.
    return common::Status(status.ok() ? common::StatusCode::failed : status.code(),
                          operation + " failed: " + status.text() + ".");
}
common::Status DefaultInputFailure::currentInputUnavailable() {
    return common::Status::unavailable("The current input device could not be read.");
}
common::Status DefaultInputFailure::microphoneMissing() {
    return common::Status::notFound(
        "Korvel Microphone isn't installed. Open Korvel Setup and click Install Microphone.");
}
common::Status DefaultInputFailure::savedInputMissing() {
    return common::Status::notFound("There is no saved input device to restore.");
}
common::Status DefaultInputFailure::savedDeviceMissing() {
    return common::Status::notFound("The saved input device is no longer available.");
}
common::Status DefaultInputFailure::verificationFailed() {
    return common::Status::failed("The sound server did not keep the requested input device.");
}

DefaultInputController::DefaultInputController(std::shared_ptr<DefaultInputSystem> system,
                                               std::shared_ptr<SavedInputStoring> store)
    : system_(std::move(system)), store_(std::move(store)) {}

bool DefaultInputController::hasSavedInput() {
    std::lock_guard lock(lock_);
    return store_->readSavedInputUID().has_value();
}

common::StatusOr<bool> DefaultInputController::isMicrophoneDefault() {
    const auto current = system_->currentDefaultInputUID();
    if (!current.ok()) return current.status();
    // No default input at all is a plain false, not a failure.
    return *current && **current == vxl::microphoneSourceName;
}

common::Status DefaultInputController::useMicrophone() {
    // Held over the whole switch, so that no other call on this controller changes the saved UID
    // between the check and the write.
    std::lock_guard lock(lock_);
    const std::string bridge(vxl::microphoneSourceName);
    if (!system_->deviceExists(bridge)) return DefaultInputFailure::microphoneMissing();
    const auto current = system_->currentDefaultInputUID();
    if (!current.ok()) return current.status();
    // Reached with no default input and also when the device's UID can't be read. Either way there
    // would be nothing to restore, so the switch is not made.
    if (!*current) return DefaultInputFailure::currentInputUnavailable();
    // Returns before saving; otherwise the virtual microphone would be stored as the input to go
    // back to.
    if (**current == bridge) return {};
    // The input from before the first switch is the one that comes back.
    if (!store_->readSavedInputUID()) store_->writeSavedInputUID(**current);
    // If this fails, the UID saved above stays, and a later call keeps it.
    if (auto set = system_->setDefaultInput(bridge); !set.ok()) return set;
    // An accepted request is no proof of the change, so the default is read back.
    const auto now = system_->currentDefaultInputUID();
    if (!now.ok()) return now.status();
    if (!*now || **now != bridge) return DefaultInputFailure::verificationFailed();
    return {};
}

common::Status DefaultInputController::restoreSavedInput() {
    std::lock_guard lock(lock_);
    const auto saved = store_->readSavedInputUID();
    if (!saved) return DefaultInputFailure::savedInputMissing();
    if (!system_->deviceExists(*saved)) return DefaultInputFailure::savedDeviceMissing();
    if (auto set = system_->setDefaultInput(*saved); !set.ok()) return set;
    const auto now = system_->currentDefaultInputUID();
    if (!now.ok()) return now.status();
    if (!*now || **now != *saved) return DefaultInputFailure::verificationFailed();
    // Reached only after the read-back matched; after any earlier failure the UID is still there
    // for another try.
    store_->writeSavedInputUID(std::nullopt);
    return {};
}

void DefaultInputController::forgetSavedInput() {
    std::lock_guard lock(lock_);
    store_->writeSavedInputUID(std::nullopt);
}

SoundServerDefaultInput::SoundServerDefaultInput(std::shared_ptr<platform::SoundServer> hal,
                                                         std::shared_ptr<vxl::AudioDeviceLocating> locator)
    : hal_(std::move(hal)), locator_(std::move(locator)) {}

common::StatusOr<std::optional<std::string>> SoundServerDefaultInput::currentDefaultInputUID() {
    const auto device = hal_->defaultInputDevice();
    if (!device.ok()) return DefaultInputFailure::refused("read default input", device.status());
    // Device 0 stands for no default input.
    if (*device == 0) return std::optional<std::string>();
    // A device whose UID cannot be read gives no UID.
    return hal_->deviceUID(*device);
}

bool SoundServerDefaultInput::deviceExists(const std::string& uid) {
    return locator_->deviceID(uid).has_value();
}

common::Status SoundServerDefaultInput::setDefaultInput(const std::string& uid) {
    const auto device = locator_->deviceID(uid);
    if (!device) {
        // The lookup fails the same way for both, but the user needs different advice: install the
        // microphone, or accept that the saved device is gone.
        if (uid == vxl::microphoneSourceName) return DefaultInputFailure::microphoneMissing();
        return DefaultInputFailure::savedDeviceMissing();
    }
    if (auto status = hal_->setDefaultInputDevice(*device); !status.ok()) {
        return DefaultInputFailure::refused("set default input", status);
    }
    return {};
}

UserDefaultsSavedInputStore::UserDefaultsSavedInputStore(std::shared_ptr<platform::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<std::string> UserDefaultsSavedInputStore::readSavedInputUID() {
    // Without defaults nothing is ever saved: useMicrophone() can still switch, but
    // restoreSavedInput() then reports that no input is saved.
    return defaults_ ? defaults_->string(key) : std::nullopt;
}

void UserDefaultsSavedInputStore::writeSavedInputUID(const std::optional<std::string>& uid) {
    if (!defaults_) return;
    if (uid) {
        defaults_->set(key, *uid);
    } else {
        defaults_->remove(key);
    }
}

}  // namespace tolvane
