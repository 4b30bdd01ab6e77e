/*
 * Draws the app's windows, panels and tray icons offscreen from sample data and writes them as PNG
 * files, the views in each look and at one and two pixels per point. renderSnapshots freezes
 * animations, runs one Renderer and then puts the application's palette and animation setting
 * back. Renderer::run poses a single shared HostModel before each group of views, so order
 * matters: a pose lasts until something replaces it, and several groups end by resetting theirs.
 * For most views save does the work, from filter check through building and sizing to the image.
 * Files are counted only once they are written.
 */
#include "TolvaneAppUI/Snapshots.h"

#include <QApplication>
#include <QImage>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>

#include "Platform/UserDefaults.h"
#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/SetupModel.h"
#include "TolvaneAppUI/Kit.h"
#include "TolvaneAppUI/UiParts.h"

namespace tolvane::ui {

namespace {

// The notices file of the source tree, two folders up from this file.
std::optional<std::string> sourceTreeNotices() {
    // __FILE__ is the path the compiler was given, so the notices are found only where the source
    // tree is still reachable under that path. Otherwise the result is nullopt, which run turns
    // into an empty text.
    const std::filesystem::path path = std::filesystem::path(__FILE__).parent_path() / ".." / "TolvaneApp" / "THIRD_PARTY.md";
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first half of each pair becomes part of the file name. The samples are filled by position:
// message, address, error, then sent before sending, so the two closing flags are easy to swap.
std::vector<std::pair<std::string, FeedbackSample>> feedbackSamples() {
    const std::string message =
        "When I connect from the Surface at the coffee shop the picture freezes for a second every few minutes, "
        "mostly when a video is playing on the computer. Sound keeps going while the picture stops. It recovers by "
        "itself. At home on the same Wi-Fi as the computer it is perfect.";
    const std::string email = "sam.rivers@example.com";
    return {
        {"empty", FeedbackSample{}},
        {"typed", FeedbackSample{message, email, std::nullopt, false, false}},
        {"sending", FeedbackSample{message, email, std::nullopt, false, true}},
        {"error", FeedbackSample{"The mic stopped working after the update.", "",
                                 std::string("Couldn\xE2\x80\x99t reach the feedback inbox. Check the internet "
                                             "connection and try again."),
                                 false, false}},
        {"sent", FeedbackSample{"", "", std::nullopt, true, false}},
    };
}

QPalette paletteFor(Look look) { return lookPalette(look); }

// A still frame shows a field as a person sees it most of the time: no
// selection left from putting text in, and no caret, which blinks (and
// would stand over a placeholder).
void stillFrame(QWidget& view) {
    for (QLineEdit* field : view.findChildren<QLineEdit*>()) {
        field->deselect();
        // Read-only is what takes the caret away. Nothing undoes it, because the view is destroyed
        // once its images are written.
        field->setReadOnly(true);
    }
    for (QPlainTextEdit* edit : view.findChildren<QPlainTextEdit*>()) {
        // textCursor() returns a copy, so clearing the selection shows only after the cursor is
        // set back on the edit.
        QTextCursor cursor = edit->textCursor();
        cursor.clearSelection();
        edit->setTextCursor(cursor);
        edit->setReadOnly(true);
    }
    for (QLabel* label : view.findChildren<QLabel*>())
        if (label->hasSelectedText()) label->setSelection(0, 0);
}

// The panel on its rounded sheet, on the backdrop gradient.
class Backdrop final : public QWidget {
public:
    // Each margin is 24 of bare wall plus 16 between the sheet's edge and the content: content 300
    // wide gives a backdrop 380 wide with a sheet of 332. The layout makes the content a child of
    // the backdrop, which then owns it, and the size constraint keeps the backdrop at the layout's
    // size hint.
    Backdrop(QWidget* content, Look look) : look_(look) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(24 + 16, 24 + 16, 24 + 16, 24 + 16);
        layout->addWidget(content);
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient wall(rect().topLeft(), rect().bottomRight());
        wall.setColorAt(0, qcolour(theme::snapshotWallTop, look_));
        wall.setColorAt(1, qcolour(theme::snapshotWallBottom, look_));
        painter.fillRect(rect(), wall);
        QPainterPath sheet;
        // The inset of 24 has to match the first part of the constructor's margins, or the content
        // no longer sits evenly on the sheet.
        sheet.addRoundedRect(QRectF(rect()).adjusted(24, 24, -24, -24), 22, 22);
        painter.fillPath(sheet, qcolour(theme::snapshotSheet, look_));
    }

private:
    Look look_;
};

class Renderer {
public:
    Renderer(const SnapshotRun& run, std::shared_ptr<HostModel> model, std::ostream& out)
        : run_(run), model_(std::move(model)), out_(out) {}

