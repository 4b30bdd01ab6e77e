// The host program's processor time while it streams 1920x1080 at 60 fps
// H.264 to a client that sends what a streaming client sends (the soak
// client's measuring mode: keep-alive pings, loss statistics, keyframe and
// missed-frame requests, media pings, sound streamed), against a private
// Xvfb and sound server. Rows: a still screen, the same with the plain client
// (only what a session needs), a still screen under pointer moves at 60 Hz,
// and a screen changing every frame. Goals: a still screen 2 % of a core or
// less; a screen changing every frame 45 % or less. "host_pct" is the host's
// share of one core, "xserver_pct" the X server's; the label names the
// host's busiest threads, how often each thread woke, and the machine's load.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path bin() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin"; }

// Runs the soak client's measurement and keeps its output.
std::string run(const std::vector<std::string>& args) {
    std::string command = (bin() / "SoakClient").string() + " --host " + (bin() / "Tolvane").string();
    for (const auto& a : args) command += " " + a;
    command += " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        while (std::fgets(buffer.data(), int(buffer.size()), p)) out += buffer.data();
        ::pclose(p);
    }
    return out;
}

std::string lineStarting(const std::string& text, const std::string& start) {
    const auto at = text.find(start);
    if (at == std::string::npos) return {};
    return text.substr(at, text.find('\n', at) - at);
}

void hostCpu(benchmark::State& state, std::vector<std::string> args) {
    std::string out;
    for (auto _ : state) out = run(args);
    const std::string cpu = lineStarting(out, "host CPU ");
    double host = 0, xserver = 0;
    if (cpu.empty() || std::sscanf(cpu.substr(cpu.find(": ") + 2).c_str(), "%lf %% of a core over %*f s; X server %lf",
                                   &host, &xserver) != 2) {
        state.SkipWithError(("no measurement; the soak client said: " + out.substr(0, 2000)).c_str());
        return;
    }
    state.counters["host_pct"] = host;
    state.counters["xserver_pct"] = xserver;
    const auto load = cpu.find("load average");
    state.SetLabel(cpu.substr(load) + "; " + lineStarting(out, "host threads:") + "; " +
                   lineStarting(out, "host wakes per second:"));
}

BENCHMARK_CAPTURE(hostCpu, still_1080p60, std::vector<std::string>{"--cpu", "still"})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(hostCpu, still_1080p60_plain_client, std::vector<std::string>{"--cpu", "still", "--plain-client"})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(hostCpu, still_1080p60_pointer_60hz, std::vector<std::string>{"--cpu", "still", "--pointer-hz", "60"})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(hostCpu, changing_1080p60, std::vector<std::string>{"--cpu", "changing"})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
