/*
 * Provides a virtual microphone backed by a FIFO that the sound server reads as a pipe source, and
 * learns about other sources and recording streams from pactl's output. The first devicePresent()
 * sets the microphone up. Sound then flows from an output unit's render callback, on the unit's
 * own thread, into the FIFO. libpulse events arrive on a serial queue, drop the cached source
 * list, remake the microphone on a fresh server and then call the listeners. mutex_ guards flags,
 * ids and caches and is not held while pactl runs; listenersMutex_ guards the listeners, the queue
 * and the events connection.
 */
#include "Platform/linux/LinuxSoundServer.h"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "Platform/linux/PulseContext.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/SerialQueue.h"
#include "common/Strings.h"
#include "common/Thread.h"

namespace tolvane::platform {

namespace {

constexpr std::string_view kLinuxSoundServerCategory = "audio";

// `name` in $XDG_RUNTIME_DIR; nothing without one.
std::filesystem::path runtimeFile(const char* name) {
    const auto runtime = common::environment("XDG_RUNTIME_DIR");
    // An empty variable counts as unset. The empty path returned then makes fifoPresent() false
    // and keeps takeCharge() from doing anything.
    if (!runtime || runtime->empty()) return {};
    return std::filesystem::path(*runtime) / name;
}

// A FIFO that this user owns; anything else (a regular file, a link, someone
// else's FIFO) is not our device.
bool isOurFifo(const struct stat& st) { return S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid(); }

bool fifoPresent(const std::filesystem::path& path) {
    if (path.empty()) return false;
    struct stat st{};
    // lstat, not stat: a link is judged as a link and so refused, even if it leads to a FIFO of
    // ours.
    return ::lstat(path.c_str(), &st) == 0 && isOurFifo(st);
}

common::Status noSuchDevice(SoundServer::DeviceID device) {
    return common::Status::notFound("audio device " + std::to_string(device) + " is not there");
}

// Renders into the FIFO from a thread of its own. The calls go in order: setCurrentDevice(),
// initialize(), start(). The thread reads the callback and its context without a lock, so both
// have to be set before start(). mutex_ guards only stopping_.
class LinuxOutputUnit final : public SoundServer::OutputUnit {
public:
    using Status = common::Status;

    explicit LinuxOutputUnit(std::filesystem::path fifo) : fifo_(std::move(fifo)) {}
    ~LinuxOutputUnit() override { stop().ignore(); }  // never refused

    Status setEnableIO(SoundServer::Scope scope, std::uint32_t element, bool enabled) override {
        // Output on element 0 only; this unit has no input side to enable.
        if (scope == SoundServer::Scope::input && element == 1 && enabled)
            return Status::invalidArgument("the virtual microphone's output unit has no input to enable");
        return {};
    }
    Status setCurrentDevice(SoundServer::DeviceID device) override {
        if (device != LinuxSoundServer::virtualMicrophone) return noSuchDevice(device);
        // Checked early to give a clear error; start() checks again on the file it really opens.
        if (!fifoPresent(fifo_)) return Status::notFound("the virtual microphone's FIFO " + fifo_.string() + " is not there");
        device_ = device;
        return {};
    }
    Status setStreamFormat(SoundServer::Scope, std::uint32_t, const SoundServer::StreamFormat& f) override {
        using F = SoundServer::StreamFormat;
        // Of the flags only two are looked at: float must be set and non-interleaved clear, others
        // may be either. The sizes follow from the layout: 2 channels of 4 bytes make 8 bytes a
        // frame, and one frame is one packet.
        const bool ours = f.sampleRate == 48000.0 && f.formatID == F::linearPCM &&
                          (f.formatFlags & (F::flagIsFloat | F::flagIsNonInterleaved)) == F::flagIsFloat &&
                          f.channelsPerFrame == 2 && f.bitsPerChannel == 32 && f.bytesPerFrame == 8 &&
                          f.framesPerPacket == 1 && f.bytesPerPacket == 8;
        if (ours) return {};
        return Status::invalidArgument("the virtual microphone takes 48 kHz interleaved stereo 32-bit floats only");
    }
    Status setMaximumFramesPerSlice(std::uint32_t frames) override {
        // The caller states the most it can render at once. The thread asks for exactly
        // framesPerRequest, so a larger limit is fine and a smaller one is refused.
        if (frames >= LinuxSoundServer::framesPerRequest) return {};
        return Status::invalidArgument("the virtual microphone asks for " +
                                       std::to_string(LinuxSoundServer::framesPerRequest) + " frames at a time, not " +
                                       std::to_string(frames));
    }
    Status setRenderCallback(SoundServer::RenderCallback callback, void* context) override {
        callback_ = callback;
        context_ = context;
        return {};
    }
    Status initialize() override {
        // 0 means that no device has been set.
        if (device_ == 0) return Status::invalidArgument("the output unit has no device to initialize on");
        initialized_ = true;
        return {};
    }
    Status uninitialize() override {
        // The thread has to be gone before the unit counts as uninitialized.
        stop().ignore();
        initialized_ = false;
        return {};
    }

