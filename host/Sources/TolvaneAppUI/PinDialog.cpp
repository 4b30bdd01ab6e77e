// The PIN dialog of the desktop app: a modal kit dialog that names the
// laptop and how long it has waited, takes four digits and answers once --
// Pair, Cancel (or Escape, or the window's close button; with the block box
// ticked, a block too), the time limit, or the laptop giving up. After Pair
// it stays open: it waits for the laptop, then shows how the pairing went
// until the person closes it.

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>
#include <utility>

#include "HostCore/Core/Brand.h"
#include "HostCore/Core/PinQuestion.h"
#include "Platform/PinPrompt.h"
#include "TolvaneAppUI/Kit.h"
#include "TolvaneAppUI/UiParts.h"
#include "common/MainLoop.h"
#include "common/TaskRunner.h"

namespace tolvane::ui {

namespace {

using Answer = platform::PinPrompt::Answer;
using Ending = platform::PinPrompt::Ending;

class PinDialog final : public QDialog {
public:
    PinDialog(platform::PinPrompt::Dialog dialog, std::function<void(Answer)> done)
        : dialog_(std::move(dialog)), done_(std::move(done)) {
        setObjectName("pinDialog");
        setWindowTitle(q(std::string(Brand::name)));
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Window);
        setFixedWidth(420);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(20, 20, 20, 16);
        column->setSpacing(12);
        question_ = windowHeader(dialog_.message,
                                 dialog_.client.empty() ? std::nullopt : std::optional(dialog_.client), nullptr,
                                 "pinClient");
        column->addWidget(question_);
        if (dialog_.waited) {
            waited_ = hint(dialog_.waited(), "pinWaited");
            column->addWidget(waited_);
            tick_ = new QTimer(this);
            QObject::connect(tick_, &QTimer::timeout, this, [this] {
                if (waited_ && dialog_.waited) waited_->setText(q(dialog_.waited()));
            });
            tick_->start(1000);
        }
        note_ = stepNote(dialog_.informativeText, "pinInformation");
        column->addWidget(note_);

        field_ = new QLineEdit;
        field_->setObjectName("pinField");
        field_->setPlaceholderText(q(dialog_.placeholder));
        field_->setAccessibleName(q(dialog_.placeholder));
        field_->setAlignment(Qt::AlignCenter);
        field_->setInputMethodHints(Qt::ImhDigitsOnly);
        chrome_ = new Field(field_, 28);
        // Monospaced digits at 16, medium, after the chrome sets its own font.
        field_->setFont(kitFont(16, 500, true));
        chrome_->setFixedWidth(140 + 2 * ringMargin);
        column->addWidget(chrome_, 0, Qt::AlignHCenter);
        QObject::connect(field_, &QLineEdit::textChanged, this, [this](const QString&) { textChanged(); });

        if (!dialog_.blockChoice.empty()) {
            // The kit's own toggle, as every other choice of the app.
            // Switched on, it makes Cancel a block: Pair waits until it is off.
            block_ = new Switch(dialog_.blockChoice, false, [this](bool) { pair_->setEnabled(valid()); }, "pinBlock");
            column->addWidget(block_);
        }

        // How the pairing went, once the PIN is typed: its glyph and title
        // on one heading row, at the question's heading size, the detail
        // under them.
        result_ = new QWidget;
        result_->setObjectName("pinResult");
        auto* resultColumn = new QVBoxLayout(result_);
        resultColumn->setContentsMargins(0, 0, 0, 0);
        resultColumn->setSpacing(8);
        auto* heading = new QHBoxLayout;
        heading->setSpacing(10);
        resultSymbol_ = new Symbol("clock.arrow.circlepath", Ink::ink2, 26);
        resultSymbol_->setObjectName("pinResultSymbol");
        heading->addWidget(resultSymbol_, 0, Qt::AlignVCenter);
        resultTitle_ = styledText("", kit::windowTitle, Ink::ink, "pinResultTitle", true);
        resultTitle_->setAccessibleDescription("heading");
        heading->addWidget(resultTitle_, 1, Qt::AlignVCenter);
        resultColumn->addLayout(heading);
        resultDetail_ = styledText("", kit::body, Ink::ink2, "pinResultDetail", true);
        resultColumn->addWidget(resultDetail_);
        result_->hide();
        column->addWidget(result_);

