#pragma once
// Whether a restart comes back by itself or stops at the disk passphrase: the
// LUKS devices under the root file system (lsblk; directly, or LVM on LUKS)
// and, for each, whether it is bound to something that opens it without a
// person: a systemd-cryptenroll TPM2 token without a PIN, or a clevis
// binding (TPM2 or a network key server).
//
// The bindings are read from the LUKS2 header: `cryptsetup luksDump
// --dump-json-metadata`, else `systemd-cryptenroll <device>` together with
// `clevis luks list -d <device>`. Reading a disk's header needs read access
// to the disk (root, or the disk group); without it the answer is unknown,
// never a guess that it unlocks. Every program runs with an argument list
// (no shell) and the whole probe within one time budget, so a program that
// hangs is stopped and the rest is not asked.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {
class Clock;
}

namespace tolvane::DiskUnlock {

// What a restart does to the root file system's disk.
enum class Boot {
    plain,              // not encrypted: nothing to unlock
    unlocksItself,      // every LUKS device under it opens without a person
    stopsAtPassphrase,  // some device under it needs its passphrase typed
    unknown,            // encrypted (or unreadable), and the bindings couldn't be read
};
std::string_view name(Boot boot);

struct Report {
    Boot boot = Boot::unknown;
    // The LUKS devices under the root file system, as lsblk names their paths.
    std::vector<std::string> devices;
    // One line for the log: what was found, or why nothing could be told.
    std::string detail;
};

// What one program answered; none from a runner: it is not installed or
// could not start.
struct Answer {
    int status = 0;
    std::string out;
    std::string err;
    bool timedOut = false;
};
using Runner = std::function<std::optional<Answer>(const std::string& program, const std::vector<std::string>& arguments,
                                                   std::chrono::milliseconds limit)>;
// Runs `program` (looked up on PATH and the sbin folders) with `arguments`
// and the C locale; killed after `limit`. The setup probes run their
// programs through it too.
std::optional<Answer> run(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit);

// --- Parsers (pure)

// The encrypted devices under the file system mounted at `mountPoint`, from
// `lsblk -J -o NAME,PATH,TYPE,FSTYPE,MOUNTPOINTS`: each crypt device's
// backing device (its path, else /dev/ and its name), and whether that is
// LUKS (plain dm-crypt has no header to hold a binding). Every branch that
// leads to the mount counts (a volume group over several encrypted disks).
// None when the text is not lsblk's JSON.
struct Volume {
    std::string device;
    bool luks = true;
    bool operator==(const Volume&) const = default;
};
std::optional<std::vector<Volume>> encryptedUnder(std::string_view lsblkJson, std::string_view mountPoint = "/");

// A LUKS2 header as `cryptsetup luksDump --dump-json-metadata` prints it:
// its key slots (number and the salt of its key derivation, which tells one
// slot from another that later takes the same number) and its tokens.
struct LuksHeader {
    std::map<int, std::string> keyslots;
    struct Token {
        int id = 0;
        std::string type;
        std::vector<int> keyslots;
        bool pin = false;  // a systemd-tpm2 token that asks for its PIN
    };
    std::vector<Token> tokens;
};
// None when it is not the dump.
std::optional<LuksHeader> parseLuksHeader(std::string_view json);

// The dump: true when a token that opens without a person ("clevis", or
// "systemd-tpm2" without "tpm2-pin") names a key slot that exists; false
// when none does; none when it is not the dump.
std::optional<bool> parseLuksDump(std::string_view json);
// `systemd-cryptenroll <device>`'s "SLOT TYPE" table: whether a tpm2 slot is
// listed; none when it is not that table.
std::optional<bool> parseCryptenroll(std::string_view text);
// `clevis luks list -d <device>` (status 0): whether a binding is listed
// ("1: tpm2 '{...}'"); an empty answer is none bound.
bool parseClevisList(std::string_view text);

// --- The probe

// The encrypted volumes under the root file system, from lsblk (within
// `limit`); none, with what went wrong in `why`, when lsblk fails or
// answers with something else.
std::optional<std::vector<Volume>> rootVolumes(const Runner& run, std::chrono::milliseconds limit, std::string& why);

struct Options {
    Runner run;  // default: run()
    // All programs together, lsblk included.
    std::chrono::milliseconds budget{std::chrono::seconds(6)};
    // What measures the budget; default: the system's steady clock.
    const common::Clock* clock = nullptr;
};
Report probe(const Options& options = {});

}  // namespace tolvane::DiskUnlock
