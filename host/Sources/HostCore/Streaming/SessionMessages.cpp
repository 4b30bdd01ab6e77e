// What a session does with the client's control messages: input, quality
// reports, clipboard and extension messages; recognition of the companion
// client; the lock indicator, the microphone-listener watch and the host
// settings.

#include <unistd.h>
#include <cmath>

#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Media/VideoSender.h"
#include "HostCore/Mic/MicListeners.h"
#include "HostCore/Streaming/ControlStream.h"
#include "HostCore/Streaming/InputInjector.h"
#include "HostCore/Streaming/Session.h"
#include "HostCore/System/KeyText.h"
#include "Platform/Keymap.h"
#include "common/Log.h"
#include "common/Strings.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace {

std::string reasonText(QualityReason reason) {
    switch (reason) {
        case QualityReason::recovered:
            return "recovered";
        case QualityReason::loss:
            return "loss";
        case QualityReason::late:
            return "late frames";
        case QualityReason::decodeSlow:
            return "decode slow";
    }
    // Reached only by a value outside the enumerators; the log and the statistics still get a
    // text.
    return "recovered";
}

// Inherits the call operator of each lambda, so std::visit picks the handler by the event's type.
// An event type that no handler accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the compiler deduce the lambda types from the braces, since they cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Each of the low four bits maps on its own: 0x05 gives shift and option. Higher bits are ignored.
std::uint64_t Session::eventFlags(std::uint8_t modifiers) {
    std::uint64_t flags = 0;
    if (modifiers & 0x01) flags |= platform::EventFlags::shift;
    if (modifiers & 0x02) flags |= platform::EventFlags::control;
    if (modifiers & 0x04) flags |= platform::EventFlags::option;
    if (modifiers & 0x08) flags |= platform::EventFlags::command;
    return flags;
}

// Until startSenders has set the injector, events are kept; it then replays them through this same
// method, in order, before it queues the next startup step.
void Session::handle(const InputEvent& event) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    if (ended()) return;
    const auto injector = injector_;
    if (!injector) {
        keepEarly(event);
        return;
    }
    // Kept events don't count as activity when they arrive, only when they are replayed.
    userActivity_.note(uptime());
    std::visit(
        Overloaded{
            [&](const input::Key& e) {
                injector->key(e.vk, e.down, eventFlags(e.modifiers));
            },
            [&](const input::MouseRelative& e) { injector->mouseMoveRelative(e.dx, e.dy); },
            [&](const input::MouseAbsolute& e) { injector->mouseMoveAbsolute(e.x, e.y, e.refWidth, e.refHeight); },
            [&](const input::MouseButton& e) {
                // A button id without a counterpart is dropped.
                if (auto button = InputInjector::mouseButton(e.id)) injector->mouseButton(*button, e.down);
            },
            [&](const input::ScrollVertical& e) { injector->scroll(e.amount, 0); },
            [&](const input::ScrollHorizontal& e) { injector->scroll(0, e.amount); },
            [&](const input::Text& e) { injector->type(e.text); },
        },
        event);
}

