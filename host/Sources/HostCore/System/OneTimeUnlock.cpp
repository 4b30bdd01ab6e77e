/*
 * Arms the root disk's volumes to unlock through the TPM by binding a free LUKS2 key slot on each
 * with clevis, and takes those bindings away again. arm does its checks under a lock, after
 * clearing an earlier arming, and only then binds volume by volume; a failure on one undoes the
 * others too. Each slot goes into a record file before clevis makes it, and disarm works from that
 * record, keeping what it can't remove. Outside programs run through the function in Options, with
 * passphrases and keys given as input, not as arguments.
 */
#include "HostCore/System/OneTimeUnlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "common/Crypto.h"
#include "common/Descriptors.h"
#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane::OneTimeUnlock {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using nlohmann::json;
using DiskUnlock::Answer;
using DiskUnlock::LuksHeader;
using Kind = Result::Kind;

namespace {

constexpr int kKeyslots = 32;  // LUKS2's
constexpr std::size_t kMaxPassphrase = 1024;
constexpr std::size_t kMaxRecord = 1u << 20;
// The initramfs holds clevis's TPM2 pin where its hook put it.
constexpr std::string_view kTpm2Pin = "bin/clevis-decrypt-tpm2";
// These paths have no leading slash because they are joined to a root folder; an absolute path on
// the right of the / operator would replace the root.
constexpr const char* kInitramfsHook = "usr/share/initramfs-tools/hooks/clevis";
constexpr const char* kDracutModule = "usr/lib/dracut/modules.d/60clevis";
constexpr const char* kDracut = "usr/bin/dracut";

constexpr const char* kNoTpm =
    "This computer has no TPM 2.0 (or it is switched off in the firmware's settings), so its disk can't unlock "
    "itself once.";

Result done(std::string message) { return {Kind::done, std::move(message)}; }
Result refused(std::string message) { return {Kind::refused, std::move(message)}; }
Result failed(std::string message) { return {Kind::failed, std::move(message)}; }

// The error_code overload doesn't throw, so a path that can't be examined counts as not there.
bool isThere(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// With both builders present the initramfs-tools hook wins, and this is false.
bool usesDracut(const fs::path& root) { return !isThere(root / kInitramfsHook) && isThere(root / kDracut); }

// The line of a program's words that says most: tpm2-tools' own "ERROR: "
// summary, else the first that is not the TPM library's warning.
std::string tellingLine(std::string_view text) {
    // From "WARNING: a", "b", "ERROR: c" the result is "ERROR: c"; without the last line it is
    // "b"; with only the warning it is "WARNING: a". Cleaning comes after the cut to 200 bytes,
    // since the cut can split a UTF-8 character.
    std::string_view first, plain;
    for (const auto line : common::splitLines(text)) {
        const auto t = common::trim(line);
        if (t.empty()) continue;
        if (t.substr(0, 7) == "ERROR: ") return common::sanitizeUtf8(t.substr(0, 200));
        if (first.empty()) first = t;
        if (plain.empty() && t.substr(0, 8) != "WARNING:" && t.substr(0, 6) != "ERROR:") plain = t;
    }
    return common::sanitizeUtf8((plain.empty() ? first : plain).substr(0, 200));
}

// The programs, each within its limit; what went wrong, said in a few words.
class Programs {
public:
    explicit Programs(const Options& options) : o_(options) {}

    // Without a limit of its own a call gets the general one. A caller that passes another limit
    // must give the same one to why, or the message names the wrong number of seconds.
    std::optional<Answer> run(const std::string& program, const std::vector<std::string>& arguments,
                              std::string_view input = {}, std::optional<milliseconds> limit = std::nullopt) const {
        return o_.run(program, arguments, input, limit.value_or(o_.limit));
    }
    milliseconds clevisLimit() const { return o_.clevisLimit; }

    // An answer counts only when the program ran, finished in time and exited with 0; a timed-out
    // answer is not judged by its status.
    static bool ok(const std::optional<Answer>& a) { return a && !a->timedOut && a->status == 0; }
    // "<what>: not installed", "... gave no answer within N s", "... failed (its words)".
    static std::string why(const std::string& what, const std::optional<Answer>& a, milliseconds limit) {
        if (!a) return what + ": it isn't installed";
        if (a->timedOut)
            return what + " gave no answer within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
        // Standard error is preferred, standard output is used when that is empty, and the exit
        // status when neither has a telling line.
        const auto said = tellingLine(a->err.empty() ? a->out : a->err);
        return what + " failed (" + (said.empty() ? "status " + std::to_string(a->status) : said) + ")";
    }
    std::string why(const std::string& what, const std::optional<Answer>& a) const { return why(what, a, o_.limit); }

    std::optional<LuksHeader> header(const std::string& device, std::string& error) const {
        const auto dump = run("cryptsetup", {"luksDump", "--dump-json-metadata", device});
        if (!ok(dump)) {
            error = why("cryptsetup luksDump " + device, dump);
            return std::nullopt;
        }
        auto header = DiskUnlock::parseLuksHeader(dump->out);
        if (!header) error = device + " has no LUKS2 header";
        return header;
    }
    // The printed UUID is trimmed of its line end. None stands for any failure, and since none
    // never equals a recorded UUID, removeRecorded treats such a device as not matching.
    std::optional<std::string> uuid(const std::string& device) const {
        const auto a = run("cryptsetup", {"luksUUID", device});
        if (!ok(a)) return std::nullopt;
        const auto id = std::string(common::trim(a->out));
        if (id.empty() || id.size() > 64) return std::nullopt;
        return id;
    }

    // Kills key slot `slot` of `device` and removes the tokens that named it
    // (`tokens`, as the header listed them before).
    bool removeSlot(const std::string& device, int slot, const std::vector<int>& tokens, std::string& error) const {
        // With --batch-mode and no passphrase given, cryptsetup kills the slot without asking for
        // one; disarming has no passphrase to offer.
        const auto kill = run("cryptsetup", {"luksKillSlot", "--batch-mode", device, std::to_string(slot)});
        if (!ok(kill)) {
            error = why("cryptsetup luksKillSlot " + device + " " + std::to_string(slot), kill);
            return false;
        }
        for (const int token : tokens) {
            const auto removed = run("cryptsetup", {"token", "remove", "--token-id", std::to_string(token), device});
            if (!ok(removed)) {
                // Gone already is as good as removed.
                std::string ignored;
                // The header is read again to tell a token that has already disappeared from one
                // that cryptsetup failed to remove.
                const auto now = header(device, ignored);
                if (now && std::none_of(now->tokens.begin(), now->tokens.end(),
                                        [token](const LuksHeader::Token& t) { return t.id == token; }))
                    continue;
                error = why("cryptsetup token remove " + device, removed);
                return false;
            }
        }
        return true;
    }

private:
    // Held by reference: the Options must outlive this object.
    const Options& o_;
};

// A token may name several key slots; one match with the slot is enough for it to be listed.
std::vector<int> clevisTokensOf(const LuksHeader& header, int slot) {
    std::vector<int> out;
    for (const auto& t : header.tokens) {
        if (t.type == "clevis" && std::find(t.keyslots.begin(), t.keyslots.end(), slot) != t.keyslots.end())
            out.push_back(t.id);
    }
    return out;
}

// The lock that keeps two armings (or an arming and a disarming) apart.
class Lock {
public:
    // The lock belongs to the open descriptor and lasts as long as this object, while the file
    // itself stays on disk. LOCK_NB makes a second caller fail at once instead of waiting, so
    // callers must check held() before they touch the record or a device. O_CLOEXEC keeps programs
    // started meanwhile from inheriting the descriptor and holding the lock longer.
    explicit Lock(const fs::path& root) {
        const fs::path path = root / lockFile;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        held_ = fd_ && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
    }
    bool held() const { return held_; }

private:
    common::UniqueFd fd_;
    bool held_ = false;
};

// The slots still to be removed, as kept on disk. An empty record and a missing file mean the
// same: load turns the missing file into an empty record, and save removes the file when no slots
// are left.
class RecordFile {
public:
    explicit RecordFile(const fs::path& root) : path_(root / recordFile) {}
    // None with `error` set when it is there and can't be read.
    std::optional<Record> load(std::string& error) const {
        auto read = common::readWholeText(path_, kMaxRecord);
        if (const auto* text = std::get_if<std::string>(&read)) {
            auto record = Record::parse(*text);
            // A damaged file is an error and not an empty record, because treating it as empty
            // would forget slots that may still be on a disk.
            if (!record) error = path_.string() + " isn't a record of slots";
            return record;
        }
        if (!isThere(path_)) return Record{};
        error = "couldn't read " + path_.string();
        return std::nullopt;
    }
    bool save(const Record& record, std::string& error) const {
        std::error_code ec;
        if (record.slots.empty()) {
            // Removing a file that isn't there sets no error, so saving an empty record twice
            // succeeds.
            fs::remove(path_, ec);
            if (ec) error = "couldn't remove " + path_.string() + ": " + ec.message();
            return !ec;
        }
        fs::create_directories(path_.parent_path(), ec);
        const std::string text = record.encode();
        if (ec || !common::writeFileAtomically(path_, common::view(text), 0600)) {
            error = "couldn't write " + path_.string();
            return false;
        }
        return true;
    }

private:
    fs::path path_;
};

std::string slotName(const Record::Slot& s) { return s.device + " key slot " + std::to_string(s.keyslot); }

// Removes one recorded slot. True when nothing of it is left (removed now or
// gone already); false, with `error`, when it stays on record.
bool removeRecorded(const Options& o, const Programs& p, const Record::Slot& slot, std::string& error) {
    // The device: its path while it holds the same header, else by its UUID.
    std::optional<std::string> device;
    // A device path can name another disk after a restart, so both candidates must show the
    // recorded UUID before anything on them is changed.
    for (const auto& candidate : {slot.device, (o.root / "dev/disk/by-uuid" / slot.uuid).string()}) {
        if (p.uuid(candidate) == slot.uuid) {
            device = candidate;
            break;
        }
    }
    if (!device) {
        error = slotName(slot) + ": the device isn't there";
        return false;
    }
    const auto header = p.header(*device, error);
    if (!header) return false;
    const auto it = header->keyslots.find(slot.keyslot);
    const auto tokens = clevisTokensOf(*header, slot.keyslot);
    // Only the slot this made: the same salt, or (never completed) a
    // binding's token on it.
    const bool ours = it != header->keyslots.end() && (slot.salt ? it->second == *slot.salt : !tokens.empty());
    // The slot is free or now holds another key. If slot 2 was recorded with one salt and the
    // header shows a different one, nothing is touched, and the true result lets the caller drop
    // the entry.
    if (!ours) return true;
    if (!p.removeSlot(*device, slot.keyslot, tokens, error)) {
        error = slotName(slot) + ": " + error;
        return false;
    }
    return true;
}

// Disarms with the lock held.
Result disarmHeld(const Options& o, const Programs& p) {
    const RecordFile file(o.root);
    std::string error;
    auto record = file.load(error);
    if (!record) return failed(error);
    if (record->slots.empty()) return done("no one-time unlock was armed");
    // One slot that fails doesn't stop the rest. With two on record and one device absent, the
    // other slot is removed, the file is rewritten with the absent one, and the result is a
    // failure that names it.
    Record kept;
    std::vector<std::string> removed, problems;
    for (const auto& slot : record->slots) {
        std::string why;
        if (removeRecorded(o, p, slot, why)) {
            removed.push_back(slotName(slot));
        } else {
            kept.slots.push_back(slot);
            problems.push_back(why);
        }
    }
    if (!file.save(kept, error)) problems.push_back(error);
    if (!problems.empty()) {
        return failed("the one-time unlock couldn't be removed everywhere (" + common::join(problems, "; ") +
                      "); it stays on record for the next start");
    }
    return done("the one-time unlock is removed: " + common::join(removed, ", "));
}

// Undoes the slots recorded so far (the last one maybe half made, against
// its device's header from before its binding). The failure's text, with
// what could not be undone.
Result undo(const Options& o, const Programs& p, const RecordFile& file, Record& record,
            const std::optional<LuksHeader>& beforeLast, std::string why) {
    // Entries with a salt, and those left from an earlier arming, go through removeRecorded. Only
    // the last entry, while it has no salt, is compared with the header from before its binding.
    // Callers pass no such header when the current device has nothing on record yet.
    std::vector<std::string> stuck;
    Record kept;
    for (std::size_t i = 0; i < record.slots.size(); ++i) {
        const auto& slot = record.slots[i];
        std::string error;
        bool gone = false;
        if (!slot.salt && i + 1 == record.slots.size() && beforeLast) {
            // A binding that did not complete: its slot and any clevis token
            // that was not there before.
            const auto now = p.header(slot.device, error);
            if (now) {
                // The slot is killed only if it appeared since the earlier header, so a key that
                // was there before the binding is left alone.
                const bool added = now->keyslots.count(slot.keyslot) && !beforeLast->keyslots.count(slot.keyslot);
                std::vector<int> tokens;
                for (const auto& t : now->tokens) {
                    const bool old = std::any_of(beforeLast->tokens.begin(), beforeLast->tokens.end(),
                                                 [&t](const LuksHeader::Token& b) { return b.id == t.id; });
                    if (!old && t.type == "clevis") tokens.push_back(t.id);
                }
                // Assumed gone once the header could be read, and taken back if a removal below
                // fails. With an unreadable header it stays false and the entry is kept.
                gone = true;
                if (added) {
                    gone = p.removeSlot(slot.device, slot.keyslot, tokens, error);
                } else {
                    // The slot itself isn't new, but clevis tokens that appeared since are still
                    // taken off, one by one.
                    for (const int token : tokens) {
                        const auto r = p.run("cryptsetup", {"token", "remove", "--token-id", std::to_string(token),
                                                            slot.device});
                        if (!Programs::ok(r)) {
                            gone = false;
                            error = p.why("cryptsetup token remove " + slot.device, r);
                        }
                    }
                }
            }
        } else {
            gone = removeRecorded(o, p, slot, error);
        }
        if (!gone) {
            kept.slots.push_back(slot);
            stuck.push_back(error);
        }
    }
    std::string error;
    if (!file.save(kept, error)) stuck.push_back(error);
    // The caller's record now matches what was to be saved: only the entries that are still stuck.
    record = kept;
    if (stuck.empty()) return failed(why + "; nothing was left on the disk");
    return failed(why + "; what couldn't be removed now (" + common::join(stuck, "; ") +
                  ") is removed at the next start");
}

// Every startup image in /boot holds clevis's TPM2 pin; else what to do.
std::optional<Result> initramfsCheck(const Options& o, const Programs& p) {
    // A /boot that can't be opened yields no images and so ends in the refusal below, not in an
    // exception from opening it.
    std::vector<fs::path> images;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(o.root / "boot", ec)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("initrd.img-", 0) == 0 && entry.is_regular_file(ec)) images.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the image named in a message the same from run
    // to run.
    std::sort(images.begin(), images.end());
    const std::string rebuild = usesDracut(o.root) ? "sudo dracut --regenerate-all --force"
                                                   : "sudo update-initramfs -u -k all";
    if (images.empty()) {
        return refused("No startup image (initramfs) was found in /boot, so clevis can't unlock the disk at the "
                       "start.");
    }
    for (const auto& image : images) {
        const auto listing = p.run("lsinitramfs", {image.string()});
        if (!Programs::ok(listing)) return failed(p.why("lsinitramfs " + image.filename().string(), listing));
        bool holds = false;
        for (const auto line : common::splitLines(listing->out)) {
            const auto entry = common::trim(line);
            // Only the end of the entry is compared, so "usr/bin/clevis-decrypt-tpm2" matches as
            // well as "bin/clevis-decrypt-tpm2". The length test comes first because the
            // subtraction would wrap around on a shorter entry.
            if (entry.size() >= kTpm2Pin.size() && entry.substr(entry.size() - kTpm2Pin.size()) == kTpm2Pin) {
                holds = true;
                break;
            }
        }
        // The first image without the pin ends the check, since any of the images might be the one
        // that is started.
        if (!holds) {
            return refused("The startup image " + image.filename().string() +
                           " doesn't hold clevis's TPM2 unlock yet: run " + rebuild + ", then try again.");
        }
    }
    return std::nullopt;
}

// Accepts 1 to 1024 bytes without a newline or NUL. The length 2 is given explicitly because a
// view built from the bare literal would stop before the NUL.
bool onlyAllowed(std::string_view passphrase) {
    return !passphrase.empty() && passphrase.size() <= kMaxPassphrase &&
           passphrase.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
}

}  // namespace

