// The PIN dialog on Qt's offscreen platform, asked by a real front door for
// a pairing that the GameStream test client starts: the person types into
// the dialog, cancels it or lets it run out, and the laptop may give up.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <future>
#include <thread>

#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/PairingManager.h"
#include "HostCore/GameStream/PinPairing.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "Platform/PinPrompt.h"
#include "Platform/sim/SimNetworkInterfaces.h"
#include "Platform/sim/SimServiceAdvertiser.h"
#include "TolvaneAppCore/Theme.h"
#include "TolvaneAppUI/Kit.h"
#include "TolvaneAppUI/UiParts.h"
#include "TolvaneAppUI/testing/QtApplication.h"
#include "common/MainLoop.h"
#include "common/Scheduler.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::ClientIdentity;
using testing::GameStreamTestClient;
using Pairing = GameStreamTestClient::Pairing;

const ClientIdentity& laptopIdentity() {
    static const ClientIdentity id = ClientIdentity::generate("Laptop");
    return id;
}

// A started front door whose PIN requests go to the app's dialog; the main
// loop is pumped by the toolkit's loop, as in the app.
struct PinDialogFixture {
    common::testing::TempDir dir;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    HostProblems problems{clock};
    HostState state{dir.path(), std::nullopt, false, problems};
    ServerIdentity identity{dir.path(), true};
    common::MainLoop loop{scheduler};  // its timers count on the manual clock
    std::shared_ptr<platform::PinPrompt> prompt;
    std::unique_ptr<GameStreamServer> server;

    PinDialogFixture() {
        ui::testing::application();
        loop.setPumpRequest([this] {
            QMetaObject::invokeMethod(qApp, [this] { loop.runPending(); }, Qt::QueuedConnection);
        });
        prompt = ui::makePinPrompt(loop);
        GameStreamServer::Options options;
        options.portOffset = testing::reservedPortOffset();
        options.network = std::make_shared<platform::SimNetworkInterfaces>();
        options.advertiser = std::make_shared<platform::SimServiceAdvertiser>();
        options.clock = &clock;
        options.scheduler = &scheduler;
        options.problems = &problems;
        options.systemRoot = dir.path() / "system";
        server = std::make_unique<GameStreamServer>(state, identity, "Studio", GameStreamServer::Observer{}, options);
        askPinsThrough(server->pairing(), prompt, loop);
        EXPECT_TRUE(server->start().ok());
    }
    ~PinDialogFixture() {
        // Whatever dialog is left answers before the loop stops pumping.
        server.reset();
        prompt.reset();
        settle();
        loop.runPending();
        loop.setPumpRequest(nullptr);
    }

    GameStreamTestClient client(std::string uniqueID = "0123456789ABCDEF") const {
        return GameStreamTestClient(server->portLayout().http(), server->portLayout().https(), laptopIdentity(),
                                    std::move(uniqueID));
    }

    // Pairs with `pin` on a thread of its own, as the laptop "Sam's Surface".
    std::future<Pairing> startPairing(const std::string& pin, std::string uniqueID = "0123456789ABCDEF") {
        return std::async(std::launch::async, [c = client(std::move(uniqueID)), pin] {
            return c.pair(pin, false, "Sam's Surface");
        });
    }

    static void settle() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }

    // Serves the toolkit until `done` holds (or `limit` passes).
    static bool serveUntil(const std::function<bool()>& done, common::Duration limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    static QDialog* openDialog() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "pinDialog" && w->isVisible()) return static_cast<QDialog*>(w);
        }
        return nullptr;
    }

    static QDialog* waitForDialog() {
        QDialog* found = nullptr;
        serveUntil([&] { return (found = openDialog()) != nullptr; });
        return found;
    }

    // Starts a pairing with `pin` and waits for the dialog it opens.
    QPointer<QDialog> pairAndWait(std::future<Pairing>& pairing, const std::string& pin = "4821") {
        pairing = startPairing(pin);
        return waitForDialog();
    }

    Pairing finish(std::future<Pairing>& pairing) {
        EXPECT_TRUE(serveUntil([&] { return pairing.wait_for(0s) == std::future_status::ready; }));
        return pairing.get();
    }
};

void type(QWidget* field, const std::string& keys) {
    for (char c : keys) {
        const auto key = c >= '0' && c <= '9' ? Qt::Key_0 + (c - '0') : c >= 'a' && c <= 'z' ? Qt::Key_A + (c - 'a') : Qt::Key_Space;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(QChar(c)));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(QChar(c)));
        QApplication::sendEvent(field, &release);
    }
}