    Status start() override {
        // Starting a running unit changes nothing and succeeds.
        if (thread_.joinable()) return {};
        if (!initialized_) return Status::invalidArgument("the output unit was not initialized");
        // Non-blocking: opening fails (ENXIO) when the sound server is not
        // reading, and a full pipe drops a request's audio instead of
        // stalling the I/O thread. O_NOFOLLOW and the check below keep the
        // samples out of anything but our own FIFO.
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Status::fromErrno("couldn't open the virtual microphone's FIFO " + fifo_.string());
        struct stat st{};
        // Asks about the open descriptor instead of the path, so the answer holds for the very
        // file the samples go to.
        if (::fstat(fd, &st) != 0 || !isOurFifo(st)) {
            ::close(fd);
            return Status::notFound(fifo_.string() + " is no longer the virtual microphone's FIFO");
        }
        fd_ = fd;
        // No lock is needed: the thread that reads it does not exist yet.
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
        return {};
    }

    Status stop() override {
        if (!thread_.joinable()) return {};
        {
            // Set under the mutex, so that the thread cannot test it, find it false and then miss
            // the wake-up.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // Joined before the descriptor is closed, because the thread writes to it until it ends.
        thread_.join();
        ::close(fd_);
        fd_ = -1;
        return {};
    }

private:
    // While the callback marks its output silence (nobody is sending
    // sound), the thread renders and writes kRestBatch requests at a time,
    // once every kRestBatch periods, so that it wakes a few times a second
    // rather than every request; the FIFO then holds up to that many more
    // requests of silence. A render with sound ends the batching at once.
    static constexpr int kRestBatch = 4;

    // The I/O loop: render a batch of requests, write them, then sleep until the deadline those
    // requests add up to. It ends only through stopping_; losing the reader merely stops the
    // rendering.
    void run() {
        common::setCurrentThreadName("audio.io");
        // The time one request lasts at 48 kHz; 480 frames, for instance, would give 10,000 µs.
        constexpr auto period = std::chrono::microseconds(1'000'000 * LinuxSoundServer::framesPerRequest / 48000);
        std::vector<float> samples(LinuxSoundServer::framesPerRequest * 2);
        // The list points to the buffer and the buffer to `samples`, so the callback writes
        // straight into what is sent to the FIFO.
        SoundServer::Buffer buffer{2, std::uint32_t(samples.size() * sizeof(float)), samples.data()};
        SoundServer::BufferList list{1, &buffer};
        std::uint64_t sampleTime = 0;
        bool deviceLost = false;
        int batch = 1;
        auto deadline = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // Not held while rendering and writing, so stop() can set its flag at once and waits
            // for the current batch at most.
            lock.unlock();
            bool silent = true;
            for (int i = 0; i < batch; ++i) {
                if (!deviceLost && callback_) {
                    std::uint32_t flags = 0;
                    // Set anew for each request, since the callback gets the buffer writable and
                    // may have changed it.
                    buffer.byteSize = std::uint32_t(samples.size() * sizeof(float));
                    callback_(context_, &flags, sampleTime, 0, LinuxSoundServer::framesPerRequest, &list);
                    if (flags & SoundServer::renderOutputIsSilence) {
                        // A callback that reports silence need not have written anything, so old
                        // samples are cleared. The zeros are still sent, which keeps the stream
                        // going.
                        std::fill(samples.begin(), samples.end(), 0.0f);
                    } else {
                        silent = false;
                    }
                    // The sound server may leave the FIFO unread for a while
                    // (nobody records): what waits there would come out late,
                    // so beyond two requests' worth (and those of this
                    // batch) this request is dropped and the delay stays
                    // bounded. At most PIPE_BUF bytes: all or nothing; a
                    // full pipe drops the request too.
                    int queued = 0;
                    // With B bytes a request, a batch of 1 drops from 2B queued and a batch of 4
                    // from 5B. A resting batch that finds the pipe empty sees 0, B, 2B and 3B and
                    // is written whole.
                    const bool backlog =
                        ::ioctl(fd_, FIONREAD, &queued) == 0 && queued >= int((1 + batch) * buffer.byteSize);
                    // A dropped request gives 0, which the check below does not take for an error.
                    const ssize_t n = backlog ? 0 : ::write(fd_, samples.data(), buffer.byteSize);
                    if (n < 0 && errno != EAGAIN && errno != EINTR) {
                        // The reader went away (the pipe source was unloaded):
                        // the device stops asking for audio.
                        deviceLost = true;
                    }
                    // Advances for dropped requests too, so the callback sees a timeline without
                    // gaps.
                    sampleTime += LinuxSoundServer::framesPerRequest;
                }
                // Added to the previous deadline and not to the current time, so small delays in
                // waking do not add up. If sound starts in the second request of a batch, the
                // deadline has moved by two periods when the loop breaks.
                deadline += period;
                if (!silent) break;  // the rest of the batch on time, one by one
            }
            // Once the device is lost nothing is rendered, so `silent` stays true and the thread
            // idles at the resting pace until stop().
            batch = silent ? kRestBatch : 1;
            const auto now = std::chrono::steady_clock::now();
            // Smaller delays are caught up by requests that follow without a wait.
            if (now - deadline > std::chrono::milliseconds(100)) deadline = now;  // fell far behind: no burst
            lock.lock();
            // The predicate ends the wait early on stop() and ignores spurious wake-ups.
            wake_.wait_until(lock, deadline, [this] { return stopping_; });
        }
    }

