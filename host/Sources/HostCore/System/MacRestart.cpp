#include "HostCore/System/MacRestart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "Platform/RestartActions.h"
#include "common/OneShotEvent.h"
#include "common/Process.h"
#include "common/PropertyList.h"
#include "common/Uuid.h"

namespace tolvane {

namespace MacRestart {

namespace fs = std::filesystem;

bool fileVaultOn(platform::RestartActions& actions) {
    return actions.fileVaultOn();
}

common::Bytes credentials(const std::string& user, const std::string& password) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n\t<key>Password</key>\n\t<string>" +
        common::plistEscaped(password) + "</string>\n\t<key>Username</key>\n\t<string>" +
        common::plistEscaped(user) + "</string>\n</dict>\n</plist>\n";
    return common::Bytes(xml.begin(), xml.end());
}

std::optional<std::string> armAuthenticatedRestart(platform::RestartActions& actions, const std::string& user,
                                                   const std::string& password,
                                                   std::optional<fs::path> temporaryDirectory) {
    common::ignoreSigpipe();
    std::error_code ec;
    const fs::path temp = temporaryDirectory ? *temporaryDirectory : fs::temp_directory_path(ec);
    // A private scratch folder for the pipe.
    const fs::path scratch = temp / ("tv-restart-" + common::uuidUpper());
    if (::mkdir(scratch.c_str(), 0700) != 0) {
        return std::string("Couldn't prepare the restart: ") + std::strerror(errno);
    }
    const auto removeScratch = [&] {
        std::error_code rm;
        fs::remove_all(scratch, rm);
    };
    // The pipe that carries the credentials, readable by the owner only.
    const fs::path pipe = scratch / "credentials";
    if (::mkfifo(pipe.c_str(), 0600) != 0) {
        removeScratch();
        return "Couldn't prepare the restart (mkfifo failed).";
    }
    // The writer blocks in its open until a reader comes.
    auto finished = std::make_shared<common::OneShotEvent>();
    std::thread writer([pipe, bytes = credentials(user, password), finished] {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] const auto n = ::write(fd, bytes.data(), bytes.size());
            ::close(fd);
        }
        finished->signal();
    });
    // Arm the restart; the system reads the credentials from the pipe.
    const auto failure = actions.armAuthenticatedRestart(user, password, pipe);
    // Release a writer whose bytes nobody read.
    if (!finished->isSignalled()) {
        const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        finished->wait(std::chrono::seconds(2));
        if (fd >= 0) ::close(fd);
    }
    if (finished->isSignalled())
        writer.join();
    else
        writer.detach();  // it holds only its own copies
    removeScratch();
    // The system's answer.
    if (failure) {
        if (failure->message) return "The Mac didn't accept that: " + *failure->message;
        return "The Mac didn't accept that password.";
    }
    return std::nullopt;
}

std::optional<std::string> politeRestart(platform::RestartActions& actions) {
    return actions.politeRestart();
}

}  // namespace MacRestart

}  // namespace tolvane
