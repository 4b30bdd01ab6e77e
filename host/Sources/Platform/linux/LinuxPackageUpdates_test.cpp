#include "Platform/linux/LinuxPackageUpdates.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/linux/testing/BusService.h"

namespace tolvane::platform {
namespace {

using testing::BusService;
using Update = PackageUpdates::Update;
using namespace std::chrono_literals;

// PackageKit on a private bus: each CreateTransaction hands out the next
// of a few transaction paths; a transaction answers GetUpdates with the
// scripted package list and UpdatePackages with success or the scripted
// error, then says it finished (unless told to hang).
struct StandInPackageKit {
    std::mutex m;
    // The foreign package comes first, so a look that simply took the first entry would fail the
    // test.
    std::vector<std::string> updates{"libfoo;2.0;amd64;debian", "korvel;1.1.0-1;amd64;brisalt"};
    // When set, transactions end with this text and a failing exit code.
    std::optional<std::string> error;
    // When set, a transaction replies to its method but never signals an end, which drives the
    // updater into its time limit.
    bool hang = false;
    // The method calls in order of arrival, with their flags and ids. CreateTransaction is not
    // noted here.
    std::vector<std::string> calls;
    int next = 0;
    std::unique_ptr<BusService> service;

    explicit StandInPackageKit(const std::string& address) {
        std::vector<BusService::Method> methods{
            {"/org/freedesktop/PackageKit", "org.freedesktop.PackageKit", "CreateTransaction",
             [this](sd_bus_message* m) {
                 std::lock_guard guard(this->m);
                 // The counter is raised first, so the paths run "/t1", "/t2" and so on.
                 return sd_bus_reply_method_return(m, "o", ("/t" + std::to_string(++next)).c_str());
             }}};
        for (int i = 1; i <= 6; ++i) {
            const std::string path = "/t" + std::to_string(i);
            const char* transaction = "org.freedesktop.PackageKit.Transaction";
            methods.push_back({path, transaction, "SetHints", [this](sd_bus_message* m) {
                                   const char* hint = nullptr;
                                   // The argument is an array of strings, which has to be entered
                                   // before its first element can be read.
                                   sd_bus_message_enter_container(m, 'a', "s");
                                   sd_bus_message_read(m, "s", &hint);
                                   record(std::string("hint ") + (hint ? hint : ""));
                                   return sd_bus_reply_method_return(m, "");
                               }});
            methods.push_back({path, transaction, "GetUpdates", [this, path](sd_bus_message* m) {
                                   record("GetUpdates");
                                   // The reply goes out before the signals; its result is kept so
                                   // that the handler can return it once they are sent.
                                   const int r = sd_bus_reply_method_return(m, "");
                                   for (const auto& id : updates) signal(path, "Package", "us", 2u, id.c_str(), "");
                                   finish(path);
                                   return r;
                               }});
            methods.push_back({path, transaction, "UpdatePackages", [this, path](sd_bus_message* m) {
                                   std::uint64_t flags = 0;
                                   const char* id = nullptr;
                                   // Arguments are read in the order of the signature "tas": the
                                   // flags first, then the array with the package id.
                                   sd_bus_message_read(m, "t", &flags);
                                   sd_bus_message_enter_container(m, 'a', "s");
                                   sd_bus_message_read(m, "s", &id);
                                   record("UpdatePackages " + std::to_string(flags) + " " + (id ? id : ""));
                                   const int r = sd_bus_reply_method_return(m, "");
                                   finish(path);
                                   return r;
                               }});
        }
        service = BusService::start(address, {"org.freedesktop.PackageKit"}, std::move(methods));
    }

