#include "Platform/linux/shared/ComparedPictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "Platform/linux/shared/PipeWireVideo.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/PipeWirePainter.h"
#include "common/testing/PipeWireSession.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Next = CompositorPictureSource::Next;

// A picture of `width` x `height`, every pixel `value`, with room at each
// row's end (stride past the width).
struct RowCanvas {
    int width, height, stride;
    std::vector<std::uint8_t> bytes;
    RowCanvas(int w, int h, std::uint8_t value) : width(w), height(h), stride(w * 4 + 16), bytes(std::size_t(stride) * h, value) {}
    void paintRow(int y, std::uint8_t value) { std::fill_n(bytes.begin() + std::ptrdiff_t(y) * stride, width * 4, value); }
};

// Hands over what it is given at once, as a compositor's cast would with a
// picture waiting.
class ScriptedCast final : public CompositorPictureSource {
public:
    const RowCanvas* canvas = nullptr;
    std::optional<std::vector<RowSpan>> changed;
    // The picture lent beside it as the one before, where the cast still has it.
    const RowCanvas* before = nullptr;
    void ask(const Ask&, Answer answer) override {
        Picture p;
        p.pixels = canvas->bytes.data();
        p.stride = canvas->stride;
        p.width = canvas->width;
        p.height = canvas->height;
        if (changed) p.changed = *changed;
        if (before) p.previous = before->bytes.data();
        answer(Next::picture, p);
    }
    void cancel() override {}
};

// Asks `source` (which answers at once) and gives a picture to `use`.
common::StatusOr<Next> next(CompositorPictureSource& source, bool again, const CompositorPictureSource::Use& use) {
    std::optional<common::StatusOr<Next>> answered;
    CompositorPictureSource::Ask ask;
    ask.deadline = std::chrono::steady_clock::now();
    ask.again = again;
    source.ask(ask, [&](const common::StatusOr<Next>& next, const CompositorPictureSource::Picture& p) {
        if (next.ok() && *next == Next::picture) use(p);
        answered = next;
    });
    EXPECT_TRUE(answered) << "no answer at once";
    return answered.value_or(common::Status::failed("no answer"));
}

// What one call handed over.
struct HandedPicture {
    Next next = Next::unchanged;
    bool used = false;
    std::optional<std::vector<RowSpan>> changed;
    std::vector<std::uint8_t> previousRow;  // the row asked about, of the picture lent as the one before
};

TEST(ComparedPictures, APictureEqualToTheOneBeforeIsNothingNewAndOneThatDiffersNamesItsRows) {
    auto scripted = std::make_unique<ScriptedCast>();
    ScriptedCast& script = *scripted;
    auto source = comparedPictures(std::move(scripted));
    const auto ask = [&](const RowCanvas& canvas, bool again, std::optional<std::vector<RowSpan>> changed = std::nullopt,
                         int row = 0) {
        script.canvas = &canvas;
        script.changed = std::move(changed);
        HandedPicture h;
        auto next = tolvane::platform::next(*source, again, [&](const CompositorPictureSource::Picture& p) {
            h.used = true;
            if (p.changed) h.changed.emplace(p.changed->begin(), p.changed->end());
            if (p.previous) {
                const auto* at = p.previous + std::size_t(row) * std::size_t(p.stride);
                h.previousRow.assign(at, at + p.width * 4);
            }
        });
        EXPECT_TRUE(next.ok());
        h.next = *next;
        return h;
    };

    RowCanvas grey(32, 16, 0x80);
    auto h = ask(grey, true);
    EXPECT_TRUE(h.used);
    EXPECT_EQ(h.next, Next::picture);
    EXPECT_FALSE(h.changed) << "the first picture goes whole";

    h = ask(grey, false);
    EXPECT_FALSE(h.used);
    EXPECT_EQ(h.next, Next::unchanged) << "the same picture sent again";

    RowCanvas changed = grey;
    changed.paintRow(5, 0x10);
    changed.paintRow(6, 0x10);
    changed.paintRow(12, 0x20);
    h = ask(changed, false, std::nullopt, 5);
    EXPECT_EQ(h.next, Next::picture);
    ASSERT_TRUE(h.changed);
    EXPECT_EQ(*h.changed, (std::vector<RowSpan>{{5, 7}, {12, 13}}));
    EXPECT_EQ(h.previousRow, std::vector<std::uint8_t>(32 * 4, 0x80)) << "the picture before is lent beside it";

    h = ask(changed, false);
    EXPECT_EQ(h.next, Next::unchanged) << "equal to the changed picture, not the first";

    // A picture that names its rows passes as it came; the copy follows.
    RowCanvas damaged = changed;
    damaged.paintRow(9, 0x30);
    h = ask(damaged, false, std::vector<RowSpan>{{9, 10}});
    EXPECT_EQ(h.next, Next::picture);
    EXPECT_EQ(h.changed, (std::vector<RowSpan>{{9, 10}}));
    EXPECT_TRUE(h.previousRow.empty());
    h = ask(damaged, false);
    EXPECT_EQ(h.next, Next::unchanged);

    h = ask(damaged, true);
    EXPECT_EQ(h.next, Next::picture) << "asked again: handed over even when equal";
    EXPECT_FALSE(h.changed);

    RowCanvas larger(40, 16, 0x80);
    h = ask(larger, false);
    EXPECT_EQ(h.next, Next::picture);
    EXPECT_FALSE(h.changed) << "a new size goes whole";
    h = ask(larger, false);
    EXPECT_EQ(h.next, Next::unchanged);
}