    const std::filesystem::path fifo_;
    SoundServer::DeviceID device_ = 0;
    SoundServer::RenderCallback callback_ = nullptr;
    void* context_ = nullptr;
    bool initialized_ = false;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

}  // namespace

LinuxSoundServer::LinuxSoundServer() : LinuxSoundServer(Options{}) {}

namespace {

// Fills in what the caller left empty and copies uid, description and path into the config, so
// that the declared source and the one loaded at run time are the same. Without XDG_RUNTIME_DIR
// the path stays empty and there is no microphone.
LinuxSoundServer::Options withDefaults(LinuxSoundServer::Options options) {
    if (options.fifoPath.empty()) options.fifoPath = runtimeFile("korvel-microphone.fifo");
    if (options.earlierFifoPaths.empty()) {
        if (auto earlier = runtimeFile("sonoquill-bridge.fifo"); !earlier.empty()) options.earlierFifoPaths.push_back(earlier);
    }
    options.config.uid = options.uid;
    options.config.description = options.description;
    options.config.fifoPath = options.fifoPath;
    return options;
}

}  // namespace

LinuxSoundServer::LinuxSoundServer(Options options, common::Scheduler& scheduler)
    : options_(withDefaults(std::move(options))), config_(options_.config), scheduler_(scheduler) {}

// Taken down in order: first the events connection, which posts to the queue, then the queue. Both
// are destroyed outside listenersMutex_, because a delivery still running takes that mutex.
LinuxSoundServer::~LinuxSoundServer() {
    std::unique_ptr<PulseEvents> events;
    {
        std::lock_guard guard(listenersMutex_);
        events = std::move(events_);
        listeners_.clear();
    }
    events.reset();
    // The queue runs what is posted, then ends; a delivery finds no listener.
    std::unique_ptr<common::SerialQueue> queue;
    {
        std::lock_guard guard(listenersMutex_);
        queue = std::move(queue_);
    }
    queue.reset();
}

// Sets the microphone up once; later calls return at the flag until withdrawVirtualMicrophone()
// clears it. After removeVirtualMicrophone() it does nothing for the rest of this object's life.
void LinuxSoundServer::takeCharge() {
    {
        std::lock_guard lock(mutex_);
        if (tookCharge_ || removed_ || !options_.loadPipeSource || options_.fifoPath.empty()) return;
        // Set before the slow work, so that a second caller does not start it as well. That caller
        // does not wait for the result.
        tookCharge_ = true;
    }
    retireEarlierMicrophone();
    declare();
    // The declaration is configuration for the server to read; a server already running gets the
    // source by loading the module. A FIFO that is there means the source exists already.
    if (!fifoPresent(options_.fifoPath)) loadPipeSource();
}

// Finds the modules that made the source `name`. None means the server could not be asked, an
// empty list that it has no such module. A line of "23", "module-pipe-source" and "source_name=mic
// file=/x" gives "23" for the name "mic".
std::optional<std::vector<std::string>> LinuxSoundServer::pipeSourceModules(const std::string& name) {
    const auto modules = pactl({"list", "short", "modules"});
    if (!modules) return std::nullopt;
    const std::string wanted = "source_name=" + name;
    std::vector<std::string> found;
    for (const auto line : common::splitLines(*modules)) {
        const auto fields = common::split(line, '\t');
        if (fields.size() < 3 || fields[1] != "module-pipe-source") continue;
        const auto words = common::split(fields[2], ' ', false);
        // Compared as a whole word, so "mic" does not match a module made for "mic2".
        if (std::find(words.begin(), words.end(), wanted) != words.end()) found.emplace_back(fields[0]);
    }
    return found;
}

void LinuxSoundServer::retireEarlierMicrophone() {
    std::vector<std::string> retired;
    for (const auto& name : options_.earlierUids) {
        // The current name may be listed among the earlier ones; its source must stay.
        if (name == options_.uid) continue;
        for (const auto& module : pipeSourceModules(name).value_or(std::vector<std::string>{})) {
            if (pactl({"unload-module", module})) {
                retired.push_back(name);
            } else {
                Log::warn(kLinuxSoundServerCategory, "the sound server did not unload the virtual microphone's earlier "
                                                     "source " + name + " (module " + module + ")");
            }
        }
    }
    // Nobody reads an earlier FIFO now; one that is not this user's FIFO is
    // not ours to remove.
    for (const auto& fifo : options_.earlierFifoPaths) {
        std::error_code ignored;
        if (fifo != options_.fifoPath && fifoPresent(fifo)) std::filesystem::remove(fifo, ignored);
    }
    if (!retired.empty()) {
        // Drops the cached source list but keeps the followed state as it was.
        sourcesChanged(sourcesFollowed());
        Log::info(kLinuxSoundServerCategory, "the virtual microphone's earlier source " + common::join(retired, ", ") +
                                                 " is now " + options_.uid);
    }
}

// Writes the microphone into the configuration of the server that is running, at most once for
// each server found. The outcome goes to declarationCurrent_, by which remakeVirtualMicrophone()
// decides whether waiting for the server to make the source is worthwhile.
void LinuxSoundServer::declare() {
    if (!options_.declarePipeSource) return;
    const auto info = pactl({"info"});
    // No server to ask: tried again when one comes.
    const auto server = info ? VirtualMicrophoneConfig::serverFromInfo(*info) : std::nullopt;
    if (!server) return;
    {
        std::lock_guard lock(mutex_);
        if (removed_ || declaredFor_ == server) return;
        // Noted before the install, so a failed one is not tried again while the same server
        // answers. A different server starts afresh.
        declaredFor_ = server;
        declarationCurrent_ = false;
    }
    const auto path = config_.installedPath(*server).string();
    const auto state = config_.state(*server);
    // True only if the file was current already or is installed below; a foreign or newer file
    // leaves it false.
    bool current = state == VirtualMicrophoneConfig::State::current;
    if (VirtualMicrophoneConfig::needsInstall(state)) {
        if (const auto failure = config_.install(*server)) {
            Log::warn(kLinuxSoundServerCategory, "could not declare the virtual microphone for " +
                                                  std::string(VirtualMicrophoneConfig::name(*server)) + ": " +
                                                  *failure + "; it is made while Korvel runs");
        } else {
            current = true;
            Log::info(kLinuxSoundServerCategory, "declared the virtual microphone in " + path +
                                                  " (it was " + VirtualMicrophoneConfig::name(state) + ")");
        }
    } else if (state == VirtualMicrophoneConfig::State::foreign) {
        Log::info(kLinuxSoundServerCategory, path + " is the user's own; the virtual microphone is made while Korvel runs");
    } else if (state == VirtualMicrophoneConfig::State::newer) {
        Log::info(kLinuxSoundServerCategory, path + " is from a newer Korvel; it stays as it is");
    }
    std::lock_guard lock(mutex_);
    declarationCurrent_ = current;
}

// Runs when events are subscribed again after a loss. It waits for a declared source to appear by
// itself and loads the module only if none does, so that the server does not end up with two.
void LinuxSoundServer::remakeVirtualMicrophone() {
    {
        std::lock_guard lock(mutex_);
        if (!tookCharge_ || removed_) return;
    }
    // The server that came back may be another kind, which needs a declaration of its own.
    declare();
    auto hasSource = [this] {
        const auto names = sourceNames();
        // A server that cannot be asked is not told to make anything.
        return !names || std::find(names->begin(), names->end(), options_.uid) != names->end();
    };
    bool declared;
    {
        std::lock_guard lock(mutex_);
        declared = declarationCurrent_;
    }
    if (hasSource()) return;
    if (declared) {
        // The server makes it from its configuration, not always before it
        // takes clients (pipewire-pulse adds the node a moment later).
        const auto until = std::chrono::steady_clock::now() + options_.declaredWait;
        // Looks ten times a second until declaredWait is over. Without a current declaration there
        // is nothing to wait for, and this is skipped.
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (hasSource()) return;
        }
    }
    // The server that made it went away without taking its FIFO along.
    std::error_code ignored;
    // devicePresent() goes by the FIFO alone, so a leftover one would count as a microphone that
    // nothing reads.
    if (fifoPresent(options_.fifoPath)) std::filesystem::remove(options_.fifoPath, ignored);
    Log::info(kLinuxSoundServerCategory, "the sound server came back without the virtual microphone; making it again");
    loadPipeSource();
}

// Runs pactl itself instead of through pactl(), because that method drops the error text wanted
// for the log.
void LinuxSoundServer::loadPipeSource() {
    const auto pactl = common::findProgram("pactl");
    if (!pactl) return;
    common::ProcessOptions p;
    p.argv = {*pactl, "load-module", "module-pipe-source"};
    for (auto& argument : VirtualMicrophoneConfig::moduleArguments(options_.uid, options_.fifoPath, options_.description))
        p.argv.push_back(std::move(argument));
    const auto result = common::runProcess(p, {}, std::chrono::seconds(5));
    // Done whatever the result, before it is looked at: a command that failed or ran out of time
    // may still have changed the sources.
    sourcesChanged(sourcesFollowed());
    if (!result.succeeded()) {
        Log::warn(kLinuxSoundServerCategory, "the sound server did not make the virtual microphone: " +
                                 (result.err.empty() ? std::string("pactl failed") : result.err));
    } else {
        Log::info(kLinuxSoundServerCategory, "made the virtual microphone " + options_.uid + " on " + options_.fifoPath.string());
    }
}

// Removes the microphone for good. Each step runs even if an earlier one failed, and the first
// failure is the one returned.
std::optional<std::string> LinuxSoundServer::removeVirtualMicrophone() {
    {
        std::lock_guard lock(mutex_);
        // Set first, so that takeCharge(), declare() and remakeVirtualMicrophone() do not bring it
        // back meanwhile.
        removed_ = true;
    }
    std::optional<std::string> failure = config_.uninstall();
    // The running server's pipe source: the module whose arguments name it.
    for (const auto& module : pipeSourceModules(options_.uid).value_or(std::vector<std::string>{})) {
        // The unload stands first in the condition, so the remaining modules are still unloaded
        // after a failure.
        if (!pactl({"unload-module", module}) && !failure) failure = "the sound server did not unload module " + module;
    }
    sourcesChanged(sourcesFollowed());
    // Nobody reads the FIFO now.
    std::error_code ignored;
    if (fifoPresent(options_.fifoPath)) std::filesystem::remove(options_.fifoPath, ignored);
    if (failure) {
        Log::warn(kLinuxSoundServerCategory, "removing the virtual microphone: " + *failure);
    } else {
        Log::info(kLinuxSoundServerCategory, "removed the virtual microphone");
    }
    return failure;
}

// Takes the microphone out of the running server but leaves its declaration, unlike
// removeVirtualMicrophone(). With tookCharge_ cleared, a server restart does not remake it either,
// until devicePresent() is called again.
common::Status LinuxSoundServer::withdrawVirtualMicrophone() {
    {
        std::lock_guard lock(mutex_);
        // A later look for the device makes it again.
        tookCharge_ = false;
    }
    const auto modules = pipeSourceModules(options_.uid);
    // Without an answer it is unknown whether a module still reads the FIFO, so it is left alone.
    if (!modules) return common::Status::unavailable("the sound server could not be asked for its modules");
    std::vector<std::string> refused;
    for (const auto& module : *modules)
        if (!pactl({"unload-module", module})) refused.push_back(module);
    sourcesChanged(sourcesFollowed());
    // Nobody reads the FIFO now.
    std::error_code ignored;
    if (fifoPresent(options_.fifoPath)) std::filesystem::remove(options_.fifoPath, ignored);
    if (!refused.empty()) {
        return common::Status::failed("the sound server did not unload module " + common::join(refused, ", "));
    }
    return {};
}

// Not a plain query: the first call sets the microphone up and may wait on pactl several times.
bool LinuxSoundServer::devicePresent() {
    takeCharge();
    return fifoPresent(options_.fifoPath);
}

bool LinuxSoundServer::canAskSoundServer() {
    if (!options_.soundServer) return false;
    if (options_.pactl) return true;
    std::lock_guard lock(mutex_);
    // An empty string records that the search found nothing, so PATH is searched only once.
    if (!pactlPath_) pactlPath_ = common::findProgram("pactl").value_or("");
    return !pactlPath_->empty();
}

// Runs one pactl command for at most 5 s. Callers test the optional and not the text: a successful
// "unload-module" prints nothing and returns an empty string, while none means it failed.
std::optional<std::string> LinuxSoundServer::pactl(const std::vector<std::string>& arguments) {
    if (!canAskSoundServer()) return std::nullopt;
    if (options_.pactl) return options_.pactl(arguments);
    common::ProcessOptions p;
    {
        // Held only to copy the path, so that other threads do not wait for the process.
        std::lock_guard lock(mutex_);
        p.argv = {*pactlPath_};
    }
    p.argv.insert(p.argv.end(), arguments.begin(), arguments.end());
    // Untranslated output: the long listings are read by their field names.
    p.environment = common::environmentWith({"LC_ALL=C"}, {"LANG"});
    const auto result = common::runProcess(p, {}, std::chrono::seconds(5));
    if (!result.succeeded()) return std::nullopt;
    return result.out;
}

// Gives each source name a number that lasts as long as this object: a source that goes and comes
// back keeps its id. It takes mutex_ itself, so it must not be called with that held.
SoundServer::DeviceID LinuxSoundServer::idForSource(const std::string& name) {
    if (name == options_.uid) return virtualMicrophone;
    std::lock_guard lock(mutex_);
    auto [it, added] = sourceIDs_.try_emplace(name, nextSource_);
    if (added) {
        sourceNames_[nextSource_] = name;
        ++nextSource_;
    }
    return it->second;
}

namespace {

// Blank lines are kept, but a final newline adds no line: "a", an empty line and "b" give three
// entries.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Digits only, with blanks around them allowed. Nine digits at most, up to 999,999,999, so the
// 32-bit sum cannot overflow; a sign or an empty text gives none.
std::optional<std::uint32_t> number(std::string_view s) {
    s = trimmed(s);
    if (s.empty() || s.size() > 9) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint32_t(c - '0');
    }
    return v;
}

}  // namespace