// Only the newest kept event can take in a move. A click or key between two moves therefore keeps
// its place, and the click lands where the pointer was.
void Session::keepEarly(const InputEvent& event) {
    // A pointer move after a move of the same kind joins it: the pointer
    // ends where it would have.
    if (!earlyInput_.empty()) {
        auto& last = earlyInput_.back();
        if (std::holds_alternative<input::MouseAbsolute>(event) && std::holds_alternative<input::MouseAbsolute>(last)) {
            // Replaces the whole event, because the position only has meaning together with the
            // reference size it came with.
            last = event;
            return;
        }
        const auto* step = std::get_if<input::MouseRelative>(&event);
        auto* before = std::get_if<input::MouseRelative>(&last);
        if (step && before) {
            const int dx = before->dx + step->dx;
            const int dy = before->dy + step->dy;
            // The sum is made in int and checked before narrowing. 30000 and 5000 make 35000,
            // above 32767, so the second move is kept as an event of its own instead of wrapping
            // round.
            if (dx >= INT16_MIN && dx <= INT16_MAX && dy >= INT16_MIN && dy <= INT16_MAX) {
                before->dx = std::int16_t(dx);
                before->dy = std::int16_t(dy);
                return;
            }
        }
    }
    // Moves that join the last event need no new place, so they are still taken when the list is
    // full.
    if (earlyInput_.size() < earlyInputLimit) {
        earlyInput_.push_back(event);
        return;
    }
    // Counts every dropped event but warns only at the first, so a busy pointer can't flood the
    // log.
    if (earlyInputDropped_++ == 0)
        Log::warn("input", "more than " + std::to_string(earlyInputLimit) +
                               " input events came before the stream started; the later ones are dropped");
}

void Session::startQuality(std::int64_t fps, std::int64_t bitrateKbps) {
    quality_ = std::make_shared<QualityController>(fps, bitrateKbps, tunneled_);
    // The statistics start from the sender's byte total at this moment, the same counter
    // handleQuality reads with each report; without a sender there is no total to give.
    statistics_.qualityStarted(
        fps, sinceStart(),
        videoSender_ ? std::optional<std::int64_t>(videoSender_->bytesSentTotal()) : std::nullopt, uptime());
    if (tunneled_) Log::info("quality", "session arrived through Korvel Roamwise; using the tunneled rules");
}

// Turns one client report into new settings for the encoder and the sender, and tells the client.
// The report itself marks the companion client, even if it comes before quality control has
// started.
void Session::handleQuality(const QualityReport& report) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    tolvaneClientSeen();
    if (!quality_ || !video_ || ended()) return;
    const auto verdict = quality_->verdict(report);
    services_.filePacer->report(verdict);
    // Both rates are read before the controller handles the report, so that they can be compared
    // with what it decides.
    const std::int64_t fpsBefore = quality_->fps();
    const std::int64_t sentBefore = sentFps(fpsBefore);
    const double now = uptime();
    const auto sender = videoSender_;
    const std::optional<std::int64_t> bytes =
        sender ? std::optional<std::int64_t>(sender->bytesSentTotal()) : std::nullopt;
    const auto rate = statistics_.sentSince(bytes, now);
    auto change = quality_->handle(report, now, rate);
    // Without a change the encoder, the sender and the client hear nothing.
    if (!change) return;
    // Two rates are kept apart from here. With 120 fps asked and an encoder limit of 90, the
    // encoder is set to 120, while the sender, the statistics and the client get 90.
    const std::int64_t asked = change->fps;
    // The client hears the rate frames go at: no more than the encoder keeps.
    change->fps = sentFps(change->fps);
    statistics_.adapted(sinceStart(), sentBefore, change->fps, change->bitrateKbps, reasonText(change->reason));
    const auto limit = quality_->keyframeLimitBytes();
    const auto video = video_;

    video->setBitrate(static_cast<int>(change->bitrateKbps));
    // The limit is capped before it is narrowed to int; having none clears an earlier one.
    video->setKeyframeLimit(limit ? std::optional<int>(static_cast<int>(std::min<std::int64_t>(*limit, INT32_MAX)))
                                  : std::nullopt);
    // Compares the asked rates, not the sent ones: a change of bitrate alone leaves the encoder's
    // frame rate untouched.
    if (asked != fpsBefore) video->setFrameRate(static_cast<int>(asked));
    if (sender) sender->update(static_cast<int>(change->fps), static_cast<int>(change->bitrateKbps));

    // Bits per millisecond equal kilobits per second: 250000 bytes in 1000 ms give 2000 kbps. An
    // empty window gives 0 instead of a division by zero.
    const std::int64_t received = report.windowMs == 0 ? 0 : std::int64_t(report.bytes) * 8 / report.windowMs;
    Log::info("quality", reasonText(change->reason) + ": now " + std::to_string(change->fps) + " fps, " +
                             std::to_string(change->bitrateKbps) + " kbps (last report: " +
                             std::to_string(report.framesLost) + " lost, " + std::to_string(report.framesLate) +
                             " late, " + std::to_string(report.hitches) + " hitches, decode p95 " +
                             shortestDecimal(report.decodeP95 / 10.0) + " ms; received " + std::to_string(received) +
                             " kbps, host sent " + (rate ? std::to_string(*rate) : std::string("?")) + " kbps)");
    // Logged first: what the client hears has been said here.
    control_->send(QualityChange::type, change->encode());
}

// The smaller of the asked rate and the encoder's limit: 60 asked with a limit of 45 gives 45.
// Without a limit the asked rate stands.
std::int64_t Session::sentFps(std::int64_t asked) const {
    return encoderRateLimit_ ? std::min<std::int64_t>(asked, *encoderRateLimit_) : asked;
}

// The pipeline's rateLimit observer brings this here through the session's sequence. It changes
// what is sent, not what quality control asks for, so the asked rate returns once the limit is
// lifted.
void Session::encoderRateLimited(std::optional<int> fps) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    // The quality control starts with the video pipeline, before it encodes.
    if (!quality_ || ended()) return;
    const std::int64_t asked = quality_->fps();
    const std::int64_t before = sentFps(asked);
    // Stored even when nothing changes now: a limit of 90 with 60 asked has no effect yet, but
    // caps a later rise to 120.
    encoderRateLimit_ = fps;
    const std::int64_t now = sentFps(asked);
    if (now == before) return;
    const std::int64_t kbps = quality_->bitrateKbps();
    // The client is given "late" as the reason while any limit stands, even a rising one, and
    // "recovered" only once there is none.
    const QualityChange change{now, kbps, fps ? QualityReason::late : QualityReason::recovered};
    // A limit that rises (the encoder climbing back a step at a time) is
    // said as what it keeps, not as what it cannot.
    const std::string why = !fps        ? "the encoder keeps " + std::to_string(now) + " fps again"
                            : now < before ? "the encoder cannot keep " + std::to_string(before) + " fps"
                                           : std::string("the encoder keeps up with more");
    statistics_.adapted(sinceStart(), before, now, kbps, why);
    if (const auto sender = videoSender_) sender->update(static_cast<int>(now), static_cast<int>(kbps));
    Log::info("quality", why + ": now " + std::to_string(now) + " fps, " + std::to_string(kbps) + " kbps");
    // A client that follows quality changes hears the rate actually sent.
    if (tvClient_) control_->send(QualityChange::type, change.encode());
}

// Runs its body once, at the first quality report or extension message; later calls return at the
// flag.
void Session::tolvaneClientSeen() {
    if (tvClient_ || ended()) return;
    // Set before the sends below, since sendHostSettingsNow and sendDisplays do nothing without
    // it.
    tvClient_ = true;
    std::shared_ptr<ClipboardSync> sync;
    if (settings_.clipboardEnabled && services_.clipboard) {
        std::optional<ClipboardSync::Uplink> uplink;
        // The uplink needs both the drop store and the client's fingerprint, because the
        // fingerprint is the owner under which transfers are started and cancelled.
        if (settings_.drops && settings_.clientFingerprint) {
            // The callbacks below hold the store and the owner by copy and never the session, so
            // they don't depend on its lifetime.
            auto store = settings_.drops;
            const std::string owner = *settings_.clientFingerprint;
            uplink = ClipboardSync::Uplink{
                [store, owner](const std::vector<DropStore::Item>& items,
                               const std::filesystem::path& folder) -> common::StatusOr<std::string> {
                    auto started = store->start(owner, items, folder, std::nullopt);
                    if (const auto* refused = std::get_if<DropError>(&started)) return refused->asStatus();
                    return std::move(std::get<std::string>(started));
                },
                [store](const std::string& id, std::chrono::duration<double> timeout) {
                    return store->waitUntilDone(id, timeout);
                },
                [store](const std::string& id) -> std::optional<ClipboardSync::Uplink::Progress> {
                    const auto info = store->info(id);
                    if (!info) return std::nullopt;
                    return ClipboardSync::Uplink::Progress{info->received, info->totalBytes(), info->finished};
                },
                [store, owner](const std::string& id) {
                    store->cancel(id, owner).ignore();  // not found: gone already
                },
                [store](const std::string& id, std::function<void(bool)> ended) {
                    store->whenEnded(id, std::move(ended));
                }};
        }
        // Held weakly, so the clipboard sync does not keep the control stream alive.
        std::weak_ptr<ControlStream> control = control_;
        sync = services_.clipboard(common::bindWeak(control, &ControlStream::send), uplink);
        clipboard_ = sync;
    }
    publish();
    if (sync) {
        Log::info("session", "Korvel client: quality reports and clipboard sync on");
        sync->start();
    } else {
        Log::info("session", "Korvel client: quality reports on");
    }
    // From here the client is brought up to date with states that are otherwise sent only when
    // they change.
    startMicWatch();
    sendHostSettingsNow();
    // Sent only when locked; an unlocked screen at this point gets no message.
    if (services_.screenLock->isLocked()) control_->send(ControlType::screenLockState, common::Bytes{1});
    // If the display watchers have not started yet this sends nothing, and startWatchers sends the
    // list itself.
    sendDisplays();
}

// Any extension message marks the companion client, also one of a type not handled here.
void Session::handleExtension(std::uint16_t type, common::ByteView payload) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    tolvaneClientSeen();
    switch (type) {
        case ControlType::clipboardOffer:
            // Without clipboard sync an offer is dropped.
            if (clipboard_) clipboard_->receiveOffer(payload);
            break;
        case ControlType::showDisplay:
            // The first four bytes are the display id, lowest byte first: 05 00 00 00 asks for
            // display 5. A shorter payload is ignored.
            if (payload.size() >= 4) showDisplay(common::loadLE32(payload.data()));
            break;
        case ControlType::restartRequest:
            if (observer_.restartRequest) observer_.restartRequest(*this);
            break;
        case ControlType::hostSettingChange:
            handleHostSetting(payload);
            break;
        default:
            break;
    }
}

void Session::lockChanged(bool locked) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    // Comes before the client check because typing on the lock screen concerns every client, while
    // the message is only for the companion one.
    setLockScreenTyping(locked);
    if (!tvClient_ || ended()) return;
    control_->send(ControlType::screenLockState, common::Bytes{static_cast<std::uint8_t>(locked ? 1 : 0)});
}

// Hands the injector a function that turns client keys into characters, or an empty one when the
// screen is unlocked or no layout can be read. startSenders calls this as well, for a screen
// locked before the injector existed.
void Session::setLockScreenTyping(bool on) {
    // The keyboard layout is read on the main loop.
    if (!injector_) return;
    std::weak_ptr<InputInjector> injector = injector_;
    services_.main->post(common::bindWeak(injector, [keyboard = services_.keyboardLayout, on](InputInjector* target) {
        InputInjector::KeyCharacters characters;
        if (on) {
            if (auto layout = KeyText::currentLayout(keyboard.get())) {
                // The layout names keys by their Mac key codes.
                characters = [layout = *layout](std::uint8_t clientKey,
                                                std::uint64_t flags) -> std::optional<std::u16string> {
                    const auto mac = platform::Keymap::macKey(clientKey);
                    if (!mac) return std::nullopt;
                    return KeyText::characters(*mac, flags, layout);
                };
            }
        }
        target->setLockScreenTyping(std::move(characters));
    }));
}

// Watches whether apps listen to the bridge device and reports each change. An active watch is
// left alone, so a second call starts no second timer.
void Session::startMicWatch() {
    if (!settings_.micDemandEnabled || micWatch_.active() || ended()) return;
    auto tick = common::bindWeak(weak_from_this(), [](Session* self) {
        if (self->ended()) return;
        // No sound server or no bridge device counts as nobody listening, so a device that
        // disappears is reported as a stop.
        bool listening = false;
        const auto& hal = self->services_.soundServer;
        if (auto bridge = hal ? MicListeners::device(*hal, MicListeners::bridgeUID) : std::nullopt) {
            listening = MicListeners::listening(MicListeners::processes(*hal), *bridge, static_cast<int>(::getpid()));
        }
        // Stores the new state and compares it with the old in one step; the client hears changes
        // only, not every tick.
        if (std::exchange(self->micListening_, listening) == listening) return;
        Log::info("mic",
                  listening ? "an app on this computer is listening to the laptop mic" : "no app on this computer is listening to the laptop mic");
        self->control_->send(ControlType::microphoneListening,
                             common::Bytes{static_cast<std::uint8_t>(listening ? 1 : 0)});
        // The observer is told only when listening begins, not when it stops.
        if (listening && self->observer_.micListening) self->observer_.micListening(*self);
    });
    micWatch_ = sequence_->postRepeating(std::chrono::milliseconds(500), tick);
    // One check is posted at once, so that the first answer need not wait for the timer.
    sequence_->post(tick);
}

// A change that can be read goes to the observer; anything else is answered with the settings as
// they stand.
void Session::handleHostSetting(common::ByteView payload) {
    if (!observer_.hostSettings) return;
    // Marks an answer as owed, so the next send goes out even if the settings equal those sent
    // last. Otherwise a client whose change had no effect would hear nothing back.
    hostSettingsOwed_ = true;
    const auto change = HostSettings::parseChange(payload);
    if (change && observer_.hostSetting) {
        Log::info("settings", settings_.clientName.value_or("the laptop") + " set " +
                                  std::string(HostSettings::rawValue(change->key)) + " to " +
                                  (change->value ? "true" : "false"));
        observer_.hostSetting(*this, change->key, change->value);
        return;
    }
    // At most 200 bytes of the client's payload reach the log, and they are cleaned first because
    // they need not be valid text.
    const std::string_view text(reinterpret_cast<const char*>(payload.data()),
                                std::min<std::size_t>(payload.size(), 200));
    Log::warn("settings", "ignored a setting change it can't apply: " + common::sanitizeUtf8(text));
    sendHostSettingsNow();
}

void Session::sendHostSettings() {
    onSequence(&Session::sendHostSettingsNow);
}

// The reply is copied into the task, and the client and the end are checked when it runs, not when
// it is asked for.
void Session::sendRestartReply(const RestartReply& reply) {
    onSequence([reply](Session& self) {
        if (!self.tvClient_ || self.ended()) return;
        self.control_->send(RestartReply::type, reply.encode());
        Log::info("restart", "told " + self.settings_.clientName.value_or("the laptop") + ": " +
                                 std::string(RestartReply::rawValue(reply.state)));
    });
}

// Must run on the session's sequence, as it changes the fields for the last sent settings;
// sendHostSettings is the way in from elsewhere.
void Session::sendHostSettingsNow() {
    if (!tvClient_ || ended() || !observer_.hostSettings) return;
    const auto settings = observer_.hostSettings();
    // With no settings to give, the owed answer stays owed for the next call.
    if (!settings) return;
    // Settings equal to the last sent ones are skipped unless an answer is owed.
    if (!hostSettingsOwed_ && sentHostSettings_ == settings) return;
    sentHostSettings_ = settings;
    hostSettingsOwed_ = false;
    const common::Bytes payload = settings->encode();
    control_->send(HostSettings::currentType, payload);
    Log::info("settings", "sent the host's settings: " + common::toString(payload));
}

}  // namespace tolvane
