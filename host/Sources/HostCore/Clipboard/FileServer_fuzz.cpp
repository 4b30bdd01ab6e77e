// Feeds arbitrary bytes through one kept-alive TLS connection of a paired
// client to a running file server, as a client can send them (several
// requests, bodies, uploads and garbage in one go), and checks the server's
// promises: every answer is a Content-Length framed HTTP answer with a
// status code of HTTP's range, and the server ends the connection once its
// idle limits have passed, whatever the connection was left in the middle
// of (a head, a body, an upload).

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "HostCore/Clipboard/DropStore.h"
#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Clipboard/FileServer.h"
#include "HostCore/Clipboard/testing/FileTestClient.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/ServerIdentity.h"
#include "common/Clock.h"
#include "common/Scheduler.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("file-server-fuzz-" + std::to_string(::getpid()));
    bool made = fs::create_directories(dir / "Downloads");
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    HostProblems problems{clock};
    HostState state{dir / "state", std::nullopt, false, problems};
    ServerIdentity identity{dir / "state", true};
    FilePacer pacer{clock};
    testing::ClientIdentity client = testing::ClientIdentity::generate("Paired");
    std::optional<FileServer> server;

    Fixture() {
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        state.addPaired("laptop", client.fingerprint(), "Fuzz laptop");
        FileServer::Options o;
        o.port = 0;
        o.scheduler = &scheduler;
        o.problems = &problems;
        o.pacer = &pacer;
        o.bindAddress = "127.0.0.1";
        o.drops = std::make_shared<DropStore>(DropStore::Options{&clock, nullptr});
        server.emplace(identity, state, o);
        server->setSession([this](const std::string& fp) -> std::optional<FileSession> {
            if (fp != client.fingerprint()) return std::nullopt;
            FileSession s;
            s.movePointer = [](int x, int y, int, int) -> std::optional<platform::Point> {
                return platform::Point{double(x), double(y)};
            };
            return s;
        });
        server->setDownloads([this] { return FileServer::Place{dir / "Downloads", "Downloads"}; });
        server->setFolderAt([this](platform::Point) { return FileServer::Place{dir / "Downloads", "Downloads"}; });
        server->setFreeSpace([](const fs::path&) { return std::optional<std::int64_t>(std::int64_t(1) << 40); });
        server->start();
        if (server->boundPort() == 0) std::abort();
    }
    ~Fixture() {
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace
}  // namespace tolvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono_literals;
    static tolvane::Fixture f;
    tolvane::testing::FileTestConnection c(f.server->boundPort(), &f.client, 300ms);
    if (!c.connected()) std::abort();
    c.send(std::string_view(reinterpret_cast<const char*>(data), size));
    // The idle limits (10 s to the first head, 20 s for a body, 60 s between
    // requests) pass, a few times over for limits armed meanwhile.
    for (int round = 0; round < 4; ++round) {
        f.clock.advance(61s);
        while (const auto answer = c.read()) {
            if (answer->status < 100 || answer->status > 599) std::abort();
        }
        if (c.closedByServer()) return 0;
    }
    std::abort();  // a connection that outlived every idle limit
}
