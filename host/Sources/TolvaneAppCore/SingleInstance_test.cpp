#include "TolvaneAppCore/SingleInstance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;

struct InstanceFixture {
    common::testing::TempDir dir;
    fs::path folder = dir.path() / "run";
    InstanceFixture() {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
    }
    SingleInstance::Options options() const {
        SingleInstance::Options o;
        o.folder = folder;
        o.name = "test.app";
        o.patience = 5s;
        o.retry = 5ms;
        return o;
    }
};

// What the running copy heard, on its serving thread.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> requests;
    std::function<void(const std::string&)> record() {
        return [this](const std::string& request) {
            std::lock_guard g(mutex);
            requests.push_back(request);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard g(mutex);
        return requests;
    }
};

// A connection to the running copy's socket that has sent nothing yet.
struct Stray {
    int fd = -1;
    explicit Stray(const fs::path& socket) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Stray() {
        if (fd >= 0) ::close(fd);
    }
    // What the running copy sent before it closed; none when it is still
    // open after `wait`.
    std::optional<std::string> answer(std::chrono::milliseconds wait = 5s) const {
        std::string text;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
            char buffer[64];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

TEST(SingleInstance, TheFirstStartListensAndLaterStartsHandTheirRequestToIt) {
    InstanceFixture f;
    auto first = SingleInstance::claim(f.options());
    ASSERT_EQ(first.outcome, Outcome::first) << first.problem;
    ASSERT_NE(first.instance, nullptr);
    EXPECT_TRUE(fs::exists(f.folder / "test.app.socket"));

    Heard heard;
    first.instance->serve(heard.record());
    const auto second = SingleInstance::claim(f.options());
    EXPECT_EQ(second.outcome, Outcome::handedOver) << second.problem;
    EXPECT_EQ(second.runningProcess, ::getpid());
    EXPECT_EQ(second.instance, nullptr);
    const auto third = SingleInstance::claim(f.options(), "show");
    EXPECT_EQ(third.outcome, Outcome::handedOver) << third.problem;
    EXPECT_EQ(heard.all(), (std::vector<std::string>{"show", "show"}));

    // Another folder is another user's runtime folder: no meeting there.
    InstanceFixture other;
    const auto elsewhere = SingleInstance::claim(other.options());
    EXPECT_EQ(elsewhere.outcome, Outcome::first) << elsewhere.problem;
}

// The headless host answers that it shows nothing: a later start learns
// that, and which process runs, rather than that a window came forward.
TEST(SingleInstance, ALaterStartLearnsThatTheRunningCopyIsHeadlessAndItsProcess) {
    InstanceFixture f;
    auto first = SingleInstance::claim(f.options());
    ASSERT_EQ(first.outcome, Outcome::first) << first.problem;
    Heard heard;
    first.instance->serve(heard.record(), SingleInstance::headlessAnswer);
    const auto later = SingleInstance::claim(f.options());
    EXPECT_EQ(later.outcome, Outcome::runningHeadless) << later.problem;
    EXPECT_EQ(later.runningProcess, ::getpid());
    EXPECT_EQ(later.instance, nullptr);
    EXPECT_EQ(heard.all(), (std::vector<std::string>{"show"}));
}

// Twenty stray connections of this user that say nothing, and one that
// sends half its line, wait on the running copy: a second start is still
// answered at once (their read limit, on a clock that stands still, never
// passed meanwhile), the slow one too when its line is whole, and once the
// limit passes the silent ones are closed unanswered. Past maxReading the
// oldest make room.
TEST(SingleInstance, SilentOrSlowStartsHoldUpNoOtherStart) {
    InstanceFixture f;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    auto first = SingleInstance::claim(f.options());
    ASSERT_EQ(first.outcome, Outcome::first) << first.problem;
    Heard heard;
    first.instance->serve(heard.record(), SingleInstance::okAnswer, scheduler);
    const fs::path socket = f.folder / "test.app.socket";
    std::vector<std::unique_ptr<Stray>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<Stray>(socket));
        ASSERT_GE(silent.back()->fd, 0);
    }
    Stray slow(socket);
    ASSERT_EQ(::send(slow.fd, "sh", 2, MSG_NOSIGNAL), 2);
    ASSERT_TRUE(common::testing::waitFor([&] { return first.instance->reading() == 21; }));

