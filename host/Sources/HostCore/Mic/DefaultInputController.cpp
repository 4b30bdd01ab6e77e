#include "HostCore/Mic/DefaultInputController.h"

#include "AUHALSink/CoreAudioDeviceLocator.h"
#include "Platform/AudioHAL.h"
#include "Platform/UserDefaults.h"

namespace tolvane {

namespace {

std::string describe(DefaultInputError::Kind kind, const std::string& operation, const common::Status& status) {
    using K = DefaultInputError::Kind;
    switch (kind) {
        case K::osStatus: return operation + " failed: " + status.text() + ".";
        case K::currentInputUnavailable: return "The current input device could not be read.";
        case K::sonoquillMissing:
            return "Korvel Microphone isn't installed. Open Korvel Setup and click Install Microphone.";
        case K::savedInputMissing: return "There is no saved input device to restore.";
        case K::savedDeviceMissing: return "The saved input device is no longer available.";
        case K::verificationFailed: return "The sound server did not keep the requested input device.";
    }
    return {};
}

}  // namespace

DefaultInputError::DefaultInputError(Kind kind, std::string operation, common::Status status)
    : kind_(kind),
      operation_(std::move(operation)),
      status_(std::move(status)),
      text_(describe(kind_, operation_, status_)) {}

DefaultInputError DefaultInputError::osStatus(std::string operation, common::Status status) {
    return DefaultInputError(Kind::osStatus, std::move(operation), std::move(status));
}

DefaultInputController::DefaultInputController(std::shared_ptr<DefaultInputSystem> system,
                                               std::shared_ptr<SavedInputStoring> store)
    : system_(std::move(system)), store_(std::move(store)) {}

bool DefaultInputController::hasSavedInput() {
    std::lock_guard lock(lock_);
    return store_->readSavedInputUID().has_value();
}

bool DefaultInputController::isSonoquillDefault() {
    const auto current = system_->currentDefaultInputUID();
    return current && *current == vxl::sonoquillBridgeDeviceUID;
}

void DefaultInputController::useSonoquill() {
    std::lock_guard lock(lock_);
    const std::string bridge(vxl::sonoquillBridgeDeviceUID);
    if (!system_->deviceExists(bridge)) throw DefaultInputError::sonoquillMissing();
    const auto current = system_->currentDefaultInputUID();
    if (!current) throw DefaultInputError::currentInputUnavailable();
    if (*current == bridge) return;
    // The input from before the first switch is the one that comes back.
    if (!store_->readSavedInputUID()) store_->writeSavedInputUID(*current);
    system_->setDefaultInput(bridge);
    const auto now = system_->currentDefaultInputUID();
    if (!now || *now != bridge) throw DefaultInputError::verificationFailed();
}

void DefaultInputController::restoreSavedInput() {
    std::lock_guard lock(lock_);
    const auto saved = store_->readSavedInputUID();
    if (!saved) throw DefaultInputError::savedInputMissing();
    if (!system_->deviceExists(*saved)) throw DefaultInputError::savedDeviceMissing();
    system_->setDefaultInput(*saved);
    const auto now = system_->currentDefaultInputUID();
    if (!now || *now != *saved) throw DefaultInputError::verificationFailed();
    store_->writeSavedInputUID(std::nullopt);
}

void DefaultInputController::forgetSavedInput() {
    std::lock_guard lock(lock_);
    store_->writeSavedInputUID(std::nullopt);
}

CoreAudioDefaultInputSystem::CoreAudioDefaultInputSystem(std::shared_ptr<platform::AudioHAL> hal,
                                                         std::shared_ptr<vxl::AudioDeviceLocating> locator)
    : hal_(std::move(hal)), locator_(std::move(locator)) {}

std::optional<std::string> CoreAudioDefaultInputSystem::currentDefaultInputUID() {
    const auto device = hal_->defaultInputDevice();
    if (!device.ok()) throw DefaultInputError::osStatus("read default input", device.status());
    if (*device == 0) return std::nullopt;
    // A device whose UID cannot be read gives no UID.
    return hal_->deviceUID(*device);
}

bool CoreAudioDefaultInputSystem::deviceExists(const std::string& uid) {
    return locator_->deviceID(uid).has_value();
}

void CoreAudioDefaultInputSystem::setDefaultInput(const std::string& uid) {
    const auto device = locator_->deviceID(uid);
    if (!device) {
        if (uid == vxl::sonoquillBridgeDeviceUID) throw DefaultInputError::sonoquillMissing();
        throw DefaultInputError::savedDeviceMissing();
    }
    if (auto status = hal_->setDefaultInputDevice(*device); !status.ok())
        throw DefaultInputError::osStatus("set default input", std::move(status));
}

UserDefaultsSavedInputStore::UserDefaultsSavedInputStore(std::shared_ptr<platform::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<std::string> UserDefaultsSavedInputStore::readSavedInputUID() {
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