common::Status LinuxSoundServer::cannotAskSoundServer() {
    return common::Status::unsupported("the sound server cannot be asked (pactl is not on PATH)");
}

// Takes a new reading of the recording streams in two listings: the first maps source numbers to
// names, the second describes each stream by such a number. The process...() getters answer from
// this reading and do not ask the server again.
common::StatusOr<std::vector<SoundServer::ProcessObjectID>> LinuxSoundServer::readProcessObjects() {
    if (!canAskSoundServer()) return cannotAskSoundServer();
    // Source numbers to names, then the recording streams.
    const auto sources = pactl({"list", "short", "sources"});
    // Not asked for once the first listing failed, so a single check covers both.
    const auto outputs = sources ? pactl({"list", "source-outputs"}) : std::nullopt;
    if (!outputs) return common::Status::unavailable("the sound server did not list its recording streams");
    std::map<std::uint32_t, std::string> sourceNames;
    for (const auto& line : splitLines(*sources)) {
        // The first two fields are number and name: "3", "mic" and "module-x" separated by tabs
        // map 3 to "mic".
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const auto next = line.find('\t', tab + 1);
        if (auto index = number(std::string_view(line).substr(0, tab)))
            sourceNames[*index] = line.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1);
    }
    std::map<ProcessObjectID, Stream> streams;
    std::optional<ProcessObjectID> current;
    for (const auto& raw : splitLines(*outputs)) {
        const std::string_view line = trimmed(raw);
        if (line.starts_with("Source Output #")) {
            // 15 is the length of the heading "Source Output #". If its number cannot be read,
            // `current` is empty and the lines up to the next heading are skipped.
            current = number(line.substr(15));
            if (current) streams[*current] = Stream{};
            continue;
        }
        if (!current) continue;
        Stream& stream = streams[*current];
        if (line.starts_with("Source:")) {
            // A number missing from the first listing, such as a source that came in between,
            // leaves the stream without a source.
            if (auto index = number(line.substr(7)); index && sourceNames.count(*index))
                stream.source = idForSource(sourceNames[*index]);
        } else if (line.starts_with("Corked:")) {
            // A corked stream is paused, so "Corked: no" is what counts as running.
            stream.running = trimmed(line.substr(7)) == "no";
        } else if (line.starts_with("application.process.id = ")) {
            std::string_view value = trimmed(line.substr(25));
            // Property values are printed in quotes: "1234" with them becomes 1234.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (auto pid = number(value)) stream.pid = std::int32_t(*pid);
        }
    }
    std::vector<ProcessObjectID> objects;
    // Locked only now, since idForSource() above takes the same mutex. The old reading is replaced
    // whole, so streams that have ended are no longer found; a failed reading returned earlier and
    // left the old one in place.
    std::lock_guard lock(mutex_);
    streams_ = std::move(streams);
    for (const auto& [id, stream] : streams_) objects.push_back(id);
    return objects;
}

