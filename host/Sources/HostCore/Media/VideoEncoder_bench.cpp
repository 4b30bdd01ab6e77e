// The software encoder on a desktop-like clip (text scrolling over
// gradients, a window gliding over it; see testing/DesktopClip):
//
// - encodeTime: per-frame encode time (median and 95th percentile) of H.264
//   and HEVC at 1080p60 and H.264 at 2160p30 on the clip, and of H.264 at
//   1080p60 on a flat screen (one colour, a square walking across it: the
//   least an encoder can be given), with the settings the stream
//   chooses: threads inside one frame on every usable processor, and the
//   preset the policy settles on while the clip runs (its warm-up is not
//   measured; "preset" is the one in use at the end, 0 = ultrafast ...
//   5 = medium). The "cores:2" rows run the encoder on two processors
//   (affinity) at the fastest preset, as a small machine would.
// - quality: three clips at 1080p60, the desktop clip at 10 Mbit/s and two
//   of text (testing/TextClips: a scrolling terminal, an editor being typed
//   in) at 20 Mbit/s, encoded with the former fixed settings (ultrafast,
//   four threads), with the chosen ones (the policy running from the
//   start) and at fixed presets, decoded with libavcodec; PSNR over Y, U
//   and V of the whole clip against the source, and the SSIM of Y. The
//   fixed presets show what each step of the policy buys where the machine
//   affords it, and "encoder_cores" what it costs: the process's processor
//   time inside the encodes (the encoder's threads work only inside a call)
//   per second of the clip, in cores; "encode_p95_ms" the 95th percentile
//   of an encode's time; "kbps" the clip's bits per second, which the
//   rate control keeps at or below the set rate. Each frame after the
//   first is also weighed in frame intervals of the set rate (on the LAN
//   the buffer holds one, and a larger frame delays the picture):
//   "over_1x" and "over_2x" count the frames above one and two intervals,
//   "p99_x" and "max_x" are the 99th percentile and the largest. The
//   "pages" row (ultrafast, 20 Mbit/s) pages the terminal a whole screen
//   on at once every half second: the change a rate control that chooses
//   a frame's quantizer before the frame has not met.
// - changedOnly: only part of the screen changes (a pointer over a still
//   desktop at 1080p60, a line of text being typed at 4K), or all of it,
//   with the encoder told where the picture changed and without (whole
//   pictures, as before): the encoder's processor time and encode times.
//   A small change goes as a copy picture between two of x264's, so the
//   line row reports the mean encode a picture, and x264's own median
//   beside the count of copy pictures.
//   With TOLVANE_BENCH_ALONE=1 in the environment the encoder told where
//   the picture changed runs without the one that encodes whole pictures
//   alongside, so that a run under callgrind counts its instructions alone
//   (its inclusive cost in SoftwareVideoEncoder::encode and x264's slice
//   threads, divided by the rows' 6 seconds of frames).
// - withNeighbours: the fastest preset on four processors shared with busy
//   processes (a shell loop each), one picture each frame interval, with a
//   given number of threads inside one frame (0: the stream's choice): the
//   mean, 95th percentile and longest encode, and "rate_fps", the steady
//   rate the rate policy settles at for these encodes. Shows which thread
//   count keeps the steadiest rate when other programs take processors.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>

#include "HostCore/Media/VideoEncoder.h"
#include "HostCore/Media/VideoPresetPolicy.h"
#include "HostCore/Media/VideoRatePolicy.h"
#include "HostCore/Media/testing/DesktopClip.h"
#include "HostCore/Media/testing/FrameKind.h"
#include "HostCore/Media/testing/PictureChecks.h"
#include "HostCore/Media/testing/TextClips.h"
#include "HostCore/Media/testing/VideoDecoder.h"
#include "common/testing/BusyNeighbours.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

double processSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    const std::size_t rank = static_cast<std::size_t>(std::ceil(q * double(v.size()))) - 1;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(rank), v.end());
    return v[rank];
}

// Restricts the calling thread (and the threads it starts) to the first
// `cores` processors it may use, for the life of the object.
class Affinity {
public:
    explicit Affinity(int cores) {
        sched_getaffinity(0, sizeof saved_, &saved_);
        if (cores <= 0) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        sched_setaffinity(0, sizeof set, &set);
    }
    ~Affinity() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_;
};

