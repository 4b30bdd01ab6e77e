#pragma once
// Asks the person at the host for a PIN. The dialog shows a message, who
// asks and how long it has waited, an explanation and one text field; what
// is typed is cleaned by `sanitize` as it is typed, and the confirm button
// works only while `isValid` holds for the cleaned text. The person may also
// cancel and block the requester (`blockChoice`). The dialog closes by
// itself after `timeout`, and when the laptop that asked gives up first
// (`withdraw`). Once a PIN is typed, `report` tells how the pairing went.

#include <functional>
#include <string>
#include <string_view>

#include "common/Clock.h"

namespace tolvane::platform {

class PinPrompt {
public:
    struct Dialog {
        std::string message;
        // Who asks, as the person at the host can recognise it (the laptop's
        // name and address); empty when nothing is known.
        std::string client;
        std::string informativeText;
        std::string placeholder;
        std::string confirmButton;
        std::string cancelButton;
        // The choice that cancels and refuses the requester's further
        // requests; empty when not offered.
        std::string blockChoice;
        // How long the requester has waited, as the dialog shows it; asked
        // again while the dialog is open. None: not shown.
        std::function<std::string()> waited;
        common::Duration timeout{};
        std::function<std::string(std::string_view)> sanitize;
        std::function<bool(std::string_view)> isValid;
    };

    // `withdrawn`: the laptop gave up before anyone answered.
    enum class Ending { confirmed, cancelled, timedOut, withdrawn };

    struct Answer {
        Ending ending = Ending::cancelled;
        // The field's cleaned text when the dialog closed; valid whenever the
        // ending is `confirmed`.
        std::string text;
        // With `cancelled`: the person also chose `blockChoice`.
        bool block = false;
        bool operator==(const Answer&) const = default;
    };

    // How a pairing went once its PIN was typed.
    struct Result {
        bool paired = false;
        std::string title;
        std::string detail;
        // The laptop as the pairing named it (its device name, else "the
        // laptop" and its address), where it paired.
        std::string laptop;
        bool operator==(const Result&) const = default;
    };

    virtual ~PinPrompt() = default;
    // Shows the dialog and returns; `done` runs exactly once, on any thread,
    // possibly before show() returns (for example when no dialog can be
    // shown, which answers `cancelled`).
    virtual void show(Dialog dialog, std::function<void(Answer)> done) = 0;
    // Closes the dialog that is open, if any, answering `withdrawn`. Callable
    // from any thread.
    virtual void withdraw() = 0;
    // Shows how the pairing whose PIN was typed last went: in its dialog
    // while that is open (until the person closes it), or on its own.
    // Callable from any thread. A prompt that cannot show it ignores it.
    virtual void report(Result result) { (void)result; }
};

}  // namespace tolvane::platform