// Accepts numbers from 0 to 23, separated by commas, with no leading zeros and no repeats: "0,7"
// passes, while "07", "24" and "7,7" don't. arm pastes the text unescaped into a JSON string, so
// nothing looser may get through here.
bool isPcrList(std::string_view text) {
    if (text.empty()) return false;
    std::set<int> seen;
    for (const auto& part : common::split(text, ',')) {
        if (part.empty() || part.size() > 2 || (part.size() == 2 && part[0] == '0')) return false;
        const auto n = common::parseDigits(part, 23);
        if (!n || !seen.insert(static_cast<int>(*n)).second) return false;
    }
    return true;
}

// Returns a sentence for the person at the computer, or nothing when all is there. The TPM comes
// first, since without one installing packages wouldn't help; its check is skipped when tpmDevice
// is false.
std::optional<std::string> whatIsMissing(const fs::path& root, const std::function<bool(const std::string&)>& hasProgram,
                                         bool tpmDevice) {
    if (tpmDevice) {
        bool tpm2 = false;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / "sys/class/tpm", ec)) {
            // The file's text ends in a newline, so it is trimmed before the comparison. One
            // device with major version 2 is enough.
            const auto major = common::readTextFile(entry.path() / "tpm_version_major", 16);
            if (major && common::trim(*major) == "2") tpm2 = true;
        }
        if (!tpm2) return std::string(kNoTpm);
    }
    std::vector<std::string> packages;
    if (!hasProgram("clevis-encrypt-tpm2")) packages.push_back("clevis-tpm2");
    if (!hasProgram("clevis-luks-bind")) packages.push_back("clevis-luks");
    // Either builder's clevis part will do. When both are absent, the package suggested depends on
    // whether dracut is installed.
    if (!isThere(root / kInitramfsHook) && !isThere(root / kDracutModule))
        packages.push_back(isThere(root / kDracut) ? "clevis-dracut" : "clevis-initramfs");
    if (packages.empty()) return std::nullopt;
    std::string list;
    // Three packages read "a, b and c": the first gets no separator, the middle one a comma, and
    // the last " and ". Two read "a and b".
    for (std::size_t i = 0; i < packages.size(); ++i)
        list += (i == 0 ? "" : i + 1 == packages.size() ? " and " : ", ") + packages[i];
    return "The disk can unlock itself once only with " + list + " installed (sudo apt install " +
           common::join(packages, " ") + ").";
}