// A cast that lends the picture before beside each picture (PipeWire's,
// where it has buffers enough): the picture is compared with the one lent,
// never with a copy kept from before (which may be stale: the cast's
// pictures went on without one kept), and one that differs is handed over
// with the rows that differ and that picture lent on.
TEST(ComparedPictures, APictureLentWithTheOneBeforeIsComparedWithThatOne) {
    // Pictures of 32 x 16, grey but for the rows listed (row, value).
    using Rows = std::vector<std::pair<int, std::uint8_t>>;
    const auto picture = [](const Rows& rows) {
        RowCanvas c(32, 16, 0x80);
        for (const auto& [y, value] : rows) c.paintRow(y, value);
        return c;
    };
    enum class Before { none, lent, copy };  // what is handed over as the picture before
    struct Step {
        Rows rows{};
        std::optional<Rows> lent{};  // the picture the cast lends as the one before
        bool again = false;
        std::optional<std::vector<RowSpan>> damage{};
        Next next = Next::unchanged;
        std::optional<std::vector<RowSpan>> changed{};  // as handed over
        Before before = Before::none;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Rows grey;
    const Rows band{{3, 0x00}, {4, 0x00}};
    const Case cases[] = {
        {"equal to the lent picture: nothing new", {{.rows = grey, .lent = grey, .next = Next::unchanged}}},
        {"differs from the lent picture: its rows, that picture lent on",
         {{.rows = band, .lent = grey, .next = Next::picture, .changed = {{{3, 5}}}, .before = Before::lent}}},
        // A first picture that comes without the one before is kept as a copy.
        {"compared with the lent picture, not with a copy kept before it",
         {{.rows = grey, .next = Next::picture},
          {.rows = band, .lent = band, .next = Next::unchanged},
          {.rows = grey, .lent = band, .next = Next::picture, .changed = {{{3, 5}}}, .before = Before::lent}}},
        {"a copy kept before lent pictures is not used after them",
         {{.rows = grey, .next = Next::picture},
          {.rows = band, .lent = grey, .next = Next::picture, .changed = {{{3, 5}}}, .before = Before::lent},
          {.rows = grey, .next = Next::picture},
          {.rows = grey, .next = Next::unchanged},
          {.rows = band, .next = Next::picture, .changed = {{{3, 5}}}, .before = Before::copy}}},
        {"the cast's damage passes as it came",
         {{.rows = band, .lent = grey, .damage = {{{3, 4}}}, .next = Next::picture, .changed = {{{3, 4}}},
           .before = Before::lent}}},
        {"asked again: whole, even when equal to the lent picture",
         {{.rows = grey, .lent = grey, .again = true, .next = Next::picture, .before = Before::lent}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = std::make_unique<ScriptedCast>();
        ScriptedCast& script = *scripted;
        auto source = comparedPictures(std::move(scripted));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            const RowCanvas now = picture(step.rows);
            const std::optional<RowCanvas> lent = step.lent ? std::optional(picture(*step.lent)) : std::nullopt;
            script.canvas = &now;
            script.before = lent ? &*lent : nullptr;
            script.changed = step.damage;
            bool used = false;
            std::optional<std::vector<RowSpan>> changed;
            Before before = Before::none;
            const auto use = [&](const CompositorPictureSource::Picture& p) {
                used = true;
                if (p.changed) changed.emplace(p.changed->begin(), p.changed->end());
                if (p.previous) before = lent && p.previous == lent->bytes.data() ? Before::lent : Before::copy;
            };
            auto next = tolvane::platform::next(*source, step.again, use);
            ASSERT_TRUE(next.ok());
            EXPECT_EQ(*next, step.next);
            EXPECT_EQ(used, step.next == Next::picture);
            EXPECT_EQ(changed, step.changed);
            EXPECT_EQ(before, step.before);
        }
    }
}

// A PipeWire node that sends no damage and sends its unchanged picture again
// and again (as Mutter's casts may): the capture says idle until the picture
// changes, and then shows the change.
TEST(ComparedPictures, ACastThatSendsItsUnchangedPictureAgainIsIdleUntilItChanges) {
    std::string why;
    auto session = common::testing::PipeWireSession::start(&why);
    if (!session) GTEST_SKIP() << why;
    constexpr int kWidth = 320, kHeight = 240;
    constexpr testing::PipeWirePainter::Colours kQuadrants{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    auto painter = testing::PipeWirePainter::start(session->pipeWireSocket(), kWidth, kHeight, kQuadrants, why);
    ASSERT_TRUE(painter) << why;
    const auto socket = session->pipeWireSocket();
    const auto node = painter->nodeId();
    auto open = [socket, node](common::IoLoop& loop, std::uint32_t,
                               bool) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
        PipeWireTarget target;
        target.socketPath = socket;
        target.nodeId = node;
        auto video = openPipeWireVideo(loop, target);
        if (!video.ok()) return video.status();
        return comparedPictures(std::move(*video));
    };
    const auto settings = testing::testSettings(kWidth, kHeight);
    testing::CapturedFrames frames;
    auto stream =
        makeCompositorCaptureStream("pipewire.video", open, 1, settings, frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    ASSERT_TRUE(frames.waitForComplete([&](const CapturedImage& i) { return testing::showsQuadrants(i, kQuadrants, settings); }));

    // Once an idle came, nothing but idle while buffers keep coming.
    ASSERT_TRUE(common::testing::waitFor([&] {
        std::lock_guard guard(frames.mutex);
        return !frames.statuses.empty() && frames.statuses.back() == CaptureFrameStatus::idle;
    }));
    const auto from = frames.statusCount();
    const auto start = std::chrono::steady_clock::now();
    const auto sent = painter->framesSent();
    ASSERT_TRUE(common::testing::waitFor([&] { return painter->framesSent() >= sent + 10; }));
    ASSERT_TRUE(common::testing::waitFor([&] { return frames.statusCount() >= from + 3; }));
    const auto since = frames.statusesFrom(from);
    EXPECT_TRUE(std::all_of(since.begin(), since.end(), [](auto s) { return s == CaptureFrameStatus::idle; }))
        << frames.describeFrom(from, start);

    painter->paintRows(100, 104, 0x000000);
    EXPECT_TRUE(frames.waitForComplete([&](const CapturedImage& i) {
        return std::abs(testing::sampleNV12(i, 10, 101).y - 16) <= 2 && testing::showsQuadrants(i, kQuadrants, settings);
    }));
    stream->stop();
    EXPECT_FALSE(frames.stopped);
}

}  // namespace
}  // namespace tolvane::platform