template <class T>
T* child(QDialog* dialog, const char* name) {
    return dialog->findChild<T*>(name);
}

TEST(PinDialog, DigitsTypedIntoTheDialogCompleteThePairing) {
    PinDialogFixture f;
    auto pairing = f.startPairing("4821");
    QDialog* dialog = f.waitForDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(child<QLabel>(dialog, "pinClient")->text().toStdString(),
              "\xE2\x80\x9CSam's Surface\xE2\x80\x9D at 127.0.0.1");
    auto* field = child<QLineEdit>(dialog, "pinField");
    auto* pair = child<QAbstractButton>(dialog, "pinPair");
    ASSERT_TRUE(field && pair);

    // Only digits reach the field, at most four; Pair waits for all four.
    struct Step {
        const char* keys;
        const char* shown;
        bool pairEnabled;
    };
    const Step steps[] = {{"4a", "4", false}, {"8 2", "482", false}, {"1", "4821", true}, {"7", "4821", true}};
    for (const Step& s : steps) {
        type(field, s.keys);
        EXPECT_EQ(field->text().toStdString(), s.shown) << s.keys;
        EXPECT_EQ(pair->isEnabled(), s.pairEnabled) << s.keys;
    }
    pair->click();
    const Pairing result = f.finish(pairing);
    EXPECT_TRUE(result.paired) << result.failure;
    EXPECT_TRUE(result.hostKnewSecret);
    EXPECT_TRUE(f.state.isPaired(laptopIdentity().fingerprint()));
    // The dialog says so until it is closed.
    EXPECT_TRUE(PinDialogFixture::serveUntil([&] {
        return child<QLabel>(dialog, "pinResultTitle")->text().startsWith("Paired");
    }));
    child<QAbstractButton>(dialog, "pinClose")->click();
    EXPECT_TRUE(PinDialogFixture::serveUntil([&] { return f.openDialog() == nullptr; }));
}

