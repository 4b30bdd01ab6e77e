#pragma once
// The virtual microphone written into the user's sound-server configuration,
// so that the server makes the pipe source itself every time it starts (a
// restart, the next login), not only while the host runs and asks for it.
//
// Where PipeWire serves the session (pipewire-pulse answering the PulseAudio
// protocol) the file is a drop-in, "korvel-microphone.conf" in
// $XDG_CONFIG_HOME/pipewire/pipewire-pulse.conf.d/ (default ~/.config), whose
// pulse.cmd loads module-pipe-source with the "nofail" flag. Where PulseAudio
// serves it, the file is the user's own default.pa: in $PULSE_CONFIG_PATH
// when set, else in ~/.pulse/ when a default.pa is there (PulseAudio reads
// that first), else in ~/.config/pulse/ (PulseAudio does not look at
// XDG_CONFIG_HOME for it). That file includes the system's script, then
// loads the pipe source after ".nofail", so a pipe source the server refuses
// never keeps it from starting. The PulseAudio file is only written while
// the system's script exists (an include of a missing file would).
//
// The file the host ships is made from the options; its first line carries
// its version ("# korvel-microphone-version: 2"; version 1 named the source
// "korvel_microphone"). What is on disk is one of:
//   missing    no file;
//   current    exactly the shipped text;
//   older      ours (a version line), of a lower version;
//   different  ours, of the same version, with another text (a moved FIFO,
//              another name, an edit);
//   newer      ours, written by a later host: left alone;
//   foreign    no version line: the user's own default.pa, never replaced
//              and never removed.
// The first three need an install; removing a file of ours is the uninstall.
//
// The name, description and FIFO path go into the server's own syntax
// unquoted (PipeWire 0.3.65's parser even crashes on some backslashes), so
// values that could change what the line says are refused and nothing is
// written: the name only of letters, digits and "_.-"; the path absolute, of
// letters, digits and "/._+-@"; the description without quotes, backslashes
// or control characters.
//
// Plain file work on the caller's thread; no sound server is asked.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Status.h"

namespace tolvane::platform {

class VirtualMicrophoneConfig {
public:
    enum class Server { pipeWire, pulseAudio };
    enum class State { missing, current, older, different, newer, foreign };

    static constexpr std::uint32_t shippedVersion = 2;
    static constexpr const char* dropInName = "korvel-microphone.conf";

    struct Options {
        // The pipe source's name (the device's UID), its description and its FIFO.
        std::string uid;
        std::string description;
        std::filesystem::path fifoPath;
        // PipeWire's configuration home. Empty: $XDG_CONFIG_HOME, else
        // ~/.config.
        std::filesystem::path configHome;
        // The folder of PulseAudio's default.pa. Empty: as described above,
        // from PULSE_CONFIG_PATH and HOME.
        std::filesystem::path pulseConfig;
        // The system's PulseAudio script that the user's one includes.
        std::filesystem::path systemScript = "/etc/pulse/default.pa";
    };

    explicit VirtualMicrophoneConfig(Options options);

    // The server named by `pactl info` (its "Server Name:" line, in the C
    // locale); nothing for a server this does not know.
    static std::optional<Server> serverFromInfo(std::string_view info);
    static const char* name(Server server);

    // module-pipe-source's arguments for these values, one word each.
    static std::vector<std::string> moduleArguments(const std::string& uid, const std::filesystem::path& fifo,
                                                    const std::string& description);

    // Where the server reads the file.
    std::filesystem::path installedPath(Server server) const;
    // The text the host ships; invalidArgument when the values cannot be
    // written safely, notFound when (for PulseAudio) the system's script is
    // missing.
    common::StatusOr<std::string> shipped(Server server) const;
    // The version on the file's first line; nothing when the file is
    // missing, unreadable or has no version line.
    static std::optional<std::uint32_t> version(const std::filesystem::path& file);
    // The file on disk against the shipped one.
    State state(Server server) const;
    static bool needsInstall(State state);
    static const char* name(State state);

    // Writes the shipped file, making its folders, replacing an old one in
    // one step (mode 0644). Nothing on success, else the reason. A foreign
    // or newer file is left as it is and reported.
    std::optional<std::string> install(Server server);
    // Removes the file of either server where it is ours (a foreign one
    // stays). Nothing on success (nothing there is success too), else the
    // reason.
    std::optional<std::string> uninstall();

private:
    Options options_;
};

}  // namespace tolvane::platform