        cancel_ = new Button(Button::Style::quiet, dialog_.cancelButton, kit::windowButtonHeight, 16, "pinCancel");
        QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] { finish(Ending::cancelled); });
        pair_ = new Button(Button::Style::primary, dialog_.confirmButton, kit::windowButtonHeight, 18, "pinPair");
        pair_->setEnabled(false);
        QObject::connect(pair_, &QAbstractButton::clicked, this, [this] { confirm(); });
        close_ = new Button(Button::Style::primary, "Close", kit::windowButtonHeight, 18, "pinClose");
        close_->hide();
        QObject::connect(close_, &QAbstractButton::clicked, this, [this] { QDialog::done(Accepted); });
        auto* row = new QHBoxLayout;
        row->setSpacing(10 - 2 * ringMargin);
        row->addStretch();
        row->addWidget(cancel_);
        row->addWidget(pair_);
        row->addWidget(close_);
        column->addLayout(row);
        field_->setFocus();
    }

    // A dialog that goes unanswered (the app quits) answers "cancelled".
    ~PinDialog() override { answer(Ending::cancelled); }

    // Answers once and closes; later calls do nothing. A typed PIN keeps the
    // dialog open, waiting for how the pairing goes.
    void finish(Ending ending) {
        if (!answer(ending)) return;
        if (ending == Ending::confirmed) return waitForResult();
        QDialog::done(Rejected);
    }

    // Whether its PIN was typed (it then waits for, or shows, the result).
    bool answeredWithPin() const { return typed_; }
    // Shows how the pairing went; stays until the person closes it.
    void showResult(const platform::PinPrompt::Result& result) {
        // Success and failure each with their own glyph and colour.
        resultSymbol_->setName(result.paired ? "checkmark.circle.fill" : "xmark.octagon.fill");
        resultSymbol_->setTone(result.paired ? Tone(theme::readyText) : Tone(theme::errorText));
        setTone(resultTitle_, result.paired ? Tone(theme::readyText) : Tone(theme::errorText));
        resultTitle_->setText(q(result.title));
        resultDetail_->setText(breakable(q(result.detail)));
        resultDetail_->show();
        close_->setFocus();
        fitToContent();
    }

    void typeForSample(const std::string& text) {
        field_->setText(QString::fromStdString(text));
        field_->deselect();
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Once answered, Return and Escape close the dialog.
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (!done_ && (enter || event->key() == Qt::Key_Escape)) {
            QDialog::done(Accepted);
            return;
        }
        // Return is the Pair button, and does nothing while Pair is disabled.
        if (enter) {
            confirm();
            return;
        }
        if (event->key() == Qt::Key_Escape) {
            finish(Ending::cancelled);
            return;
        }
        QDialog::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override {
        answer(Ending::cancelled);
        QDialog::closeEvent(event);
    }

private:
    bool answer(Ending ending) {
        if (!done_) return false;
        auto done = std::exchange(done_, nullptr);
        const bool block = ending == Ending::cancelled && block_ && block_->isChecked();
        done(Answer{ending, cleaned(), block});
        return true;
    }

    void waitForResult() {
        typed_ = true;
        // The result takes the question's place: no more "wants to pair",
        // no more waiting time.
        question_->hide();
        if (waited_) waited_->hide();
        if (tick_) tick_->stop();
        chrome_->hide();
        if (block_) block_->hide();
        note_->hide();
        cancel_->hide();
        pair_->hide();
        close_->show();
        resultTitle_->setText("Checking the PIN with the laptop\u2026");
        resultDetail_->hide();
        result_->show();
        close_->setFocus();
        fitToContent();
    }

    // The dialog as tall as what it shows now: no room kept for the question
    // the result replaced.
    void fitToContent() {
        layout()->activate();
        resize(width(), heightForWidth(width()) > 0 ? heightForWidth(width()) : sizeHint().height());
    }

    std::string cleaned() const {
        const std::string text = field_->text().toStdString();
        return dialog_.sanitize ? dialog_.sanitize(text) : text;
    }
    bool valid() const {
        if (block_ && block_->isChecked()) return false;
        return !dialog_.isValid || dialog_.isValid(cleaned());
    }

    void textChanged() {
        const QString shown = QString::fromStdString(cleaned());
        if (shown != field_->text()) {
            const QSignalBlocker quiet(field_);
            field_->setText(shown);
        }
        pair_->setEnabled(valid());
    }

    void confirm() {
        if (valid()) finish(Ending::confirmed);
    }

    platform::PinPrompt::Dialog dialog_;
    std::function<void(Answer)> done_;
    QLineEdit* field_ = nullptr;
    Field* chrome_ = nullptr;
    QWidget* question_ = nullptr;
    QLabel* waited_ = nullptr;
    QTimer* tick_ = nullptr;
    QLabel* note_ = nullptr;
    Switch* block_ = nullptr;
    QWidget* result_ = nullptr;
    Symbol* resultSymbol_ = nullptr;
    QLabel* resultTitle_ = nullptr;
    QLabel* resultDetail_ = nullptr;
    Button* cancel_ = nullptr;
    Button* pair_ = nullptr;
    Button* close_ = nullptr;
    bool typed_ = false;
};

