#include "Platform/linux/LinuxPowerAssertions.h"

#include <csignal>

#include "common/Log.h"
#include "common/Process.h"

namespace tolvane::platform {

LinuxPowerAssertions::LinuxPowerAssertions(std::optional<std::string> program)
    : program_(program ? program : common::findProgram("systemd-inhibit")) {}

LinuxPowerAssertions::~LinuxPowerAssertions() {
    std::lock_guard guard(mutex_);
    for (auto& [id, child] : children_) {
        child->kill(SIGTERM);
        child->wait();
    }
}

std::vector<std::string> LinuxPowerAssertions::inhibitorArguments(const std::string& program, Type type,
                                                                  const std::string& name) {
    const char* who = type == Type::preventUserIdleDisplaySleep ? "Korvel (display)" : "Korvel";
    return {program, "--what=idle", std::string("--who=") + who, "--why=" + name, "--mode=block", "sleep",
            "infinity"};
}

std::optional<std::uint32_t> LinuxPowerAssertions::create(Type type, const std::string& name) {
    std::lock_guard guard(mutex_);
    if (!program_) return std::nullopt;
    common::ProcessOptions options;
    options.argv = inhibitorArguments(*program_, type, name);
    options.stdoutMode = common::ProcessOptions::Output::null;
    options.stderrMode = common::ProcessOptions::Output::null;
    auto child = common::Subprocess::spawn(options);
    if (!child) return std::nullopt;
    // A tool that gave up at once (no logind) holds nothing.
    common::ProcessResult result;
    if (child->poll(result)) return std::nullopt;
    const std::uint32_t id = next_++;
    children_[id] = std::move(child);
    return id;
}

void LinuxPowerAssertions::release(std::uint32_t id) {
    std::unique_ptr<common::Subprocess> child;
    {
        std::lock_guard guard(mutex_);
        auto it = children_.find(id);
        if (it == children_.end()) return;
        child = std::move(it->second);
        children_.erase(it);
    }
    child->kill(SIGTERM);
    child->wait();
}

int LinuxPowerAssertions::declareUserActivity(const std::string&, std::uint32_t&) {
    return 0;
}

}  // namespace tolvane::platform
