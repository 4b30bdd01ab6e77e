#pragma once
// The administrator tasks: what the app asks root to do, as a fixed list of
// verbs of one helper program (TolvaneAdmin, in the program folder beside the
// app; AdministratorHelper.h runs them). The app runs the helper through
// pkexec with a verb and its arguments, never a shell; each verb is a polkit
// action of its own (packaging/com.brisalt.tolvane.policy), so the password
// dialog says what the task is. The helper takes no path and no free text
// from the caller: ports are numbers, names are checked here, and whatever
// the helper reads of the person's (the host's identity, the paired list)
// it finds itself below that person's home.
//
//   allow-ports firewalld|ufw <tcp> <udp>
//   allow-ports nftables <tcp> <udp> <family> <table> <chain> live|lasting
//                        let the host's ports in (<tcp>, <udp>: port numbers
//                        separated by commas)
//   wake-on-lan <interface>
//                        magic-packet wake on the interface, now and for good
//   input-access         /dev/uinput for the person at the seat
//   sound-tools          installs the sound server's command-line tools
//   gdm-use-x            GDM's login screen on X
//   login-screen-on      the login-screen service, running the package's programs
//   login-screen-off     the login-screen service stopped and removed
//   sync-paired          the person's paired list copied to the login-screen service
//   read-settings nftables|ufw|firewalld
//   read-settings ethtool <interface>
//                        prints what only root may read
//   arm-restart <pcrs>   the disk unlocks itself once at the next start
//                        (OneTimeUnlock.h): the disk passphrase on standard
//                        input, <pcrs> the PCRs to seal to ("7", "0,7")
//   disarm-restart       that one-time unlock removed again

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::AdministratorTasks {

// The helper program's file name in the program folder.
inline constexpr const char* helperProgram = "TolvaneAdmin";

enum class Verb {
    allowPorts,
    wakeOnLan,
    inputAccess,
    soundTools,
    gdmUseX,
    loginScreenOn,
    loginScreenOff,
    syncPaired,
    readSettings,
    armRestart,
    disarmRestart,
};

struct VerbInfo {
    Verb verb;
    const char* name;     // the helper's first argument
    const char* action;   // the polkit action's id
    const char* message;  // what the password dialog says
    // Allowed for the active local user without a password (else an
    // administrator's password, kept for a short while).
    bool withoutPassword;
};
// Every verb, in the order above.
const std::vector<VerbInfo>& verbs();
const VerbInfo& info(Verb verb);
std::optional<Verb> verbNamed(std::string_view name);

// A task: the verb's name and its arguments, as the helper's argument vector
// after its own name.
using Task = std::vector<std::string>;

// Plain names, as the helper accepts them:
// a network interface: 1 to 15 bytes of letters, digits and "_.:@-", not
// starting with '-';
bool isInterfaceName(std::string_view name);
// an nftables family, table or chain: letters, digits and "_-.", at most 64
// bytes, starting with a letter or digit (nft reads it as it stands);
bool isNftName(std::string_view name);
// a list of ports: 1 to 32 numbers 1-65535 separated by commas, no zero in
// front, no space.
bool isPortList(std::string_view text);
std::optional<std::vector<unsigned>> parsePortList(std::string_view text);

// Checks a task's arguments as the helper does; an error text, or none.
std::optional<std::string> checkArguments(const Task& task);

// What the tasks change, below the system root.
inline constexpr const char* inputRuleFile = "etc/udev/rules.d/70-korvel-uinput.rules";
inline constexpr const char* inputModuleFile = "etc/modules-load.d/korvel-uinput.conf";
// /dev/uinput belongs to whoever sits at the seat (uaccess), and the node
// exists before the module is loaded (static_node).
inline constexpr const char* inputRule =
    "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", TAG+=\"uaccess\", OPTIONS+=\"static_node=uinput\"";
inline constexpr const char* wakeOnLanRule = "etc/udev/rules.d/81-korvel-wake-on-lan.rules";
inline constexpr const char* soundToolsPackage = "pulseaudio-utils";
// The polkit policy the package installs.
inline constexpr const char* policyFile = "usr/share/polkit-1/actions/com.brisalt.tolvane.policy";

}  // namespace tolvane::AdministratorTasks
