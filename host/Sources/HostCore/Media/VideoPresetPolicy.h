#pragma once
// Which speed preset the software encoder runs at: the slowest one (the best
// picture per bit) whose encode time stays inside the frame interval with a
// margin and whose processor time stays inside the stream's budget, as
// measured on this machine. It climbs one preset at a time from the fastest
// while encodes are cheap at the start, steps back as soon as a window of
// encodes runs long or costs too much, and tries a slower preset again only
// after a run of cheap windows that grows each time that preset proved too
// slow or too costly.
//
// The slowest preset by default is veryfast: on desktop content at 10
// Mbit/s 1080p60 (two slices) it gains about 2.4 dB over ultrafast for 1.6
// times the processor time, while faster adds 0.2 dB for 1.4 times
// veryfast's, and fast and medium (on four slices) under 1 dB for 1.6-1.7
// times. On text the first step is the one that counts: ultrafast's
// whole-pixel diamond search loses scrolled lines, which a hexagon search
// with sub-pixel refinement finds (ultrafastHex).
//
// A preset's cost is judged on encodes that show it: a change starts a new
// window, whose first encodes are left out, and a new encoder's keyframe and
// first second (its rate control codes a still picture ever finer until it
// settles) are never judged. A slower preset is tried only on windows in
// which a good part of the picture changed: while little moves (a pointer, a
// line being typed) every preset is cheap, and the encodes say nothing of
// what a slower one would cost once the screen moves.
//
// A pure policy: the caller feeds it the duration of each encode and applies
// the preset it answers with. It reads no clock and holds no lock.

#include <array>
#include <optional>
#include <vector>

#include "HostCore/Media/EncodeTimeWindow.h"

namespace tolvane {

// The x264/x265 presets, fastest first, with one step of our own between
// ultrafast and superfast: ultrafast with a hexagon motion search and
// sub-pixel refinement 2 ("ultrafast+hex"), which on scrolling text gains
// what superfast gains for a fraction of its processor time.
enum class EncoderPreset { ultrafast, ultrafastHex, superfast, veryfast, faster, fast, medium };
inline constexpr int encoderPresetCount = 7;

// The preset's name: as both encoders know it ("ultrafast" ...), or
// "ultrafast+hex" for the step of our own.
const char* presetName(EncoderPreset preset);
// The encoders' preset a preset starts from (itself, or ultrafast for
// ultrafastHex).
EncoderPreset presetBase(EncoderPreset preset);

class VideoPresetPolicy {
public:
    struct Tuning {
        // A window whose 95th percentile of encode time exceeds this share of
        // the frame interval steps one preset faster. The rest of the
        // interval is left to conversion, packetising and the machine's
        // other work, and keeps the encoder's share of the delay small.
        double downShare = 0.5;
        // A window below this share counts as cheap.
        double upShare = 0.3;
        // Encodes judged together: at least this many, and at least this
        // long a stretch of frames at the current rate (so that a single
        // slow encode is not the window's 95th percentile).
        int windowFrames = 20;
        double windowSeconds = 0.5;
        // The processor time of the encodes, in cores: a window's mean
        // encode time times the encoder's threads times the rate (at most
        // what they took, since each thread works at most the encode's
        // duration). A slower preset is tried only below upMachine of the
        // machine's processors (`cores`); a window above downMachine of
        // them steps one preset faster. A tenth of the machine: ultrafast
        // at 1080p60 takes about half a core of a current processor, so a
        // machine of two or four keeps it, and one of eight affords the
        // slower presets where they fit the interval. Left for the rest of
        // the stream and the machine: capture, conversion, sealing, sound,
        // and the person's own programs.
        double upMachine = 0.10;
        double downMachine = 0.16;
        // The machine's processors for this process; 0: those it may use
        // (common::usableCores()).
        int cores = 0;
        // Cheap windows in a row before a step slower, once a step faster
        // has been needed; doubled each time the slower preset fell back,
        // up to maxUpWindows. Before the first step faster climbWindows are
        // enough (the start-up climb). Every change restarts the encoder
        // (a keyframe, rate control from scratch), so a lucky window on a
        // busy machine must not be enough.
        int climbWindows = 2;
        int upWindows = 8;
        int maxUpWindows = 256;
        // Encodes that are not judged after a change (one made in place
        // takes effect at the next encode), and again from the first encode
        // of a new encoder (see encoderStarted): an encoder that is rebuilt
        // for another preset goes on with the old one for a few frames while
        // the new one is made.
        int settleFrames = 3;
        // A new encoder's first encodes that are not judged, counted from
        // its first one, in seconds of the stream (at least settleFrames):
        // its keyframe, and the pictures after it in which its rate control
        // codes a still picture finer and finer until it settles, which cost
        // what a whole new picture costs whatever the preset.
        double newEncoderSeconds = 1.0;
        // A window in which less than this share of the picture changed, on
        // average over its encodes, is not cheap enough for a slower preset:
        // it says nothing of what that would cost on a moving screen. It
        // still steps faster when it runs long.
        double minChangedShare = 0.1;
        EncoderPreset fastest = EncoderPreset::ultrafast;
        EncoderPreset slowest = EncoderPreset::veryfast;
    };