struct Shape {
    int width, height, fps;
};

enum class Content { desktop, flat };

// Frame `index` of a flat screen in NV12: one colour, a 200x200 square of
// another walking across it.
void drawFlat(int width, int height, int index, platform::CapturedImage& image) {
    testing::shapeNv12(image, width, height);
    std::fill(image.planes[0].bytes.begin(), image.planes[0].bytes.end(), 70);
    for (std::size_t i = 0; i < image.planes[1].bytes.size(); i += 2) {
        image.planes[1].bytes[i] = 160;
        image.planes[1].bytes[i + 1] = 100;
    }
    const int side = 200 * std::max(1, height / 1080);
    const int x0 = ((index * 24) % (width - side)) & ~1, y0 = ((index * 13) % (height - side)) & ~1;
    for (int y = y0; y < y0 + side; ++y) {
        std::memset(image.planes[0].bytes.data() + std::size_t(y) * std::size_t(width) + std::size_t(x0), 180,
                    std::size_t(side));
        if (y % 2 == 0)
            for (int x = x0; x < x0 + side; x += 2) {
                std::uint8_t* uv = image.planes[1].bytes.data() + std::size_t(y / 2) * std::size_t(width) + std::size_t(x);
                uv[0] = 60;
                uv[1] = 170;
            }
    }
}

// Encodes `frames` frames after `warmup` unmeasured ones, the policy
// adapting the preset throughout (unless `fixed`).
void encodeTime(benchmark::State& state, VideoCodec codec, Shape shape, int cores, Content content) {
    Affinity affinity(cores);
    testing::DesktopClip clip(shape.width, shape.height);
    VideoEncoder::Settings settings{shape.width, shape.height, shape.fps, 20000 * shape.height / 1080, codec, 2};
    settings.threads = cores;
    const bool adapt = cores == 0;
    VideoPresetPolicy policy;
    common::BufferPool buffers;
    const int warmup = adapt ? shape.fps * 4 : 10, frames = shape.fps * 4;
    std::vector<double> ms;
    std::size_t bytes = 0;
    platform::CapturedImage image, planar;
    for (auto _ : state) {
        auto encoder = softwareVideoEncoders()(settings, buffers).value();
        ms.clear();
        for (int i = 0; i < warmup + frames; ++i) {
            if (content == Content::flat)
                drawFlat(shape.width, shape.height, i, image);
            else
                clip.draw(i, image);
            // The picture as the capture would hand it to this encoder.
            const bool i420 = encoder->inputFormat() == platform::CapturePixelFormat::i420;
            if (i420) testing::toI420(image, planar);
            const auto started = Clock::now();
            auto out = encoder->encode(i420 ? planar : image, 1.0 + double(i) / shape.fps, i == 0);
            const double took = std::chrono::duration<double>(Clock::now() - started).count();
            const bool keyframe = out.frame && out.frame->isKeyframe;
            if (adapt)
                if (auto next = policy.noteEncode(took, shape.fps, keyframe, encoder->threads())) encoder->setPreset(*next);
            if (i >= warmup) {
                ms.push_back(took * 1000);
                if (out.frame) bytes += out.frame->data.size();
            }
        }
        state.SetIterationTime(std::accumulate(ms.begin(), ms.end(), 0.0) / 1000);
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["budget_ms"] = 1000.0 / shape.fps;
    state.counters["preset"] = double(static_cast<int>(policy.preset()));
    state.counters["kB/frame"] = double(bytes) / 1000 / double(frames) / double(state.iterations());
}

// The clips of the quality benchmark.
// pages: the terminal held still and paged a whole screen on at once
// every half second (every macroblock changes in one frame, then none).
enum class Clip { desktop, terminal, editor, pages };

const char* clipName(Clip clip) {
    return clip == Clip::desktop    ? "desktop"
           : clip == Clip::terminal ? "terminal"
           : clip == Clip::editor   ? "editor"
                                    : "pages";
}

// SSIM of two luma planes over 8x8 windows stepped by 4 (the usual
// constants for 8-bit samples), averaged.
double lumaSsim(const std::uint8_t* a, int strideA, const std::uint8_t* b, int strideB, int width, int height) {
    constexpr double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
    double sum = 0;
    int windows = 0;
    for (int y = 0; y + 8 <= height; y += 4)
        for (int x = 0; x + 8 <= width; x += 4) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) {
                    const double va = a[(y + j) * strideA + x + i], vb = b[(y + j) * strideB + x + i];
                    sa += va;
                    sb += vb;
                    saa += va * va;
                    sbb += vb * vb;
                    sab += va * vb;
                }
            const double ma = sa / 64, mb = sb / 64;
            const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb, cov = sab / 64 - ma * mb;
            sum += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++windows;
        }
    return windows ? sum / windows : 1;
}

