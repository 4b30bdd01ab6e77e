/*
 * Writes, recognises and removes the configuration that makes the user's sound server load a pipe
 * source as a virtual microphone, either as a PipeWire drop-in or as PulseAudio's default.pa.
 * shipped builds the text a server should have, and state compares it with the file on disk, using
 * the version in the file's first line to tell its own files from the user's. install and
 * uninstall both ask state first and leave a file without that line alone. Failures come back as a
 * status or as a text that gives the reason.
 */
#include "Platform/linux/VirtualMicrophoneConfig.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

// Marks a file as one written here. Changing this text would turn the files already installed into
// foreign ones, which install refuses to replace and uninstall leaves behind.
constexpr std::string_view kVersionPrefix = "# korvel-microphone-version: ";
// Far larger than the file the host writes; a default.pa of the user's may
// be long, but only its first line is read.
constexpr std::size_t kMaxFileSize = 1u << 20;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The name goes into the module arguments without quotes, where a blank would end it and start
// another argument.
bool safeName(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

// Paths stand unquoted after file= and .include, so one such as /run/my mic/fifo is refused for
// its blank. Letters outside ASCII are refused too, and an empty path fails as not absolute.
bool safePath(const fs::path& path) {
    const std::string s = path.string();
    if (!path.is_absolute()) return false;
    for (char c : s)
        if (!isAlnum(c) && c != '/' && c != '.' && c != '_' && c != '+' && c != '-' && c != '@') return false;
    return true;
}

// Blanks and non-ASCII letters may pass, because the description sits in single quotes within
// double quotes; either quote or a backslash would upset that nesting.
bool safeDescription(std::string_view s) {
    if (s.empty() || !common::isValidUtf8(s)) return false;
    // unsigned char matters: where char is signed, the bytes of é (0xc3 0xa9) would be negative
    // and fail the c < 0x20 test.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
    return true;
}

// The version line has to stay first, since versionOf looks no further. The callers pass the
// configuration itself in comment, not just remarks.
std::string header(std::string_view comment) {
    std::string text = std::string(kVersionPrefix) + std::to_string(VirtualMicrophoneConfig::shippedVersion) + "\n";
    text += "# The Korvel Microphone: a microphone that programs on this computer can\n"
            "# record from, fed with a laptop's microphone while Korvel runs.\n"
            "# Korvel wrote this file and replaces or removes it; edits here are lost.\n";
    text += comment;
    return text;
}

std::string errorText(int error) { return std::strerror(error); }

}  // namespace

// Fills in just the options left empty, so a caller can point either folder elsewhere. The choice
// is made once: a ~/.pulse/default.pa created later is not noticed by this object.
VirtualMicrophoneConfig::VirtualMicrophoneConfig(Options options) : options_(std::move(options)) {
    if (options_.configHome.empty()) options_.configHome = common::xdgFolder("XDG_CONFIG_HOME", ".config");
    if (options_.pulseConfig.empty()) {
        const auto env = common::environment("PULSE_CONFIG_PATH");
        if (env && !env->empty()) {
            options_.pulseConfig = *env;
        } else {
            const auto home = common::homeFolder();
            // With ec a failed lookup counts as no file instead of throwing, which leads to
            // ~/.config/pulse.
            std::error_code ec;
            // PulseAudio reads ~/.pulse/default.pa before ~/.config/pulse's.
            options_.pulseConfig =
                fs::exists(home / ".pulse/default.pa", ec) ? home / ".pulse" : home / ".config/pulse";
        }
    }
}

// Expects text in the form pactl info prints, with the English label at the start of a line.
// PipeWire's server also calls itself PulseAudio, with "on PipeWire" added, so that addition is
// what tells them apart. The first such line decides, and a name that fits neither server gives
// none.
std::optional<VirtualMicrophoneConfig::Server> VirtualMicrophoneConfig::serverFromInfo(std::string_view info) {
    for (const auto line : common::splitLines(info)) {
        constexpr std::string_view key = "Server Name:";
        if (!line.starts_with(key)) continue;
        const auto value = common::trim(line.substr(key.size()));
        if (value.find("on PipeWire") != std::string_view::npos) return Server::pipeWire;
        if (common::equalsIgnoringAsciiCase(value, "pulseaudio")) return Server::pulseAudio;
        return std::nullopt;
    }
    return std::nullopt;
}

const char* VirtualMicrophoneConfig::name(Server server) {
    return server == Server::pipeWire ? "PipeWire" : "PulseAudio";
}

const char* VirtualMicrophoneConfig::name(State state) {
    switch (state) {
        case State::missing: return "missing";
        case State::current: return "current";
        case State::older: return "older";
        case State::different: return "different";
        case State::newer: return "newer";
        case State::foreign: return "foreign";
    }
    return "?";
}

// Nothing is checked or escaped here; shipped does both around this call. Whatever feeds the fifo
// must match this layout: two channels of 4-byte floats make 8 bytes a frame, or 384000 bytes a
// second at 48000 Hz.
std::vector<std::string> VirtualMicrophoneConfig::moduleArguments(const std::string& uid, const fs::path& fifo,
                                                                  const std::string& description) {
    return {"source_name=" + uid,
            "file=" + fifo.string(),
            "format=float32le",
            "rate=48000",
            "channels=2",
            "source_properties=\"device.description='" + description + "'\""};
}

// The drop-in has a name of its own, while default.pa is one the user may already have a file
// under; state calls such a file foreign.
fs::path VirtualMicrophoneConfig::installedPath(Server server) const {
    if (server == Server::pipeWire) return options_.configHome / "pipewire/pipewire-pulse.conf.d" / dropInName;
    return options_.pulseConfig / "default.pa";
}

