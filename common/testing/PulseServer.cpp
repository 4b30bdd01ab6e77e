/*
 * Runs a PulseAudio daemon for a test, drives it with the pulse command-line tools and measures
 * the sound it gives back. start() lays out folders and a start script, launch() spawns the daemon
 * and waits until its socket accepts, and only then is PULSE_SERVER set for this process. socket_
 * and server_ are fixed in start(), so restart() brings a new daemon up at the same address. The
 * tools are given that address explicitly. Tones go out through pacat from a raw file, recordings
 * come in from parec through a pipe, and rms() and strongestOf() judge the samples.
 */
#include "common/testing/PulseServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/Files.h"
#include "common/testing/StopProcess.h"

namespace common::testing {

namespace {

constexpr auto kPulseStartLimit = std::chrono::seconds(20);
constexpr double kPi = 3.14159265358979323846;

// A real connect is tried because the socket file alone proves little: it exists between bind and
// listen, and can outlast a killed server, and in both cases the connect is refused.
bool socketAccepts(const std::string& path) {
    sockaddr_un addr{};
    // The path and its closing zero must fit in sun_path. Linux gives that 108 bytes, so 107
    // characters pass and 108 are turned down rather than cut to another path.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool PulseServer::available() {
    for (const char* p : {"pulseaudio", "pactl", "pacat", "parec"})
        if (!findProgram(p)) return false;
    return true;
}

// Each failure after the object is made returns null and destroys it, and its destructor stops a
// daemon that did start.
std::unique_ptr<PulseServer> PulseServer::start(const Options& options, std::string* error) {
    if (!available()) {
        if (error) *error = "pulseaudio (or pactl, pacat, parec from pulseaudio-utils) is not installed";
        return nullptr;
    }
    std::unique_ptr<PulseServer> server(new PulseServer());
    const auto& dir = server->dir_.path();
    for (const char* sub : {"home", "runtime", "state", "config"}) std::filesystem::create_directories(dir / sub);
    // The XDG rules want a runtime folder that its owner alone can enter.
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    server->userConfig_ = options.userConfig;
    server->socket_ = (options.userConfig ? dir / "runtime/native" : dir / "native").string();
    server->server_ = "unix:" + server->socket_;
    {
        // The inner block closes the script, and so flushes it, before launch() lets the daemon
        // read it.
        std::ofstream script(dir / "start.pa");
        // A line that fails ends the server's start.
        script << ".fail\n";
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << server->socket_ << "\n";
        // Names go into the line unquoted, so each must be one word without spaces.
        for (const auto& name : options.speakers) {
            script << "load-module module-null-sink sink_name=" << name << " rate=48000 channels=2"
                   << " sink_properties=device.description=" << name << "\n";
        }
        if (!options.speakers.empty()) script << "set-default-sink " << options.speakers.front() << "\n";
        for (const auto& name : options.microphones) {
            script << "load-module module-null-source source_name=" << name << " rate=48000 channels=2 description=" << name << "\n";
        }
        if (!options.microphones.empty()) script << "set-default-source " << options.microphones.front() << "\n";
    }
    if (!server->launch(error)) return nullptr;
    // Set after launch() has succeeded, so a failed start leaves this process's environment as it
    // was.
    server->env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", server->server_.c_str());
    return server;
}

// Used for the first start and for restart(): it reads only members that start() has set, and
// replaces process_.
bool PulseServer::launch(std::string* error) {
    const auto& dir = dir_.path();
    ProcessOptions po;
    po.argv = {"pulseaudio"};
    // -n skips the default script and -F names ours. With userConfig both are left out, and the
    // daemon looks up default.pa itself.
    if (!userConfig_) po.argv.insert(po.argv.end(), {"-n", "-F", (dir / "start.pa").string()});
    // Without daemonizing, the daemon stays our direct child, so poll, kill and wait act on the
    // server itself.
    po.argv.insert(po.argv.end(), {
               "--daemonize=no",
               "--exit-idle-time=-1",
               "--use-pid-file=no",
               "--system=no",
               "--disallow-exit=no",
               "--log-target=file:" + (dir / "pulseaudio.log").string()});
    // Folders of its own: nothing of the machine's or the user's sound
    // setup is read or written, and no session bus is reached.
    po.environment = std::vector<std::string>{
        "HOME=" + (dir / "home").string(),
        "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(),
        "PULSE_RUNTIME_PATH=" + (dir / "runtime").string(),
        "PULSE_STATE_PATH=" + (dir / "state").string(),
        "PATH=" + environment("PATH").value_or("/usr/bin:/bin"),
    };
    po.stdoutMode = ProcessOptions::Output::null;
    po.stderrMode = ProcessOptions::Output::null;
    int launchError = 0;
    process_ = Subprocess::spawn(po, &launchError);
    if (!process_) {
        if (error) *error = "could not start pulseaudio: " + std::string(std::strerror(launchError));
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPulseStartLimit;
    while (!socketAccepts(socket_)) {
        ProcessResult r;
        // Checked on every round so that a daemon that fails on its script is reported at once
        // instead of after the full 20 s.
        if (process_->poll(r)) {
            if (error) *error = "pulseaudio ended before it listened (see " + (dir / "pulseaudio.log").string() + ")";
            return false;
        }
        // The child is still running here and stays in process_, so a later stop() or the
        // destructor ends it.
        if (std::chrono::steady_clock::now() > deadline) {
            if (error) *error = "pulseaudio's socket never accepted";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool PulseServer::running() const { return process_ && !process_->exited() && socketAccepts(socket_); }

// Does nothing when the server has already ended, so the destructor may follow an earlier stop()
// or kill().
void PulseServer::stop() {
    if (!process_ || process_->exited()) return;
    stopProcess(*process_);
    std::filesystem::remove(socket_);
}

void PulseServer::kill() {
    if (!process_ || process_->exited()) return;
    process_->kill(SIGKILL);
    // Reaps the child, so the server is really gone before its socket file is removed.
    process_->wait();
    std::filesystem::remove(socket_);
}

bool PulseServer::restart(std::string* error) {
    // The old server must be gone first: while it still listened, launch() would take its socket
    // for the new one's.
    stop();
    return launch(error);
}

PulseServer::~PulseServer() { stop(); }

ProcessResult PulseServer::pactl(const std::vector<std::string>& arguments) const {
    ProcessOptions po;
    po.argv = {"pactl", "--server=" + server_};
    po.argv.insert(po.argv.end(), arguments.begin(), arguments.end());
    return runProcess(po, {}, std::chrono::seconds(5));
}

std::size_t PulseServer::clientsNamed(const std::string& application) const {
    const auto clients =
        nlohmann::json::parse(pactlText({"--format=json", "list", "clients"}).value_or("[]"), nullptr, false);
    std::size_t n = 0;
    for (const auto& client : clients)
        if (client.value("properties", nlohmann::json::object()).value("application.name", "") == application) ++n;
    return n;
}

std::optional<std::string> PulseServer::pactlText(const std::vector<std::string>& arguments) const {
    auto result = pactl(arguments);
    if (!result.succeeded()) return std::nullopt;
    while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == '\r')) result.out.pop_back();
    return result.out;
}

// Finds the module by the sink name in its load arguments, then unloads it by the index in the
// line's first column.
bool PulseServer::removeSink(const std::string& sink) const {
    // One module a line: index, name, arguments, tab-separated.
    const auto modules = pactlText({"list", "short", "modules"});
    if (!modules) return false;
    std::size_t start = 0;
    while (start < modules->size()) {
        std::size_t end = modules->find('\n', start);
        if (end == std::string::npos) end = modules->size();
        const std::string line = modules->substr(start, end - start);
        start = end + 1;
        const auto args = line.find("sink_name=" + sink);
        if (args == std::string::npos) continue;
        // The 10 is the length of "sink_name=". The character after the name must end the word:
        // looking for "speakers" in "sink_name=speakers_a" finds '_' here and moves on. A name at
        // the end of the line counts as ended.
        const char after = args + 10 + sink.size() < line.size() ? line[args + 10 + sink.size()] : ' ';
        if (after != ' ' && after != '\t') continue;
        return pactlText({"unload-module", line.substr(0, line.find('\t'))}).has_value();
    }
    return false;
}

std::unique_ptr<Subprocess> PulseServer::playTone(double hz, double seconds, float amplitude,
                                                  const std::string& sink) const {
    // The counter gives every tone its own file, so a new tone does not overwrite one that a
    // running pacat still reads.
    return playToneOn(server_, dir_ / ("tone" + std::to_string(toneCount_++) + ".raw"), hz, seconds, amplitude, sink);
}

std::unique_ptr<Subprocess> PulseServer::playToneOn(const std::string& server, const std::filesystem::path& file,
                                                    double hz, double seconds, float amplitude,
                                                    const std::string& sink) {
    // Half a second gives 24000 frames, so 48000 floats or 192000 bytes, as both channels carry
    // the same value.
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = amplitude * static_cast<float>(std::sin(2 * kPi * hz * double(i) / 48000.0));
        samples[2 * i] = samples[2 * i + 1] = v;
    }
    {
        // A short file (a full disk) would play a moment of tone and then
        // nothing, which a test would take for the host losing the sound.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
        // Closed before the check because buffered bytes may reach the disk only now, and a
        // failure would show only then.
        out.close();
        if (!out) throw std::runtime_error("could not write the tone file " + file.string());
    }
    ProcessOptions po;
    po.argv = {"pacat", "--server=" + server, "--playback", "--raw", "--format=float32le", "--rate=48000",
               "--channels=2", "--latency-msec=20", "--client-name=tone"};
    if (!sink.empty()) po.argv.push_back("--device=" + sink);
    // pacat opens the file after this call has returned, so the file must not be removed right
    // away.
    po.argv.push_back(file.string());
    po.stdoutMode = ProcessOptions::Output::null;
    po.stderrMode = ProcessOptions::Output::null;
    return Subprocess::spawn(po);
}

std::vector<float> PulseServer::record(const std::string& source, std::chrono::milliseconds duration) const {
    ProcessOptions po;
    po.argv = {"parec", "--server=" + server_, "--raw", "--format=float32le", "--rate=48000", "--channels=2",
               "--latency-msec=10", "--device=" + source};
    po.stderrMode = ProcessOptions::Output::null;
    auto child = Subprocess::spawn(po);
    if (!child) return {};
    // Reads until `duration` of sound has come (on a busy machine parec
    // takes a while to start), 20 s at most.
    const std::size_t want = std::size_t(duration.count()) * 48 * 2 * sizeof(float);
    std::string bytes;
    const int fd = child->outputDescriptor();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bytes.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waits 100 ms at most, so a silent pipe still lets the loop check its deadline.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[16384];
        // Never reads past the wanted size, so the result is not longer than asked for.
        const auto n = ::read(fd, buf, std::min(sizeof buf, want - bytes.size()));
        if (n <= 0) break;
        bytes.append(buf, std::size_t(n));
    }
    // parec records without end, so it is killed once there is enough or time is up.
    child->kill(SIGKILL);
    child->wait();
    // The division drops a last float that arrived only in part.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

double PulseServer::rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples) sum += double(s) * double(s);
    return std::sqrt(sum / double(samples.size()));
}

// Gives 0 without candidates. On equal power the earlier candidate wins, so with no samples, where
// every power is 0, the first one is returned.
double PulseServer::strongestOf(const std::vector<float>& samples, int channels, const std::vector<double>& candidates) {
    double best = 0, bestPower = -1;
    // Zero or negative channels give no frames, which also avoids dividing by zero.
    const std::size_t n = channels > 0 ? samples.size() / std::size_t(channels) : 0;
    for (double hz : candidates) {
        // Goertzel over the first channel.
        const double w = 2 * kPi * hz / 48000.0, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double s0 = samples[i * std::size_t(channels)] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // The squared strength at hz, from the last two filter states. It grows with the sample
        // count, but all candidates see the same n, so they compare fairly.
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = hz;
        }
    }
    return best;
}

}  // namespace common::testing
