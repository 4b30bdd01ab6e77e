#include "Platform/linux/shared/PipeWireVideo.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "Platform/linux/testing/AskWhile.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/PipeWirePainter.h"
#include "common/testing/PipeWireSession.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::PipeWireSession;
using common::testing::waitFor;
using testing::PipeWirePainter;
using namespace std::chrono_literals;

constexpr int kWidth = 640, kHeight = 480;
constexpr PipeWirePainter::Colours kQuadrants{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

// The painter's node opened as a picture source, as a compositor's cast is.
common::StatusOr<std::unique_ptr<CompositorPictureSource>> openPainted(common::IoLoop& loop, const std::string& socket,
                                                                      std::uint32_t node, bool takesPictures = true) {
    PipeWireTarget target;
    target.socketPath = socket;
    target.nodeId = node;
    target.takesPictures = takesPictures;
    return openPipeWireVideo(loop, target);
}

// The same, on a loop of the test's own.
common::Status openPainted(testing::SourceOnLoop& source, const std::string& socket, std::uint32_t node,
                           bool takesPictures = true) {
    return source.open([&](common::IoLoop& loop) { return openPainted(loop, socket, node, takesPictures); });
}

// A deadline well past any picture the painter is asked for.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 5s; }

// A stream of the painter's node, as a compositor's screen cast is streamed,
// keeping only the last picture (as the pipeline does, so that the converter
// writes its images again) and counting what it delivers.
struct Stream {
    std::mutex mutex;
    std::condition_variable arrived;
    std::shared_ptr<const CapturedImage> last;
    int complete = 0;
    int idle = 0;
    std::unique_ptr<ScreenCapture::Stream> stream;

    Stream(const std::string& socket, std::uint32_t node, double interval = 1.0 / 60) {
        auto open = [socket, node](common::IoLoop& loop, std::uint32_t, bool) {
            return openPainted(loop, socket, node);
        };
        auto settings = testing::testSettings(kWidth, kHeight);
        settings.minimumFrameInterval = interval;
        stream = makeCompositorCaptureStream(
            "pipewire.video", open, 1, settings,
            [this](CaptureFrameStatus status, std::shared_ptr<const CapturedImage> image) {
                std::lock_guard guard(mutex);
                if (status == CaptureFrameStatus::idle) ++idle;
                if (status != CaptureFrameStatus::complete) return;
                last = std::move(image);
                ++complete;
                arrived.notify_all();
            },
            nullptr);
    }
    ~Stream() { stream->stop(); }
    std::shared_ptr<const CapturedImage> picture() {
        std::lock_guard guard(mutex);
        return last;
    }
    std::pair<int, int> counts() {
        std::lock_guard guard(mutex);
        return {complete, idle};
    }
};

int lumaAt(const CapturedImage& image, int x, int y) {
    return image.planes[0].bytes[std::size_t(y) * image.planes[0].stride + std::size_t(x)];
}

// A video source that answers what it is told and notes when it goes.
class ToldVideo final : public CompositorPictureSource {
public:
    ToldVideo(common::StatusOr<Next> answer, int* asked, std::vector<std::string>* gone)
        : answer_(std::move(answer)), asked_(asked), gone_(gone) {}
    ~ToldVideo() override { gone_->push_back("video"); }
    void ask(const Ask&, Answer answer) override {
        ++*asked_;
        answer(answer_, {});
    }
    void cancel() override {}
    bool followsRefresh() const override { return true; }

private:
    common::StatusOr<Next> answer_;
    int* asked_;
    std::vector<std::string>* gone_;
};

TEST(CastPictures, TheCastsEndComesFirstAndTheVideosFailuresAreToldInContext) {
    using Next = CompositorPictureSource::Next;
    struct Case {
        const char* name;
        common::Status cast;  // what the check says
        common::StatusOr<Next> video;
        std::string context;
        bool videoAsked;
        common::StatusCode code;
        std::string text;
    };
    const Case cases[] = {
        {"closed cast", common::Status::unavailable("the portal closed the screen cast"),
         common::Status::notFound("the screen cast's PipeWire node went away"), "node 7: ", false,
         common::StatusCode::unavailable, "the portal closed the screen cast"},
        {"video failure", {}, common::Status::notFound("the screen cast's PipeWire node went away"), "node 7: ",
         true, common::StatusCode::notFound, "node 7: the screen cast's PipeWire node went away"},
        {"video failure, no context", {}, common::Status::timedOut("PipeWire node 7 sent no picture"), "", true,
         common::StatusCode::timedOut, "PipeWire node 7 sent no picture"},
        {"picture", {}, Next::picture, "node 7: ", true, common::StatusCode::ok, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        std::vector<std::string> gone;
        auto source = castPictures(std::shared_ptr<void>(new int(0),
                                                         [&gone](void* p) {
                                                             delete static_cast<int*>(p);
                                                             gone.push_back("cast");
                                                         }),
                                   std::make_unique<ToldVideo>(c.video, &asked, &gone),
                                   [&c] { return c.cast; }, c.context);
        std::optional<common::StatusOr<Next>> answered;
        source->ask({}, [&](const common::StatusOr<Next>& next, const CompositorPictureSource::Picture&) {
            answered = next;
        });
        ASSERT_TRUE(answered) << "no answer at once";
        const auto next = *answered;
        EXPECT_EQ(asked, c.videoAsked ? 1 : 0);
        EXPECT_EQ(next.status().code(), c.code);
        if (next.ok()) {
            EXPECT_EQ(*next, Next::picture);
        } else {
            EXPECT_EQ(next.status().text(), c.text);
        }
        source.reset();
        EXPECT_EQ(gone, (std::vector<std::string>{"video", "cast"})) << "the cast went before its picture's consumer";
    }
}

// The cast's close comes as an event: told once through whenEnded, with the
// cast's reason, ahead of the video's own end that follows it (its node
// going), and an ask after it is answered with it without asking the video.
TEST(CastPictures, TheCastsCloseIsToldAsItComesAndOnce) {
    using Next = CompositorPictureSource::Next;
    int asked = 0;
    std::vector<std::string> gone;
    std::function<void(const common::Status&)> closeCast;
    auto source = castPictures(
        std::shared_ptr<void>(new int(0), [](void* p) { delete static_cast<int*>(p); }),
        std::make_unique<ToldVideo>(Next::picture, &asked, &gone), nullptr, "node 7: ",
        [&](std::function<void(const common::Status&)> ended) { closeCast = std::move(ended); });
    std::vector<std::string> ended;
    source->whenEnded([&](const common::Status& why) { ended.push_back(why.text()); });
    ASSERT_TRUE(closeCast) << "the cast is not watched";
    std::optional<common::StatusOr<Next>> answered;
    source->ask({}, [&](const common::StatusOr<Next>& next, const CompositorPictureSource::Picture&) { answered = next; });
    ASSERT_TRUE(answered && answered->ok());
    EXPECT_TRUE(ended.empty());
    closeCast(common::Status::unavailable("GNOME closed the screen cast"));
    closeCast(common::Status::unavailable("GNOME closed the screen cast"));
    EXPECT_EQ(ended, std::vector<std::string>{"GNOME closed the screen cast"});
    answered.reset();
    source->ask({}, [&](const common::StatusOr<Next>& next, const CompositorPictureSource::Picture&) { answered = next; });
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status().text(), "GNOME closed the screen cast");
    EXPECT_EQ(asked, 1) << "an ended cast's video was asked";
    // What the cast's watch holds tells nothing once the pictures are gone.
    source.reset();
    closeCast(common::Status::unavailable("GNOME closed the screen cast"));
    EXPECT_EQ(ended.size(), 1u);
}

TEST(PipeWireVideo, TheCompositorsDamageLimitsTheWorkYetEachPictureIsWhole) {
    std::string why;
    auto session = PipeWireSession::start(&why);
    if (!session) GTEST_SKIP() << why;
    auto painter = PipeWirePainter::start(session->pipeWireSocket(), kWidth, kHeight, kQuadrants, why, true);
    ASSERT_TRUE(painter) << why;
    Stream stream(session->pipeWireSocket(), painter->nodeId());
    ASSERT_TRUE(stream.stream->start().ok());
    const auto settings = testing::testSettings(kWidth, kHeight);
    ASSERT_TRUE(waitFor([&] {
        const auto image = stream.picture();
        return image && testing::showsQuadrants(*image, kQuadrants, settings);
    }));

    // Buffers keep coming with no damage: nothing is delivered but idle,
    // save the whole picture that follows each buffer lost on the way (its
    // damage went with it), which a busy machine makes now and then.
    std::this_thread::sleep_for(200ms);
    const auto before = stream.counts();
    const auto sent = painter->framesSent();
    // At least twenty such buffers, however busy the machine.
    EXPECT_TRUE(common::testing::waitFor([&] { return painter->framesSent() >= sent + 20; }, 10s))
        << painter->framesSent() - sent;
    EXPECT_TRUE(waitFor([&] { return stream.counts().second >= before.second + 3; }, 10s))
        << stream.counts().first - before.first << " pictures, " << stream.counts().second - before.second << " idle";
    const auto after = stream.counts();
    const auto buffers = painter->framesSent() - sent;
    EXPECT_LE(4 * (after.first - before.first), int(buffers))
        << after.first - before.first << " pictures and " << after.second - before.second << " idle from " << buffers
        << " buffers without damage";

    // Bands of rows in turn, each a buffer's only damage: every picture
    // shows all of them so far, and the last is the whole node's picture.
    struct Band {
        int top, bottom;
        std::uint32_t colour;
    };
    const Band bands[] = {{100, 110, 0x000000}, {0, 2, 0xFFFFFF}, {479, 480, 0x000000}, {101, 103, 0xFFFFFF},
                          {301, 302, 0x000000}};
    for (std::size_t i = 0; i < std::size(bands); ++i) {
        SCOPED_TRACE(i);
        painter->paintRows(bands[i].top, bands[i].bottom, bands[i].colour);
        ASSERT_TRUE(waitFor([&] {
            const auto image = stream.picture();
            if (!image) return false;
            for (std::size_t k = 0; k <= i; ++k) {
                bool covered = false;
                for (std::size_t j = k + 1; j <= i; ++j)
                    covered = covered || (bands[j].top <= bands[k].top && bands[k].top < bands[j].bottom);
                const int want = bands[k].colour == 0 ? 16 : 235;
                if (!covered && std::abs(lumaAt(*image, 50, bands[k].top) - want) > 2) return false;
            }
            return true;
        }, 5s));
    }
    // A change whose buffer was lost on the way (its damage with it) still
    // comes: the gap in the buffers' numbers makes the next picture whole.
    painter->paintRowsInALostBuffer(400, 404, 0x000000);
    EXPECT_TRUE(waitFor([&] {
        const auto image = stream.picture();
        return image && std::abs(lumaAt(*image, 50, 400) - 16) <= 2;
    }, 5s));
    std::this_thread::sleep_for(200ms);
    const auto shown = stream.picture();
    stream.stream->stop();
    Stream fresh(session->pipeWireSocket(), painter->nodeId());
    ASSERT_TRUE(fresh.stream->start().ok());
    ASSERT_TRUE(waitFor([&] { return fresh.picture() != nullptr; }));
    EXPECT_EQ(shown->planes, fresh.picture()->planes);
}

// The first picture is read whole (nothing is known of its damage yet); a
// buffer that arrives while it is read brings its own damage, which counts
// for the next picture rather than being lost with the unknown state.
TEST(PipeWireVideo, ABufferArrivingWhileAWholePictureIsReadKeepsItsDamage) {
    std::string why;
    auto session = PipeWireSession::start(&why);
    if (!session) GTEST_SKIP() << why;
    auto painter = PipeWirePainter::start(session->pipeWireSocket(), kWidth, kHeight, kQuadrants, why, true);
    ASSERT_TRUE(painter) << why;
    testing::SourceOnLoop source("pipewire.video");
    const common::Status opened = openPainted(source, session->pipeWireSocket(), painter->nodeId());
    ASSERT_TRUE(opened.ok()) << opened.text();

    bool whole = false;
    const auto first = source.next(soon(), true, [&](const CompositorPictureSource::Picture& p) {
        whole = !p.changed.has_value();
        // While this picture is read, the painter sends a band in a buffer of
        // its own and more buffers after it.
        painter->paintRows(200, 204, 0x000000);
        const auto sent = painter->framesSent();
        EXPECT_TRUE(waitFor([&] { return painter->framesSent() >= sent + 3; })) << painter->framesSent() - sent;
    });
    ASSERT_EQ(testing::outcome(first), "picture");
    EXPECT_TRUE(whole);

    // The next picture shows the band and counts its rows as changed (or is
    // whole, when a buffer was lost on the way on a busy machine).
    bool covered = false;
    std::uint8_t red = 0xFF;
    const auto second = source.next(soon(), false, [&](const CompositorPictureSource::Picture& p) {
        covered = !p.changed;
        for (const auto& span : p.changed.value_or(std::span<const RowSpan>{}))
            covered = covered || (span.top <= 200 && 204 <= span.bottom);
        red = p.pixels[std::ptrdiff_t(201) * p.stride + 50 * 4 + 2];
    });
    ASSERT_EQ(testing::outcome(second), "picture") << "the band's buffer was taken for one that changed nothing";
    EXPECT_TRUE(covered);
    EXPECT_EQ(red, 0);
}

// The picture handed over last stays this side's, lent beside the next as
// the picture before, however many buffers the compositor sent between: a
// cast without damage is compared with it instead of with a copy.
TEST(PipeWireVideo, ThePictureBeforeIsLentBesideTheNextOne) {
    std::string why;
    auto session = PipeWireSession::start(&why);
    if (!session) GTEST_SKIP() << why;
    auto painter = PipeWirePainter::start(session->pipeWireSocket(), kWidth, kHeight, kQuadrants, why);
    ASSERT_TRUE(painter) << why;
    testing::SourceOnLoop source("pipewire.video");
    const common::Status opened = openPainted(source, session->pipeWireSocket(), painter->nodeId());
    ASSERT_TRUE(opened.ok()) << opened.text();
    const auto redAt = [](const std::uint8_t* pixels, int stride, int row) {
        return pixels[std::ptrdiff_t(row) * stride + 50 * 4 + 2];
    };

    bool lentFirst = true;
    ASSERT_EQ(testing::outcome(source.next(soon(), true, [&](const CompositorPictureSource::Picture& p) {
                  lentFirst = p.previous != nullptr;
              })),
              "picture");
    EXPECT_FALSE(lentFirst) << "nothing came before the first picture";
    // A band, then more buffers than the compositor has, all with the band.
    painter->paintRows(100, 104, 0x000000);
    const auto sent = painter->framesSent();
    ASSERT_TRUE(waitFor([&] { return painter->framesSent() >= sent + 8; }));
    std::optional<std::uint8_t> before, now;
    ASSERT_EQ(testing::outcome(source.next(soon(), false, [&](const CompositorPictureSource::Picture& p) {
                  if (p.previous) before = redAt(p.previous, p.stride, 101);
                  now = redAt(p.pixels, p.stride, 101);
              })),
              "picture");
    EXPECT_EQ(before, std::optional<std::uint8_t>(0xFF)) << "the picture before was not lent, or was drawn over";
    EXPECT_EQ(now, std::optional<std::uint8_t>(0));
}

// An ask `again` (new settings: the picture is converted whole) is lent the
// picture handed over before too, so that a comparer need not copy the
// picture to compare the next one with: the picture before a newer one, and
// where none came since (every later buffer failed), the picture itself.
TEST(PipeWireVideo, AnAskAgainIsLentThePictureBeforeToo) {
    std::string why;
    auto session = PipeWireSession::start(&why);
    if (!session) GTEST_SKIP() << why;
    auto painter = PipeWirePainter::start(session->pipeWireSocket(), kWidth, kHeight, kQuadrants, why);
    ASSERT_TRUE(painter) << why;
    testing::SourceOnLoop source("pipewire.video");
    const common::Status opened = openPainted(source, session->pipeWireSocket(), painter->nodeId());
    ASSERT_TRUE(opened.ok()) << opened.text();
    struct Asked {
        bool lent = false;
        std::uint8_t red = 0, redBefore = 0;  // in the band's rows
    };
    const auto ask = [&](bool again) {
        Asked a;
        EXPECT_EQ(testing::outcome(source.next(soon(), again, [&](const CompositorPictureSource::Picture& p) {
                      const auto at = std::ptrdiff_t(101) * p.stride + 50 * 4 + 2;
                      a.red = p.pixels[at];
                      a.lent = p.previous != nullptr;
                      if (p.previous) a.redBefore = p.previous[at];
                  })),
                  "picture");
        return a;
    };
    const auto framesPass = [&] {
        const auto sent = painter->framesSent();
        return waitFor([&] { return painter->framesSent() >= sent + 8; });
    };

    EXPECT_FALSE(ask(true).lent) << "nothing came before the first picture";
    painter->paintRows(100, 104, 0x000000);
    ASSERT_TRUE(framesPass());
    auto asked = ask(true);
    EXPECT_TRUE(asked.lent) << "with a newer picture";
    EXPECT_EQ(asked.redBefore, 0xFF);
    EXPECT_EQ(asked.red, 0);

    // From now on every buffer fails: the newest picture, once taken, is
    // the last.
    painter->corruptEvery(1);
    ASSERT_TRUE(framesPass());
    ASSERT_TRUE(source.next(std::chrono::steady_clock::now() + 100ms, false,
                             [](const CompositorPictureSource::Picture&) {}).ok());
    asked = ask(true);
    EXPECT_TRUE(asked.lent) << "with no newer picture";
    EXPECT_EQ(asked.redBefore, 0);
    EXPECT_EQ(asked.red, 0);
}

// A compositor that finds no free buffer when it draws drops that picture
// (Mutter sends the next only after its next redraw): the picture before is
// kept only where the node takes buffers enough, and while a picture is read
// slowly the compositor still has one to draw into, with the picture before
// kept or not.
TEST(PipeWireVideo, TheNodeAlwaysHasABufferToDrawInto) {
    std::string why;
    auto session = PipeWireSession::start(&why);
    if (!session) GTEST_SKIP() << why;
    struct Case {
        int mostBuffers;
        bool lent;
    };
    for (const Case& c : {Case{3, false}, Case{5, true}}) {
        SCOPED_TRACE(std::to_string(c.mostBuffers) + " buffers");
        auto painter =
            PipeWirePainter::start(session->pipeWireSocket(), kWidth, kHeight, kQuadrants, why, false, c.mostBuffers);
        ASSERT_TRUE(painter) << why;
        testing::SourceOnLoop source("pipewire.video");
        const common::Status opened = openPainted(source, session->pipeWireSocket(), painter->nodeId());
        ASSERT_TRUE(opened.ok()) << opened.text();

        ASSERT_EQ(testing::outcome(source.next(soon(), true, [](const CompositorPictureSource::Picture&) {})),
                  "picture");
        const auto first = painter->framesSent();
        ASSERT_TRUE(waitFor([&] { return painter->framesSent() >= first + 2; }));
        // A slow read (a loaded machine), with a change made while it goes on.
        std::uint64_t sentWhileRead = 0;
        bool lent = !c.lent;
        ASSERT_EQ(testing::outcome(source.next(soon(), false, [&](const CompositorPictureSource::Picture& p) {
                      lent = p.previous != nullptr;
                      const auto from = painter->framesSent();
                      painter->paintRows(100, 104, 0x000000);
                      std::this_thread::sleep_for(400ms);
                      sentWhileRead = painter->framesSent() - from;
                  })),
                  "picture");
        EXPECT_EQ(lent, c.lent);
        // The painter sends about thirty a second when it has a buffer.
        EXPECT_GE(sentWhileRead, 4u) << "the node had no buffer to draw into while a picture was read";
        std::optional<std::uint8_t> band;
        EXPECT_TRUE(waitFor([&] {
            const auto next = source.next(soon(), false, [&](const CompositorPictureSource::Picture& p) {
                band = p.pixels[std::ptrdiff_t(101) * p.stride + 50 * 4 + 2];
            });
            return next.ok() && band == std::optional<std::uint8_t>(0);
        })) << "the change made during the read never came";
    }
}

// Damage that comes after the picture the capture is about to read (in a
// buffer that holds no picture, marked corrupted) belongs to the next
// picture: a capture that reads less often than buffers come, as a lowered
// frame rate does, must not take it away with the picture before it, or the
// rows it names stay stale while later buffers say nothing changed there.
TEST(PipeWireVideo, DamageOfABufferWithoutAPictureCountsForTheNextPicture) {
    std::string why;
    auto session = PipeWireSession::start(&why);
    if (!session) GTEST_SKIP() << why;
    auto painter = PipeWirePainter::start(session->pipeWireSocket(), kWidth, kHeight, kQuadrants, why, true);
    ASSERT_TRUE(painter) << why;
    // Five pictures a second of the painter's thirty. (One stream only: a
    // second consumer of the node would make PipeWire hand out new buffers,
    // and the picture after that is read whole.)
    Stream stream(session->pipeWireSocket(), painter->nodeId(), 0.2);
    ASSERT_TRUE(stream.stream->start().ok());
    ASSERT_TRUE(waitFor([&] { return stream.picture() != nullptr; }));

    // A band of rows of its own in each buffer, every other buffer corrupted.
    struct Band {
        int top;
        int luma;
    };
    std::vector<Band> bands;
    painter->corruptEvery(2);
    for (int i = 0; i < 24; ++i) {
        const auto sent = painter->framesSent();
        const bool white = i % 2 != 0;
        painter->paintRows(8 + 19 * i, 12 + 19 * i, white ? 0xFFFFFF : 0x000000);
        bands.push_back({8 + 19 * i, white ? 235 : 16});
        ASSERT_TRUE(waitFor([&] { return painter->framesSent() > sent; }, 5s));
    }
    painter->corruptEvery(0);

    // Later buffers change nothing; the picture must come to show every band.
    std::vector<int> stale;
    EXPECT_TRUE(waitFor([&] {
        const auto shown = stream.picture();
        stale.clear();
        for (const auto& band : bands) {
            for (int row = band.top; row < band.top + 4; ++row) {
                if (!shown || std::abs(lumaAt(*shown, 50, row) - band.luma) > 2) {
                    stale.push_back(row);
                    break;
                }
            }
        }
        return stale.empty();
    }, 5s)) << "rows a corrupted buffer changed were never converted, from row " << stale.front();
}

// A consumer that only keeps a node alive takes the buffers it is sent and
// hands none back: the producer, finding no free buffer, sends nothing more
// (a compositor draws no picture for it), while the node stays streamed.
TEST(PipeWireVideo, AConsumerThatTakesNoPicturesLeavesTheProducerNoBufferToFill) {
    std::string why;
    auto session = PipeWireSession::start(&why);
    if (!session) GTEST_SKIP() << why;
    auto painter = PipeWirePainter::start(session->pipeWireSocket(), kWidth, kHeight, kQuadrants, why);
    ASSERT_TRUE(painter) << why;
    testing::SourceOnLoop keeper("pipewire.video");
    const common::Status opened = openPainted(keeper, session->pipeWireSocket(), painter->nodeId(), false);
    ASSERT_TRUE(opened.ok()) << opened.text();
    ASSERT_TRUE(waitFor([&] { return painter->framesSent() > 0; }, 5s));
    // The painter offers a buffer thirty times a second; a few go out until
    // every buffer is held.
    std::this_thread::sleep_for(500ms);
    const auto held = painter->framesSent();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(painter->framesSent(), held);
    EXPECT_LE(held, 8u);
    // It never has a picture to hand over, and the node has not gone.
    int used = 0;
    const auto next = keeper.next(std::chrono::steady_clock::now() + 100ms, true,
                                   [&](const CompositorPictureSource::Picture&) { ++used; });
    EXPECT_EQ(testing::outcome(next), "unchanged");
    EXPECT_EQ(used, 0);
}

// A cast whose node never sends its picture's format (here a daemon that
// takes the connection and never answers) ends the stream as timed out once
// the limit has passed, as an event on the stream's loop: not only when the
// ask under way (here one of half a minute, a long frame interval's) ends.
TEST(PipeWireVideo, ACastThatBringsNoPictureEndsTheStreamAsTimedOut) {
    common::testing::TempDir dir;
    const std::string socket = (dir / "pipewire-0").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket.data(), socket.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    auto open = [socket](common::IoLoop& loop, std::uint32_t, bool) { return openPainted(loop, socket, 42); };
    auto settings = testing::testSettings(kWidth, kHeight);
    settings.minimumFrameInterval = 30;
    testing::CapturedFrames frames;
    auto stream =
        makeCompositorCaptureStream("pipewire.video", open, 1, settings, frames.handler(), frames.stopHandler());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream->start().ok());
    const auto stopped = frames.waitForStop(15s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, "PipeWire node 42 sent no picture");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    stream->stop();
    ::close(listener);
}

}  // namespace
}  // namespace tolvane::platform