common::StatusOr<std::string> VirtualMicrophoneConfig::shipped(Server server) const {
    auto refuse = [](std::string reason) -> common::StatusOr<std::string> {
        return common::Status::invalidArgument(std::move(reason));
    };
    // The three checks come before any text is built, because what follows pastes the values in as
    // they are.
    if (!safeName(options_.uid)) return refuse("the microphone's name cannot go into the sound server's configuration");
    if (!safePath(options_.fifoPath))
        return refuse("the path " + options_.fifoPath.string() + " cannot go into the sound server's configuration");
    if (!safeDescription(options_.description))
        return refuse("the microphone's description cannot go into the sound server's configuration");
    const std::string args =
        "module-pipe-source " + common::join(moduleArguments(options_.uid, options_.fifoPath, options_.description), " ");
    if (server == Server::pipeWire) {
        // The arguments go inside a double-quoted string here, so each quote around the
        // source_properties value gets a backslash. Backslashes themselves need no such care: the
        // checks above let none through.
        std::string quoted;
        for (char c : args) {
            if (c == '"') quoted += '\\';
            quoted += c;
        }
        return header("pulse.cmd = [\n    { cmd = \"load-module\" args = \"" + quoted + "\" flags = [ \"nofail\" ] }\n]\n");
    }
    // The user's default.pa takes the place of the system's, so it has to include that script, or
    // the server would come up with the microphone alone. A missing script is therefore an error
    // here, before anything is written.
    if (!safePath(options_.systemScript)) return refuse("the system's sound script has a path that cannot be included");
    std::error_code ec;
    if (!fs::is_regular_file(options_.systemScript, ec))
        return common::Status::notFound("there is no system sound script (" + options_.systemScript.string() +
                                        ") to include");
    return header("# The system's script first, then the microphone; a refused microphone\n"
                  "# does not stop the sound server.\n"
                  ".include " + options_.systemScript.string() + "\n.nofail\nload-module " + args + "\n");
}

namespace {

// The version the first line of `text` names.
std::optional<std::uint32_t> versionOf(std::string_view text) {
    // Without a newline find gives npos and the whole text is the first line. A line "#
    // korvel-microphone-version: 7" yields 7; UINT32_MAX is passed as the limit that the cast
    // below relies on.
    const std::string_view first = text.substr(0, text.find('\n'));
    if (!first.starts_with(kVersionPrefix)) return std::nullopt;
    const auto number = common::parseDigits(common::trim(first.substr(kVersionPrefix.size())), UINT32_MAX);
    if (!number) return std::nullopt;
    return std::uint32_t(*number);
}

}  // namespace

// None stands both for a file that can't be read and for one without a usable version line.
std::optional<std::uint32_t> VirtualMicrophoneConfig::version(const fs::path& file) {
    const auto text = common::readTextFile(file, kMaxFileSize);
    if (!text) return std::nullopt;
    return versionOf(*text);
}

VirtualMicrophoneConfig::State VirtualMicrophoneConfig::state(Server server) const {
    const auto path = installedPath(server);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link is not taken for missing: it
    // can't be read, ends as foreign, and install leaves it.
    if (!fs::exists(fs::symlink_status(path, ec))) return State::missing;
    const auto text = common::readTextFile(path, kMaxFileSize);
    const auto installed = text ? versionOf(*text) : std::nullopt;
    if (!installed) return State::foreign;
    // Versions are compared before the text, so a file of another version is classed without
    // shipped having to succeed.
    if (*installed < shippedVersion) return State::older;
    if (*installed > shippedVersion) return State::newer;
    // When shipped fails the file counts as different; install then calls shipped again and
    // returns the reason.
    const auto ours = shipped(server);
    return ours.ok() && *text == *ours ? State::current : State::different;
}

// These are the states in which install goes on to write; the two must be kept in step.
bool VirtualMicrophoneConfig::needsInstall(State state) {
    return state == State::missing || state == State::older || state == State::different;
}

// None means the file is in place, written now or already current; a text says why it was not
// written.
std::optional<std::string> VirtualMicrophoneConfig::install(Server server) {
    const auto path = installedPath(server);
    const auto now = state(server);
    if (now == State::current) return std::nullopt;
    if (now == State::foreign) return path.string() + " is not Korvel's; it stays as it is";
    if (now == State::newer) return path.string() + " was written by a newer Korvel; it stays as it is";
    // Built before the folder is made, so refused options leave nothing on disk.
    const auto text = shipped(server);
    if (!text.ok()) return text.status().text();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return "could not make " + path.parent_path().string() + ": " + ec.message();
    if (!common::writeFileAtomically(path, common::toBytes(*text), 0644))
        return "could not write " + path.string() + ": " + errorText(errno);
    return std::nullopt;
}

// Covers both servers, whichever is in use. Unlike install it also acts on a newer file. A failure
// doesn't stop the loop, and the first one is what the caller gets.
std::optional<std::string> VirtualMicrophoneConfig::uninstall() {
    std::optional<std::string> failure;
    for (const auto server : {Server::pipeWire, Server::pulseAudio}) {
        const auto s = state(server);
        if (s == State::missing || s == State::foreign) continue;
        const auto path = installedPath(server);
        std::error_code ec;
        // A file that has gone since state looked is no error to fs::remove, and a symlink is
        // removed itself, not its target.
        fs::remove(path, ec);
        if (ec && !failure) failure = "could not remove " + path.string() + ": " + ec.message();
    }
    return failure;
}

}  // namespace tolvane::platform
