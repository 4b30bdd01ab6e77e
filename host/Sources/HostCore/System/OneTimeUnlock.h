#pragma once
// The disk's one-time unlock for a restart that the person at this computer
// agreed to: root's side, run by the administrator helper (arm-restart,
// disarm-restart).
//
// Arming binds a clevis TPM2 key slot on every LUKS device under the root
// file system (the devices DiskUnlock finds), sealed to the TPM's boot state
// as it is now (PCR 7 unless the caller names others), so that the
// initramfs's clevis (clevis-initramfs) opens the disk by itself at the next
// start. Before anything changes it checks that the start can use the slot
// (clevis's TPM2 pin, its initramfs hook and every startup image in /boot
// holding it, a TPM 2.0 that answers) and that the passphrase opens every
// device; after each binding it checks that the slot opens its device
// through the TPM now. Whatever fails on the way, every slot it added is
// removed again before it answers: it arms all devices or none.
//
// Disarming removes every slot the record names, used or not: the boot unit
// the package ships runs it once the system has started (after
// cryptsetup.target, before anyone can log in), and the app runs it at once
// when the restart it armed for does not happen. The record goes with the
// last slot; no slot outlives one boot.
//
// The passphrase reaches cryptsetup and clevis only on their standard input,
// through a pipe: never on a command line, in the environment, in a file or
// in a message. Every program runs from an argument vector within a limit;
// one that hangs is killed with its process group.
//
// The record, root's (0600, in root's state folder below the system root):
// {"slots":[{"device":..., "uuid":..., "keyslot": n, "salt":...}]}. A slot
// is written down before its binding starts and gets its salt (the key
// slot's key-derivation salt) once the binding is complete; a slot is
// removed only when its salt is still the recorded one (or, without a salt,
// when a clevis token names it), so a slot that someone adds later at the
// same number stays. A device is found by its path, else by its LUKS UUID
// below dev/disk/by-uuid.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostCore/System/DiskUnlock.h"

namespace tolvane::OneTimeUnlock {

// Below the system root.
inline constexpr const char* recordFile = "var/lib/korvel/one-time-unlock.json";
inline constexpr const char* lockFile = "var/lib/korvel/one-time-unlock.lock";
// The boot unit that disarms (packaging/), and the user-default key that
// names the PCRs to seal to instead of PCR 7.
inline constexpr const char* disarmUnit = "com.brisalt.tolvane.disarm-restart.service";
inline constexpr const char* pcrsKey = "oneTimeUnlockPCRs";
inline constexpr const char* defaultPcrs = "7";

// 1 to 24 PCR numbers 0 to 23 separated by commas, none twice, no zero in
// front, no space ("7", "0,2,7").
bool isPcrList(std::string_view text);

// What this computer lacks for a one-time unlock, as a sentence that says
// what to install; none when nothing. Read below `root`: a TPM 2.0 in
// sys/class/tpm (when `tpmDevice`), clevis's LUKS and TPM2 parts
// (`hasProgram`), and clevis's hook for the initramfs (initramfs-tools', or
// dracut's module where dracut builds it).
std::optional<std::string> whatIsMissing(const std::filesystem::path& root,
                                         const std::function<bool(const std::string&)>& hasProgram,
                                         bool tpmDevice = true);

// The record.
struct Record {
    struct Slot {
        std::string device;
        std::string uuid;
        int keyslot = 0;
        std::optional<std::string> salt;  // none while the binding runs
        bool operator==(const Slot&) const = default;
    };
    std::vector<Slot> slots;
    bool operator==(const Record&) const = default;

    std::string encode() const;
    static std::optional<Record> parse(std::string_view json);
};

// Runs `program` with `arguments`, `input` on its standard input, killed
// with its group after `limit`; none when it is not installed or could not
// start.
using Run = std::function<std::optional<DiskUnlock::Answer>(
    const std::string& program, const std::vector<std::string>& arguments, std::string_view input,
    std::chrono::milliseconds limit)>;

struct Options {
    std::filesystem::path root = "/";
    Run run;
    std::function<bool(const std::string&)> hasProgram;
    // Whether the TPM is the machine's (sys/class/tpm is read); false when
    // the programs are aimed at another one.
    bool tpmDevice = true;
    // Each program's limit; clevis's binding and unsealing have their own.
    std::chrono::milliseconds limit{std::chrono::seconds(60)};
    std::chrono::milliseconds clevisLimit{std::chrono::minutes(3)};
};

struct Result {
    enum class Kind {
        done,
        refused,          // this computer can't make a one-time unlock: `message` says what to install or do
        wrongPassphrase,  // the passphrase doesn't open a device: nothing was bound
        failed,           // something failed on the way (every slot added was removed again, unless `message` says not)
    };
    Kind kind = Kind::done;
    // One line, for the person and the log; never the passphrase.
    std::string message;
};

// Arms every device with `passphrase`, sealing to `pcrs`. An earlier arming
// still on record is disarmed first.
Result arm(const Options& options, std::string_view passphrase, std::string_view pcrs);
// Removes every slot the record names; what can't be removed (its device
// is not there) stays on record for the next start.
Result disarm(const Options& options);

}  // namespace tolvane::OneTimeUnlock
