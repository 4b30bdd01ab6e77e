#pragma once
// Asks the person at the host for a PIN. The dialog shows a message, an
// explanation and one text field; what is typed is cleaned by `sanitize` as
// it is typed, and the confirm button works only while `isValid` holds for
// the cleaned text. The dialog closes by itself after `timeout`, and when
// the laptop that asked gives up first (`withdraw`).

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
        bool operator==(const Answer&) const = default;
    };

    virtual ~PinPrompt() = default;
    // Shows the dialog and returns; `done` runs exactly once, on any thread,
    // possibly before show() returns (for example when no dialog can be
    // shown, which answers `cancelled`).
    virtual void show(Dialog dialog, std::function<void(Answer)> done) = 0;
    // Closes the dialog that is open, if any, answering `withdrawn`. Callable
    // from any thread.
    virtual void withdraw() = 0;
};

}  // namespace tolvane::platform