    void record(std::string call) {
        std::lock_guard guard(m);
        calls.push_back(std::move(call));
    }
    template <typename... Args>
    void signal(const std::string& path, const char* member, const char* types, Args... args) {
        service->emit(path, "org.freedesktop.PackageKit.Transaction", member,
                      [&](sd_bus_message* s) { return sd_bus_message_append(s, types, args...); });
    }
    void finish(const std::string& path) {
        if (hang) return;
        if (error) signal(path, "ErrorCode", "us", 4u, error->c_str());
        // Exit 1 is success and 2 a failure; the 5 is the runtime, which the updater reads but
        // does not use.
        signal(path, "Finished", "uu", error ? 2u : 1u, 5u);
    }
};

class LinuxPackageUpdatesTest : public testing::TwoBusTest {
protected:
    LinuxPackageUpdates::Options options(std::string program = "/usr/lib/korvel/Tolvane") {
        LinuxPackageUpdates::Options o;
        o.busAddress = system_->address();
        o.program = program;
        // Short limits keep the hanging transaction from holding up the test for the default
        // minutes.
        o.lookLimit = 1s;
        o.changeLimit = 1s;
        return o;
    }
    static std::pair<std::optional<Update>, std::optional<std::string>> look(LinuxPackageUpdates& updates) {
        std::promise<std::pair<std::optional<Update>, std::optional<std::string>>> answer;
        // Capturing answer by reference works because get() below blocks until the callback has
        // set it.
        updates.check([&](std::optional<Update> u, std::optional<std::string> e) { answer.set_value({u, e}); });
        return answer.get_future().get();
    }
    // The same for download and install: operation receives the callback to pass on as done.
    template <typename Operation>
    static std::optional<std::string> wait(Operation operation) {
        std::promise<std::optional<std::string>> answer;
        operation([&](std::optional<std::string> e) { answer.set_value(e); });
        return answer.get_future().get();
    }
};

TEST_F(LinuxPackageUpdatesTest, AvailableOnlyToThePackagedProgramWithPackageKit) {
    // This path and the next are refused by the folder test alone, before the bus is used. This
    // one ends in the right folder names but under another root.
    EXPECT_NE(LinuxPackageUpdates(options("/home/ann/korvel/build/release/lib/korvel/Tolvane")).unavailable(),
              std::nullopt);
    // Shares the leading characters "/usr/lib/korvel" but is a different folder.
    EXPECT_NE(LinuxPackageUpdates(options("/usr/lib/korvelish/Tolvane")).unavailable(), std::nullopt);
    // The folder is right but nobody owns PackageKit's name yet, so the ping fails. The message
    // must name the package to install, in lower case.
    const auto missing = LinuxPackageUpdates(options()).unavailable();
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("packagekit"), std::string::npos) << *missing;
    StandInPackageKit packageKit(system_->address());
    EXPECT_EQ(LinuxPackageUpdates(options()).unavailable(), std::nullopt);
}

TEST_F(LinuxPackageUpdatesTest, FindsItsOwnPackageDownloadsTrustedAndInstallsInteractively) {
    StandInPackageKit packageKit(system_->address());
    LinuxPackageUpdates updates(options());
    const auto answer = look(updates);
    EXPECT_EQ(answer.second, std::nullopt);
    ASSERT_TRUE(answer.first);
    const Update found = *answer.first;
    // The id comes back whole, with the version cut out of it.
    EXPECT_EQ(found, (Update{"korvel;1.1.0-1;amd64;brisalt", "1.1.0-1"}));
    EXPECT_EQ(wait([&](auto done) { updates.download(found, done); }), std::nullopt);
    EXPECT_EQ(wait([&](auto done) { updates.install(found, done); }), std::nullopt);
    // Only trusted packages (bit 1), the download alone (bit 3); the install may ask for a password.
    EXPECT_EQ(packageKit.calls, (std::vector<std::string>{"GetUpdates", "UpdatePackages 10 korvel;1.1.0-1;amd64;brisalt",
                                                          "hint interactive=true",
                                                          "UpdatePackages 2 korvel;1.1.0-1;amd64;brisalt"}));

    // A name that merely begins with "korvel" is not the program's package. The look then succeeds
    // with neither an update nor an error.
    packageKit.updates = {"libfoo;2.0;amd64;debian", "korvel-extra;9;amd64;x"};
    const auto [none, noError] = look(updates);
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(noError, std::nullopt);
}

TEST_F(LinuxPackageUpdatesTest, FailuresAndSilenceAreErrors) {
    StandInPackageKit packageKit(system_->address());
    LinuxPackageUpdates updates(options());
    const Update update{"korvel;1.1.0-1;amd64;brisalt", "1.1.0-1"};
    packageKit.error = "Cannot download packages whilst offline";
    EXPECT_EQ(look(updates).second, "Cannot download packages whilst offline");
    EXPECT_EQ(wait([&](auto done) { updates.install(update, done); }), "Cannot download packages whilst offline");
    packageKit.error.reset();
    packageKit.hang = true;
    // Without a Finished signal the download fails once the one-second changeLimit is over.
    const auto silent = wait([&](auto done) { updates.download(update, done); });
    ASSERT_TRUE(silent);
    EXPECT_NE(silent->find("did not finish"), std::string::npos) << *silent;
}

TEST(LinuxPackageUpdates, PackageIds) {
    EXPECT_EQ(LinuxPackageUpdates::parsePackageId("korvel;1.2;amd64;x"), (Update{"korvel;1.2;amd64;x", "1.2"}));
    // No semicolon, an empty version and an empty name are each refused.
    EXPECT_EQ(LinuxPackageUpdates::parsePackageId("korvel"), std::nullopt);
    EXPECT_EQ(LinuxPackageUpdates::parsePackageId("korvel;;amd64;x"), std::nullopt);
    EXPECT_EQ(LinuxPackageUpdates::parsePackageId(";1.2;amd64;x"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform
