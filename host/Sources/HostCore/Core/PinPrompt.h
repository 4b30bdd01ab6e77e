#pragma once
// Asking the person at the host for the four-digit PIN that a laptop shows
// during PIN pairing. The dialog itself belongs to the platform layer
// (platform::PinPrompt); this decides what it says, what it accepts and what
// the pairing code gets back.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common {
class MainLoop;
}

namespace tolvane {

namespace platform {
class PinPrompt;
}

namespace PinPrompt {

// How long the dialog stays open without an answer.
inline constexpr std::chrono::seconds timeout{120};

// The ASCII digits of `text`, in order, at most four of them. Digits of other
// scripts and full-width digits are dropped.
std::string sanitize(std::string_view text);
// Exactly four ASCII digits.
bool isValid(std::string_view text);

// Shows the dialog through `dialogs` from `loop` and returns at once.
// `completion` runs exactly once, on `loop`: with the PIN when the person
// pressed "Pair" with a valid one, else with nothing (cancelled, or nobody
// answered within `timeout`, which is logged).
void ask(std::shared_ptr<platform::PinPrompt> dialogs, std::function<void(std::optional<std::string>)> completion,
         common::MainLoop& loop);

}  // namespace PinPrompt
}  // namespace tolvane
