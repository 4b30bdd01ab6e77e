// KWin's windows through the host's script: who may answer for KWin (a
// stand-in KWin on a private bus), and the report's reading. The script
// against a real KWin is tested with the finder (compose/FinderOnKDE_test).

#include "Platform/linux/kwin/KWinWindows.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "Platform/linux/testing/BusService.h"
#include "common/testing/DBusDaemon.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Kind = DesktopWindows::At::Kind;

// A file that cannot be opened gives an empty string; the pattern match in `run` then fails and
// shows it.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only KWin's connection, with the token of the question under way, answers
// for KWin; anything else leaves the point unknown within the bound. The
// stand-in KWin serves its scripts where KWin 6 does (/Scripting/Script<id>).
TEST(KWinWindows, OnlyKWinAnswersForKWin) {
    if (!common::testing::DBusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    std::string why;
    auto bus = common::testing::DBusDaemon::start(&why);
    ASSERT_TRUE(bus) << why;
    // The window spans 1280 by 720 from the origin and so holds the point asked about, (640, 360).
    // Its layer 2 is a normal window's, so a report that is accepted gives `Kind::window`.
    const std::string report =
        R"([{"appId":"org.example.Editor","caption":"notes","pid":4242,"x":0,"y":0,"width":1280,"height":720,"layer":2}])";
    enum class Reporter { kwin, another, kwinWithAnotherToken, nobody };
    struct Case {
        const char* name;
        bool kwinOnBus;
        std::int32_t scriptId;  // what loadScript answers
        Reporter reporter;
        Kind expected;
    };
    // Only the first case meets every condition. The second has the right token but the wrong
    // sender, the third the right sender but the wrong token, so each of the two checks is shown
    // to refuse by itself.
    const Case cases[] = {
        {"KWin reports", true, 0, Reporter::kwin, Kind::window},
        {"another program reports with the question's token", true, 0, Reporter::another, Kind::unknown},
        {"KWin reports with another token", true, 0, Reporter::kwinWithAnotherToken, Kind::unknown},
        {"the script never reports", true, 0, Reporter::nobody, Kind::unknown},
        {"KWin refuses the script", true, -1, Reporter::nobody, Kind::unknown},
        {"no KWin on the bus", false, 0, Reporter::nobody, Kind::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards `scriptPath` and `unloaded`, which the service's handlers write and the test
        // reads at the end.
        std::mutex lock;
        std::string scriptPath, unloaded;
        std::thread another;
        std::string anothersError;
        // Plays KWin's part in running the script: it does not execute it but reads from the file
        // where to report and with which token. This also shows that the file is still there when
        // `run` is called.
        auto run = [&](sd_bus_message* call) {
            std::string host, token;
            {
                std::lock_guard guard(lock);
                const std::string text = readFile(scriptPath);
                std::smatch m;
                EXPECT_TRUE(std::regex_search(text, m, std::regex(R"re(var host = "([^"]+)", token = "([^"]+)")re")))
                    << text;
                // Three entries are the whole match and the two groups. Without a match both
                // strings stay empty.
                if (m.size() == 3) host = m[1], token = m[2];
            }
            const char* path = kwinscript::kReportPath;
            const char* iface = kwinscript::kReportInterface;
            const char* method = kwinscript::kReportMethod;
            switch (c.reporter) {
                case Reporter::kwin:
                case Reporter::kwinWithAnotherToken: {
                    const std::string sent = c.reporter == Reporter::kwin ? token : token + "0";
                    sd_bus_call_method_async(sd_bus_message_get_bus(call), nullptr, host.c_str(), path, iface, method,
                                             nullptr, nullptr, "ss", sent.c_str(), report.c_str());
                    break;
                }
                case Reporter::another:
                    // A thread, because this call does wait for its answer, which the host gives
                    // only after `run` has been answered. The locals of `run` are captured by
                    // value since it returns before the thread is done; the rest outlives the
                    // thread, which is joined below.
                    another = std::thread([&, host, token, path, iface, method] {
                        sd_bus* own = nullptr;
                        sd_bus_error error = SD_BUS_ERROR_NULL;
                        // A bus client of its own gets a unique name of its own, and that is what
                        // makes its sender differ from KWin's.
                        if (sd_bus_new(&own) >= 0 && sd_bus_set_address(own, bus->address().c_str()) >= 0 &&
                            sd_bus_set_bus_client(own, 1) >= 0 && sd_bus_start(own) >= 0) {
                            sd_bus_call_method(own, host.c_str(), path, iface, method, &error, nullptr, "ss",
                                               token.c_str(), report.c_str());
                        }
                        anothersError = error.name ? error.name : "";
                        sd_bus_error_free(&error);
                        sd_bus_flush_close_unref(own);
                    });
                    break;
                case Reporter::nobody:
                    break;
            }
            return sd_bus_reply_method_return(call, nullptr);
        };
        std::vector<testing::BusService::Method> methods{
            {"/Scripting", "org.kde.kwin.Scripting", "loadScript",
             [&](sd_bus_message* call) {
                 const char* path = nullptr;
                 const char* plugin = nullptr;
                 sd_bus_message_read(call, "ss", &path, &plugin);
                 std::lock_guard guard(lock);
                 // Copied, as `path` points into the message.
                 scriptPath = path;
                 return sd_bus_reply_method_return(call, "i", c.scriptId);
             }},
            {"/Scripting/Script0", "org.kde.kwin.Script", "run", run},
            {"/Scripting", "org.kde.kwin.Scripting", "unloadScript",
             [&](sd_bus_message* call) {
                 const char* plugin = nullptr;
                 sd_bus_message_read(call, "s", &plugin);
                 std::lock_guard guard(lock);
                 unloaded = plugin;
                 return sd_bus_reply_method_return(call, "b", 1);
             }},
        };
        // Declared after the strings, the mutex and the thread that its handlers use, so it is
        // destroyed before them.
        std::unique_ptr<testing::BusService> kwin;
        if (c.kwinOnBus) kwin = testing::BusService::start(bus->address(), {kwinscript::kKWin}, std::move(methods));
        // Shorter than the default to keep the silent cases quick: the host waits 750 ms for a
        // report and keeps 250 ms for unloading.
        const auto limit = 1000ms;
        auto windows = std::make_shared<KWinWindows>(bus->address(), limit);
        const auto start = std::chrono::steady_clock::now();
        const auto at = windows->windowAt({640, 360});
        // The extra 500 ms allow for a slow machine. The bound matters most where nobody reports
        // or the report is refused, since the host then waits its full time.
        EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 500ms);
        // Joined before `anothersError` is read, which the thread writes without a lock.
        if (another.joinable()) another.join();
        EXPECT_EQ(at.kind, c.expected);
        if (c.expected == Kind::window) {
            EXPECT_EQ(at.window.window.program, "org.example.Editor");
            EXPECT_EQ(at.window.window.pid, 4242);
        }
        // The refusal reaches the caller as a D-Bus error, rather than as silence.
        if (c.reporter == Reporter::another) EXPECT_EQ(anothersError, SD_BUS_ERROR_ACCESS_DENIED);
        std::lock_guard guard(lock);
        // Without KWin the question ends before a script is written, so there is no path to look
        // at.
        if (c.kwinOnBus) {
            // The script was this question's alone, and it is gone.
            EXPECT_FALSE(scriptPath.empty());
            EXPECT_FALSE(std::filesystem::exists(scriptPath));
            // A refused script (id -1) was never loaded, so the host does not ask for it to be
            // unloaded and `unloaded` stays empty.
            if (c.scriptId >= 0) EXPECT_TRUE(unloaded.starts_with("korvel-windows-")) << unloaded;
        }
    }
}

// The report is read within its limits; what is not a list of windows is
// refused, entries of another shape passed over.
TEST(KWinWindows, ReadsTheReport) {
    struct Case {
        const char* name;
        std::string json;
        bool ok;
        std::size_t windows;
    };
    // The least that counts as a window: a size above zero. Fields left out, such as pid and
    // layer, take their fallbacks.
    const std::string window = R"({"appId":"a","x":0,"y":0,"width":10,"height":10})";
    std::string many = "[";
    // Five more than are kept, 517 in all, of which 512 must come back.
    for (std::size_t i = 0; i < KWinWindows::maxWindows + 5; ++i) many += (i ? "," : "") + window;
    many += "]";
    // The oversized report is a valid empty list padded with spaces, two bytes over the limit with
    // its brackets, so only the size check can refuse it. In the case of numbers out of range, pid
    // and x fall back to 0 and the window stays, because its width and height are sound.
    const Case cases[] = {
        {"a list", "[" + window + "," + window + "]", true, 2},
        {"an empty list", "[]", true, 0},
        {"not JSON", "[{", false, 0},
        {"not a list", "{}", false, 0},
        {"too large", "[" + std::string(KWinWindows::maxReportBytes, ' ') + "]", false, 0},
        {"entries of another shape", R"([1, "x", null, {"appId":"a"}, {"x":0,"y":0,"width":-5,"height":10}])", true,
         0},
        {"numbers out of range", R"([{"pid":1e30,"x":-1e30,"y":0,"width":10,"height":10}])", true, 1},
        {"more windows than kept", many, true, KWinWindows::maxWindows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = KWinWindows::readReport(c.json);
        // Stops the test on a mismatch, because the size below is read only from a report that was
        // accepted.
        ASSERT_EQ(read.ok(), c.ok);
        if (c.ok) EXPECT_EQ(read->size(), c.windows);
    }
    // What each field becomes.
    auto read = KWinWindows::readReport(
        R"([{"appId":"","resourceClass":"dolphin","resourceName":"dolphin","caption":"/home/x","pid":7,"x":5,"y":6,"width":7,"height":8,"layer":2,"xWindow":99},)"
        R"({"appId":"org.kde.plasmashell","caption":"Desktop","x":0,"y":0,"width":9,"height":9,"layer":0},)"
        R"({"appId":"org.kde.plasmashell","caption":"Panel","x":0,"y":0,"width":9,"height":9,"layer":4},)"
        R"({"appId":"x","caption":")" + std::string(KWinWindows::maxTextBytes - 1, 'a') + "\xC3\xA9" + R"(","x":0,"y":0,"width":9,"height":9}])");
    // The four entries stand for one path each: names falling back to the class, the desktop, a
    // panel and a title over the limit.
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 4u);
    const auto& dolphin = (*read)[0];
    // The application id is empty, so the program comes from the resource class.
    EXPECT_EQ(dolphin.window.program, "dolphin");
    EXPECT_TRUE(dolphin.window.fileManager);
    EXPECT_EQ(dolphin.window.title, "/home/x");
    EXPECT_EQ(dolphin.window.pid, 7);
    EXPECT_EQ(dolphin.window.bounds, (Rect{5, 6, 7, 8}));
    EXPECT_EQ(dolphin.window.layer, 0);
    EXPECT_EQ(dolphin.xWindow, 99u);
    // KWin's layer 0 becomes -1, behind programs' windows, and the panel's 4 becomes 1, in front
    // of them; the normal window's 2 became 0 above.
    EXPECT_EQ((*read)[1].window.layer, -1);
    EXPECT_EQ((*read)[2].window.layer, 1);
    // A long title is cut at a character boundary.
    EXPECT_EQ((*read)[3].window.title, std::string(KWinWindows::maxTextBytes - 1, 'a'));
}

}  // namespace
}  // namespace tolvane::platform
