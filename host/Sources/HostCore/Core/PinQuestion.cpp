/*
 * Builds the pairing dialog, with who asks, how long they have waited and how often they asked,
 * and brings the answer back to the caller. ask(), report() and withdraw() all post to the loop
 * they are given, so calls reach the dialog in the order they were queued. An answer takes a
 * second post to the same loop, where it is checked again before `completion` runs. The text
 * helpers are pure functions that can be used without a dialog.
 */
#include "HostCore/Core/PinQuestion.h"

#include <utility>

#include "Platform/PinPrompt.h"
#include "common/Log.h"
#include "common/MainLoop.h"

namespace tolvane::PinQuestion {

namespace {

// An ASCII range test: the bytes of full-width or Arabic-Indic digits all lie outside it.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string sanitize(std::string_view text) {
    std::string digits;
    for (char c : text) {
        // Later digits are ignored, not treated as an error: "a1b2c3d4e5" gives "1234".
        if (digits.size() == 4) break;
        if (isDigit(c)) digits.push_back(c);
    }
    return digits;
}

bool isValid(std::string_view text) {
    // Counts bytes, which is enough because each accepted character is one byte.
    if (text.size() != 4) return false;
    for (char c : text) {
        if (!isDigit(c)) return false;
    }
    return true;
}

namespace {

// The laptop names itself: control characters go, and a long name is cut
// (at a character boundary) so the dialog stays readable.
std::string shownName(std::string_view name) {
    // Counted in bytes, not characters, and without the ellipsis added after a cut.
    constexpr std::size_t limit = 64;
    std::string out;
    for (char c : name) {
        // Where plain char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they
        // would fall below 0x20 and be dropped as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) continue;
        out.push_back(c);
    }
    if (out.size() > limit) {
        // out[cut] is the first byte to go. While it is a UTF-8 continuation byte, the cut moves
        // back to the start of that character. With 63 letters and then a two-byte "é", out[64] is
        // the second byte, so the cut moves to 63 and the whole "é" goes.
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        out += "\xE2\x80\xA6";
    }
    return out;
}

}  // namespace

std::string clientText(const std::optional<std::string>& deviceName, const std::optional<std::string>& address) {
    std::string text;
    const std::string name = deviceName ? shownName(*deviceName) : std::string();
    // Tested after cleaning, so a name made only of control characters counts as missing and the
    // address alone names the laptop.
    if (!name.empty()) text = "\xE2\x80\x9C" + name + "\xE2\x80\x9D";
    if (address && !address->empty()) text += (text.empty() ? "A laptop at " : " at ") + *address;
    return text;
}

std::string waitedText(common::Duration waited) {
    // Rounds down, so 4.9 s counts as 4 and still reads "just now".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    if (seconds < 5) return "asked just now";
    if (seconds < 120) return "asked " + std::to_string(seconds) + " s ago";
    // Whole minutes, rounded down: 120 s gives 2, and 659 s gives 10.
    return "asked " + std::to_string(seconds / 60) + " min ago";
}

platform::PinPrompt::Dialog dialog(std::string client, std::function<common::Duration()> waited, int asks,
                                   int addresses) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(timeout).count();
    platform::PinPrompt::Dialog d;
    d.message = "A laptop wants to pair";
    d.client = std::move(client);
    // A laptop that keeps asking is worth a word: someone may be trying to
    // keep the dialog for themselves.
    const std::string from = addresses > 1 ? std::to_string(addresses) + " addresses" : std::string("one address");
    // Empty for a first request, which leaves the text starting at "Type the 4-digit PIN".
    const std::string again = asks > 1 ? "This laptop has asked " + std::to_string(asks) + " times from " + from +
                                             " in the last 5 minutes. "
                                       : std::string();
    d.informativeText = again +
                        "Type the 4-digit PIN the laptop shows. If you didn't start pairing, click Cancel. This "
                        "request closes in " +
                        std::to_string(minutes) + " minutes.";
    d.placeholder = "PIN";
    d.confirmButton = "Pair";
    d.cancelButton = "Cancel";
    d.blockChoice = "Don't ask again for this laptop until Korvel quits";
    // Calls `waited` afresh each time, so the text can follow the clock while the dialog is open.
    // Without a `waited` function the field stays unset.
    if (waited) d.waited = [waited = std::move(waited)] { return waitedText(waited()); };
    d.timeout = timeout;
    d.sanitize = [](std::string_view text) { return sanitize(text); };
    d.isValid = [](std::string_view text) { return isValid(text); };
    return d;
}

void ask(std::shared_ptr<platform::PinPrompt> dialogs, std::function<void(std::optional<std::string>)> completion,
         common::MainLoop& loop, std::string client, std::function<common::Duration()> waited,
         std::function<void()> block, int asks, int addresses) {
    // `loop` is held by reference through both posts, so it must outlive the dialog. The rest is
    // moved into the task, as ask() returns before the task runs.
    loop.post([dialogs = std::move(dialogs), &loop, completion = std::move(completion), client = std::move(client),
               waited = std::move(waited), block = std::move(block), asks, addresses]() mutable {
        dialogs->show(dialog(std::move(client), std::move(waited), asks, addresses),
                      [&loop, completion = std::move(completion),
                       block = std::move(block)](platform::PinPrompt::Answer answer) mutable {
                          // The dialog may answer from any thread; the caller hears on the
                          // main loop.
                          loop.post([answer = std::move(answer), completion = std::move(completion),
                                     block = std::move(block)] {
                              using Ending = platform::PinPrompt::Ending;
                              if (answer.ending == Ending::timedOut) {
                                  Log::info("pair", "nobody typed a PIN within " + std::to_string(timeout.count()) +
                                                        " s; pairing declined");
                              }
                              // A block choice counts only together with Cancel; a timeout or a
                              // confirmed PIN ignores it.
                              if (answer.ending == Ending::cancelled && answer.block && block) block();
                              const std::string pin = sanitize(answer.text);
                              // Every ending but a confirmed, valid PIN gives the caller the same
                              // empty answer.
                              if (answer.ending != Ending::confirmed || !isValid(pin)) {
                                  completion(std::nullopt);
                              } else {
                                  completion(pin);
                              }
                          });
                      });
    });
}

void report(std::shared_ptr<platform::PinPrompt> dialogs, common::MainLoop& loop, platform::PinPrompt::Result result) {
    loop.post([dialogs = std::move(dialogs), result = std::move(result)]() mutable { dialogs->report(std::move(result)); });
}

void withdraw(std::shared_ptr<platform::PinPrompt> dialogs, common::MainLoop& loop) {
    // The captured shared_ptr keeps the prompt alive until the task has run.
    loop.post([dialogs = std::move(dialogs)] { dialogs->withdraw(); });
}

}  // namespace tolvane::PinQuestion
