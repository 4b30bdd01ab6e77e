#pragma once
// Making the virtual microphone the system's default input and putting the
// input that was the default before back. The previous input is remembered
// by its device UID in the user defaults ("savedDefaultInputUID"), so it can
// be restored after the app quit or crashed in between; two controllers
// over the same defaults share it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Status.h"

namespace vxl {
class AudioDeviceLocating;
}
namespace tolvane::platform {
class SoundServer;
class UserDefaults;
}  // namespace tolvane::platform

namespace tolvane {

// Why the default input could not be read or changed: a status whose message
// is the text a person sees.
struct DefaultInputFailure {
    // The audio layer refused `operation`: its code, and the message
    // "<operation> failed: <the status's text>."
    static common::Status refused(const std::string& operation, const common::Status& status);
    // `unavailable`: "The current input device could not be read."
    static common::Status currentInputUnavailable();
    // `notFound`: "Korvel Microphone isn't installed. Open Korvel Setup and
    // click Install Microphone."
    static common::Status microphoneMissing();
    // `notFound`: "There is no saved input device to restore."
    static common::Status savedInputMissing();
    // `notFound`: "The saved input device is no longer available."
    static common::Status savedDeviceMissing();
    // `failed`: "The sound server did not keep the requested input device."
    static common::Status verificationFailed();
};

// What the input switcher drives.
class MicInputControlling {
public:
    virtual ~MicInputControlling() = default;
    virtual bool hasSavedInput() = 0;
    // A failure of the audio layer is a status; the device list's lookup
    // errors are thrown as the locator throws them.
    virtual common::StatusOr<bool> isMicrophoneDefault() = 0;
    virtual common::Status useMicrophone() = 0;
    virtual common::Status restoreSavedInput() = 0;
    virtual void forgetSavedInput() = 0;
};

// The audio hardware layer's default input, by device UID.
class DefaultInputSystem {
public:
    virtual ~DefaultInputSystem() = default;
    // None when there is no default input.
    virtual common::StatusOr<std::optional<std::string>> currentDefaultInputUID() = 0;
    virtual bool deviceExists(const std::string& uid) = 0;
    virtual common::Status setDefaultInput(const std::string& uid) = 0;
};

// Where the UID of the input to restore lives.
class SavedInputStoring {
public:
    virtual ~SavedInputStoring() = default;
    virtual std::optional<std::string> readSavedInputUID() = 0;
    // Nothing removes the saved value.
    virtual void writeSavedInputUID(const std::optional<std::string>& uid) = 0;
};

class DefaultInputController final : public MicInputControlling {
public:
    DefaultInputController(std::shared_ptr<DefaultInputSystem> system, std::shared_ptr<SavedInputStoring> store);

    bool hasSavedInput() override;
    common::StatusOr<bool> isMicrophoneDefault() override;
    // Saves the current input (unless one is saved already) and makes the
    // virtual microphone the default. Fails with a DefaultInputFailure.
    common::Status useMicrophone() override;
    // Makes the saved input the default again and only then forgets it.
    // Fails with a DefaultInputFailure.
    common::Status restoreSavedInput() override;
    void forgetSavedInput() override;

    DefaultInputSystem& system() const { return *system_; }

private:
    std::shared_ptr<DefaultInputSystem> system_;
    std::shared_ptr<SavedInputStoring> store_;
    std::mutex lock_;
};

// Over the platform's SoundServer; devices are found by UID through the locator.
class SoundServerDefaultInput final : public DefaultInputSystem {
public:
    SoundServerDefaultInput(std::shared_ptr<platform::SoundServer> hal,
                                std::shared_ptr<vxl::AudioDeviceLocating> locator);
    common::StatusOr<std::optional<std::string>> currentDefaultInputUID() override;
    bool deviceExists(const std::string& uid) override;
    common::Status setDefaultInput(const std::string& uid) override;

private:
    std::shared_ptr<platform::SoundServer> hal_;
    std::shared_ptr<vxl::AudioDeviceLocating> locator_;
};

class UserDefaultsSavedInputStore final : public SavedInputStoring {
public:
    static constexpr const char* key = "savedDefaultInputUID";
    explicit UserDefaultsSavedInputStore(std::shared_ptr<platform::UserDefaults> defaults);
    std::optional<std::string> readSavedInputUID() override;
    void writeSavedInputUID(const std::optional<std::string>& uid) override;

private:
    std::shared_ptr<platform::UserDefaults> defaults_;
};

}  // namespace tolvane