    const auto second = SingleInstance::claim(f.options());
    EXPECT_EQ(second.outcome, Outcome::handedOver) << second.problem;
    EXPECT_EQ(heard.all(), std::vector<std::string>{"show"});
    ASSERT_EQ(::send(slow.fd, "ow\n", 3, MSG_NOSIGNAL), 3);
    EXPECT_EQ(slow.answer(), "ok\n");
    EXPECT_EQ(heard.all(), (std::vector<std::string>{"show", "show"}));
    for (const auto& stray : silent) EXPECT_EQ(stray->answer(0ms), std::nullopt) << "still waiting";

    clock.advance(SingleInstance::readLimit);
    for (const auto& stray : silent) EXPECT_EQ(stray->answer(), "") << "closed unanswered";
    EXPECT_TRUE(common::testing::waitFor([&] { return first.instance->reading() == 0; }));

    std::vector<std::unique_ptr<Stray>> crowd;
    for (std::size_t i = 0; i < SingleInstance::maxReading + 5; ++i) crowd.push_back(std::make_unique<Stray>(socket));
    ASSERT_TRUE(common::testing::waitFor([&] { return first.instance->reading() == SingleInstance::maxReading; }));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(crowd[i]->answer(), "") << i;
    EXPECT_EQ(SingleInstance::claim(f.options()).outcome, Outcome::handedOver);
}

// A start while the running copy holds the lock but does not listen yet
// (starting) waits and hands over once it listens; a start while it no
// longer listens (quitting) waits and takes its place once it has gone.
TEST(SingleInstance, AStartWaitsForACopyThatIsStartingOrQuitting) {
    InstanceFixture f;
    {
        // Starting: the lock is held, no socket yet.
        const int lock = ::open((f.folder / "test.app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        std::unique_ptr<SingleInstance> listening;
        std::vector<std::string> seen;
        std::thread server;
        auto o = f.options();
        int pauses = 0;
        o.waiting = [&] {
            // The other copy gets to its listener after the first try: made
            // here by hand, as that copy would (the lock is its own).
            if (++pauses != 1) return;
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strcpy(a.sun_path, (f.folder / "test.app.socket").c_str());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(fd, 4), 0);
            server = std::thread([fd, &seen] {
                const int c = ::accept(fd, nullptr, nullptr);
                char buffer[16] = {};
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n > 0) seen.emplace_back(buffer, static_cast<std::size_t>(n));
                (void)::send(c, "ok\n", 3, MSG_NOSIGNAL);
                ::close(c);
                ::close(fd);
            });
        };
        const auto during = SingleInstance::claim(o);
        EXPECT_EQ(during.outcome, Outcome::handedOver) << during.problem;
        EXPECT_EQ(pauses, 1);
        if (server.joinable()) server.join();
        EXPECT_EQ(seen, std::vector<std::string>{"show\n"});
        ::close(lock);
        ::unlink((f.folder / "test.app.socket").c_str());
    }
    {
        // Quitting: the running copy stopped listening and goes after the
        // start's first try; the start then is the running copy, alone.
        auto running = SingleInstance::claim(f.options());
        ASSERT_EQ(running.outcome, Outcome::first) << running.problem;
        running.instance->stopListening();
        EXPECT_FALSE(fs::exists(f.folder / "test.app.socket"));
        auto o = f.options();
        o.waiting = [&] { running.instance.reset(); };
        const auto after = SingleInstance::claim(o);
        EXPECT_EQ(after.outcome, Outcome::first) << after.problem;
        ASSERT_NE(after.instance, nullptr);
        EXPECT_TRUE(fs::exists(f.folder / "test.app.socket"));
        // And it is the one that answers now.
        Heard heard;
        after.instance->serve(heard.record());
        EXPECT_EQ(SingleInstance::claim(f.options()).outcome, Outcome::handedOver);
        EXPECT_EQ(heard.all().size(), 1u);
    }
}