    // Counts image files, not views: a view admitted at both scales adds two, and a failed write
    // adds none.
    int written() const { return written_; }

    // The view drawn at `scale` pixels per point (a device pixel ratio of 2
    // gives the sharp image a high-density screen shows).
    static QImage renderAt(QWidget* view, int scale) {
        // A view of 300 by 200 at scale 2 gets 600 by 400 pixels, while the ratio set below lets
        // it still paint in its own 300 by 200 coordinates. The ratio must be set before
        // rendering, and the fill is needed because a new QImage holds uninitialised pixels.
        QImage image(view->size() * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::transparent);
        view->render(&image);
        return image;
    }

    // Writes the view's image at scale 1 as `file` and at scale 2 beside it
    // ("@2x" before the extension), each when the filter admits it.
    void writeScales(QWidget* view, const std::string& file) {
        const std::string stem = file.substr(0, file.size() - 4);
        for (int scale : {1, 2}) {
            const std::string name = scale == 1 ? file : stem + "@2x.png";
            if (run_.filter.admits(name)) write(renderAt(view, scale), name);
        }
    }

    void write(const QImage& image, const std::string& name) {
        const std::filesystem::path path = run_.folder / name;
        QImageWriter writer(QString::fromStdString(path.string()), "png");
        // An image without any pixels, as from a view of zero size, is skipped with no message and
        // not counted.
        if (image.isNull()) return;
        // A failed write is reported and the run goes on; the caller sees it only as a lower
        // count.
        if (!writer.write(image)) {
            out_ << "could not write " << path.string() << ": " << writer.errorString().toStdString() << std::endl;
            return;
        }
        ++written_;
    }

    // Builds the view in each look (through `make`, after the look's palette
    // is in place), sizes it and writes its image. `width`/`height` of 0:
    // the view's own size in that direction.
    void save(const std::string& prefix, const std::string& name, const std::function<QWidget*(Look)>& make,
              int width = 0, int height = 0) {
        for (const snapshots::NamedLook& look : snapshots::looks()) {
            const std::string file = snapshots::fileName(prefix, name, look.name);
            // The view is built when either scale is wanted, and writeScales asks the filter again
            // for each. A look with neither file wanted is skipped before anything is built.
            if (!run_.filter.admits(file) && !run_.filter.admits(file.substr(0, file.size() - 4) + "@2x.png")) continue;
            QApplication::setPalette(paletteFor(look.look));
            std::unique_ptr<QWidget> view(make(look.look));
            // Lets show() polish the view and lay it out as usual without a window appearing on
            // the screen.
            view->setAttribute(Qt::WA_DontShowOnScreen);
            view->setPalette(paletteFor(look.look));
            view->setAutoFillBackground(true);
            // With both sizes given the view is fixed at once. With only a width, the height is
            // measured further down, after the layout has settled at that width. With no width,
            // the view takes its own size, even if a height was passed.
            if (width > 0 && height > 0) {
                view->setFixedSize(width, height);
            } else if (width > 0) {
                view->setFixedWidth(width);
            }
            view->show();
            settle();
            if (width > 0 && height == 0) {
                const int h = view->hasHeightForWidth() ? view->heightForWidth(width) : view->sizeHint().height();
                // The minimum wins over a smaller measured height: 500 for the width against a
                // minimum of 520 gives 520. The settle after it gives the scroll viewport its real
                // size before that is measured.
                view->setFixedHeight(std::max(h, view->minimumSizeHint().height()));
                settle();
                // As tall as the content: a scrolling area is grown until
                // nothing is left to scroll.
                if (auto* scroll = view->findChild<QScrollArea*>(); scroll && scroll->widget()) {
                    QWidget* inner = scroll->widget();
                    const int needed = inner->hasHeightForWidth() ? inner->heightForWidth(scroll->viewport()->width())
                                                                  : inner->height();
                    // If the content needs 900 and the viewport shows 640, 260 is hidden and a
                    // view 700 high grows to 960. Zero or less means everything already fits, and
                    // the height stays.
                    const int hidden = needed - scroll->viewport()->height();
                    if (hidden > 0) view->setFixedHeight(view->height() + hidden);
                }
            } else if (width == 0) {
                view->adjustSize();
            }
            settle();
            stillFrame(*view);
            // Called once per look with the scale 1 name, even when the filter admits only the
            // "@2x" file, and after stillFrame, so it sees the view as it is drawn.
            if (run_.inspect) run_.inspect(file, *view);
            writeScales(view.get(), file);
            view->hide();
        }
    }

    // Handling one event can post another, such as a new layout after a resize, so several passes
    // are made. It does not wait for timers still to come.
    static void settle() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }

    void run() {
        // An error here is not reported by itself; if the folder is unusable, each write then
        // reports its own failure.
        std::error_code ignored;
        std::filesystem::create_directories(run_.folder, ignored);
        // Taken before the first setKeepAwake below. An empty value means nothing was stored, and
        // the end of the run then removes the key instead of writing one.
        std::optional<platform::UserDefaults::Value> keepAwake;
        if (run_.defaults) keepAwake = run_.defaults->value("keepAwake");

        HostModel& m = *model_;
        m.previewRoamwise = true;
        m.previewAddresses = snapshots::sampleAddresses();
        m.preview({.pairCode = std::optional<std::string>(snapshots::pairCodes[0]),
                   .pairExpires = std::optional<common::SteadyTime>(std::chrono::steady_clock::now() + snapshots::pairCodeLifetime),
                   .roamwiseState = RoamwiseState::off(),
                   .roamwiseEnabled = false});

        const PanelActions none;
        const auto samples = snapshots::setupSamples();
        for (const snapshots::SetupSample& sample : samples) {
            m.setKeepAwake(sample.keepAwake);
            auto setup = SetupModel::fixed(sample.state, sample.working, sample.problem);
            save("setup-", sample.name, [&](Look) { return makeSetupWindow(model_, setup, none); }, 600);
        }
        {
            m.setKeepAwake(true);
            // The first setup sample again, but at a fixed 600 by 780, so the view is not grown to
            // its content as the ones above are. The sample list must not be empty.
            auto setup = SetupModel::fixed(samples.front().state, std::nullopt, std::nullopt);
            save("window-", "first-run", [&](Look) { return makeSetupWindow(model_, setup, none); }, 600, 780);
        }

        for (const snapshots::RoamwiseEntry& entry : snapshots::roamwiseEntries()) {
            m.preview({.roamwiseState = entry.state, .roamwiseEnabled = entry.enabled});
            save("setup-roamwise-", entry.name, [&](Look) { return makeRoamwiseStep(model_); }, 600);
        }
        m.preview({.roamwiseState = RoamwiseState::off(), .roamwiseEnabled = false});

        for (const snapshots::PanelEntry& entry : snapshots::panelEntries(std::chrono::system_clock::now())) {
            // Entries share one model, so each starts from the base; otherwise an entry without
            // its own paired count would show the one left by the entry before.
            resetPanel();
            m.preview(entry.preview);
            if (entry.pairedCount) m.previewPairedCount = *entry.pairedCount;
            save("menu-", entry.name, [&](Look look) {
                return new Backdrop(makeMenuPanel(model_, nullptr, none, std::nullopt), look);
            });
        }
        resetPanel();

        renderMenuBar();

        m.previewCanPair = true;
        for (const snapshots::PairEntry& entry : snapshots::pairEntries()) {
            // The expiry is taken afresh for each entry, so time spent drawing earlier views is
            // not missing from the code's remaining lifetime.
            m.preview({.pairCode = entry.code,
                       .pairExpires = std::optional<common::SteadyTime>(std::chrono::steady_clock::now() + snapshots::pairCodeLifetime),
                       .pairEnded = entry.ended,
                       .pairCodeReplaced = entry.replaced,
                       .pairedName = entry.pairedName});
            save("pair-", entry.name, [&](Look) { return makePairWindow(model_, false); });
        }
        // Back to a plain open code, so the last entry's ending, replaced mark and paired name do
        // not carry over into later views.
        m.preview({.pairCode = std::optional<std::string>(snapshots::pairCodes[0]),
                   .pairEnded = std::optional<PairingCodeWindow::CloseReason>(),
                   .pairCodeReplaced = false,
                   .pairedName = std::optional<std::string>()});
        m.previewCanPair = false;

        for (const snapshots::PinEntry& entry : snapshots::pinEntries()) {
            save("pin-", entry.name, [&](Look) { return makePinDialogSample(entry.client, entry.typed, entry.checking, entry.result);
            });
        }

        const auto sessions = snapshots::sampleSessions(std::chrono::system_clock::now());
        for (const snapshots::SessionsEntry& entry : snapshots::sessionsEntries()) {
            const std::vector<SessionReport> list = entry.withSamples ? sessions : std::vector<SessionReport>{};
            save("sessions-", entry.name, [&](Look) { return makeSessionsWindow(list); }, entry.width, entry.height);
        }

        for (const auto& entry : feedbackSamples()) {
            const auto& sample = entry.second;
            save("feedback-", entry.first, [&](Look) { return makeFeedbackWindow(model_, sample); });
        }

        // A text supplied with the run wins, even an empty one; the source tree is only the
        // fallback.
        const std::string notices = run_.acknowledgements ? *run_.acknowledgements : sourceTreeNotices().value_or("");
        for (const snapshots::NamedLook& look : snapshots::looks()) {
            // One look at a time, the full notices and then the missing file.
            auto single = [&](const std::string& prefix, const std::string& text) {
                // The filter rule is the one in save, but the window is given no width or height
                // and keeps the size it opens with.
                const std::string file = prefix + look.name + ".png";
                if (!run_.filter.admits(file) && !run_.filter.admits(prefix + look.name + "@2x.png")) return;
                QApplication::setPalette(paletteFor(look.look));
                std::unique_ptr<QWidget> view(makeAcknowledgementsWindow(text));
                view->setAttribute(Qt::WA_DontShowOnScreen);
                view->setPalette(paletteFor(look.look));
                view->setAutoFillBackground(true);
                view->show();
                settle();
                stillFrame(*view);
                if (run_.inspect) run_.inspect(file, *view);
                writeScales(view.get(), file);
            };
            single("acknowledgements-", notices);
            single("acknowledgements-missing-", "");
        }

        m.previewAddresses.reset();
        if (run_.defaults) {
            // Puts back the stored value from before the run, which the samples' setKeepAwake
            // calls may have changed.
            if (keepAwake) run_.defaults->set("keepAwake", *keepAwake);
            else run_.defaults->remove("keepAwake");
        }
        out_ << "wrote snapshots to " << run_.folder.string() << std::endl;
    }

private:
    // Besides the previewed fields, this sets the paired count and keep-awake separately, since
    // panel entries and the setup samples change those too.
    void resetPanel() {
        const snapshots::PanelBase base = snapshots::panelBase();
        model_->preview(base.preview);
        model_->previewPairedCount = base.pairedCount;
        model_->setKeepAwake(base.keepAwake);
        model_->previewRoamwise = true;
    }

    // The four states' tray icons side by side on each look's bar colour,
    // then each alone; not filtered.
    void renderMenuBar() {
        constexpr MenuBarState states[] = {MenuBarState::idle, MenuBarState::live, MenuBarState::setupNeeded,
                                           MenuBarState::error};
        constexpr int scale = 4;
        for (const snapshots::NamedLook& look : snapshots::looks()) {
            QImage strip(140 * scale, 24 * scale, QImage::Format_ARGB32_Premultiplied);
            strip.fill(qcolour(theme::snapshotMenuBar, look.look));
            {
                // The inner block ends the painter before the strip is written, so that all
                // drawing is finished by then.
                QPainter painter(&strip);
                painter.setRenderHint(QPainter::Antialiasing);
                painter.scale(scale, scale);
                // In points, the icons start at 9, 44, 79 and 114 and are 17 wide; the last ends
                // at 131 and leaves 9 of the 140, the same as on the left. The 4 above and below
                // fill the height of 24.
                for (int i = 0; i < 4; ++i) painter.drawImage(QRectF(9 + 35 * i, 4, 17, 16), trayImage(states[i]));
            }
            write(strip, std::string("menubar-states-") + look.name + "@4x.png");
        }
        for (MenuBarState state : states) {
            write(trayImage(state), std::string("menubar-") + snapshots::menuBarStateName(state) + "@4x.png");
        }
    }

    // Held by reference, as is the output stream, so both must outlive the renderer.
    const SnapshotRun& run_;
    std::shared_ptr<HostModel> model_;
    std::ostream& out_;
    int written_ = 0;
};

}  // namespace

// Needs a running QApplication. The palette is saved because drawing each look replaces it for the
// whole application.
int renderSnapshots(const SnapshotRun& run, std::shared_ptr<HostModel> model, std::ostream& out) {
    const QPalette before = QApplication::palette();
    // Still frames: transitions land at once, loops hold where they show.
    const bool frozen = animationsFrozen();
    // Set before any view is built. The earlier value is restored afterwards, not simply false, as
    // the caller may already have frozen animations.
    setAnimationsFrozen(true);
    Renderer renderer(run, std::move(model), out);
    renderer.run();
    setAnimationsFrozen(frozen);
    QApplication::setPalette(before);
    return renderer.written();
}

}  // namespace tolvane::ui