namespace {

common::Status noSuchStream(SoundServer::ProcessObjectID object) {
    return common::Status::notFound("recording stream " + std::to_string(object) + " was not in the last reading");
}

}  // namespace

common::StatusOr<std::int32_t> LinuxSoundServer::processPID(ProcessObjectID object) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(object);
    if (it == streams_.end()) return noSuchStream(object);
    // A stream without a readable process id is an error here, not a pid of 0.
    if (!it->second.pid)
        return common::Status::notFound("recording stream " + std::to_string(object) + " names no process");
    return *it->second.pid;
}

common::StatusOr<bool> LinuxSoundServer::processIsRunningInput(ProcessObjectID object) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(object);
    if (it == streams_.end()) return noSuchStream(object);
    return it->second.running;
}

common::StatusOr<std::vector<SoundServer::DeviceID>> LinuxSoundServer::processInputDevices(ProcessObjectID object) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(object);
    if (it == streams_.end()) return noSuchStream(object);
    std::vector<DeviceID> devices;
    // A stream whose source is unknown gives an empty list and no error.
    if (it->second.source) devices.push_back(*it->second.source);
    return devices;
}

// Lists the source names, from the cache where possible. The cache is used only while events are
// followed, since otherwise nothing would tell that it is out of date.
std::optional<std::vector<std::string>> LinuxSoundServer::sourceNames() {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (sourcesFollowed_ && listedSources_) return *listedSources_;
        // Remembered before pactl runs without the lock, to notice a change that happens during
        // the listing.
        generation = sourcesGeneration_;
    }
    const auto out = pactl({"list", "short", "sources"});
    if (!out) return std::nullopt;
    std::vector<std::string> names;
    // One source a line: index, name, driver, format, state, tab-separated.
    std::size_t start = 0;
    while (start < out->size()) {
        std::size_t end = out->find('\n', start);
        if (end == std::string::npos) end = out->size();
        const std::string line = out->substr(start, end - start);
        start = end + 1;
        const auto first = line.find('\t');
        if (first == std::string::npos) continue;
        const auto second = line.find('\t', first + 1);
        std::string name = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (!name.empty()) names.push_back(std::move(name));
    }
    std::lock_guard lock(mutex_);
    // A change told while pactl listed may be missing from its answer.
    if (sourcesFollowed_ && generation == sourcesGeneration_) listedSources_ = names;
    return names;
}