std::string Record::encode() const {
    json slotsJson = json::array();
    for (const auto& s : slots) {
        json one{{"device", s.device}, {"uuid", s.uuid}, {"keyslot", s.keyslot}};
        // A slot whose binding hasn't been confirmed has no salt key at all, and parse turns that
        // absence back into an empty optional.
        if (s.salt) one["salt"] = *s.salt;
        slotsJson.push_back(std::move(one));
    }
    return json{{"slots", std::move(slotsJson)}}.dump() + "\n";
}

std::optional<Record> Record::parse(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // is rejected by the next line.
    const auto doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto slots = doc.find("slots");
    if (slots == doc.end() || !slots->is_array()) return std::nullopt;
    Record record;
    for (const auto& s : *slots) {
        // One bad entry rejects the whole record; skipping it would lose track of a slot without a
        // word.
        if (!s.is_object()) return std::nullopt;
        const auto device = s.find("device"), uuid = s.find("uuid"), keyslot = s.find("keyslot"), salt = s.find("salt");
        if (device == s.end() || !device->is_string() || uuid == s.end() || !uuid->is_string() ||
            keyslot == s.end() || !keyslot->is_number_integer())
            return std::nullopt;
        Record::Slot slot{device->get<std::string>(), uuid->get<std::string>(), keyslot->get<int>(), std::nullopt};
        // Valid slot numbers are 0 to 31. The range matters because the number is later handed to
        // cryptsetup as the slot to kill.
        if (slot.device.empty() || slot.uuid.empty() || slot.keyslot < 0 || slot.keyslot >= kKeyslots)
            return std::nullopt;
        if (salt != s.end()) {
            if (!salt->is_string()) return std::nullopt;
            slot.salt = salt->get<std::string>();
        }
        record.slots.push_back(std::move(slot));
    }
    return record;
}