// PSNR (over Y, U and V, and of Y alone) and SSIM (of Y) of the decoded
// clip against the source at 1080p60 and `kbps`. `preset`: a fixed preset,
// or none for the policy; "encoder_cores" is the process's processor time
// inside the encodes per second of the clip. The summary says the clip's
// figures, and for the terminal the target (36 dB at 20 Mbit/s for at most
// 1.25 times ultrafast's processor time).
void quality(benchmark::State& state, VideoCodec codec, std::optional<EncoderPreset> preset, bool former, Clip which,
             int kbps) {
    const Shape shape{1920, 1080, 60};
    const int frames = 360;
    testing::DesktopClip desktop(shape.width, shape.height);
    testing::TextClip text(which == Clip::editor ? testing::TextClip::Kind::editor : testing::TextClip::Kind::terminal,
                           shape.width, shape.height);
    const auto draw = [&](int i, platform::CapturedImage& image) {
        if (which == Clip::desktop)
            desktop.draw(i, image);
        else if (which == Clip::pages)
            text.draw(i / 30 * (shape.height / 18), image);
        else
            text.draw(i, image);
    };
    VideoEncoder::Settings settings{shape.width, shape.height, shape.fps, kbps, codec, 2};
    // The former fixed settings: ultrafast; x264 on four threads, x265 on its
    // default pool (every processor).
    if (former && codec == VideoCodec::h264) settings.threads = 4;
    if (preset) settings.preset = *preset;
    const bool chosen = !preset;
    double psnr = 0, psnrY = 0, ssim = 0, encoderSeconds = 0, kbpsOut = 0;
    std::vector<double> encodeMs;
    // Each frame's size after the first (a keyframe) in frame intervals of
    // the set rate: on the LAN the buffer is one interval, so a frame above
    // 1 delays the picture.
    std::vector<double> intervals;
    const double intervalBytes = double(kbps) * 1000 / 8 / shape.fps;
    int changes = 0;
    VideoPresetPolicy policy;
    common::BufferPool buffers;
    for (auto _ : state) {
        auto encoder = softwareVideoEncoders()(settings, buffers).value();
        testing::VideoDecoder decoder(codec);
        platform::CapturedImage image, source, planar;
        double squared[3] = {0, 0, 0}, ssimSum = 0;
        std::size_t samples[3] = {0, 0, 0};
        int decoded = 0;
        std::size_t bytes = 0;
        const auto started = Clock::now();
        for (int i = 0; i < frames; ++i) {
            draw(i, image);
            const bool i420 = encoder->inputFormat() == platform::CapturePixelFormat::i420;
            if (i420) testing::toI420(image, planar);
            const auto t0 = Clock::now();
            const double cpu0 = processSeconds();
            auto out = encoder->encode(i420 ? planar : image, 1.0 + double(i) / shape.fps, i == 0);
            encoderSeconds += processSeconds() - cpu0;
            const double took = std::chrono::duration<double>(Clock::now() - t0).count();
            encodeMs.push_back(took * 1000);
            if (chosen)
                if (auto next = policy.noteEncode(took, shape.fps, out.frame && out.frame->isKeyframe, encoder->threads())) {
                    encoder->setPreset(*next);
                    ++changes;
                }
            if (!out.frame) continue;
            bytes += out.frame->data.size();
            if (i > 0) intervals.push_back(double(out.frame->data.size()) / intervalBytes);
            draw(i, source);
            decoder.decode(out.frame->data, [&](const testing::DecodedPicture& p) {
                ++decoded;
                const int w = p.width, h = p.height;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const int e = int(p.planes[0][y * p.strides[0] + x]) - source.planes[0].bytes[std::size_t(y) * w + x];
                        squared[0] += e * e;
                    }
                for (int y = 0; y < h / 2; ++y)
                    for (int x = 0; x < w / 2; ++x)
                        for (int c = 1; c <= 2; ++c) {
                            const int e = int(p.planes[c][y * p.strides[c] + x]) -
                                          source.planes[1].bytes[std::size_t(y) * w + 2 * x + (c - 1)];
                            squared[c] += e * e;
                        }
                samples[0] += std::size_t(w) * h;
                samples[1] += std::size_t(w / 2) * (h / 2);
                samples[2] += std::size_t(w / 2) * (h / 2);
                // SSIM on every sixth picture (it is slow unoptimised).
                if (i % 6 == 0) ssimSum += lumaSsim(p.planes[0], p.strides[0], source.planes[0].bytes.data(), w, w, h);
            });
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        auto toPsnr = [](double mse) { return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse); };
        psnrY = toPsnr(squared[0] / double(std::max<std::size_t>(samples[0], 1)));
        psnr = toPsnr((squared[0] + squared[1] + squared[2]) /
                      double(std::max<std::size_t>(samples[0] + samples[1] + samples[2], 1)));
        ssim = ssimSum / double((frames + 5) / 6);
        kbpsOut = double(bytes) * 8 / 1000 / (double(frames) / shape.fps);
        state.counters["decoded"] = decoded;
        state.counters["decode_errors"] = decoder.errors();
    }
    const double cores =
        encoderSeconds / (double(frames) / shape.fps) / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["psnr_dB"] = psnr;
    state.counters["psnr_y_dB"] = psnrY;
    state.counters["ssim_y"] = ssim;
    state.counters["preset"] = double(static_cast<int>(chosen ? policy.preset() : *preset));
    state.counters["preset_changes"] = changes;
    state.counters["encode_p95_ms"] = percentile(encodeMs, 0.95);
    state.counters["encoder_cores"] = cores;
    state.counters["kbps"] = kbpsOut;
    state.counters["over_1x"] = double(std::count_if(intervals.begin(), intervals.end(), [](double x) { return x > 1; })) /
                                double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["over_2x"] = double(std::count_if(intervals.begin(), intervals.end(), [](double x) { return x > 2; })) /
                                double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["p99_x"] = percentile(intervals, 0.99);
    state.counters["max_x"] = percentile(intervals, 1.0);
    char summary[220];
    std::snprintf(summary, sizeof summary, "%s at %d Mbit/s, %s: %.1f dB, SSIM %.4f, %.0f kbit/s, %.3f cores%s",
                  clipName(which), kbps / 1000, presetName(chosen ? policy.preset() : *preset), psnr, ssim, kbpsOut,
                  cores,
                  which == Clip::terminal ? " (target 36 dB for at most 1.25x ultrafast's cores)" : "");
    state.SetLabel(summary);
}

