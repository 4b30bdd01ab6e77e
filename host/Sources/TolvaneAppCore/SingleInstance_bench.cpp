// A second start handing its request to the running copy while twenty stray
// connections of the same user wait on its socket saying nothing. The start
// must be answered well within a second (each silent connection cost the
// running copy a second when it read one at a time).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "TolvaneAppCore/SingleInstance.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

int connectTo(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void handOverPastSilentStarts(benchmark::State& state) {
    common::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    SingleInstance::Options options;
    options.folder = dir.path();
    options.name = "bench.app";
    auto first = SingleInstance::claim(options);
    if (first.outcome != SingleInstance::Outcome::first) {
        state.SkipWithError(first.problem.c_str());
        return;
    }
    first.instance->serve({});
    const auto socket = dir.path() / "bench.app.socket";
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<int> silent;
        for (int i = 0; i < state.range(0); ++i) silent.push_back(connectTo(socket));
        state.ResumeTiming();
        const auto later = SingleInstance::claim(options);
        if (later.outcome != SingleInstance::Outcome::handedOver) state.SkipWithError("the start was not answered");
        state.PauseTiming();
        for (int fd : silent) ::close(fd);
        state.ResumeTiming();
    }
}

BENCHMARK(handOverPastSilentStarts)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolvane
