#include "Platform/linux/shared/ComparedPictures.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tolvane::platform {

namespace {

// Spans of rows handed on with a picture, as the PipeWire source joins the
// compositor's damage.
constexpr std::size_t kChangedSpans = 8;

class ComparedPictureSource final : public CompositorPictureSource {
public:
    explicit ComparedPictureSource(std::unique_ptr<CompositorPictureSource> source) : source_(std::move(source)) {}

    void ask(const Ask& ask, Answer answer) override {
        source_->ask(ask, [this, again = ask.again, answer = std::move(answer)](const common::StatusOr<Next>& next,
                                                                               const Picture& p) {
            if (!next.ok() || *next != Next::picture) return answer(next, p);
            const bool same = take(p, again, [&](const Picture& q) { answer(Next::picture, q); });
            if (same) answer(Next::unchanged, {});
        });
    }
    void cancel() override { source_->cancel(); }
    void whenEnded(Ended ended) override { source_->whenEnded(std::move(ended)); }
    bool followsRefresh() const override { return source_->followsRefresh(); }

private:
    // Hands `p` to `use`, compared with the picture before where it came
    // whole (the one the source lends, or else the copy); true when it
    // equals that picture and was not handed over.
    bool take(const Picture& p, bool again, const Use& use) {
        const std::size_t rowBytes = std::size_t(p.width) * 4;
        // Rows stored top first, as PipeWire's are; any other picture
        // passes, and the copy starts again with the next that fits.
        if (!p.pixels || p.stride <= 0 || p.width <= 0 || p.height <= 0 || std::size_t(p.stride) < rowBytes) {
            kept_ = false;
            use(p);
            return false;
        }
        if (p.previous) {
            // The source still has the picture before: compared with it,
            // and no copy is kept here.
            kept_ = false;
            if (p.changed || again) {
                use(p);
                return false;
            }
            const auto differ = differingRows(p, p.previous);
            if (differ.empty()) return true;
            Picture q = p;
            const auto spans = mergeRowSpans(differ, p.height, kChangedSpans);
            q.changed = spans;
            use(q);
            return false;
        }
        const bool fits = kept_ && p.width == width_ && p.height == height_ && p.stride == stride_;
        if (p.changed) {
            use(p);
            if (fits) {
                for (const auto& span : *p.changed) copyRows(p, span);
            } else {
                kept_ = false;
            }
            return false;
        }
        if (!fits) {
            use(p);
            keep(p);
            return false;
        }
        const auto differ = differingRows(p, copy_.data());
        if (differ.empty() && !again) return true;
        if (again) {
            use(p);
        } else {
            Picture q = p;
            const auto spans = mergeRowSpans(differ, p.height, kChangedSpans);
            q.changed = spans;
            q.previous = copy_.data();
            use(q);
        }
        for (const auto& span : differ) copyRows(p, span);
        return false;
    }

    // The spans of `p`'s rows that differ from `before`'s (stored as `p`).
    static std::vector<RowSpan> differingRows(const Picture& p, const std::uint8_t* before) {
        const std::size_t rowBytes = std::size_t(p.width) * 4;
        std::vector<RowSpan> differ;
        for (int y = 0; y < p.height; ++y) {
            const std::size_t at = std::size_t(y) * std::size_t(p.stride);
            if (std::memcmp(p.pixels + at, before + at, rowBytes) == 0) continue;
            if (!differ.empty() && differ.back().bottom == y) {
                differ.back().bottom = y + 1;
            } else {
                differ.push_back({y, y + 1});
            }
        }
        return differ;
    }

    void keep(const Picture& p) {
        width_ = p.width;
        height_ = p.height;
        stride_ = p.stride;
        copy_.resize(std::size_t(p.stride) * std::size_t(p.height));
        copyRows(p, {0, p.height});
        kept_ = true;
    }

    void copyRows(const Picture& p, const RowSpan& span) {
        const std::size_t rowBytes = std::size_t(p.width) * 4;
        for (int y = std::max(span.top, 0); y < std::min(span.bottom, p.height); ++y) {
            const std::size_t at = std::size_t(y) * std::size_t(p.stride);
            std::memcpy(copy_.data() + at, p.pixels + at, rowBytes);
        }
    }

    std::unique_ptr<CompositorPictureSource> source_;
    // The picture handed over last, where `kept_`.
    std::vector<std::uint8_t> copy_;
    bool kept_ = false;
    int width_ = 0;
    int height_ = 0;
    int stride_ = 0;
};

}  // namespace

std::unique_ptr<CompositorPictureSource> comparedPictures(std::unique_ptr<CompositorPictureSource> source) {
    return std::make_unique<ComparedPictureSource>(std::move(source));
}

}  // namespace tolvane::platform