void withNeighbours(benchmark::State& state, VideoCodec codec, Shape shape) {
    const int threads = int(state.range(0)), neighbours = int(state.range(1));
    Affinity affinity(4);
    testing::DesktopClip clip(shape.width, shape.height);
    VideoEncoder::Settings settings{shape.width, shape.height, shape.fps, 20000 * shape.height / 1080, codec, 2};
    settings.threads = threads;
    common::BufferPool buffers;
    const int warmup = shape.fps / 2, frames = shape.fps * 5;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / shape.fps));
    std::vector<double> ms;
    int used = 0, rate = shape.fps;
    platform::CapturedImage image, planar;
    for (auto _ : state) {
        common::testing::BusyNeighbours busy(neighbours);
        auto encoder = softwareVideoEncoders()(settings, buffers).value();
        used = encoder->threads();
        VideoRatePolicy policy(shape.fps);
        ms.clear();
        auto slot = Clock::now();
        for (int i = 0; i < warmup + frames; ++i) {
            clip.draw(i, image);
            const bool i420 = encoder->inputFormat() == platform::CapturePixelFormat::i420;
            if (i420) testing::toI420(image, planar);
            std::this_thread::sleep_until(slot);
            const auto started = Clock::now();
            auto out = encoder->encode(i420 ? planar : image, 1.0 + double(i) / shape.fps, i == 0);
            const double took = std::chrono::duration<double>(Clock::now() - started).count();
            slot = std::max(slot + interval, Clock::now());
            if (i < warmup) continue;
            ms.push_back(took * 1000);
            policy.noteEncode(took, out.frame && out.frame->isKeyframe);
        }
        rate = policy.fps();
        state.SetIterationTime(std::accumulate(ms.begin(), ms.end(), 0.0) / 1000);
    }
    state.counters["threads"] = used;
    state.counters["mean_ms"] = std::accumulate(ms.begin(), ms.end(), 0.0) / double(std::max<std::size_t>(ms.size(), 1));
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["rate_fps"] = rate;
}