    VideoPresetPolicy() : VideoPresetPolicy(EncoderPreset::ultrafast) {}
    explicit VideoPresetPolicy(EncoderPreset start);
    VideoPresetPolicy(EncoderPreset start, Tuning tuning);

    // One encode that took `seconds` on `threads` threads while the stream
    // ran at `fps`, of a picture `changed` of which differs from the one
    // before (0 to 1). Keyframes are not judged (they cost more whatever the
    // preset). Returns the preset to change to when a step is due.
    std::optional<EncoderPreset> noteEncode(double seconds, int fps, bool keyframe = false, int threads = 1,
                                            double changed = 1.0);

    // A new encoder takes the next encode (the one built for a changed
    // preset, a replacement): judging starts again after its first
    // newEncoderSeconds of encodes (at `fps`; 0: the rate of the last
    // encode), and what the old one took is forgotten.
    void encoderStarted(int fps = 0);

    // The encoder could not change to the preset last answered (it refused,
    // or the encoder built for it could not be made) and goes on at
    // `running`: so does the policy, judging on the encodes it has. A step
    // slower that failed is tried again only after the longer run of cheap
    // windows that a step back would have asked; a step faster is asked
    // again by the next window that runs long.
    void changeFailed(EncoderPreset running);

    // The preset the encoder runs at, or is being rebuilt for.
    EncoderPreset preset() const { return preset_; }
    // The 95th percentile of the last judged window, in seconds (0 before).
    double lastP95() const { return lastP95_; }
    // The processor time of the last judged window, in cores (0 before).
    double lastCores() const { return lastCores_; }
    // The processor time, in cores, below which a slower preset is tried
    // and above which a faster one is taken.
    double upCores() const { return tuning_.upMachine * cores_; }
    double downCores() const { return tuning_.downMachine * cores_; }
    // True until the first step faster.
    bool climbing() const { return climbing_; }

private:
    std::optional<EncoderPreset> change(EncoderPreset to);
    void clearWindow();

    Tuning tuning_;
    int cores_;
    EncoderPreset preset_;
    bool climbing_ = true;
    int settle_ = 0;
    int cheapRun_ = 0;
    double lastP95_ = 0;
    double lastCores_ = 0;
    EncodeTimeWindow window_{tuning_.windowFrames, tuning_.windowSeconds};
    double changedSum_ = 0;  // of the encodes in window_
    int changedCount_ = 0;
    int fps_ = 60;           // of the last encode
    // How often each preset proved too slow or too costly after a step up to it.
    std::array<int, encoderPresetCount> fellBack_{};
};

}  // namespace tolvane
