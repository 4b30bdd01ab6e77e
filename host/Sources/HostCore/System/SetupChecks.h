#pragma once
// The system-facing half of the setup window: probes of the settings that
// decide whether a laptop can reach and wake the computer (wake for network
// access, disk encryption, the application firewall), the fixed
// administrator tasks and their prompts, and `AdminScript`, which runs an
// administrator task on its own serial queue through the administrator
// shell it was given (one per engine, in its EngineContext).
//
// A task is a verb of the administrator helper with arguments it checks
// again (AdministratorTasks.h); nothing goes through a shell.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostCore/System/AdministratorTasks.h"
#include "common/SequenceChecker.h"
#include "common/Strings.h"

namespace common {
class SerialQueue;
class TaskRunner;
}  // namespace common

namespace tolvane {

namespace platform {
class AdministratorShell;
class SystemSettings;
}

namespace SetupChecks {

struct Firewall {
    bool enabled = false;
    bool blocksAll = false;
    // Some port of the host is not let in; none when the rules can't be read.
    std::optional<bool> appBlocked;
    bool operator==(const Firewall&) const = default;
};

struct Snapshot {
    std::optional<bool> wakeForNetwork;
    // The root file system sits on an encrypted (LUKS) disk.
    std::optional<bool> fileVaultOn;
    std::optional<Firewall> firewall;
    bool operator==(const Snapshot&) const = default;
};

enum class RemoteDesktop { notNeeded, unconfirmed, confirmed };
RemoteDesktop remoteDesktopState(bool entitled, bool confirmed);
inline bool isSettled(RemoteDesktop r) {
    return r != RemoteDesktop::unconfirmed;
}


namespace AdminPrompt {
inline constexpr const char* wakeForNetwork =
    "Korvel wants to turn on Wake-on-LAN, so your laptop can wake this computer.";
inline constexpr const char* firewall = "Korvel wants to let your laptop through the firewall.";
inline constexpr const char* microphone =
    "Korvel wants to install the Korvel Microphone, so apps on this computer can hear your laptop's mic.";
inline constexpr const char* generic = "Korvel wants to change a setting so your laptop can reach this computer.";
// Live nftables rules that no file of the system makes again at start.
inline constexpr const char* firewallUntilRestart =
    "Korvel wants to let your laptop through the firewall until this computer restarts.";
// Reading what only an administrator may read.
inline constexpr const char* readWakeForNetwork = "Korvel wants to read whether Wake-on-LAN is on.";
inline constexpr const char* readFirewall = "Korvel wants to read the firewall's rules.";
}  // namespace AdminPrompt

// --- Probes
//
// Wake-on-LAN of the wired interface that carries the default route (the
// kernel's answer, else ethtool's "Wake-on", else NetworkManager's setting
// of its connection), the active firewall (firewalld, else ufw, else
// nftables) against every
// port of the host, and whether the root file system sits on LUKS (lsblk).
// The parsers are pure; the programs run through common/Process.h.

// What one program printed. None from a runner: the program is missing,
// could not start or ran longer than 5 s.
struct ToolOutput {
    std::string out;
    std::string err;
    int status = 0;
};
using ToolRunner =
    std::function<std::optional<ToolOutput>(const std::string& program, const std::vector<std::string>& arguments)>;
// Reads a whole file; none when it cannot.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// Runs `program` (a name looked up on PATH and the sbin folders, or a path)
// with a 5 s limit; none when it is missing, cannot start, times out or
// prints something that is not UTF-8.
std::optional<ToolOutput> output(const std::string& program, const std::vector<std::string>& arguments);
std::optional<std::string> readFile(const std::string& path);

struct HostPort {
    enum class Protocol { tcp, udp };
    Protocol protocol = Protocol::tcp;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};
// Every port the host listens on at `offset`: TCP HTTPS, HTTP, RTSP and
// files; UDP video, control, audio and microphone.
std::vector<HostPort> hostPorts(std::uint16_t offset);

enum class FirewallKind { none, firewalld, ufw, nftables };

// What the probes learnt beyond the snapshot; the fixes are built from it.
struct Facts {
    std::optional<std::string> interface;     // the wired interface serving the host
    std::optional<std::string> nmConnection;  // its NetworkManager connection
    FirewallKind firewall = FirewallKind::none;
    // The nftables input chain that filters (family, table, chain).
    std::string nftFamily, nftTable, nftChain;
    // That chain is made by /etc/nftables.conf, so a rule file included
    // from there keeps the fix across restarts.
    bool nftInConfig = false;
    // The interface's Wake-on-LAN could not be read without root.
    bool wakeNeedsAdministrator = false;
    // The active firewall's live rules could not be read without root (ufw's
    // rules, nftables judged from its configuration file, firewalld's ports).
    bool rulesNeedAdministrator = false;
    bool operator==(const Facts&) const = default;
};

struct Report {
    Snapshot snapshot;
    Facts facts;
};

struct Probes {
    ToolRunner run;        // default: output()
    FileReader read;       // default: readFile()
    // Read first where given: firewalld over the bus, Wake-on-LAN from the
    // kernel, both without root; the programs answer what it cannot.
    std::shared_ptr<platform::SystemSettings> settings;
};
Report probe(const std::vector<HostPort>& ports, const Probes& probes = {});

// On request: reads as the administrator what `last` (a probe's report)
// could not read as the user, one fixed read command each (ethtool on the
// interface, the active firewall's rule listing), and returns the report
// with those answers. Nothing runs when nothing needs it. A cancelled or
// refused read stops there; its error text comes back with what was learnt.
struct AdministratorProbe {
    Report report;
    std::optional<std::string> error;
};
AdministratorProbe probeAsAdministrator(const Report& last, const std::vector<HostPort>& ports,
                                        platform::AdministratorShell& shell, const Probes& probes = {});

// /proc/net/route: the interface of the default route with the lowest metric.
std::optional<std::string> parseDefaultRoute(std::string_view procNetRoute);
// `ethtool <interface>`: true when "Wake-on" holds g (magic packet); false
// when it does not, or when the interface reports no wake support at all;
// none when ethtool was not allowed to read the setting.
std::optional<bool> parseEthtoolWake(std::string_view out, std::string_view err);
// `nmcli -g 802-3-ethernet.wake-on-lan connection show <id>`: true with
// magic, none for "default"/"ignore" (the device is left as it is), else false.
std::optional<bool> parseNetworkManagerWake(std::string_view text);
// `lsblk -J -o NAME,TYPE,FSTYPE,MOUNTPOINTS`: whether the file system mounted
// at `mountPoint` sits on a LUKS (crypt) device; false when no block device
// holds it; none when the text is not lsblk's JSON.
std::optional<bool> parseRootEncrypted(std::string_view lsblkJson, std::string_view mountPoint = "/");

// Runs lsblk: whether the root file system sits on LUKS; none without lsblk.
std::optional<bool> rootEncrypted(const ToolRunner& run = nullptr);

// Port ranges a firewall lets in, per protocol.
struct AllowedPorts {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> tcp, udp;
    bool allows(const HostPort& port) const;
    bool allowsAll(const std::vector<HostPort>& ports) const;
};
// `firewall-cmd --list-ports`: "47984/tcp 47998-48000/udp".
AllowedPorts parseFirewalldPorts(std::string_view text);
// `ufw status`: none when it is not ufw's answer (for example "you need to
// be root"); enabled false when inactive.
struct UfwStatus {
    bool active = false;
    AllowedPorts allowed;
};
std::optional<UfwStatus> parseUfwStatus(std::string_view text);
// /etc/ufw/ufw.conf: ENABLED=yes.
bool parseUfwConfEnabled(std::string_view text);
// An nftables ruleset as `nft list ruleset` prints it (or /etc/nftables.conf).
struct NftInput {
    // Some input-hook filter chain drops by policy or by a rule.
    bool filters = false;
    AllowedPorts allowed;
    std::string family, table, chain;
};
NftInput parseNftRuleset(std::string_view text);

// --- Fixes, run as the administrator (AdministratorTasks.h).

// Magic-packet wake on the interface now and for good (ethtool, and
// NetworkManager's connection setting, else a udev rule); none without a
// plain interface name.
std::optional<AdministratorTasks::Task> wakeOnLanTask(const Facts& facts);
// The active firewall's rule letting every host port in, now and for good.
// For nftables the rules go into the live chain and, when /etc/nftables.conf
// makes that chain, into a file of the host's own that nftables.conf then
// includes (added only when `nft -c` accepts the result); otherwise they last
// until the next restart. ufw's rules and firewalld's ports are also recorded
// in the undo folder, so that purging the package closes them again. None
// without a firewall, or with an nftables chain whose names are not plain.
std::optional<AdministratorTasks::Task> allowPortsTask(const Facts& facts, const std::vector<HostPort>& ports);
// Whether allowPortsTask's change outlives a restart.
bool allowPortsLasts(const Facts& facts);
inline constexpr const char* nftablesConf = "etc/nftables.conf";
inline constexpr const char* nftablesRules = "etc/korvel/nftables.nft";
// What the package's removal undoes: one ufw rule a line ("proto tcp to any
// port 47984,47989") in "ufw", one firewalld port a line ("47984/tcp") in
// "firewalld", GDM's configuration as it was in "gdm-daemon.conf" (or
// "gdm-daemon.conf.absent" when there was none).
inline constexpr const char* undoFolder = "var/lib/korvel/undo";

// The running program has the persistent content capture entitlement
// (never on this platform).
bool hasPersistentContentCapture();

}  // namespace SetupChecks

// Runs administrator tasks through one administrator shell, one at a
// time, on the queue "com.brisalt.korvel.admin-script" (made on first use).
// Results are handed to `replies` (the main loop). Thread-safe.
class AdminScript {
public:
    static constexpr int cancelNumber = -128;

