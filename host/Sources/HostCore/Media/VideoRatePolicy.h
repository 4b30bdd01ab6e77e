#pragma once
// The frame rate the encoder can keep: when even its fastest preset takes
// longer than a frame interval (a large picture on a machine whose other
// programs take processors, a costly codec on few cores), a picture waits
// behind the one being encoded and the next that comes replaces it, so the
// stream skips frames at irregular moments and stutters. This policy picks
// a steady lower rate instead, one the measured encode times fit with a
// margin, and returns towards the asked rate once the encodes fit it again.
//
// Two figures of each window of encodes judge it. The mean says whether the
// encoder keeps the rate at all: encode by encode it must finish within the
// interval on average, or pictures pile up behind it and are skipped. The
// 95th percentile says whether it keeps it evenly: an encode that runs
// longer than the interval holds the next picture back, and one that runs
// past two intervals makes the picture after that replace it (a skip), so
// slow encodes that come often enough to be the slowest 5 % must stay
// within `stutterShare` of the interval. An encode slower than that now and
// then is not judged: the pictures behind it catch up as the faster ones
// follow. Judging the percentile alone against the interval would lower a
// stream whose encoder keeps the rate with room to spare but is slowed
// now and then by the machine's other programs.
//
// Hysteresis: the rate falls when a window's mean passes the current
// interval or its 95th percentile passes `stutterShare` of it, or when
// `lowerWindows` windows in a row pass `lowerShare` of the interval with
// their mean (still within it: a busy neighbour's slow second does not
// lower a rate the encoder keeps); it falls to the highest rate (on steps
// of `step` frames a second below the asked rate) whose interval the last
// window's mean fits at `fitShare` and its percentile at `stutterFitShare`.
// It rises only after `upWindows` windows in a row fit a higher rate at
// `raiseShare` and `stutterRaiseShare` (below the shares a fall aims at),
// and that run doubles each time a rise had to be taken back.
//
// The rate does not fall below `lowestShare` of the asked one. An encoder
// too slow even for that lowest rate keeps fewer frames than it is sent
// (pictures are skipped): what it keeps then (EncodeTimeWindow's `kept`)
// is the rate frames go at, kept(), so that those who are told the rate
// hear the truth. It is told again lower once a window keeps more than
// `keptSlack` frames a second less, and higher once `upWindows` windows in
// a row keep `step` more (or the whole lowest rate): a rate told now and
// then, never more than a frame or so above what goes.
//
// A pure policy: the caller feeds it the duration of each encode and applies
// the rate it answers with. It reads no clock and holds no lock.

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "HostCore/Media/EncodeTimeWindow.h"

namespace tolvane {

class VideoRatePolicy {
public:
    struct Tuning {
        // Shares of the interval, for the window's mean encode time ...
        double lowerShare = 0.95;
        int lowerWindows = 2;
        double fitShare = 0.9;
        // A rate the encodes fit at 0.85 of its interval is tried again:
        // with a wider band, one slow stretch kept the stream a step below
        // the rate its encoder keeps (4K H.264 beside busy programs held
        // 45 fps on encodes of 15-19 ms).
        double raiseShare = 0.85;
        // ... and for its 95th percentile.
        double stutterShare = 1.5;
        double stutterFitShare = 1.35;
        double stutterRaiseShare = 1.1;
        int step = 5;
        // The lowest rate as a share of the asked one.
        double lowestShare = 0.5;
        // Frames a second the rate told may stand above what an encoder
        // too slow for the lowest rate keeps.
        double keptSlack = 1;
        // Encodes judged together: at least this many, and at least this
        // long a stretch of frames at the current rate.
        int windowFrames = 20;
        double windowSeconds = 0.5;
        int upWindows = 8;
        int maxUpWindows = 256;
        // Encodes after a change that are not judged (the pictures that
        // waited at the old rate).
        int settleFrames = 3;
        // Encodes after a new encoder started that are not judged, in
        // seconds at the current rate: a new encoder (the stream's start, a
        // replacement, one rebuilt for another preset or rate control) takes
        // several times as long for its first frames as for the rest (at 4K
        // the first took 120-230 ms where the rest took 15-20, x265's first
        // dozens up to twice as long) while it settles. A keyframe the
        // client asks of a running encoder costs that one encode alone.
        double afterStartSeconds = 0.25;
    };

    explicit VideoRatePolicy(int askedFps) : VideoRatePolicy(askedFps, Tuning{}) {}
    VideoRatePolicy(int askedFps, Tuning tuning);

    // One encode that took `seconds`. Keyframes are not judged, nor the
    // encodes in the first afterStartSeconds after encoderStarted(). When
    // `mayLower` is false (a faster preset is still to be tried) the rate
    // does not fall, but may still rise. Returns the rate to change to.
    std::optional<int> noteEncode(double seconds, bool keyframe = false, bool mayLower = true);

    // A new encoder takes the next encode: judging starts again once it
    // has settled.
    void encoderStarted();

    // The owner's rate changed (at most what the encoder keeps is sent):
    // judging starts again at the new rate.
    void setAsked(int fps);

    // The rate pictures are sent to the encoder at now, at most the asked
    // one.
    int fps() const { return cap_ > 0 ? std::min(cap_, asked_) : asked_; }
    // The rate frames come out at: fps(), or less where the encoder is too
    // slow even for the lowest rate. A change of it alone is no answer of
    // noteEncode: the caller compares.
    int kept() const { return kept_ > 0 ? std::min(kept_, fps()) : fps(); }
    int asked() const { return asked_; }
    bool lowered() const { return kept() < asked_; }
    // The mean, the 95th percentile and the rate kept of the last judged
    // window, in seconds and frames a second (0 before).
    double lastMean() const { return last_.mean; }
    double lastP95() const { return last_.p95; }
    double lastKept() const { return last_.kept; }

private:
    std::optional<int> change(int cap);
    void restart();
    // At the lowest rate: follows what the last window kept of it.
    void noteKept(int rate);
    int lowest() const;
    // The highest rate on the grid from `asked_` down to lowest() whose
    // interval fits the window's mean at `meanShare` and its 95th
    // percentile at `p95Share`; lowest() when none does.
    int fitting(const EncodeTimeWindow::Judged& judged, double meanShare, double p95Share) const;

    Tuning tuning_;
    int asked_;
    int cap_ = 0;  // what the encoder keeps; 0: no limit
    int kept_ = 0;  // what it keeps of the lowest rate, below it; 0: all
    int keptRun_ = 0;  // windows in a row that kept a step more than kept_
    double keptRunLeast_ = 0;  // the least of them
    int settle_ = 0;
    int fitRun_ = 0;
    int overRun_ = 0;  // windows in a row past lowerShare, within the interval
    int runTarget_ = 0;  // the lowest higher rate the windows of the run fitted
    EncodeTimeWindow::Judged last_;
    EncodeTimeWindow window_{tuning_.windowFrames, tuning_.windowSeconds};
    // How often a rise to each rate had to be taken back.
    std::map<int, int> fellBack_;
    int windowsSinceRise_ = -1;  // -1: no rise yet
};

}  // namespace tolvane
