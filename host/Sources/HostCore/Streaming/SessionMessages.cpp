// What a session does with the client's control messages: input, quality
// reports, clipboard and extension messages; recognition of the companion
// client; the lock indicator, the microphone-listener watch and the host
// settings.

#include <unistd.h>
#include <cmath>

#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Core/Log.h"
#include "HostCore/Media/VideoSender.h"
#include "HostCore/Mic/MicListeners.h"
#include "HostCore/Streaming/ControlStream.h"
#include "HostCore/Streaming/InputInjector.h"
#include "HostCore/Streaming/Keymap.h"
#include "HostCore/Streaming/Session.h"
#include "HostCore/System/KeyText.h"
#include "common/Strings.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace {

constexpr std::uint16_t kClipboardOffer = 0x5211;
constexpr std::uint16_t kShowDisplay = 0x5221;
constexpr std::uint16_t kScreenLock = 0x5230;
constexpr std::uint16_t kRestartRequest = 0x5231;
constexpr std::uint16_t kMicListening = 0x5240;

// The Mac key code of the V key.
constexpr std::uint16_t kVKey = 9;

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
    return "recovered";
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::uint64_t Session::macFlags(std::uint8_t modifiers) {
    std::uint64_t flags = 0;
    if (modifiers & 0x01) flags |= platform::EventFlags::shift;
    if (modifiers & 0x02) flags |= platform::EventFlags::control;
    if (modifiers & 0x04) flags |= platform::EventFlags::option;
    if (modifiers & 0x08) flags |= platform::EventFlags::command;
    return flags;
}

bool Session::isPasteChord(std::uint8_t vk, std::uint8_t modifiers, bool swap) {
    if (Keymap::macKey(vk) != kVKey) return false;
    const std::uint64_t flags = macFlags(modifiers);
    const bool shift = flags & platform::EventFlags::shift;
    const bool control = flags & platform::EventFlags::control;
    const bool command = flags & platform::EventFlags::command;
    return swap ? (control && !shift && !command) : (command && !control && !shift);
}

bool Session::isFinderPasteOfLaptopFiles(std::uint8_t vk, std::uint8_t modifiers) {
    if (!isPasteChord(vk, modifiers, swapControlAndCommand)) return false;
    auto sync = clipboard();
    if (!sync || !sync->laptopFilesOnPasteboard()) return false;
    if (!services_.frontmostApplication) return false;
    const auto front = services_.frontmostApplication();
    if (!front || front->first != "com.apple.finder") return false;
    return !(services_.textFieldFocused && services_.textFieldFocused(front->second));
}

void Session::handle(const InputEvent& event) {
    auto injector = this->injector();
    if (!injector || ended()) return;
    userActivity_.note(uptime());
    std::visit(
        Overloaded{
            [&](const input::Key& e) {
                if (auto media = Keymap::mediaKey(e.vk)) {
                    injector->mediaKey(*media, e.down);
                    return;
                }
                if (!e.down && swallowKeyUp_ == e.vk) {
                    swallowKeyUp_.reset();
                    return;
                }
                if (e.down && isFinderPasteOfLaptopFiles(e.vk, e.modifiers)) {
                    swallowKeyUp_ = e.vk;
                    if (auto sync = clipboard()) sync->pasteFilesIntoFinder();
                    return;
                }
                if (auto mac = Keymap::macKey(e.vk)) injector->key(*mac, e.down, macFlags(e.modifiers));
            },
            [&](const input::MouseRelative& e) { injector->mouseMoveRelative(e.dx, e.dy); },
            [&](const input::MouseAbsolute& e) { injector->mouseMoveAbsolute(e.x, e.y, e.refWidth, e.refHeight); },
            [&](const input::MouseButton& e) {
                if (auto button = InputInjector::mouseButton(e.id)) injector->mouseButton(*button, e.down);
            },
            [&](const input::ScrollVertical& e) { injector->scroll(e.amount, 0); },
            [&](const input::ScrollHorizontal& e) { injector->scroll(0, e.amount); },
            [&](const input::Text& e) { injector->type(e.text); },
        },
        event);
}

