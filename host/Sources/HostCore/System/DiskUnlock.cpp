/*
 * Works out whether the machine can start without someone typing a disk passphrase. The block
 * device tree from lsblk gives the encrypted volumes beneath the root file system; each LUKS
 * volume is then checked for a TPM2 or clevis binding, first through its header's JSON and
 * otherwise through two separate tools. The verdicts are merged into one answer with a text that
 * explains it. All the programs draw on one time budget, and a program that fails leaves its
 * question open, while one that isn't installed counts as no binding of its kind.
 */
#include "HostCore/System/DiskUnlock.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/Clock.h"
#include "common/Process.h"
#include "common/Strings.h"

namespace tolvane::DiskUnlock {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Every program's limit within the budget.
constexpr milliseconds kProgramLimit = std::chrono::seconds(5);

// An absent field, a null and a value that is no string all read as empty, so callers needn't tell
// them apart.
std::string field(const json& node, const char* name) {
    const auto it = node.find(name);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes both the list form and the single-value form of the field. List entries may be null, hence
// the check of each one.
bool mountedAt(const json& node, std::string_view mountPoint) {
    if (const auto m = node.find("mountpoints"); m != node.end() && m->is_array()) {
        for (const auto& p : *m) {
            if (p.is_string() && p.get<std::string>() == mountPoint) return true;
        }
    }
    const auto m = node.find("mountpoint");
    return m != node.end() && m->is_string() && m->get<std::string>() == mountPoint;
}

std::string devicePath(const json& node) {
    const auto path = field(node, "path");
    return path.empty() ? "/dev/" + field(node, "name") : path;
}

// Walks the tree; at every node mounted at `mountPoint`, the crypt devices
// on the way down from the top give their backing devices.
void collect(const json& node, std::string_view mountPoint, std::vector<const json*>& path, std::vector<Volume>& out) {
    if (!node.is_object()) return;
    // The path holds pointers into the parsed document, which must outlive the walk. Each push is
    // matched by the pop at the end, so siblings see the same ancestors.
    path.push_back(&node);
    if (mountedAt(node, mountPoint)) {
        // Starts at 1 because the backing device is the parent, and the top node has none. For a
        // disk sda, its part sda3 with crypto_LUKS and a crypt device mounted at the mount point,
        // the result is /dev/sda3, marked as LUKS.
        for (std::size_t i = 1; i < path.size(); ++i) {
            if (field(*path[i], "type") != "crypt") continue;
            const json& backing = *path[i - 1];
            Volume v{devicePath(backing), field(backing, "fstype") == "crypto_LUKS"};
            // One device can be met on several ways down, for instance when volumes share it, and
            // is listed once so that it is probed once.
            if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
        }
    }
    if (const auto c = node.find("children"); c != node.end() && c->is_array()) {
        for (const auto& child : *c) collect(child, mountPoint, path, out);
    }
    path.pop_back();
}

// A TPM2 token with a PIN still needs someone to type it, so it doesn't count.
bool opensWithoutAPerson(const LuksHeader::Token& token) {
    return token.type == "clevis" || (token.type == "systemd-tpm2" && !token.pin);
}

// A key slot's or token's number as the header writes it ("0" to "31").
std::optional<int> slotNumber(std::string_view text) {
    const auto n = common::parseDigits(text, 1000);
    if (!n) return std::nullopt;
    return static_cast<int>(*n);
}

std::string firstLine(std::string_view text) {
    const auto lines = common::splitLines(text);
    for (const auto line : lines) {
        const auto t = common::trim(line);
        // Cutting at 200 bytes may split a character, so the text is made valid UTF-8 after the
        // cut.
        if (!t.empty()) return common::sanitizeUtf8(t.substr(0, 200));
    }
    return {};
}

// What a program's failure says, for the log.
std::string failure(const std::string& what, const std::optional<Answer>& a, milliseconds limit) {
    if (!a) return what + ": not installed";
    if (a->timedOut) return what + ": no answer within " + std::to_string(limit.count()) + " ms";
    // The error output is preferred; the normal output is quoted only when the other is empty.
    const auto said = firstLine(a->err.empty() ? a->out : a->err);
    return what + ": exit " + std::to_string(a->status) + (said.empty() ? "" : " (" + said + ")");
}

// The budget: what is left of it for the next program.
class Budget {
public:
    // The end is fixed here, so the time one program takes is lost to those after it. The clock is
    // held by reference and must outlive the budget.
    Budget(const common::Clock& clock, milliseconds total) : clock_(clock), end_(clock.now() + total) {}
    std::optional<milliseconds> next() const {
        // The cast drops fractions: with 0.9 ms left this is 0, and the budget counts as spent.
        const auto left = std::chrono::duration_cast<milliseconds>(end_ - clock_.now());
        if (left <= milliseconds(0)) return std::nullopt;
        // With 12 s left a program gets 5 s, with 2 s left it gets 2 s.
        return std::min(left, kProgramLimit);
    }

private:
    const common::Clock& clock_;
    common::SteadyTime end_;
};

// One program's answer within the budget.
struct Asked {
    // Missing is kept apart from failed because they lead to different verdicts: a missing program
    // settles its question as no, a failed one leaves it open.
    enum class Outcome { answered, missing, failed };
    Outcome outcome = Outcome::failed;
    Answer answer;
};

// One LUKS device: opens without a person (true), needs its passphrase
// (false), or unknown; `why` says which program told.
std::optional<bool> bound(const std::string& device, const Runner& run, const Budget& budget, std::string& why) {
    std::vector<std::string> failures;
    // Asks one program and notes why it gave no usable answer. The notes are used only if no
    // verdict comes out in the end.
    auto ask = [&](const std::string& program, const std::vector<std::string>& arguments) {
        Asked asked;
        const auto limit = budget.next();
        // Returns the default outcome, failed: a program that was never asked must not pass for
        // one that isn't installed.
        if (!limit) {
            failures.push_back(program + ": out of time");
            return asked;
        }
        const auto answer = run(program, arguments, *limit);
        if (!answer || answer->timedOut || answer->status != 0) failures.push_back(failure(program, answer, *limit));
        if (!answer) {
            asked.outcome = Asked::Outcome::missing;
        } else if (!answer->timedOut && answer->status == 0) {
            asked.outcome = Asked::Outcome::answered;
            asked.answer = *answer;
        }
        return asked;
    };
    using Outcome = Asked::Outcome;

    if (const auto dump = ask("cryptsetup", {"luksDump", "--dump-json-metadata", device});
        dump.outcome == Outcome::answered) {
        // A readable header settles the matter either way, and the other two tools are not asked.
        // Unreadable JSON falls through to them.
        if (const auto verdict = parseLuksDump(dump.answer.out)) {
            why = device + ": " + (*verdict ? "a TPM2 or clevis token" : "no TPM2 or clevis token") + " (cryptsetup)";
            return verdict;
        }
        failures.push_back("cryptsetup: not the header's JSON");
    }
    // Without the header's JSON: systemd's TPM2 slots and clevis's bindings,
    // each absent where its program is.
    std::optional<bool> tpm2;
    const auto enrolled = ask("systemd-cryptenroll", {device});
    // Output that can't be parsed leaves this empty, the same as a failed run.
    if (enrolled.outcome == Outcome::answered) tpm2 = parseCryptenroll(enrolled.answer.out);
    if (enrolled.outcome == Outcome::missing) tpm2 = false;
    std::optional<bool> clevis;
    const auto bindings = ask("clevis", {"luks", "list", "-d", device});
    if (bindings.outcome == Outcome::answered) clevis = parseClevisList(bindings.answer.out);
    if (bindings.outcome == Outcome::missing) clevis = false;

    // One binding found is enough, even when the other tool gave no answer.
    if (tpm2.value_or(false) || clevis.value_or(false)) {
        why = device + ": " + (tpm2.value_or(false) ? "a TPM2 slot (systemd-cryptenroll)" : "a clevis binding");
        return true;
    }
    // Both are known to be false here. A no needs both answers; with one open the result is
    // unknown.
    if (tpm2 && clevis) {
        why = device + ": no TPM2 slot and no clevis binding";
        return false;
    }
    why = device + ": bindings unreadable (";
    for (std::size_t i = 0; i < failures.size(); ++i) why += (i ? "; " : "") + failures[i];
    why += ")";
    return std::nullopt;
}

}  // namespace

std::string_view name(Boot boot) {
    switch (boot) {
        case Boot::plain: return "plain";
        case Boot::unlocksItself: return "unlocks itself";
        case Boot::stopsAtPassphrase: return "stops at the passphrase";
        case Boot::unknown: return "unknown";
    }
    return "unknown";
}

// None means the program wasn't found or didn't start; a program that ran and failed, or ran out
// of time, still gives an answer with its status.
std::optional<Answer> run(const std::string& program, const std::vector<std::string>& arguments, milliseconds limit) {
    const auto path = common::findProgram(program);
    if (!path) return std::nullopt;
    common::ProcessOptions options;
    options.argv.push_back(*path);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // The tools' own words, whatever the user's language.
    options.environment = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    const auto result = common::runProcess(options, {}, limit);
    if (!result.started()) return std::nullopt;
    return Answer{result.exitStatus, result.out, result.err, result.timedOut};
}

std::optional<std::vector<Volume>> encryptedUnder(std::string_view lsblkJson, std::string_view mountPoint) {
    // With exceptions turned off, broken JSON gives a discarded value, which is no object and so
    // ends here as none.
    const auto doc = json::parse(lsblkJson, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto devices = doc.find("blockdevices");
    if (devices == doc.end() || !devices->is_array()) return std::nullopt;
    // An empty list means no crypt device was found on the way to the mount point; none is kept
    // for output that can't be read.
    std::vector<Volume> out;
    std::vector<const json*> path;
    for (const auto& device : *devices) collect(device, mountPoint, path, out);
    return out;
}

// Both tables must be present, though either may be empty. Within them, an entry with an
// unreadable number or a wrong shape is skipped without refusing the whole header.
std::optional<LuksHeader> parseLuksHeader(std::string_view text) {
    const auto doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto keyslots = doc.find("keyslots");
    const auto tokens = doc.find("tokens");
    if (keyslots == doc.end() || !keyslots->is_object() || tokens == doc.end() || !tokens->is_object())
        return std::nullopt;
    LuksHeader header;
    for (const auto& [id, slot] : keyslots->items()) {
        const auto number = slotNumber(id);
        if (!number || !slot.is_object()) continue;
        // The salt stays empty when the slot names none, but the slot is still recorded, as its
        // presence is what the token check relies on.
        std::string salt;
        if (const auto kdf = slot.find("kdf"); kdf != slot.end() && kdf->is_object()) salt = field(*kdf, "salt");
        header.keyslots[*number] = salt;
    }
    for (const auto& [id, token] : tokens->items()) {
        const auto number = slotNumber(id);
        if (!number || !token.is_object()) continue;
        LuksHeader::Token t;
        t.id = *number;
        t.type = field(token, "type");
        if (const auto slots = token.find("keyslots"); slots != token.end() && slots->is_array()) {
            for (const auto& slot : *slots) {
                if (!slot.is_string()) continue;
                if (const auto n = slotNumber(slot.get<std::string>())) t.keyslots.push_back(*n);
            }
        }
        const auto pin = token.find("tpm2-pin");
        // Only a JSON true sets this; a token without the field counts as having no PIN.
        t.pin = pin != token.end() && pin->is_boolean() && pin->get<bool>();
        header.tokens.push_back(std::move(t));
    }
    return header;
}

// A token counts only if it points to a key slot the header still has. A clevis token for slot 1
// gives true when slots 0 and 1 exist, and false when only slot 0 is left. None means the text was
// no such header.
std::optional<bool> parseLuksDump(std::string_view text) {
    const auto header = parseLuksHeader(text);
    if (!header) return std::nullopt;
    for (const auto& token : header->tokens) {
        if (!opensWithoutAPerson(token)) continue;
        for (const int slot : token.keyslots)
            if (header->keyslots.count(slot)) return true;
    }
    return false;
}

// Expects a heading with SLOT and TYPE, then one slot a line: "0 password" and "1 tpm2" give true.
// Text of any other form gives none, not false, so that an unexpected output isn't mistaken for a
// device without a TPM2 slot.
std::optional<bool> parseCryptenroll(std::string_view text) {
    const auto lines = common::splitLines(text);
    bool header = false;
    bool tpm2 = false;
    for (const auto raw : lines) {
        const auto line = common::trim(raw);
        if (line.empty()) continue;
        if (!header) {
            if (line.substr(0, 4) != "SLOT" || line.find("TYPE") == std::string_view::npos) return std::nullopt;
            header = true;
            continue;
        }
        const auto space = line.find_first_of(" \t");
        if (space == std::string_view::npos) return std::nullopt;
        if (common::trim(line.substr(space)) == "tpm2") tpm2 = true;
    }
    if (!header) return std::nullopt;
    return tpm2;
}

// Looks for a line that starts with a slot number and a colon, such as "1: tpm2 ...". Text like
// "Error: x" doesn't match, and empty output means no binding.
bool parseClevisList(std::string_view text) {
    for (const auto raw : common::splitLines(text)) {
        const auto line = common::trim(raw);
        const auto colon = line.find(':');
        // A colon in first place has to be ruled out here, because the digit check below holds for
        // an empty range.
        if (colon == std::string_view::npos || colon == 0) continue;
        if (std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                        [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
}

// On none, the reason is left in `why`; otherwise `why` is not touched.
std::optional<std::vector<Volume>> rootVolumes(const Runner& run, milliseconds limit, std::string& why) {
    const auto blk = run("lsblk", {"-J", "-o", "NAME,PATH,TYPE,FSTYPE,MOUNTPOINTS"}, limit);
    if (!blk || blk->timedOut || blk->status != 0) {
        why = failure("lsblk", blk, limit);
        return std::nullopt;
    }
    auto volumes = encryptedUnder(blk->out);
    if (!volumes) why = "lsblk: not its JSON";
    return volumes;
}

Report probe(const Options& options) {
    const Runner runner = options.run ? options.run : Runner(run);
    const common::Clock& clock = options.clock ? *options.clock : common::systemClock();
    // Created before lsblk runs, so its time counts against the same budget as the checks of the
    // volumes.
    const Budget budget(clock, options.budget);
    Report report;

    const auto limit = budget.next();
    if (!limit) {
        report.detail = "lsblk: out of time";
        return report;
    }
    const auto volumes = rootVolumes(runner, *limit, report.detail);
    // The reason is already in the report's detail, and the boot verdict keeps its initial value.
    if (!volumes) return report;
    if (volumes->empty()) {
        report.boot = Boot::plain;
        report.detail = "the root file system is not encrypted";
        return report;
    }

    bool anyUnknown = false;
    bool anyNeedsPassphrase = false;
    std::string details;
    for (const auto& volume : *volumes) {
        std::string why;
        std::optional<bool> verdict;
        // Settled without running a program, and the device is not added to the report's list,
        // which holds the LUKS devices alone.
        if (!volume.luks) {
            why = volume.device + ": plain dm-crypt (no header to hold a binding)";
            verdict = false;
        } else {
            report.devices.push_back(volume.device);
            // Once the budget is spent, the remaining volumes still pass through here and come
            // back as unknown, with "out of time" as the reason.
            verdict = bound(volume.device, runner, budget, why);
        }
        if (!verdict) anyUnknown = true;
        if (verdict && !*verdict) anyNeedsPassphrase = true;
        details += (details.empty() ? "" : "; ") + why;
    }
    // One volume that needs a passphrase stops the start whatever the others do, so it outranks an
    // unknown. Yes, unknown and no give stopsAtPassphrase; yes and unknown give unknown; only yes
    // for each volume gives unlocksItself.
    report.boot = anyNeedsPassphrase ? Boot::stopsAtPassphrase : anyUnknown ? Boot::unknown : Boot::unlocksItself;
    report.detail = details;
    return report;
}

}  // namespace tolvane::DiskUnlock
