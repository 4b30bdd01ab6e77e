/*
 * Builds the pairing dialog and carries its answer back to the caller. ask() posts to the loop,
 * the dialog is shown from there, and its answer is posted to the same loop before `completion`
 * hears it. The digit rules serve twice: inside the dialog while the person types, and again on
 * the text that comes back.
 */
#include "HostCore/Core/PinPrompt.h"

#include <utility>

#include "HostCore/Core/Log.h"
#include "Platform/PinPrompt.h"
#include "common/MainLoop.h"

namespace tolvane::PinPrompt {

namespace {

// Compares with the ASCII range only, so the bytes of a multi-byte UTF-8 character never pass as
// digits.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

platform::PinPrompt::Dialog dialog() {
    // Whole minutes, rounded down: 120 s gives 2.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(timeout).count();
    platform::PinPrompt::Dialog d;
    d.message = "A laptop wants to pair";
    d.informativeText =
        "Type the 4-digit PIN the laptop shows. If you didn't start pairing, click Cancel. This request closes in " +
        std::to_string(minutes) + " minutes.";
    d.placeholder = "PIN";
    d.confirmButton = "Pair";
    d.cancelButton = "Cancel";
    d.timeout = timeout;
    d.sanitize = [](std::string_view text) { return sanitize(text); };
    d.isValid = [](std::string_view text) { return isValid(text); };
    return d;
}

}  // namespace

std::string sanitize(std::string_view text) {
    std::string digits;
    for (char c : text) {
        // Stops at four digits, so "123456789" gives "1234".
        if (digits.size() == 4) break;
        if (isDigit(c)) digits.push_back(c);
    }
    return digits;
}

bool isValid(std::string_view text) {
    if (text.size() != 4) return false;
    for (char c : text) {
        if (!isDigit(c)) return false;
    }
    return true;
}

void ask(std::shared_ptr<platform::PinPrompt> dialogs, std::function<void(std::optional<std::string>)> completion,
         common::MainLoop& loop) {
    // `loop` is captured by reference and must outlive the open dialog, since the answer is posted
    // to it later.
    loop.post([dialogs = std::move(dialogs), &loop, completion = std::move(completion)]() mutable {
        dialogs->show(dialog(),
                      [&loop, completion = std::move(completion)](platform::PinPrompt::Answer answer) mutable {
                          // The dialog may answer from any thread; the caller hears on the
                          // main loop.
                          loop.post([answer = std::move(answer), completion = std::move(completion)] {
                              using Ending = platform::PinPrompt::Ending;
                              if (answer.ending == Ending::timedOut) {
                                  Log::info("pair", "nobody typed a PIN within " + std::to_string(timeout.count()) +
                                                        " s; pairing declined");
                              }
                              // Cleaned again here, so the caller gets four ASCII digits or
                              // nothing, whatever text the dialog hands over.
                              const std::string pin = sanitize(answer.text);
                              if (answer.ending != Ending::confirmed || !isValid(pin)) {
                                  completion(std::nullopt);
                              } else {
                                  completion(pin);
                              }
                          });
                      });
    });
}

}  // namespace tolvane::PinPrompt