bool LinuxSoundServer::sourcesFollowed() {
    std::lock_guard lock(mutex_);
    return sourcesFollowed_;
}

// Marks the cached list as out of date. The raised count also stops a listing already under way
// from being cached.
void LinuxSoundServer::sourcesChanged(bool followed) {
    std::lock_guard lock(mutex_);
    ++sourcesGeneration_;
    listedSources_.reset();
    sourcesFollowed_ = followed;
}

// Leaves out our own source, which readDevices() adds by its FIFO. A server that cannot be asked
// gives an empty list.
std::vector<SoundServer::DeviceID> LinuxSoundServer::otherSources() {
    std::vector<DeviceID> ids;
    for (const auto& name : sourceNames().value_or(std::vector<std::string>{})) {
        if (name != options_.uid) ids.push_back(idForSource(name));
    }
    return ids;
}

common::StatusOr<std::uint32_t> LinuxSoundServer::deviceCount() {
    auto devices = readDevices();
    if (!devices.ok()) return devices.status();
    return std::uint32_t(devices->size());
}

common::StatusOr<std::vector<SoundServer::DeviceID>> LinuxSoundServer::readDevices() {
    // Never refused: a sound server that cannot be asked lists no other sources.
    std::vector<DeviceID> devices;
    // Comes first and may set the microphone up, so the listing after it is taken with the new
    // source in place.
    if (devicePresent()) devices.push_back(virtualMicrophone);
    for (DeviceID id : otherSources()) devices.push_back(id);
    return devices;
}