// After the digits are typed the dialog shows how the pairing went until the
// person closes it: the laptop pairs, its last step shows another PIN, it
// gives up (as clients in the field do when the PIN was wrong), or it never
// finishes.
TEST(PinDialog, ShowsHowThePairingWentUntilClosed) {
    using OnWrongSecret = GameStreamTestClient::OnWrongSecret;
    enum class Laptop { pairs, goesOn, givesUp, stops };
    struct Case {
        const char* name;
        Laptop laptop;
        const char* typed;
        const char* title;
        const char* detail;  // a part of it
    };
    const Case cases[] = {
        {"right PIN", Laptop::pairs, "4821", "Paired with \xE2\x80\x9CSam's Surface\xE2\x80\x9D",
         "can now stream from this computer"},
        {"wrong PIN", Laptop::goesOn, "1234", "Wrong PIN: not paired", "isn't the one"},
        {"the laptop gives up", Laptop::givesUp, "1234", "The laptop stopped pairing", "gave up before pairing"},
        {"time runs out", Laptop::stops, "4821", "Time ran out: not paired", "didn't finish pairing within 60 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PinDialogFixture f;
        const auto laptop = f.client();
        std::future<Pairing> pairing = std::async(std::launch::async, [&laptop, &c] {
            if (c.laptop == Laptop::stops) {
                // Only the first step: the laptop goes quiet once it has the certificate.
                const auto salt = common::hex(common::Bytes(16, 7));
                const auto a = laptop.get(laptop.pairTarget({{"phrase", "getservercert"},
                                                             {"salt", salt},
                                                             {"devicename", "Sam's Surface"},
                                                             {"clientcert", common::hex(common::view(
                                                                                laptopIdentity().certPEM))}}),
                                          false);
                return Pairing{false, a.body, {}, false};
            }
            return laptop.pair("4821", false, "Sam's Surface",
                               c.laptop == Laptop::givesUp ? OnWrongSecret::giveUp : OnWrongSecret::goOn);
        });
        const QPointer<QDialog> dialog = f.waitForDialog();
        ASSERT_TRUE(dialog);
        const int asking = dialog->height();
        type(child<QLineEdit>(dialog, "pinField"), c.typed);
        child<QAbstractButton>(dialog, "pinPair")->click();
        const Pairing result = f.finish(pairing);
        EXPECT_EQ(result.paired, c.laptop == Laptop::pairs) << result.failure;
        if (c.laptop == Laptop::stops) {
            // The dialog waits for the laptop, then gives up on it.
            EXPECT_TRUE(PinDialogFixture::serveUntil([&] {
                const auto record = f.server->pairing().get(laptop.uniqueID());
                return record && record->awaitingOutcome;
            }));
            EXPECT_EQ(child<QLabel>(dialog, "pinResultTitle")->text().toStdString(),
                      "Checking the PIN with the laptop\u2026");
            f.clock.advance(PairingManager::outcomeWait);
        }
        ASSERT_TRUE(PinDialogFixture::serveUntil(
            [&] { return dialog && child<QLabel>(dialog, "pinResultTitle")->text().toStdString() == c.title; }))
            << (dialog ? child<QLabel>(dialog, "pinResultTitle")->text().toStdString() : "(closed)");
        // The result replaces the question and its ticking age; paired and
        // not paired each in its own colour.
        EXPECT_FALSE(child<QLabel>(dialog, "pinClient")->isVisibleTo(dialog));
        if (auto* waited = dialog->findChild<QLabel*>("pinWaited")) EXPECT_FALSE(waited->isVisibleTo(dialog));
        const QLabel* title = child<QLabel>(dialog, "pinResultTitle");
        EXPECT_EQ(title->palette().color(QPalette::WindowText),
                  ui::Tone(c.laptop == Laptop::pairs ? theme::readyText : theme::errorText).resolve(title));
        const std::string detail = child<QLabel>(dialog, "pinResultDetail")->text().toStdString();
        EXPECT_NE(QString::fromStdString(detail).remove(QChar(0x200B)).toStdString().find(c.detail),
                  std::string::npos)
            << detail;
        // Glyph and title are one heading row, at the question's heading
        // size; the dialog is as tall as the result, not the question.
        PinDialogFixture::settle();
        const QWidget* glyph = child<QWidget>(dialog, "pinResultSymbol");
        const QRect glyphAt(glyph->mapTo(dialog, QPoint(0, 0)), glyph->size());
        const QRect titleAt(title->mapTo(dialog, QPoint(0, 0)), title->size());
        EXPECT_LT(glyphAt.right(), titleAt.left());
        EXPECT_TRUE(glyphAt.top() < titleAt.bottom() && titleAt.top() < glyphAt.bottom())
            << "glyph " << glyphAt.top() << "-" << glyphAt.bottom() << ", title " << titleAt.top() << "-" << titleAt.bottom();
        EXPECT_EQ(title->font().pointSizeF(), child<QLabel>(dialog, "windowTitle")->font().pointSizeF());
        EXPECT_EQ(title->font().weight(), child<QLabel>(dialog, "windowTitle")->font().weight());
        EXPECT_LT(dialog->height(), asking);
        const QWidget* close = child<QWidget>(dialog, "pinClose");
        EXPECT_LE(dialog->height() - close->mapTo(dialog, QPoint(0, close->height())).y(), 24)
            << "room left under the Close button";
        EXPECT_LE(glyphAt.top(), 28) << "room left above the result";
        // It stays until the person closes it.
        PinDialogFixture::serveUntil([] { return false; }, 300ms);
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(dialog->isVisible());
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(dialog, &escape);
        EXPECT_TRUE(PinDialogFixture::serveUntil([&] { return dialog.isNull(); }));
    }
}

// The dialog names who asks and how long ago; its block box refuses the
// laptop's further requests while the host runs.
TEST(PinDialog, NamesTheRequesterAndBlocksItOnRequest) {
    PinDialogFixture f;
    std::future<Pairing> pairing;
    const QPointer<QDialog> dialog = f.pairAndWait(pairing);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(child<QLabel>(dialog, "pinClient")->text().toStdString(),
              "\xE2\x80\x9CSam's Surface\xE2\x80\x9D at 127.0.0.1");
    EXPECT_EQ(child<QLabel>(dialog, "pinWaited")->text().toStdString(), "asked just now");
    f.clock.advance(40s);
    EXPECT_TRUE(PinDialogFixture::serveUntil(
        [&] { return child<QLabel>(dialog, "pinWaited")->text().toStdString() == "asked 40 s ago"; }));

    // The kit's own control, not the toolkit's stock check box.
    EXPECT_EQ(dialog->findChild<QCheckBox*>(), nullptr);
    auto* block = child<QAbstractButton>(dialog, "pinBlock");
    ASSERT_TRUE(block);
    type(child<QLineEdit>(dialog, "pinField"), "4821");
    block->setChecked(true);
    EXPECT_FALSE(child<QAbstractButton>(dialog, "pinPair")->isEnabled()) << "a block is a Cancel";
    child<QAbstractButton>(dialog, "pinCancel")->click();
    EXPECT_EQ(f.finish(pairing).failure, "pairing cancelled");
    // Long after the hold of a declined dialog, the laptop is still refused,
    // and no dialog opens for it.
    f.clock.advance(PairingManager::declinedWait * 2);
    auto again = f.startPairing("4821");
    EXPECT_EQ(f.finish(again).failure, PairingManager::blockedMessage);
    EXPECT_EQ(f.openDialog(), nullptr);
}

TEST(PinDialog, EveryOtherEndingDeclinesThePairing) {
    enum class End { wrongPin, cancelButton, escape, timeLimit };
    struct Case {
        const char* name;
        End end;
        const char* failure;  // what the client hears; empty: its own check failed
    };
    const Case cases[] = {
        {"a wrong PIN", End::wrongPin, ""},
        {"Cancel", End::cancelButton, "pairing cancelled"},
        {"Escape", End::escape, "pairing cancelled"},
        {"the time limit", End::timeLimit, "pairing cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PinDialogFixture f;
        std::future<Pairing> pairing;
        const QPointer<QDialog> dialog = f.pairAndWait(pairing);
        ASSERT_TRUE(dialog);
        switch (c.end) {
            case End::wrongPin:
                type(child<QLineEdit>(dialog, "pinField"), "1234");
                child<QAbstractButton>(dialog, "pinPair")->click();
                break;
            case End::cancelButton: child<QAbstractButton>(dialog, "pinCancel")->click(); break;
            case End::escape: {
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(dialog, &escape);
                break;
            }
            case End::timeLimit:
                f.clock.advance(119s);
                PinDialogFixture::settle();
                EXPECT_TRUE(dialog && dialog->isVisible()) << "closed before its time";
                f.clock.advance(1s);
                break;
        }
        const Pairing result = f.finish(pairing);
        EXPECT_FALSE(result.paired);
        if (*c.failure) { EXPECT_EQ(result.failure, c.failure); }
        if (c.end == End::wrongPin) { EXPECT_FALSE(result.hostKnewSecret); }
        EXPECT_FALSE(f.state.isPaired(laptopIdentity().fingerprint()));
        // A typed PIN keeps the dialog open with the result until it is closed.
        if (c.end == End::wrongPin && dialog) child<QAbstractButton>(dialog, "pinClose")->click();
        EXPECT_TRUE(PinDialogFixture::serveUntil([&] { return dialog.isNull(); })) << "the dialog stayed";
    }
}

TEST(PinDialog, TheLaptopThatGivesUpClosesItsDialog) {
    struct Case {
        const char* name;
        const char* unpairing;  // the uniqueid that sends "/unpair"
        bool closes;
    };
    const Case cases[] = {
        {"the laptop itself", "0123456789ABCDEF", true},
        {"another client", "FEDCBA9876543210", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PinDialogFixture f;
        std::future<Pairing> pairing;
        const QPointer<QDialog> dialog = f.pairAndWait(pairing);
        ASSERT_TRUE(dialog);
        type(child<QLineEdit>(dialog, "pinField"), "48");

        const auto other = f.client(c.unpairing);
        auto unpair = std::async(std::launch::async, [&other] {
            return other.get("/unpair?uniqueid=" + other.uniqueID(), false);
        });
        PinDialogFixture::serveUntil([&] { return unpair.wait_for(0s) == std::future_status::ready; });
        EXPECT_EQ(unpair.get().status, 200);
        // A dialog that stays is given a second to show it would not close.
        EXPECT_EQ(PinDialogFixture::serveUntil([&] { return dialog.isNull(); }, c.closes ? 20s : 1s), c.closes);
        if (!c.closes) {
            child<QAbstractButton>(dialog, "pinCancel")->click();
            EXPECT_FALSE(f.finish(pairing).paired);
            continue;
        }
        const Pairing result = f.finish(pairing);
        EXPECT_FALSE(result.paired);
        EXPECT_EQ(result.failure, "pairing cancelled");

        // Nobody at the host declined it: the laptop may ask again at once.
        auto again = f.startPairing("4821");
        QDialog* second = f.waitForDialog();
        ASSERT_NE(second, nullptr) << "the second request was held off";
        type(child<QLineEdit>(second, "pinField"), "4821");
        child<QAbstractButton>(second, "pinPair")->click();
        const Pairing paired = f.finish(again);
        EXPECT_TRUE(paired.paired) << paired.failure;
    }
}

}  // namespace
}  // namespace tolvane