// The lock is held until disarmHeld has saved the new record, so an arming can't change the record
// in between.
Result disarm(const Options& options) {
    const Lock lock(options.root);
    if (!lock.held()) return failed("another one-time unlock is being armed or removed");
    return disarmHeld(options, Programs(options));
}

Result arm(const Options& o, std::string_view passphrase, std::string_view pcrs) {
    if (!isPcrList(pcrs)) return refused("Not a list of PCRs (numbers 0 to 23): " + common::sanitizeUtf8(pcrs.substr(0, 80)));
    // Answered as a wrong passphrase before the lock is taken or a program is run.
    if (!onlyAllowed(passphrase)) return {Kind::wrongPassphrase, "the passphrase can't be a disk's"};
    const Lock lock(o.root);
    if (!lock.held()) return failed("another one-time unlock is being armed or removed");
    const Programs p(o);

    // An earlier arming whose restart did not happen goes first; what of it
    // can't be reached now stays on record.
    const RecordFile file(o.root);
    std::string error;
    (void)disarmHeld(o, p);
    // Loaded again to carry over the slots that the disarming couldn't remove. Saving a record
    // without them would drop them from the file for good.
    auto kept = file.load(error);
    if (!kept) return failed(error);
    if (auto missing = whatIsMissing(o.root, o.hasProgram, o.tpmDevice)) return refused(std::move(*missing));
    if (auto stale = initramfsCheck(o, p)) return *stale;
    // Asks the TPM for 8 random bytes, which shows that it answers and not merely that a device is
    // listed. Ten seconds replace the general limit here.
    if (!Programs::ok(p.run("tpm2_getrandom", {"--hex", "8"}, {}, std::chrono::seconds(10)))) return refused(kNoTpm);

    std::string why;
    const auto volumes = DiskUnlock::rootVolumes(
        [&p](const std::string& program, const std::vector<std::string>& arguments, milliseconds limit) {
            return p.run(program, arguments, {}, limit);
        },
        o.limit, why);
    if (!volumes) return failed("couldn't list the disks: " + why);
    if (volumes->empty()) return refused("The root file system isn't on an encrypted disk: there is nothing to unlock.");
    // All volumes are looked at before the first is changed, so one that can't be bound refuses
    // the whole arming.
    for (const auto& v : *volumes) {
        if (!v.luks) {
            return refused(v.device + " is encrypted with plain dm-crypt, which has no header to hold a one-time "
                                      "unlock.");
        }
    }

    // Each has a LUKS2 header that the passphrase opens, before anything changes.
    std::vector<std::pair<std::string, std::string>> devices;  // path, UUID
    for (const auto& v : *volumes) {
        // --test-passphrase checks the passphrase without mapping the device, and --key-file -
        // reads it from standard input. cryptsetup exits with 2 for a passphrase that doesn't fit
        // and with 4 for a device it can't use.
        const auto test = p.run("cryptsetup", {"open", "--test-passphrase", "--key-file", "-", v.device}, passphrase);
        if (test && !test->timedOut && test->status == 2)
            return {Kind::wrongPassphrase, "the passphrase doesn't open " + v.device};
        if (test && !test->timedOut && test->status == 4) return failed(v.device + " isn't there any more");
        if (!Programs::ok(test)) return failed(p.why("cryptsetup on " + v.device, test));
        if (!p.header(v.device, error)) return failed(error);
        const auto uuid = p.uuid(v.device);
        if (!uuid) return failed("couldn't read the LUKS UUID of " + v.device);
        devices.emplace_back(v.device, *uuid);
    }

    Record record = std::move(*kept);
    // Marks where this arming's entries begin. With one slot left over and two volumes bound, the
    // record ends with three entries and the closing message lists indexes 1 and 2.
    const std::size_t earlier = record.slots.size();
    // For "7" this gives {"pcr_bank":"sha256","pcr_ids":"7"}. The TPM then releases the key only
    // while the listed registers hold the values they have at binding time.
    const std::string config = R"({"pcr_bank":"sha256","pcr_ids":")" + std::string(pcrs) + "\"}";
    for (const auto& [device, uuid] : devices) {
        // Read afresh for each device. It shows which slots are free, and undo compares against it
        // to tell what the binding added.
        const auto before = p.header(device, error);
        if (!before) return undo(o, p, file, record, std::nullopt, error);
        // Takes the lowest free slot: with 0, 1 and 3 in use it is 2. Reaching 32 means that all
        // are taken, and bindings already made on other volumes are then undone.
        int slot = 0;
        while (slot < kKeyslots && before->keyslots.count(slot)) ++slot;
        if (slot == kKeyslots) return undo(o, p, file, record, std::nullopt, device + " has no free key slot");
        // On record before it exists: whatever happens next, the next start removes it.
        record.slots.push_back({device, uuid, slot, std::nullopt});
        if (!file.save(record, error)) {
            // clevis hasn't run for this slot, so the entry is dropped and undo deals only with
            // the ones before it.
            record.slots.pop_back();
            return undo(o, p, file, record, std::nullopt, error);
        }
        const std::string number = std::to_string(slot);
        // -s forces the slot number that is already on record; a slot chosen by clevis itself
        // could differ from it. -k - takes the existing passphrase from standard input.
        const auto bind = p.run("clevis", {"luks", "bind", "-y", "-s", number, "-d", device, "-k", "-", "tpm2", config},
                                passphrase, p.clevisLimit());
        if (!Programs::ok(bind)) {
            return undo(o, p, file, record, before,
                        Programs::why("clevis luks bind on " + device, bind, p.clevisLimit()));
        }
        const auto after = p.header(device, error);
        if (!after) return undo(o, p, file, record, before, error);
        const auto made = after->keyslots.find(slot);
        // An exit status of 0 isn't taken as proof: the slot and its clevis token must both be in
        // the header. The salt must not be empty, as it is what identifies the slot when it is
        // removed later.
        if (made == after->keyslots.end() || clevisTokensOf(*after, slot).empty() || made->second.empty())
            return undo(o, p, file, record, before, "clevis left no binding on " + device + " key slot " + number);
        // From here on the entry counts as complete, and both undo and a later disarming recognise
        // the slot by this salt.
        record.slots.back().salt = made->second;
        if (!file.save(record, error)) return undo(o, p, file, record, before, error);

        // The slot opens its device through the TPM as it is now.
        auto key = p.run("clevis", {"luks", "pass", "-d", device, "-s", number}, {}, p.clevisLimit());
        // A successful exit with no output is also a failure, since there is no key to try.
        const bool unsealed = Programs::ok(key) && !key->out.empty();
        // --key-slot limits the test to the new slot, so a match in some other slot can't make it
        // pass.
        const auto opens = unsealed ? p.run("cryptsetup",
                                            {"open", "--test-passphrase", "--key-slot", number, "--key-file", "-", device},
                                            key->out)
                                    : std::nullopt;
        // The key is wiped before either return below, whether or not it opened the device.
        if (key) common::crypto::wipe(key->out.data(), key->out.size());
        if (!unsealed)
            return undo(o, p, file, record, before, Programs::why("the TPM's unsealing on " + device, key, p.clevisLimit()));
        if (!Programs::ok(opens))
            return undo(o, p, file, record, before, "the one-time key doesn't open " + device);
    }
    std::vector<std::string> armed;
    // Slots left from an earlier arming stay on record but are not reported as armed now.
    for (std::size_t i = earlier; i < record.slots.size(); ++i) armed.push_back(slotName(record.slots[i]));
    return done("the one-time unlock is armed: " + common::join(armed, ", "));
}

}  // namespace tolvane::OneTimeUnlock