TEST(SingleInstance, AStartGivesUpOnACopyThatNeverAnswersAndRefusesAnOpenFolder) {
    InstanceFixture f;
    // A copy that holds the lock and never listens.
    const int lock = ::open((f.folder / "test.app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    auto o = f.options();
    o.patience = 50ms;
    const auto stuck = SingleInstance::claim(o);
    EXPECT_EQ(stuck.outcome, Outcome::failed);
    EXPECT_NE(stuck.problem.find("didn't answer"), std::string::npos) << stuck.problem;
    EXPECT_EQ(stuck.instance, nullptr);
    // No second listener came of it.
    EXPECT_FALSE(fs::exists(f.folder / "test.app.socket"));
    ::close(lock);

    // A folder others may enter, a link and a missing folder are refused.
    InstanceFixture wide;
    ::chmod(wide.folder.c_str(), 0755);
    EXPECT_EQ(SingleInstance::claim(wide.options()).outcome, Outcome::failed);
    InstanceFixture linked;
    fs::create_directory_symlink(f.folder, linked.dir.path() / "link");
    auto l = linked.options();
    l.folder = linked.dir.path() / "link";
    EXPECT_EQ(SingleInstance::claim(l).outcome, Outcome::failed);
    l.folder = linked.dir.path() / "missing";
    EXPECT_EQ(SingleInstance::claim(l).outcome, Outcome::failed);
}

TEST(SingleInstance, TheUsersFolderIsTheRuntimeFolderOrAPrivateOneInTheTemporaryFolder) {
    common::testing::TempDir dir;
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const auto saved = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto runtimeBefore = saved("XDG_RUNTIME_DIR"), tmpBefore = saved("TMPDIR");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    EXPECT_EQ(SingleInstance::userFolder(), runtime);
    // A runtime folder others may enter is not used: the private one instead.
    ::chmod(runtime.c_str(), 0755);
    const fs::path fallback = dir.path() / ("korvel-" + std::to_string(::getuid()));
    EXPECT_EQ(SingleInstance::userFolder(), fallback);
    struct stat st {};
    ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Someone opened that one: none at all.
    ::chmod(fallback.c_str(), 0777);
    EXPECT_EQ(SingleInstance::userFolder(), std::nullopt);
    for (const auto& [name, value] : {std::pair{"XDG_RUNTIME_DIR", runtimeBefore}, std::pair{"TMPDIR", tmpBefore}}) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
}

// A start of another user that reaches the socket (a folder opened to all)
// gets no answer, and its request does nothing.
TEST(SingleInstance, AnotherUsersStartIsNotAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    InstanceFixture f;
    auto running = SingleInstance::claim(f.options());
    ASSERT_EQ(running.outcome, Outcome::first);
    // The way to it open to all, down to the socket.
    for (fs::path p = f.folder; p != p.root_path() && p != p.parent_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && st.st_uid == ::getuid()) ::chmod(p.c_str(), st.st_mode | 0111);
        if (p == f.dir.path()) break;
    }
    ::chmod(f.folder.c_str(), 0777);
    ::chmod((f.folder / "test.app.socket").c_str(), 0777);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As "nobody": connects and asks, and reports whether it got "ok".
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, (f.folder / "test.app.socket").c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
        (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
        char buffer[8] = {};
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ::_exit(n > 0 ? 1 : 0);
    }
    std::vector<std::string> seen;
    pollfd p{running.instance->listener(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
        int status = 0;
        ::waitpid(child, &status, 0);
        FAIL() << "no connection came; the child ended with " << WEXITSTATUS(status);
    }
    running.instance->serve([&seen](const std::string& r) { seen.push_back(r); });
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 3: no setuid; 4: no connection";
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tolvane
