#pragma once
// Keeps the computer awake: holds a system-idle assertion while the user's
// keep-awake setting is on and a display-idle assertion while a streaming
// session runs. Nothing is held before start() or after stop(); flag writes
// made meanwhile take effect at start(). Thread-safe: each write and the
// system calls it causes happen under one mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tolvane {

namespace platform {
class PowerAssertions;
}

class KeepAwake {
public:
    enum class Kind { systemIdle, displayIdle };
    static const char* rawValue(Kind kind);

    static constexpr const char* systemIdleReason = "Korvel keeps this computer awake so your laptop can connect";
    static constexpr const char* displayIdleReason = "Korvel is streaming this computer";

    class Backend {
    public:
        virtual ~Backend() = default;
        // The assertion's identifier, or nothing when the system refuses.
        virtual std::optional<std::uint32_t> create(Kind kind, const std::string& reason) = 0;
        virtual void release(std::uint32_t id) = 0;
    };

    KeepAwake(bool enabled, std::unique_ptr<Backend> backend);

    bool isEnabled() const;
    void setEnabled(bool enabled);
    void setSessionActive(bool active);
    void start();
    void stop();
    std::set<Kind> heldKinds() const;

private:
    void apply();
    void set(Kind kind, bool on, const char* reason);

    std::unique_ptr<Backend> backend_;
    mutable std::mutex mutex_;
    bool enabled_;
    bool sessionActive_ = false;
    bool stopped_ = true;
    std::map<Kind, std::uint32_t> held_;
};

// The backend over the platform's power assertions.
class SystemPowerBackend final : public KeepAwake::Backend {
public:
    explicit SystemPowerBackend(std::shared_ptr<platform::PowerAssertions> power);
    std::optional<std::uint32_t> create(KeepAwake::Kind kind, const std::string& reason) override;
    void release(std::uint32_t id) override;

private:
    std::shared_ptr<platform::PowerAssertions> power_;
};

}  // namespace tolvane
