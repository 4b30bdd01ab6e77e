// Feeds "/pair" queries to the pairing manager: the input is up to eight
// requests separated by blank lines, each a list of "name=value" lines. The
// first byte picks how the PIN dialog answers (typed "1234", declined, or
// never) and whether the code window is open. Answers must always be one
// well-formed XML document with HTTP status 200.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/GameStream/PairingCodeWindow.h"
#include "HostCore/GameStream/PairingManager.h"
#include "common/Strings.h"

namespace {

using namespace tolvane;

// Holds what outlives a single input: a temporary directory, a hand-driven clock and scheduler,
// and the host state and identity built on that directory. The fuzz entry point fetches this one
// instance and gives each non-empty input its own code window and pairing manager on top of it, so
// pairings and clock time carry over from input to input. The clock is declared first because the
// scheduler and problems take it while they are constructed.
struct World {
    std::filesystem::path dir;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    HostProblems problems{clock};
    std::unique_ptr<HostState> state;
    std::unique_ptr<ServerIdentity> identity;

    World() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pairing-fuzz-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        dir = pattern;
        state = std::make_unique<HostState>(dir, std::nullopt, false, problems, clock);
        identity = std::make_unique<ServerIdentity>(dir, true);
    }
    ~World() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

World& world() {
    static World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Reading the mode byte needs at least one byte of input.
    if (size == 0) return 0;
    World& w = world();
    const std::uint8_t mode = data[0];
    auto window = std::make_shared<PairingCodeWindow>(w.clock, w.scheduler);
    if (mode & 0x4) window->open("123456", false);
    auto manager = std::make_shared<PairingManager>(*w.identity, *w.state, window, w.clock);
    PairingManager::PinCompletion held;
    // The low two bits pick the dialog and bit 2 the window: 0x06 keeps the PIN completion for
    // later and opens the window.
    switch (mode & 0x3) {
        case 0: manager->setPinProvider([](const std::string&, auto done) { done(std::string("1234")); }); break;
        case 1: manager->setPinProvider([](const std::string&, auto done) { done(std::nullopt); }); break;
        case 2: manager->setPinProvider([&held](const std::string&, auto done) { held = std::move(done); }); break;
        default: break;  // no provider
    }

    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    int requests = 0;
    std::size_t start = 0;
    // For "a=1\n\nb=2" the starts are 0 and 5, then 10 is past the size of 8 and ends the loop.
    // With <=, a lone mode byte still sends one request.
    while (start <= text.size() && requests < 8) {
        std::size_t end = text.find("\n\n", start);
        if (end == std::string::npos) end = text.size();
        PairingManager::Query query;
        for (const auto& line : common::split(std::string_view(text).substr(start, end - start), '\n', false)) {
            const auto eq = line.find('=');
            // A line without "=" becomes a name with an empty value; a repeated name keeps its
            // last value.
            query[line.substr(0, eq)] = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        }
        int replies = 0;
        manager->handle(query, std::string("10.0.0.1"), [&replies](HTTPResponse r) {
            ++replies;
            const std::string body = common::toString(r.body);
            if (r.status != 200 || r.contentType != "application/xml" || !body.starts_with("<root status_code=\"") ||
                !body.ends_with("</root>")) {
                std::abort();
            }
        });
        // Silence is accepted only while the dialog holds the completion.
        if (replies > 1 || (replies == 0 && !held)) std::abort();
        if (held) {
            auto done = std::move(held);
            // A moved-from callable need not be empty, so it is cleared for the next request's
            // check.
            held = nullptr;
            done(std::string("1234"));
        }
        ++requests;
        start = end + 2;
    }
    w.clock.advance(std::chrono::seconds(301));  // lets declined holds and attempt graces pass
    // Work posted to the window's runner must finish before the next input starts.
    common::waitForPosted(window->runner());
    return 0;
}