// What changes on the screen in `changedOnly`.
enum class Change { pointer, line, whole };

// Encodes a picture every frame interval in which only `change` changes:
// the pointer moving over a still desktop (the clip's first frame), one line
// of text being typed (a letter more each frame), or the whole clip moving.
// With `hints` the encoder is told where the picture changed (the capture's
// damage), and a second encoder that is not (every picture whole, as
// before) takes the same pictures alongside, the two in turns, so that both
// figures come from the same moments of a machine whose load varies; without
// it only the one that encodes whole pictures runs. Measures each encode
// (median, 95th percentile) and the process's processor time per second of
// the stream ("encoder_cores"; "whole_cores" the other's), on the threads
// the stream would choose.
void changedOnly(benchmark::State& state, Shape shape, Change change, bool hints, double target) {
    testing::DesktopClip clip(shape.width, shape.height);
    VideoEncoder::Settings settings{shape.width, shape.height, shape.fps, 20000 * shape.height / 1080,
                                    VideoCodec::h264, 2};
    settings.skipsUnchanged = hints;
    VideoEncoder::Settings whole = settings;
    whole.skipsUnchanged = false;
    common::BufferPool buffers;
    const int warmup = shape.fps, frames = shape.fps * 5;
    // [0]: the encoder measured; [1]: whole pictures alongside.
    std::vector<double> ms[2];
    double cpu[2] = {0, 0};
    std::size_t bytes = 0;
    // Pictures the encoder sent as copy pictures of its own (a picture
    // parameter set first), and the encode times of those x264 took.
    int copies = 0;
    std::vector<double> x264ms;
    platform::CapturedImage image;
    for (auto _ : state) {
        std::unique_ptr<VideoEncoder> encoders[2] = {softwareVideoEncoders()(settings, buffers).value(), nullptr};
        const char* alone = std::getenv("TOLVANE_BENCH_ALONE");
        if (hints && !(alone && std::strcmp(alone, "1") == 0))
            encoders[1] = softwareVideoEncoders()(whole, buffers).value();
        clip.draw(0, image);
        const platform::CapturedImage still = image;
        for (auto& m : ms) m.clear();
        cpu[0] = cpu[1] = 0;
        bytes = 0;
        copies = 0;
        x264ms.clear();
        std::optional<platform::PictureRect> pointerWas;
        for (int i = 0; i < warmup + frames; ++i) {
            ChangedArea changed = std::vector<platform::PictureRect>{};
            if (change == Change::whole) {
                clip.draw(i, image);
                changed.reset();
            } else if (change == Change::pointer) {
                // Where the pointer was is the still desktop again.
                if (pointerWas)
                    for (int row = pointerWas->top; row < pointerWas->bottom; ++row)
                        std::memcpy(image.planes[0].bytes.data() + std::size_t(row) * std::size_t(shape.width) +
                                        std::size_t(pointerWas->left),
                                    still.planes[0].bytes.data() + std::size_t(row) * std::size_t(shape.width) +
                                        std::size_t(pointerWas->left),
                                    16);
                const double a = double(i) / shape.fps;
                const int x = int(shape.width / 2 + shape.width / 3 * std::sin(a * 1.3));
                const int y = int(shape.height / 2 + shape.height / 3 * std::sin(a * 2.1));
                testing::drawPointer(image, x, y);
                if (pointerWas) changed->push_back(*pointerWas);
                changed->push_back(testing::pointerRect(x, y));
                pointerWas = testing::pointerRect(x, y);
            } else {
                // A letter (8x14, dark on the light panel) more each frame,
                // in one line across the middle of the screen.
                const int letter = i % (shape.width / 2 / 9);
                const int x = shape.width / 4 + letter * 9, y = shape.height / 2;
                for (int row = 0; row < 14; ++row)
                    for (int col = 0; col < 8; ++col)
                        image.planes[0].bytes[std::size_t(y + row) * std::size_t(shape.width) + std::size_t(x + col)] =
                            ((row * 7 + col * 3 + i) % 5) < 2 ? 30 : 220;
                changed->push_back({x, y, x + 8, y + 14});
            }
            for (int turn = 0; turn < 2; ++turn) {
                const int k = (i + turn) % 2;  // which goes first changes every frame
                if (!encoders[k]) continue;
                const auto started = Clock::now();
                const double cpu0 = processSeconds();
                auto out = encoders[k]->encode(image, 1.0 + double(i) / shape.fps, i == 0, changed);
                const double took = std::chrono::duration<double>(Clock::now() - started).count();
                if (i < warmup) continue;
                cpu[k] += processSeconds() - cpu0;
                ms[k].push_back(took * 1000);
                if (k == 0 && out.frame) {
                    bytes += out.frame->data.size();
                    if (testing::frameKind(*out.frame) == 'c')
                        ++copies;
                    else
                        x264ms.push_back(took * 1000);
                }
            }
        }
        state.SetIterationTime(std::accumulate(ms[0].begin(), ms[0].end(), 0.0) / 1000);
    }
    const double seconds = double(frames) / shape.fps;
    const double cores = cpu[0] / seconds, wholeCores = cpu[1] / seconds;
    state.counters["median_ms"] = percentile(ms[0], 0.5);
    state.counters["p95_ms"] = percentile(ms[0], 0.95);
    state.counters["encoder_cores"] = cores;
    state.counters["kB/frame"] = double(bytes) / 1000 / double(frames);
    const double meanMs = std::accumulate(ms[0].begin(), ms[0].end(), 0.0) / double(std::max<std::size_t>(ms[0].size(), 1));
    state.counters["mean_ms"] = meanMs;
    state.counters["copy_pictures"] = copies;
    state.counters["x264_median_ms"] = percentile(x264ms, 0.5);
    char summary[300];
    if (change == Change::pointer)
        std::snprintf(summary, sizeof summary,
                      "pointer over a still desktop: encoder %.3f cores (target %.2f); %d of %d pictures copy pictures",
                      cores, target, copies, frames);
    else if (change == Change::line)
        std::snprintf(summary, sizeof summary,
                      "one-line change: mean encode %.2f ms a picture (target %.1f ms); %d of %d pictures copy "
                      "pictures, x264's median %.2f ms",
                      meanMs, target, copies, frames, percentile(x264ms, 0.5));
    else
        std::snprintf(summary, sizeof summary, "full-screen change: median encode %.2f ms, %.3f cores%s",
                      percentile(ms[0], 0.5), cores, hints ? " (target: no more than whole pictures)" : "");
    std::string label = summary;
    if (hints) {
        state.counters["whole_cores"] = wholeCores;
        state.counters["whole_median_ms"] = percentile(ms[1], 0.5);
        char alongside[120];
        std::snprintf(alongside, sizeof alongside, "; whole pictures alongside: median %.2f ms, %.3f cores",
                      percentile(ms[1], 0.5), wholeCores);
        label += alongside;
    } else {
        label += " [whole pictures]";
    }
    state.SetLabel(label);
}