// Runs `work` on the application's thread: at once when called there.
void onApplicationThread(std::function<void()> work) {
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::AutoConnection);
}

// The main loop it is given runs on the application's thread (the toolkit's
// loop pumps it); the dialog's time limit is a timer of that loop.
class QtPinPrompt final : public platform::PinPrompt, public std::enable_shared_from_this<QtPinPrompt> {
public:
    explicit QtPinPrompt(common::MainLoop& main) : main_(main) {}
    ~QtPinPrompt() override {
        // Only on the application's thread may the dialog go; elsewhere it
        // stays until its own time limit (which holds this prompt weakly).
        if (QThread::currentThread() == qApp->thread() && open_) delete open_.data();
    }

    void show(Dialog dialog, std::function<void(Answer)> done) override {
        // A prompt that is gone by then still answers: "cancelled".
        std::weak_ptr<QtPinPrompt> weak = weak_from_this();
        onApplicationThread([weak, dialog = std::move(dialog), done = std::move(done)]() mutable {
            if (auto self = weak.lock()) return self->present(std::move(dialog), std::move(done));
            done(Answer{Ending::cancelled, {}});
        });
    }

    void withdraw() override {
        onApplicationThread(common::bindWeak(weak_from_this(), [](QtPinPrompt* self) {
            if (self->open_) self->open_->finish(Ending::withdrawn);
        }));
    }

    void report(Result result) override {
        onApplicationThread(common::bindWeak(weak_from_this(), [result = std::move(result)](QtPinPrompt* self) {
            // Only the dialog whose PIN was typed shows it; one the person
            // closed already stays closed.
            if (self->open_ && self->open_->answeredWithPin()) self->open_->showResult(result);
        }));
    }

private:
    void present(Dialog dialog, std::function<void(Answer)> done) {
        if (open_ && open_->answeredWithPin()) {
            // A finished pairing's result gives way to the next request.
            delete open_.data();
        }
        if (open_) {
            done(Answer{Ending::cancelled, {}});
            return;
        }
        const common::Duration timeout = dialog.timeout;
        auto* window = new PinDialog(std::move(dialog), std::move(done));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowModality(Qt::ApplicationModal);
        open_ = window;
        QPointer<PinDialog> guarded(window);
        timer_ = main_.postDelayed(timeout, [guarded] {
            onApplicationThread([guarded] {  // at once: the loop runs there
                if (guarded) guarded->finish(Ending::timedOut);
            });
        });
        QObject::connect(window, &QDialog::finished, window,
                         [stopTimer = common::bindWeak(weak_from_this(), [window](QtPinPrompt* self) {
                              if (self->open_ == window) self->timer_.cancel();
                          })]() mutable { stopTimer(); });
        window->show();
        window->raise();
        window->activateWindow();
    }

    common::MainLoop& main_;
    QPointer<PinDialog> open_;
    common::Timer timer_;
};

}  // namespace

std::shared_ptr<platform::PinPrompt> makePinPrompt(common::MainLoop& main) {
    return std::make_shared<QtPinPrompt>(main);
}

QWidget* makePinDialogSample(const std::string& client, const std::string& typed, bool checking,
                             const std::optional<platform::PinPrompt::Result>& result) {
    auto* window = new PinDialog(tolvane::PinQuestion::dialog(client, [] { return std::chrono::seconds(12); }),
                                 [](Answer) {});
    window->typeForSample(typed);
    if (checking) window->finish(Ending::confirmed);
    if (result) window->showResult(*result);
    return window;
}

}  // namespace tolvane::ui