void Session::startQuality(std::int64_t fps, std::int64_t bitrateKbps) {
    const double now = uptime();
    const double t = std::chrono::duration<double>(services_.clock->now() - startedSteady_).count();
    {
        std::lock_guard guard(lock_);
        quality_ = std::make_shared<QualityController>(fps, bitrateKbps, tunneled_);
        if (videoSender_)
            sentAtLastReport_ = std::make_pair(videoSender_->bytesSentTotal(), now);
        else
            sentAtLastReport_.reset();
        adaptations_.clear();
        fpsTimeline_ = {{t, fps}};
    }
    if (tunneled_) Log::info("quality", "session arrived through Korvel Roamwise; using the tunneled rules");
}

void Session::handleQuality(const QualityReport& report) {
    tolvaneClientSeen();
    std::unique_lock lock(lock_);
    if (!quality_ || !video_ || ended_) return;
    // The quality controller is used on the session's sequence alone; the
    // pacer is told without the session's lock held.
    const auto verdict = quality_->verdict(report);
    lock.unlock();
    services_.filePacer->report(verdict);
    lock.lock();
    const std::int64_t fpsBefore = quality_->fps();
    const double now = uptime();
    auto sender = videoSender_;
    const std::optional<std::int64_t> bytes =
        sender ? std::optional<std::int64_t>(sender->bytesSentTotal()) : std::nullopt;
    const auto rate = sentKbps(sentAtLastReport_, bytes, now);
    if (sender && (rate || !sentAtLastReport_)) sentAtLastReport_ = std::make_pair(*bytes, now);
    const auto change = quality_->handle(report, now, rate);
    if (!change) return;
    const double t = std::chrono::duration<double>(services_.clock->now() - startedSteady_).count();
    adaptations_.push_back({std::round(t * 10) / 10, change->fps, change->bitrateKbps, reasonText(change->reason)});
    const bool fpsChanged = change->fps != fpsBefore;
    if (fpsChanged) fpsTimeline_.emplace_back(t, change->fps);
    const auto limit = quality_->keyframeLimitBytes();
    auto video = video_;
    lock.unlock();

    video->setBitrate(static_cast<int>(change->bitrateKbps));
    video->setKeyframeLimit(limit ? std::optional<int>(static_cast<int>(std::min<std::int64_t>(*limit, INT32_MAX)))
                                  : std::nullopt);
    if (fpsChanged) video->setFrameRate(static_cast<int>(change->fps));
    if (sender) sender->update(static_cast<int>(change->fps), static_cast<int>(change->bitrateKbps));
    control_->send(QualityChange::type, change->encode());

    const std::int64_t received = report.windowMs == 0 ? 0 : std::int64_t(report.bytes) * 8 / report.windowMs;
    Log::info("quality", reasonText(change->reason) + ": now " + std::to_string(change->fps) + " fps, " +
                             std::to_string(change->bitrateKbps) + " kbps (last report: " +
                             std::to_string(report.framesLost) + " lost, " + std::to_string(report.framesLate) +
                             " late, " + std::to_string(report.hitches) + " hitches, decode p95 " +
                             shortestDecimal(report.decodeP95 / 10.0) + " ms; received " + std::to_string(received) +
                             " kbps, Mac sent " + (rate ? std::to_string(*rate) : std::string("?")) + " kbps)");
}

void Session::tolvaneClientSeen() {
    bool enabled;
    {
        std::lock_guard guard(lock_);
        if (tvClient_ || ended_) return;
        tvClient_ = true;
        enabled = clipboardEnabled;
    }
    std::shared_ptr<ClipboardSync> sync;
    if (enabled && services_.clipboard) {
        std::optional<ClipboardSync::Uplink> uplink;
        if (drops && clientFingerprint) {
            auto store = drops;
            const std::string owner = *clientFingerprint;
            uplink = ClipboardSync::Uplink{
                [store, owner](const std::vector<DropStore::Item>& items, const std::filesystem::path& folder) {
                    return store->start(owner, items, folder, std::nullopt);
                },
                [store](const std::string& id, std::chrono::duration<double> timeout) {
                    return store->waitUntilDone(id, timeout);
                }};
        }
        std::weak_ptr<ControlStream> control = control_;
        sync = services_.clipboard(
            [control](std::uint16_t type, common::ByteView payload) {
                if (auto c = control.lock()) c->send(type, payload);
            },
            uplink);
        if (sync) {
            std::lock_guard guard(lock_);
            if (ended_)
                sync = nullptr;
            else
                clipboard_ = sync;
        }
    }
    if (sync) {
        Log::info("session", "Korvel client: quality reports and clipboard sync on");
        sync->start();
    } else {
        Log::info("session", "Korvel client: quality reports on");
    }
    startMicWatch();
    sendHostSettings();
    if (services_.screenLock->isLocked()) control_->send(kScreenLock, common::Bytes{1});
    sendDisplays();
}

void Session::handleExtension(std::uint16_t type, common::ByteView payload) {
    tolvaneClientSeen();
    switch (type) {
        case kClipboardOffer:
            if (auto sync = clipboard()) sync->receiveOffer(payload);
            break;
        case kShowDisplay:
            if (payload.size() >= 4) showDisplay(common::loadLE32(payload.data()));
            break;
        case kRestartRequest:
            if (onRestartRequest) onRestartRequest();
            break;
        case HostSettings::setType:
            handleHostSetting(payload);
            break;
        default:
            break;
    }
}

void Session::lockChanged(bool locked) {
    setLockScreenTyping(locked);
    {
        std::lock_guard guard(lock_);
        if (!tvClient_ || ended_) return;
    }
    control_->send(kScreenLock, common::Bytes{static_cast<std::uint8_t>(locked ? 1 : 0)});
}

void Session::setLockScreenTyping(bool on) {
    std::weak_ptr<Session> weak = weak_from_this();
    services_.main->post([weak, on] {
        auto self = weak.lock();
        if (!self) return;
        auto injector = self->injector();
        if (!injector) return;
        InputInjector::KeyCharacters characters;
        if (on) {
            if (auto layout = KeyText::currentLayout(self->services_.keyboardLayout.get())) {
                characters = [layout = *layout](std::uint16_t keyCode, std::uint64_t flags) {
                    return KeyText::characters(keyCode, flags, layout);
                };
            }
        }
        injector->setLockScreenTyping(std::move(characters));
    });
}

void Session::startMicWatch() {
    if (!micDemandEnabled) return;
    {
        std::lock_guard guard(lock_);
        if (micWatch_.active()) return;
    }
    std::weak_ptr<Session> weak = weak_from_this();
    auto tick = [weak] {
        auto self = weak.lock();
        if (!self || self->ended()) return;
        bool listening = false;
        const auto& hal = self->services_.audioHAL;
        if (auto bridge = hal ? MicListeners::device(*hal, MicListeners::bridgeUID) : std::nullopt) {
            listening = MicListeners::listening(MicListeners::processes(*hal), *bridge, static_cast<int>(::getpid()));
        }
        std::optional<bool> previous;
        {
            std::lock_guard guard(self->lock_);
            previous = std::exchange(self->micListening_, listening);
        }
        if (previous == listening) return;
        Log::info("mic",
                  listening ? "a Mac app is listening to the laptop mic" : "no Mac app is listening to the laptop mic");
        self->control_->send(kMicListening, common::Bytes{static_cast<std::uint8_t>(listening ? 1 : 0)});
        if (listening && self->onMicListening) self->onMicListening();
    };
    auto timer = sequence_->postRepeating(std::chrono::milliseconds(500), tick);
    {
        std::lock_guard guard(lock_);
        if (ended_ || micWatch_.active()) return;  // `timer` is cancelled as it goes
        micWatch_ = std::move(timer);
    }
    sequence_->post(tick);
}

void Session::handleHostSetting(common::ByteView payload) {
    if (!hostSettings) return;
    {
        std::lock_guard guard(lock_);
        hostSettingsOwed_ = true;
    }
    const auto change = HostSettings::parseChange(payload);
    if (change && onHostSetting) {
        Log::info("settings", clientName.value_or("the laptop") + " set " +
                                  std::string(HostSettings::rawValue(change->key)) + " to " +
                                  (change->value ? "true" : "false"));
        onHostSetting(change->key, change->value);
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(payload.data()),
                                std::min<std::size_t>(payload.size(), 200));
    Log::warn("settings", "ignored a setting change it can't apply: " + common::sanitizeUtf8(text));
    sendHostSettings();
}

void Session::sendHostSettings() {
    if (!hostSettings) return;
    const auto settings = hostSettings();
    if (!settings) return;
    {
        std::lock_guard guard(lock_);
        if (!tvClient_ || ended_) return;
        if (!hostSettingsOwed_ && sentHostSettings_ == settings) return;
        sentHostSettings_ = settings;
        hostSettingsOwed_ = false;
    }
    const common::Bytes payload = settings->encode();
    control_->send(HostSettings::currentType, payload);
    Log::info("settings", "sent the Mac's settings: " + common::toString(payload));
}

}  // namespace tolvane
