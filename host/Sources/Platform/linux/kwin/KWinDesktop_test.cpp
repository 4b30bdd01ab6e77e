// The KWin family's clipboard: data-control (DataControlPasteboard), which KWin
// offers every program, against wl-copy and wl-paste on a headless KWin.

#include <gtest/gtest.h>
#include <signal.h>

#include "Platform/linux/shared/DataControlPasteboard.h"
#include "common/Process.h"
#include "common/testing/KWinSession.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::KWinSession;
using common::testing::waitFor;

// Passes text both ways between a DataControlPasteboard and the programs wl-copy and wl-paste on a
// headless KWin. In each case wl-copy stays alive as the clipboard's owner while the pasteboard
// reads, then it is ended, the pasteboard writes a text of its own and wl-paste prints it. One
// pasteboard serves every case, so each starts with what the one before left on the clipboard.
// Without the two programs or a KWin that starts, the test is skipped.
TEST(KWinClipboardTest, CopiesGoBothWaysWithOtherPrograms) {
    if (!common::findProgram("wl-copy") || !common::findProgram("wl-paste"))
        GTEST_SKIP() << "wl-clipboard (wl-copy, wl-paste) is not installed";
    std::string why;
    KWinSession::Options options;
    options.width = 640;
    options.height = 480;
    options.permissionChecks = true;  // data-control needs no desktop file
    auto session = KWinSession::start(options, &why);
    if (!session) GTEST_SKIP() << why;
    DataControlPasteboard::Options pasteboardOptions;
    pasteboardOptions.timeout = std::chrono::milliseconds(600);
    std::unique_ptr<DataControlPasteboard> pb;
    // Each try makes a new pasteboard, since KWin's socket may answer before its seat is there;
    // only a connected one ends the wait.
    ASSERT_TRUE(waitFor([&] {
        pb = std::make_unique<DataControlPasteboard>(session->waylandDisplay(), pasteboardOptions);
        return pb->connected();
    }, std::chrono::seconds(20)));
    const std::vector<std::string> environment{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp",
                                               "XDG_RUNTIME_DIR=" + session->runtime().string(),
                                               "WAYLAND_DISPLAY=" + session->waylandDisplay()};
    // Holds UTF-8 sequences of one, two, three and four bytes, so a cut or re-encoding at any of
    // these lengths shows in the comparison.
    const std::string utf8 = "h\xC3\xA9\xE2\x82\xAC\xC3\x9F\xF0\x9F\x98\x80!";
    struct Case {
        const char* what;
        std::string mime;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"text", "text/plain", "plain words"},
        {"UTF-8", "text/plain;charset=utf-8", utf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Another program copies; the host reads it.
        const auto before = pb->changeCount();
        common::ProcessOptions po;
        // In the foreground wl-copy remains the process spawned here, so the SIGTERM below reaches
        // the clipboard's owner itself.
        po.argv = {"wl-copy", "--foreground", "--type", c.mime};
        po.environment = environment;
        po.stdinMode = common::ProcessOptions::Input::pipe;
        po.stdoutMode = common::ProcessOptions::Output::null;
        po.stderrMode = common::ProcessOptions::Output::null;
        auto copier = common::Subprocess::spawn(po);
        ASSERT_TRUE(copier);
        ASSERT_TRUE(copier->writeInput(common::toBytes(c.body)));
        // wl-copy reads its input to the end before it offers anything, so the pipe has to be
        // closed first.
        copier->closeInput();
        // The count alone is not enough: a clipboard that was emptied is a change too, but one
        // with no types to read.
        ASSERT_TRUE(waitFor([&] { return pb->changeCount() != before && !pb->types().empty(); }));
        EXPECT_EQ(pb->data(Pasteboard::plainText), common::toBytes(c.body));
        copier->kill(SIGTERM);
        copier->wait();

        // The host copies; another program reads it.
        pb->clearContents();
        // The prefix sets this text apart from what wl-copy offered, so a leftover of the first
        // half cannot pass for it.
        const std::string mine = "from the laptop: " + c.body;
        ASSERT_TRUE(pb->writeItem({{{Pasteboard::plainText, common::toBytes(mine)}}, {}, {}}).ok());
        common::ProcessOptions paste;
        paste.argv = {"wl-paste", "--no-newline", "--type", c.mime};
        paste.environment = environment;
        paste.stderrMode = common::ProcessOptions::Output::null;
        const auto result = common::runProcess(paste, {}, std::chrono::seconds(20));
        ASSERT_TRUE(result.succeeded());
        EXPECT_EQ(result.out, mine);
    }
}

}  // namespace
}  // namespace tolvane::platform