    // `shell` none: every run fails with the text of a missing shell.
    AdminScript(std::shared_ptr<platform::AdministratorShell> shell, common::TaskRunner& replies);
    ~AdminScript();
    AdminScript(const AdminScript&) = delete;
    AdminScript& operator=(const AdminScript&) = delete;

    using Task = AdministratorTasks::Task;
    // Runs one task on the calling thread; the error text or nothing.
    std::optional<std::string> runHere(const Task& task, const std::string& prompt);
    // Runs on the queue; `done` gets the result on `replies`.
    void run(const Task& task, const std::string& prompt, std::function<void(std::optional<std::string>)> done);
    // Runs `work` on the same queue: a job that asks for the administrator on
    // the way (installing the login-window service) runs there whole, so that
    // its runAndWait holds no other thread while the password dialog is open.
    void post(std::function<void()> work);
    // Runs on the same queue and waits for the result: at once when called on
    // the queue; from elsewhere only at the outer edge (a program's own thread).
    std::optional<std::string> runAndWait(const Task& task, const std::string& prompt);
    static bool isCancel(std::string_view message);
    // The administrator shell, for reads that run on this queue (post);
    // none without one.
    platform::AdministratorShell* shell() const { return shell_.get(); }

private:
    common::SerialQueue& queue();

    const std::shared_ptr<platform::AdministratorShell> shell_;
    common::TaskRunner& replies_;
    std::mutex queueLock_;
    std::unique_ptr<common::SerialQueue> queue_;
    common::SequenceChecker onQueue_{common::SequenceChecker::detached};  // scripts run on queue_ alone
};

}  // namespace tolvane