std::optional<std::string> LinuxSoundServer::deviceUID(DeviceID device) {
    if (device == virtualMicrophone) {
        // The id is fixed, so it is the FIFO that tells whether the device is there now.
        if (!fifoPresent(options_.fifoPath)) return std::nullopt;
        return options_.uid;
    }
    std::lock_guard lock(mutex_);
    // Names are kept once seen, so an answer here does not show that the source still exists.
    auto it = sourceNames_.find(device);
    if (it == sourceNames_.end()) return std::nullopt;
    return it->second;
}

common::StatusOr<SoundServer::DeviceID> LinuxSoundServer::defaultInputDevice() {
    if (!canAskSoundServer()) return cannotAskSoundServer();
    auto out = pactl({"get-default-source"});
    if (!out) return common::Status::unavailable("the sound server did not name its default source");
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r' || out->back() == ' ')) out->pop_back();
    // 0 stands for no default source.
    return out->empty() ? DeviceID(0) : idForSource(*out);
}

common::Status LinuxSoundServer::setDefaultInputDevice(DeviceID device) {
    if (!canAskSoundServer()) return cannotAskSoundServer();
    const auto name = deviceUID(device);
    if (!name) return noSuchDevice(device);
    // The name is passed as one argument; a name starting with '-' would be
    // read as an option, so the options end first (before the command:
    // pactl takes no "--" between a command and its arguments).
    if (!pactl({"--", "set-default-source", *name}))
        return common::Status::unavailable("the sound server did not make " + *name + " its default source");
    return {};
}

std::optional<std::string> LinuxSoundServer::deviceName(DeviceID device) {
    // Only the virtual microphone has a separate description; other devices show their source
    // name.
    if (device == virtualMicrophone && fifoPresent(options_.fifoPath)) return options_.description;
    return deviceUID(device);
}