constexpr Shape k1080p60{1920, 1080, 60};
constexpr Shape k2160p30{3840, 2160, 30};
constexpr Shape k2160p60{3840, 2160, 60};

BENCHMARK_CAPTURE(encodeTime, h264_1080p60, VideoCodec::h264, k1080p60, 0, Content::desktop)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeTime, h264_1080p60_flat, VideoCodec::h264, k1080p60, 0, Content::flat)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeTime, hevc_1080p60, VideoCodec::hevc, k1080p60, 0, Content::desktop)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeTime, h264_2160p30, VideoCodec::h264, k2160p30, 0, Content::desktop)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeTime, h264_1080p60_cores_2, VideoCodec::h264, k1080p60, 2, Content::desktop)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeTime, hevc_1080p60_cores_2, VideoCodec::hevc, k1080p60, 2, Content::desktop)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The targets: a pointer over a still desktop at most a tenth of a core;
// a one-line change at 4K at most 2 ms; a whole change no slower than whole
// pictures.
BENCHMARK_CAPTURE(changedOnly, pointer_1080p60, k1080p60, Change::pointer, true, 0.10)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(changedOnly, pointer_1080p60_whole, k1080p60, Change::pointer, false, 0.10)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(changedOnly, line_2160p60, k2160p60, Change::line, true, 2.0)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(changedOnly, line_2160p60_whole, k2160p60, Change::line, false, 2.0)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(changedOnly, whole_1080p60, k1080p60, Change::whole, true, 0)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(changedOnly, whole_1080p60_whole, k1080p60, Change::whole, false, 0)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(quality, h264_former_ultrafast, VideoCodec::h264, EncoderPreset::ultrafast, true, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_desktop_chosen, VideoCodec::h264, std::nullopt, false, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_desktop_ultrafast, VideoCodec::h264, EncoderPreset::ultrafast, false, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_desktop_ultrafastHex, VideoCodec::h264, EncoderPreset::ultrafastHex, false, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_desktop_superfast, VideoCodec::h264, EncoderPreset::superfast, false, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_desktop_veryfast, VideoCodec::h264, EncoderPreset::veryfast, false, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_terminal_chosen, VideoCodec::h264, std::nullopt, false, Clip::terminal, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_terminal_ultrafast, VideoCodec::h264, EncoderPreset::ultrafast, false, Clip::terminal, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_terminal_ultrafastHex, VideoCodec::h264, EncoderPreset::ultrafastHex, false, Clip::terminal, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_terminal_superfast, VideoCodec::h264, EncoderPreset::superfast, false, Clip::terminal, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_terminal_veryfast, VideoCodec::h264, EncoderPreset::veryfast, false, Clip::terminal, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_editor_chosen, VideoCodec::h264, std::nullopt, false, Clip::editor, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_editor_ultrafast, VideoCodec::h264, EncoderPreset::ultrafast, false, Clip::editor, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_pages_ultrafast, VideoCodec::h264, EncoderPreset::ultrafast, false, Clip::pages, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_editor_ultrafastHex, VideoCodec::h264, EncoderPreset::ultrafastHex, false, Clip::editor, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_editor_superfast, VideoCodec::h264, EncoderPreset::superfast, false, Clip::editor, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_editor_veryfast, VideoCodec::h264, EncoderPreset::veryfast, false, Clip::editor, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_desktop_faster, VideoCodec::h264, EncoderPreset::faster, false, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_desktop_fast, VideoCodec::h264, EncoderPreset::fast, false, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, h264_desktop_medium, VideoCodec::h264, EncoderPreset::medium, false, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, hevc_former_ultrafast, VideoCodec::hevc, EncoderPreset::ultrafast, true, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, hevc_desktop_chosen, VideoCodec::hevc, std::nullopt, false, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, hevc_desktop_superfast, VideoCodec::hevc, EncoderPreset::superfast, false, Clip::desktop, 10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quality, hevc_terminal_chosen, VideoCodec::hevc, std::nullopt, false, Clip::terminal, 20000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(withNeighbours, h264_2160p60, VideoCodec::h264, k2160p60)
    ->ArgNames({"threads", "neighbours"})
    ->ArgsProduct({{0, 6, 8}, {0, 2}})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(withNeighbours, hevc_1080p60, VideoCodec::hevc, k1080p60)
    ->ArgNames({"threads", "neighbours"})
    ->ArgsProduct({{0, 2, 8}, {0, 2}})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane
