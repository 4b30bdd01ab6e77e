#pragma once
// The platform record: one implementation of each platform interface, handed
// to the engine. The process picks the Linux backends at start; tests build
// a record of sim backends and replace single members with their own
// instances to script them and inspect what they recorded.
//
// To add an interface: declare it in its own header here, add a member
// below, and fill it in both factory functions.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/Status.h"
#include "Platform/AccessibilityTrust.h"
#include "Platform/AppLauncher.h"
#include "Platform/SoundServer.h"
#include "Platform/CodeSignature.h"
#include "Platform/DesktopSharing.h"
#include "Platform/DisplayConfiguration.h"
#include "Platform/Finder.h"
#include "Platform/HostInfo.h"
#include "Platform/InputEvents.h"
#include "Platform/KeyboardLayout.h"
#include "Platform/Autostart.h"
#include "Platform/NetworkInterfaces.h"
#include "Platform/UserNotificationCenter.h"
#include "Platform/PinPrompt.h"
#include "Platform/ScreenCaptureAccess.h"
#include "Platform/OutputDevices.h"
#include "Platform/Pasteboard.h"
#include "Platform/ScreenCapture.h"
#include "Platform/ServiceAdvertiser.h"
#include "Platform/ShellExtension.h"
#include "Platform/SystemAudioCapture.h"
#include "Platform/UserDefaults.h"
#include "Platform/VirtualDisplays.h"
#include "Platform/PowerAssertions.h"
#include "Platform/ScreenLockState.h"
#include "Platform/ScreenLocker.h"
#include "Platform/Notifications.h"
#include "Platform/AdministratorShell.h"
#include "Platform/RestartActions.h"
#include "Platform/PowerEvents.h"
#include "Platform/PackageUpdates.h"
#include "Platform/SystemSettings.h"

namespace tolvane::platform {

struct Platform {
    std::shared_ptr<HostInfo> hostInfo;
    std::shared_ptr<UserDefaults> userDefaults;
    std::shared_ptr<NetworkInterfaces> networkInterfaces;
    std::shared_ptr<ServiceAdvertiser> serviceAdvertiser;
    std::shared_ptr<AccessibilityTrust> accessibilityTrust;
    std::shared_ptr<PinPrompt> pinPrompt;
    std::shared_ptr<SoundServer> soundServer;
    std::shared_ptr<InputEvents> inputEvents;
    std::shared_ptr<KeyboardLayout> keyboardLayout;
    std::shared_ptr<AppLauncher> appLauncher;
    std::shared_ptr<CodeSignature> codeSignature;
    // Both backends serve these two from one object, so that a virtual
    // display appears in the display configuration.
    std::shared_ptr<VirtualDisplays> virtualDisplays;
    std::shared_ptr<DisplayConfiguration> displayConfiguration;
    // The app's own facilities: the user-notification centre (authorisation,
    // user info, clicks), login items, screen-capture access.
    std::shared_ptr<UserNotificationCenter> userNotifications;
    std::shared_ptr<Autostart> autostart;
    std::shared_ptr<ScreenCaptureAccess> screenCaptureAccess;
    std::shared_ptr<PowerAssertions> powerAssertions;
    std::shared_ptr<ScreenLockState> screenLockState;
    std::shared_ptr<ScreenLocker> screenLocker;
    std::shared_ptr<Notifications> notifications;
    std::shared_ptr<AdministratorShell> administratorShell;
    std::shared_ptr<RestartActions> restartActions;
    // The computer announcing its power-off (the app ends sessions first).
    std::shared_ptr<PowerEvents> powerEvents;
    // Captures the displays listed by displayConfiguration.
    std::shared_ptr<ScreenCapture> screenCapture;
    std::shared_ptr<SystemAudioCapture> systemAudioCapture;
    std::shared_ptr<OutputDevices> outputDevices;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<Finder> finder;
    // What the desktop shows while somebody streams (GNOME's sharing
    // indicator); none where the desktop shows nothing (the sims too).
    std::shared_ptr<DesktopSharing> desktopSharing;
    // The host's own extension of the desktop's shell, where the desktop
    // needs one (GNOME on Wayland); none elsewhere (the sims too).
    std::shared_ptr<ShellExtension> shellExtension;
    // The package manager's updates of the program (none: no updates).
    std::shared_ptr<PackageUpdates> packageUpdates;
    // The firewall daemon and Wake-on-LAN, read without root (none: the setup
    // checks use the programs alone).
    std::shared_ptr<SystemSettings> systemSettings;
};

// Deterministic in-memory backends (see sim/).
Platform makeSimPlatform();
// The desktop session a root process streams when it is not its own (the
// login screen's): its user and runtime folder (its bus, Wayland socket and
// PipeWire are there).
struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::filesystem::path runtimeDirectory;
    // The process does not reach the session's sockets itself (the login
    // screen's engine runs as an account of its own): connects the runtime
    // folder's socket `name` ("bus", "pipewire-0", "wayland-0") for it, as the
    // session's user; a connected descriptor (the caller's), or why not.
    // Without it the session is not joined.
    std::function<common::StatusOr<int>(const std::string& name)> connect;
};

// The real facilities of this Linux machine (see linux/); the desktop of
// `user`'s session when given (reached through its `connect`).
Platform makeLinuxPlatform(const std::optional<DesktopUser>& user = std::nullopt);

}  // namespace tolvane::platform