namespace {

unsigned bitOf(SoundServer::Property property) { return 1u << static_cast<unsigned>(property); }

// Sources coming and going change the device list; a source's own changes
// (volume, mute, state) do not.
bool sourceEventMatters(std::uint32_t type) {
    // The event type packs two things into one number: what it concerns and what happened to it.
    // Each is masked out and compared by itself.
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    return (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE &&
           (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE);
}

}  // namespace

// Registers `block` for one property. The first listener starts the events connection that they
// all share, and removeListener() ends it with the last one.
common::StatusOr<SoundServer::ListenerID> LinuxSoundServer::addListener(Property property, std::function<void()> block) {
    if (!options_.soundServer) return common::Status::unsupported("audio devices are not followed without the sound server");
    // An events connection that did not start goes outside the lock (it may
    // wait on the queue).
    std::unique_ptr<PulseEvents> failed;
    std::lock_guard guard(listenersMutex_);
    if (!queue_) queue_ = std::make_unique<common::SerialQueue>("audio.devices", scheduler_);
    if (!events_) {
        PulseEvents::Options o;
        o.client = "Korvel audio devices";
        o.category = std::string(kLinuxSoundServerCategory);
        o.lostLine = "no sound server to follow the audio devices of";
        o.backLine = "the sound server is there again; audio devices are followed";
        o.mask = PA_SUBSCRIPTION_MASK_SOURCE;
        o.matters = &sourceEventMatters;
        o.reconnectInterval = options_.reconnectInterval;
        // Handles notices on the queue. Subscribing turns the source cache on, a loss turns it off
        // even when both come together, and a plain event keeps the setting while dropping the
        // list.
        auto events = std::make_unique<PulseEvents>(std::move(o), *queue_, [this](unsigned notices) {
            // A loss told with a subscription may have come after it: the
            // list is then asked again until the next subscription.
            sourcesChanged(!(notices & PulseEvents::lost) &&
                           (sourcesFollowed() || (notices & (PulseEvents::subscribed | PulseEvents::subscribedAgain))));
            unsigned changed = 0;
            // The list may differ on a fresh server, too.
            if (notices & PulseEvents::subscribedAgain) {
                // A fresh server has none of the last one's modules: the
                // virtual microphone is made again before the units are
                // rebuilt on it.
                remakeVirtualMicrophone();
                // Both are raised at once; deliver() sees to their order.
                changed |= bitOf(Property::serviceRestarted) | bitOf(Property::devices);
            }
            if (notices & PulseEvents::event) changed |= bitOf(Property::devices);
            if (changed) deliver(changed);
        });
        if (!events->start()) {
            common::Status status = common::Status::unavailable("libpulse could not follow the sound server's devices");
            Log::warn(kLinuxSoundServerCategory, status.text());
            // events_ stays empty and no listener is added, so the next call tries to connect
            // again.
            failed = std::move(events);
            return status;
        }
        events_ = std::move(events);
    }
    const ListenerID id = nextListener_++;
    listeners_[id] = {property, std::move(block)};
    return id;
}

// Once this returns, the block is no longer running, because an empty task is waited for on the
// queue. Called from the queue itself, it does not wait, as that would never end.
void LinuxSoundServer::removeListener(ListenerID listener) {
    std::unique_ptr<PulseEvents> events;
    common::SerialQueue* queue;
    {
        std::lock_guard guard(listenersMutex_);
        listeners_.erase(listener);
        // Moved out under the lock but destroyed after it, since ending the connection may wait
        // for a delivery that needs the mutex.
        if (listeners_.empty()) events = std::move(events_);
        queue = queue_.get();
    }
    // With nobody listening, changes go untold, so sourceNames() has to ask pactl each time.
    if (events) sourcesChanged(false);
    events.reset();
    // A delivery under way may have taken the block already: let it finish.
    if (queue && !queue->runsTasksInCurrentSequence()) queue->sync([] {});
}

// Copies the matching blocks under the lock and calls them without it, so a block may add or
// remove listeners itself. If both bits are set, the serviceRestarted blocks run before the
// devices blocks.
void LinuxSoundServer::deliver(unsigned changed) {
    TOLVANE_CHECK_SEQUENCE(onQueue_);
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard guard(listenersMutex_);
        // Units are rebuilt before the list is read again.
        for (const auto property : {Property::serviceRestarted, Property::devices}) {
            if (!(changed & bitOf(property))) continue;
            for (const auto& [id, listener] : listeners_)
                if (listener.first == property) blocks.push_back(listener.second);
        }
    }
    for (const auto& block : blocks) block();
}

common::StatusOr<std::unique_ptr<SoundServer::OutputUnit>> LinuxSoundServer::newOutputUnit() {
    // Made whether or not the microphone is there; setCurrentDevice() and start() report a missing
    // FIFO.
    return std::unique_ptr<OutputUnit>(std::make_unique<LinuxOutputUnit>(options_.fifoPath));
}

}  // namespace tolvane::platform
