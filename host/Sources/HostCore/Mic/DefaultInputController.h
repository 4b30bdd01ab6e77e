#pragma once
// Making the virtual microphone the system's default input and putting the
// input that was the default before back. The previous input is remembered
// by its device UID in the user defaults ("savedDefaultInputUID"), so it can
// be restored after the app quit or crashed in between; two controllers
// over the same defaults share it.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Status.h"

namespace vxl {
class AudioDeviceLocating;
}
namespace tolvane::platform {
class AudioHAL;
class UserDefaults;
}  // namespace tolvane::platform

namespace tolvane {

class DefaultInputError : public std::exception {
public:
    enum class Kind {
        osStatus,
        currentInputUnavailable,
        sonoquillMissing,
        savedInputMissing,
        savedDeviceMissing,
        verificationFailed,
    };

    // The audio layer refused `operation`; the description is "<operation>
    // failed: <the status's text>."
    static DefaultInputError osStatus(std::string operation, common::Status status);
    static DefaultInputError currentInputUnavailable() { return DefaultInputError(Kind::currentInputUnavailable); }
    static DefaultInputError sonoquillMissing() { return DefaultInputError(Kind::sonoquillMissing); }
    static DefaultInputError savedInputMissing() { return DefaultInputError(Kind::savedInputMissing); }
    static DefaultInputError savedDeviceMissing() { return DefaultInputError(Kind::savedDeviceMissing); }
    static DefaultInputError verificationFailed() { return DefaultInputError(Kind::verificationFailed); }

    Kind kind() const { return kind_; }
    const std::string& operation() const { return operation_; }
    // Why the audio layer refused (success for the other kinds).
    const common::Status& status() const { return status_; }
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const DefaultInputError& other) const {
        return kind_ == other.kind_ && operation_ == other.operation_ && status_ == other.status_;
    }

private:
    explicit DefaultInputError(Kind kind, std::string operation = {}, common::Status status = {});
    Kind kind_;
    std::string operation_;
    common::Status status_;
    std::string text_;
};

// What the input switcher drives.
class MicInputControlling {
public:
    virtual ~MicInputControlling() = default;
    virtual bool hasSavedInput() = 0;
    // Throws what the system throws.
    virtual bool isSonoquillDefault() = 0;
    virtual void useSonoquill() = 0;
    virtual void restoreSavedInput() = 0;
    virtual void forgetSavedInput() = 0;
};

// The audio hardware layer's default input, by device UID.
class DefaultInputSystem {
public:
    virtual ~DefaultInputSystem() = default;
    virtual std::optional<std::string> currentDefaultInputUID() = 0;
    virtual bool deviceExists(const std::string& uid) = 0;
    virtual void setDefaultInput(const std::string& uid) = 0;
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
    bool isSonoquillDefault() override;
    // Saves the current input (unless one is saved already) and makes the
    // virtual microphone the default. Throws DefaultInputError.
    void useSonoquill() override;
    // Makes the saved input the default again and only then forgets it.
    // Throws DefaultInputError.
    void restoreSavedInput() override;
    void forgetSavedInput() override;

    DefaultInputSystem& system() const { return *system_; }

private:
    std::shared_ptr<DefaultInputSystem> system_;
    std::shared_ptr<SavedInputStoring> store_;
    std::mutex lock_;
};

// Over the platform's AudioHAL; devices are found by UID through the locator.
class CoreAudioDefaultInputSystem final : public DefaultInputSystem {
public:
    CoreAudioDefaultInputSystem(std::shared_ptr<platform::AudioHAL> hal,
                                std::shared_ptr<vxl::AudioDeviceLocating> locator);
    std::optional<std::string> currentDefaultInputUID() override;
    bool deviceExists(const std::string& uid) override;
    void setDefaultInput(const std::string& uid) override;

private:
    std::shared_ptr<platform::AudioHAL> hal_;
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
