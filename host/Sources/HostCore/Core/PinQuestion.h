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

#include "Platform/PinPrompt.h"
#include "common/Clock.h"

namespace common {
class MainLoop;
}

namespace tolvane::PinQuestion {

// How long the dialog stays open without an answer.
inline constexpr std::chrono::seconds timeout{120};

// The ASCII digits of `text`, in order, at most four of them. Digits of other
// scripts and full-width digits are dropped.
std::string sanitize(std::string_view text);
// Exactly four ASCII digits.
bool isValid(std::string_view text);

// The dialog ask() shows: its texts, the time limit and the digit rules.
// `waited`: how long the requester has waited, shown while the dialog is open.
// `asks`: how many dialogs the requester (by its address, its certificate
// or its uniqueid) asked for within the last 5 minutes, this one included,
// from how many `addresses`; from the second on the dialog says so.
platform::PinPrompt::Dialog dialog(std::string client = {}, std::function<common::Duration()> waited = {},
                                   int asks = 1, int addresses = 1);

// How long a request has waited, as the dialog shows it ("asked just now",
// "asked 40 s ago", "asked 3 min ago").
std::string waitedText(common::Duration waited);

// Who asks, as the dialog names it: the laptop's name and its address,
// either may be missing ("“Sam's Surface” at 192.168.1.96").
std::string clientText(const std::optional<std::string>& deviceName, const std::optional<std::string>& address);

// Shows the dialog through `dialogs` from `loop` and returns at once.
// `completion` runs exactly once, on `loop`: with the PIN when the person
// pressed "Pair" with a valid one, else with nothing (cancelled, withdrawn by
// the laptop, or nobody answered within `timeout`, which is logged).
// `client`: who asks (clientText), shown in the dialog, with `waited`,
// `asks` and `addresses` (see dialog()).
// `block` runs (on `loop`, before `completion`) when the person cancelled
// and chose to block the requester.
void ask(std::shared_ptr<platform::PinPrompt> dialogs, std::function<void(std::optional<std::string>)> completion,
         common::MainLoop& loop, std::string client = {}, std::function<common::Duration()> waited = {},
         std::function<void()> block = {}, int asks = 1, int addresses = 1);

// Shows how the pairing went (PinPrompt::report), going through `loop` so
// that it never overtakes the answer it follows.
void report(std::shared_ptr<platform::PinPrompt> dialogs, common::MainLoop& loop, platform::PinPrompt::Result result);

// Closes the dialog that is open, if any, because the laptop gave up. Goes
// through `loop` like ask(), so it never overtakes the dialog it closes.
void withdraw(std::shared_ptr<platform::PinPrompt> dialogs, common::MainLoop& loop);

}  // namespace tolvane::PinQuestion
