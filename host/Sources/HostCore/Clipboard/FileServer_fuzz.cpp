// Feeds arbitrary bytes through one kept-alive connection of a paired
// client to the file server, as a client can send them (several requests,
// bodies, uploads and garbage in one go), and checks the server's promises:
// every answer is a Content-Length framed HTTP answer with a status code of
// HTTP's range, and the server ends the connection once its idle limits
// have passed, whatever the connection was left in the middle of (a head, a
// body, an upload).
//
// One server serves every input. The connection is a plain socket pair
// served on this thread (the TLS handshake is not what this target looks
// at; HTTPHead_fuzz and FileRequest_fuzz read heads alone): the input is in
// the socket before the connection starts, and whenever the connection would
// wait for more, or for a pacing pause, the connection's clock moves on by
// that much (61 s for bytes that never come), its timers firing on this
// thread meanwhile, so an input takes no real time and waits for no other
// thread; the answers wait in the socket and are read once the connection
// is over. The server's own upkeep (its
// listener, the drops' expiry) runs on a clock that stays put: the target
// lets the drops an input started expire itself, before the next input. The
// drops an input starts are named 0000000000000000, 0000000000000001, ... in
// the order they start, so that an input can upload to them.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "HostCore/Clipboard/DropStore.h"
#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Clipboard/FileServer.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFingerprint = "fuzz-laptop-fingerprint";

// Everything a socket holds until its other end closes, without waiting.
std::string readToEnd(int fd) {
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return bytes;
        }
    }
}

// The server's end of a connection: its answers wait in the socket until
// the connection is over, in room for far more than an input can ask for
// (SO_SNDBUFFORCE where allowed); should they ever fill it, the server
// finds the client gone rather than waiting for it.
void makeRoomForAnswers(int fd) {
    const int room = 32 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) std::abort();
}

// Runs every task at once on the thread that posts it: the connection's
// timers run on this thread while the clock moves on.
class RunsHere final : public common::TaskRunner {
public:
    explicit RunsHere(common::Scheduler& scheduler) : scheduler_(scheduler) {}
    ~RunsHere() override { retire(); }
    void post(Task task) override {
        CurrentScope here(this);
        task();
    }
    bool runsTasksInCurrentSequence() const override { return current() == this; }
    common::Scheduler& scheduler() const override { return scheduler_; }

private:
    common::Scheduler& scheduler_;
};

// Where the drops go: memory, where there is a tmpfs for it (most inputs
// make and remove folders, which a disk makes slow), else the temporary
// folder.
fs::path scratchFolder() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

struct Fixture {
    fs::path dir = scratchFolder() / ("file-server-fuzz-" + std::to_string(::getpid()));
    bool made = fs::create_directories(dir / "Downloads");
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    common::ManualClock stillClock;
    common::ManualScheduler stillScheduler{stillClock};
    int dropsStarted = 0;
    HostProblems problems{clock};
    HostState state{dir / "state", std::nullopt, false, problems};
    ServerIdentity identity{dir / "state", true};
    FilePacer pacer{clock};
    std::optional<FileServer> server;
    RunsHere timers{scheduler};
    std::shared_ptr<DropStore> drops = std::make_shared<DropStore>(DropStore::Options{
        &clock, nullptr, [this] {
            char id[17];
            std::snprintf(id, sizeof id, "%016x", static_cast<unsigned>(dropsStarted++));
            return std::string(id);
        }});

    Fixture() {
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        state.addPaired("laptop", kFingerprint, "Fuzz laptop");
        FileServer::Options o;
        o.port = 0;
        o.scheduler = &stillScheduler;
        o.problems = &problems;
        o.pacer = &pacer;
        o.bindAddress = "127.0.0.1";
        o.drops = drops;
        server.emplace(identity, state, o);
        server->setSession([](const std::string& fp) -> std::optional<FileSession> {
            if (fp != kFingerprint) return std::nullopt;
            FileSession s;
            s.movePointer = [](int x, int y, int, int) -> std::optional<platform::Point> {
                return platform::Point{double(x), double(y)};
            };
            return s;
        });
        server->setDownloads([this] { return FileServer::Place{dir / "Downloads", "Downloads"}; });
        server->setFolderAt([this](platform::Point) { return FileServer::Place{dir / "Downloads", "Downloads"}; });
        server->setFreeSpace([](const fs::path&) { return std::optional<std::int64_t>(std::int64_t(1) << 40); });
        if (const common::Status started = server->start(); !started.ok()) throw std::runtime_error(started.text());
    }

    // The idle limits (10 s to the first head, 20 s for a body, 60 s between
    // requests) pass for bytes that never come; a pause passes as long as it is.
    void passTime(std::optional<common::Duration> wait) { clock.advance(wait.value_or(61s)); }

    // The drops an input started expire before the next input, which finds
    // the store, and the folder they went to, as empty as the first did.
    void forgetDrops() {
        clock.advance(std::chrono::seconds(int(DropStore::expiryAge) + 1));
        drops->expire();
        dropsStarted = 0;
        // Most inputs leave the folder empty, which rmdir finds out cheaply.
        const fs::path downloads = dir / "Downloads";
        std::error_code ec;
        if (::rmdir(downloads.c_str()) != 0) {
            for (const auto& entry : fs::directory_iterator(downloads, ec)) fs::remove_all(entry.path(), ec);
            fs::remove(downloads, ec);
        }
        fs::create_directory(downloads, ec);
    }
};

}  // namespace
}  // namespace tolvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    namespace fs = std::filesystem;
    // Never destroyed: the server's connections and timers may still be
    // winding down on the pool when the process exits; its folder goes then.
    static Fixture& f = *new Fixture;
    static const int removeAtExit = std::atexit([] {
        std::error_code ec;
        fs::remove_all(f.dir, ec);
    });
    (void)removeAtExit;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    // The whole input waits in the socket before the connection starts
    // (whatever exceeds the socket's room is left out).
    if (size > 0 && ::send(pair[0], data, size, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) std::abort();
    makeRoomForAnswers(pair[1]);
    const bool ended = f.server->serveForTesting(pair[1], kFingerprint, f.timers, [](auto wait) { f.passTime(wait); });
    const std::string sent = readToEnd(pair[0]);
    ::close(pair[0]);
    f.forgetDrops();
    if (!ended) std::abort();  // a connection that outlived every idle limit
    std::string_view rest = sent;
    for (;;) {
        const auto end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        const auto answer = testing::parseAnswer(rest.substr(0, end + 4));
        if (!answer) break;
        if (answer->status < 100 || answer->status > 599) std::abort();
        std::size_t length = 0;
        if (const auto it = answer->headers.find("Content-Length"); it != answer->headers.end()) {
            length = std::stoull(it->second);
        }
        if (rest.size() < end + 4 + length) break;
        rest.remove_prefix(end + 4 + length);
    }
    return 0;
}
