/*
 * Turns a JSON list of files and folders into a checked item list, then receives each file's bytes
 * into a staging folder and moves it to its final place once whole. start() checks space, picks
 * free names, makes the folders and registers the drop; beginWrite() hands out a Writer whose
 * write() appends and hashes and whose end() goes through Impl::endWrite. When the last item is
 * complete the drop is finished, its staging goes and waiters are woken. The store lock guards the
 * maps and each drop's progress, every file has a lock of its own, and where both are held the
 * store lock comes first.
 */
#include "HostCore/Clipboard/DropStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "HostCore/Core/Brand.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Ossl.h"
#include "common/Strings.h"

namespace tolvane {

namespace fs = std::filesystem;
using nlohmann::json;

// ---------------------------------------------------------------- DropError

DropError::DropError(Kind kind, std::string message, std::int64_t first, std::int64_t second)
    : kind_(kind), message_(std::move(message)), first_(first), second_(second) {}

// Only the code and message of a Status survive, so going through asStatus() and back loses
// detail: an offset error returns as badRequest, and noSpace, which travels as unavailable, as
// failed.
DropError DropError::of(const common::Status& status) {
    switch (status.code()) {
        case common::StatusCode::invalidArgument: return badRequest(status.message());
        case common::StatusCode::permissionDenied: return forbidden(status.message());
        case common::StatusCode::notFound: return DropError(Kind::notFound, status.message());
        default: return failed(status.message());
    }
}

// Offset and noSpace carry numbers instead of a message, so their text is built here from first_
// and second_.
common::Status DropError::asStatus() const {
    switch (kind_) {
        case Kind::badRequest: return common::Status::invalidArgument(message_);
        case Kind::offset: return common::Status::invalidArgument(describe());
        case Kind::noSpace:
            return common::Status::unavailable("not enough free space: needed " + std::to_string(first_) +
                                               " bytes, " + std::to_string(second_) + " free");
        case Kind::forbidden: return common::Status::permissionDenied(message_);
        case Kind::notFound: return common::Status::notFound(message_);
        case Kind::failed: break;
    }
    return common::Status::failed(message_);
}

// The HTTP status for each kind: 409 tells the sender its offset doesn't match what was received,
// 507 that there is no room.
int DropError::status() const {
    switch (kind_) {
        case Kind::badRequest: return 400;
        case Kind::offset: return 409;
        case Kind::noSpace: return 507;
        case Kind::forbidden: return 403;
        case Kind::failed: return 500;
        case Kind::notFound: return 404;
    }
    // Reached only if kind_ holds a value outside the enum.
    return 500;
}

// Offset and noSpace answer with bare numbers a client can act on, such as {"received":400} to
// resume from byte 400; the other kinds answer with their message under "error".
std::string DropError::json() const {
    nlohmann::json j;
    switch (kind_) {
        case Kind::offset: j["received"] = first_; break;
        case Kind::noSpace:
            j["needed"] = first_;
            j["free"] = second_;
            break;
        default: j["error"] = message_; break;
    }
    // By default dump() throws on text that isn't valid UTF-8, and messages can carry file names
    // or system text; the replace handler writes a substitute character instead.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Text for logs and for asStatus(). The notFound form leaves out the message.
std::string DropError::describe() const {
    const auto quoted = [this] { return "(\"" + message_ + "\")"; };
    switch (kind_) {
        case Kind::badRequest: return "badRequest" + quoted();
        case Kind::offset: return "offset(received: " + std::to_string(first_) + ")";
        case Kind::noSpace:
            return "noSpace(needed: " + std::to_string(first_) + ", free: " + std::to_string(second_) + ")";
        case Kind::forbidden: return "forbidden" + quoted();
        case Kind::failed: return "failed" + quoted();
        case Kind::notFound: return "notFound";
    }
    return "failed";
}

// ---------------------------------------------------------------- DropList

namespace {

// Splits at slashes and drops empty pieces, so "a//b/" gives "a" and "b". It doesn't validate;
// isValid() is the check that refuses such paths.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) out.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace

// Accepts relative paths whose every piece is a real name. "/etc", "a//b" and "a/" each have an
// empty piece and are refused, as is any piece that is exactly "." or ".."; a name like "..a"
// passes.
bool DropList::isValid(std::string_view path) {
    if (path.empty() || path.size() > maxPathBytes) return false;
    // The path ends up in C calls that stop at a NUL, so one inside it would make them act on a
    // shorter path than the one checked.
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

namespace {
common::StatusOr<std::vector<DropItem>> parseValue(const json& value);
}

// With exceptions switched off, bad JSON comes back as a discarded value. That and empty text both
// become null, which parseValue() refuses as not being a list.
common::StatusOr<std::vector<DropItem>> DropList::parse(std::string_view itemsJSON) {
    json value;
    if (!itemsJSON.empty()) {
        value = json::parse(itemsJSON, nullptr, false);
        if (value.is_discarded()) value = nullptr;
    }
    return parseValue(value);
}

// Takes the list from one member of a larger object. Bad JSON, a non-object and a missing key all
// end in the same refusal as a value that isn't a list.
common::StatusOr<std::vector<DropItem>> DropList::parseMember(std::string_view objectJSON, std::string_view key) {
    const json object = json::parse(objectJSON, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return parseValue(nullptr);
    const auto it = object.find(key);
    if (it == object.end()) return parseValue(nullptr);
    return parseValue(*it);  // by reference: a copy would recurse as deep as the nesting
}

namespace {

// Checks shape, then count, then each entry, then the tree as a whole. The first problem refuses
// the entire list, so a caller never gets part of one.
common::StatusOr<std::vector<DropItem>> parseValue(const json& value) {
    using Rule = DropList;
    const auto refuse = [](std::string message) { return common::Status::invalidArgument(std::move(message)); };
    if (!value.is_array()) return refuse("items must be a list");
    for (const auto& entry : value) {
        if (!entry.is_object()) return refuse("items must be a list");
    }
    if (value.empty()) return refuse("no items");
    if (value.size() > Rule::maxItems) return refuse("more than 10000 items");

    std::vector<DropItem> items;
    items.reserve(value.size());
    std::int64_t total = 0;
    for (const auto& entry : value) {
        const auto pathIt = entry.find("path");
        if (pathIt == entry.end() || !pathIt->is_string()) return refuse("bad path ");
        const std::string path = pathIt->get<std::string>();
        if (!Rule::isValid(path)) return refuse("bad path \"" + path + "\"");
        DropItem item;
        item.path = path;
        const auto dirIt = entry.find("dir");
        // Only a JSON true makes a folder. With "dir": 1 or "dir": "true" the entry counts as a
        // file and so needs a size.
        item.isDirectory = dirIt != entry.end() && dirIt->is_boolean() && dirIt->get<bool>();
        // A size given for a folder isn't read, so it adds nothing to the total.
        if (!item.isDirectory) {
            const auto sizeIt = entry.find("size");
            const auto size = sizeIt == entry.end() ? std::nullopt : DropList::integer(*sizeIt);
            if (!size || *size < 0) return refuse(path + " has no size");
            if (*size > Rule::maxFileSize) return refuse(path + " is too big");
            item.size = *size;
            total += *size;  // each at most 2^50, at most 10000 of them: no overflow
            // Tested after every addition, so the running sum never gets far past the limit.
            if (total > Rule::maxTotalSize) return refuse("the files add up to too much");
        }
        const auto modIt = entry.find("modified");
        // The time is optional: a value that integer() can't use leaves it empty and doesn't
        // refuse the list.
        if (modIt != entry.end()) item.modified = DropList::integer(*modIt);
        items.push_back(std::move(item));
    }
    // Runs last because it needs the full list in order. It may also change the spelling of paths
    // in items.
    if (auto tree = Rule::checkTree(items); !tree.ok()) return tree;
    return items;
}

}  // namespace

// Requires every nested item to follow its folder and rewrites its path to that folder's spelling:
// after the folder "Photos", the item "photos/Img.jpg" becomes "Photos/Img.jpg". Duplicates are
// found ignoring case, so "a.txt" and "A.TXT" can't both be listed.
common::Status DropList::checkTree(std::vector<DropItem>& items) {
    const auto refuse = [](std::string message) { return common::Status::invalidArgument(std::move(message)); };
    std::set<std::string> seen;
    // Folders listed so far: lower-cased path -> the path as listed. A copied
    // folder's contents are grouped under it ignoring letter case (two copied
    // folders "Photos" and "photos" become one), so a parent is matched the
    // same way, and an item then takes its folder's spelling: it lands in
    // that folder, and a rename of the folder carries it along.
    std::map<std::string, std::string> folders;
    for (auto& item : items) {
        const std::string lower = common::toLowerAscii(item.path);
        if (!seen.insert(lower).second) return refuse(item.path + " is listed twice");
        const auto slash = item.path.rfind('/');
        if (slash != std::string::npos) {
            // The slash was found in item.path but is used on the lower-cased copy, which relies
            // on lower-casing keeping every byte position.
            const auto parent = folders.find(lower.substr(0, slash));
            // Only folders are entered in the map, so an item listed below a plain file is refused
            // here too.
            if (parent == folders.end()) {
                const std::string listed = item.path.substr(0, slash);
                return refuse(item.path + " comes before its folder " + listed +
                              "; list each folder before what's inside it");
            }
            item.path = parent->second + item.path.substr(slash);
        }
        // Stores the path after its parent's spelling was taken over, so deeper levels inherit it:
        // "photos/Sub" is kept as "Photos/Sub" under the key "photos/sub".
        if (item.isDirectory) folders.emplace(lower, item.path);
    }
    return {};
}

// Maps each top-level name that clashes to a free one; names without a clash are left out. The
// entries of taken must already be lower-cased, since candidates are looked up that way.
std::map<std::string, std::string> DropList::renames(const std::vector<DropItem>& items, std::set<std::string> taken) {
    std::map<std::string, std::string> out;
    for (const auto& item : items) {
        // Nested items need no entry, because finalURL() swaps the first part of their path and so
        // moves them along with their top folder.
        if (item.path.find('/') != std::string::npos) continue;
        std::string candidate = item.path;
        // Each try numbers the original name, giving "a 2.txt" and then "a 3.txt", not "a 2
        // 3.txt".
        for (int n = 2; taken.count(common::toLowerAscii(candidate)); ++n)
            candidate = numbered(item.path, item.isDirectory, n);
        // Chosen names count as taken for later items. If the folder holds "a.txt" and the list
        // has "a.txt" and "a 2.txt", the first becomes "a 2.txt" and the second "a 2 2.txt".
        taken.insert(common::toLowerAscii(candidate));
        if (candidate != item.path) out[item.path] = candidate;
    }
    return out;
}

// Puts the number before the extension of a file: "a.txt" gives "a 2.txt" and "x.tar.gz" gives
// "x.tar 2.gz". Folders and names without an extension get it at the end, so ".profile" gives
// ".profile 2" and a folder "v1.0" gives "v1.0 2".
std::string DropList::numbered(const std::string& name, bool isDirectory, int n) {
    const auto dot = name.rfind('.');
    // The extension: what follows the last dot, unless the dot leads the name
    // or ends it.
    const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    if (isDirectory || !hasExtension) return name + " " + std::to_string(n);
    return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}

// With "Photos" renamed to "Photos 2", the item "Photos/a.jpg" for /dest lands at "/dest/Photos
// 2/a.jpg". The lookup is case-sensitive and works for nested items because checkTree() gave them
// their folder's spelling.
fs::path DropList::finalURL(const DropItem& item, const fs::path& folder,
                            const std::map<std::string, std::string>& renames) {
    auto parts = components(item.path);
    if (!parts.empty()) {
        if (auto it = renames.find(parts.front()); it != renames.end()) parts.front() = it->second;
    }
    fs::path out = folder;
    // Appending an absolute path would replace everything before it; the pieces hold no slash, so
    // each one goes below the folder.
    for (const auto& p : parts) out /= p;
    return out;
}

// ---------------------------------------------------------------- store

namespace {

std::string errorText(const std::error_code& e) { return e.message(); }

// Refuses a path below `folder` when one of its existing parts (folder itself
// excluded) is not a real folder -- a link would lead the write elsewhere.
std::error_code linkInTheWay(const fs::path& folder, const fs::path& target, bool includeLast) {
    // A comparison of text alone, with no look at the disk. An empty result or a leading ".."
    // means that target is not below folder.
    const auto rel = target.lexically_relative(folder);
    if (rel.empty() || *rel.begin() == "..") return std::make_error_code(std::errc::permission_denied);
    fs::path at = folder;
    // When target is the folder itself, as for the parent of a top-level file, the relative path
    // is "." and the walk checks just that the folder is a directory.
    std::vector<fs::path> parts(rel.begin(), rel.end());
    if (!includeLast && !parts.empty()) parts.pop_back();
    for (const auto& p : parts) {
        at /= p;
        struct stat st {};
        // lstat describes a link itself, where stat would follow it and hide it.
        if (::lstat(at.c_str(), &st) != 0) return {};  // the rest does not exist yet
        if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

// Makes a fresh staging folder on the destination's file system where it can, so that a finished
// file can be moved by rename instead of copied. Throws std::system_error on failure, which
// start() turns into an error result.
fs::path defaultStagingFolder(const fs::path& destination) {
    struct stat dest {};
    if (::stat(destination.c_str(), &dest) != 0) throw std::system_error(errno, std::system_category(), "stat");
    auto make = [](const fs::path& parent, const std::string& prefix) -> std::optional<fs::path> {
        std::string pattern = (parent / (prefix + "XXXXXX")).string();
        // mkdtemp replaces the six X's in the buffer with a unique ending and creates the folder
        // for its owner alone.
        if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        return fs::path(pattern);
    };
    // The cache's "Korvel/Drops", the user's alone (see makePrivateFolder);
    // when it can't be, the drop is staged beside its destination instead.
    const fs::path caches = common::xdgFolder("XDG_CACHE_HOME", ".cache");
    const fs::path cache = caches / std::string(Brand::folder) / "Drops";
    const auto made = common::makePrivateFolder(caches, fs::path(std::string(Brand::folder)) / "Drops");
    if (!made.ok()) Log::warn("files", "drops are staged beside their folder: " + made.text());
    struct stat st {};
    // Equal device numbers mean the cache and the destination share a file system. If they differ,
    // renaming between them would fail, so the staging folder is made inside the destination.
    if (made.ok() && ::stat(cache.c_str(), &st) == 0 && st.st_dev == dest.st_dev) {
        if (auto made = make(cache, "drop-")) return *made;
    }
    if (auto made = make(destination, ".korvel-staging-")) return *made;
    throw std::system_error(errno, std::system_category(), "mkdtemp");
}

// what() of a system_error can put the name of the call before the reason; the code's message is
// the reason alone.
std::string describe(const std::exception& e) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
    return e.what();
}

std::string oneDecimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

// Upload progress of one item. The hasher has taken in exactly the first `received` bytes of the
// staging file, which is what lets an upload resume without reading the file again.
struct FileState {
    // Guards the fields below. Code that also needs the store lock must take that one first, or
    // two threads can block each other.
    std::mutex lock;
    std::int64_t received = 0;
    common::ossl::MdCtx hasher;
    // Set by endWrite() once all bytes are in, which is before the file reaches its final place,
    // and cleared when the file is sent again from the start.
    std::optional<std::string> digest;
    // Raised by each beginWrite() that opens the staging file. A Writer remembers its own number
    // and stops once the two differ.
    int generation = 0;

    FileState() { freshHash(); }
    // A restart must drop the old context, or the digest would cover bytes from both uploads.
    void freshHash() {
        hasher.reset(EVP_MD_CTX_new());
        if (!hasher || EVP_DigestInit_ex(hasher.get(), EVP_sha256(), nullptr) != 1) std::abort();
    }
    // Finalising a context ends it, so the digest is taken from a copy and the running hash stays
    // usable.
    std::string finalCopy() const {
        common::ossl::MdCtx copy(EVP_MD_CTX_new());
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), hasher.get()) != 1 ||
            EVP_DigestFinal_ex(copy.get(), out, &len) != 1) {
            std::abort();
        }
        return common::hex(common::ByteView(out, len));
    }
};

// One drop under way. items, finalURLs, files and complete run in parallel: the same index means
// the same item in all four, folders included. The fields from id to files don't change once the
// drop is registered, so writers read them without the store lock.
struct DropStore::Drop {
    std::string id;
    std::string owner;
    fs::path folder;
    std::vector<DropItem> items;
    std::vector<fs::path> finalURLs;
    fs::path staging;
    std::vector<std::shared_ptr<FileState>> files;
    // Guarded by the store lock.
    std::vector<bool> complete;
    // Uploads between beginWrite() and endWrite(); expire() leaves a drop alone while this isn't
    // zero.
    int writers = 0;
    double lastActivity = 0;
    double startedAt = 0;
    // Goes back to false when a complete file is sent again from offset 0.
    bool finished = false;

    std::size_t fileCount() const {
        // Folders have an entry in items but aren't files, so they are left out of the count.
        return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](auto& i) { return !i.isDirectory; }));
    }
    std::int64_t totalBytes() const {
        std::int64_t t = 0;
        for (const auto& i : items) t += i.size;
        return t;
    }
    // Folders are marked complete from the start, so a drop of folders alone passes this at once.
    bool allComplete() const { return std::all_of(complete.begin(), complete.end(), [](bool b) { return b; }); }
};

// Lets one waitUntilDone() call sleep. The flag stays set, so a signal that arrives before the
// wait begins isn't lost.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    void signal() {
        {
            std::lock_guard g(m);
            signalled = true;
        }
        cv.notify_all();
    }
};

// The shared state behind DropStore. Each Writer holds a shared_ptr to it, so it lives on while an
// upload is open, even if the DropStore is destroyed.
struct DropStore::Impl : std::enable_shared_from_this<DropStore::Impl> {
    // Held by reference, so the clock must outlive this object and every Writer that keeps it
    // alive.
    const common::Clock& clock;
    // now() counts seconds from this moment; such times have meaning only within one store.
    const common::SteadyTime origin;
    std::function<fs::path(const fs::path&)> stagingFolder;
    std::function<std::string()> ids;
    mutable std::mutex lock;
    // One drop starts at a time, so that the space it is given is counted
    // before the next one asks.
    std::mutex startLock;
    std::map<std::string, std::shared_ptr<Drop>> drops;
    // Both lists are keyed by drop id and emptied by wake(), so an entry hears of an ending once.
    std::map<std::string, std::vector<std::shared_ptr<Waiter>>> doneWaiters;
    std::map<std::string, std::vector<std::function<void(bool)>>> endHandlers;

    Impl(const common::Clock& clock, std::function<fs::path(const fs::path&)> staging,
         std::function<std::string()> ids)
        : clock(clock), origin(clock.now()), stagingFolder(std::move(staging)), ids(std::move(ids)) {
        if (!stagingFolder) stagingFolder = defaultStagingFolder;
        // The parameter of the same name has been moved from, so the member must be named through
        // this.
        if (!this->ids) this->ids = [] { return common::hex(common::crypto::randomBytes(8)); };
    }

    double now() const { return std::chrono::duration<double>(clock.now() - origin).count(); }

    // Under the lock: bytes the unfinished drops have yet to receive.
    std::int64_t outstanding() const {
        std::int64_t total = 0;
        for (const auto& [id, drop] : drops) {
            if (drop->finished) continue;
            // A drop of 100 bytes with 30 received has 70 left. Files already in place count as
            // received in full and so add nothing.
            std::int64_t left = drop->totalBytes();
            for (const auto& file : drop->files) {
                std::lock_guard f(file->lock);
                left -= file->received;
            }
            total += std::max<std::int64_t>(left, 0);
        }
        return total;
    }

    // Under the lock: the refusal of a new drop of `total` bytes for an
    // owner that has too much open already.
    std::optional<DropError> checkOwner(const std::string& owner, std::int64_t total) const {
        int count = 0;
        std::int64_t bytes = 0;
        for (const auto& [id, drop] : drops) {
            if (drop->finished || drop->owner != owner) continue;
            ++count;
            // Counts the full size of each open drop, not what it has left, so an owner's share is
            // freed only when a drop finishes or goes.
            bytes += drop->totalBytes();
        }
        if (count >= maxOpenDropsPerOwner) {
            return DropError::badRequest("too many drops are open; finish or cancel one first");
        }
        // With a limit of 10 and 3 in use, a drop of 8 is refused and told that 7 is free. The
        // floor at 0 keeps a negative number out of that reply.
        const std::int64_t allowance = std::max<std::int64_t>(maxOpenBytesPerOwner - bytes, 0);
        if (total > allowance) return DropError::noSpace(total, allowance);
        return std::nullopt;
    }

    static common::Status notFound() { return DropError::notFound().asStatus(); }

    // Under the lock: the owner's drop `id`, or null.
    std::shared_ptr<Drop> find(const std::string& id, const std::string& owner) const {
        const auto it = drops.find(id);
        // Someone else's drop gives the same answer as an unknown id, so a caller can't tell that
        // it exists.
        if (it == drops.end() || it->second->owner != owner) return nullptr;
        return it->second;
    }

    // The position of the file at `index`; none for a folder or a position
    // out of range.
    static std::optional<std::size_t> fileAt(const Drop& drop, int index) {
        // The sign is tested before the cast, which would turn a negative index into a huge
        // position.
        if (index < 0 || static_cast<std::size_t>(index) >= drop.items.size() ||
            drop.items[static_cast<std::size_t>(index)].isDirectory) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(index);
    }

    // Best effort: errors are dropped, and a folder that is already gone is not an error.
    static void removeStaging(const Drop& drop) {
        std::error_code ec;
        fs::remove_all(drop.staging, ec);
    }

    // The drop `id` finished, or went: its waiters and end handlers hear it.
    void wake(const std::string& id) {
        std::vector<std::shared_ptr<Waiter>> waiters;
        std::vector<std::function<void(bool)>> handlers;
        bool finished = false;
        {
            // The lists are moved out under the lock and used after it is released. Handlers may
            // call back into the store, and this mutex can't be locked twice by one thread.
            std::lock_guard g(lock);
            if (auto it = doneWaiters.find(id); it != doneWaiters.end()) {
                waiters = std::move(it->second);
                doneWaiters.erase(it);
            }
            if (auto it = endHandlers.find(id); it != endHandlers.end()) {
                handlers = std::move(it->second);
                endHandlers.erase(it);
            }
            const auto drop = drops.find(id);
            // A cancelled or expired drop has left the map by now, so its handlers get false.
            finished = drop != drops.end() && drop->second->finished;
        }
        for (auto& w : waiters) w->signal();
        for (auto& h : handlers) h(finished);
    }

    // The rest of finishing, after `finished` was set under the lock.
    void finish(const Drop& drop) {
        // Staging goes before anyone is woken, so a caller that was waiting doesn't find it still
        // there.
        removeStaging(drop);
        // A drop of folders alone can end in the same instant it began; the floor of a millisecond
        // avoids dividing by zero.
        const double elapsed = std::max(now() - drop.startedAt, 0.001);
        const double mb = static_cast<double>(drop.totalBytes()) / 1'000'000;
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.0f", mb / elapsed);
        Log::info("files", "drop " + drop.id + " done: " + std::to_string(drop.fileCount()) + " file(s), " +
                               oneDecimal(mb) + " MB into " + drop.folder.string() + " in " + oneDecimal(elapsed) +
                               " s (" + rate + " MB/s)");
        wake(drop.id);
    }

    // Closes one upload and, if the file is now whole, puts it in place. An upload that was
    // replaced gives an error, a short one reports how far it got, and one on a file already
    // complete just repeats the result.
    Result endWrite(const std::shared_ptr<Drop>& drop, int index, int generation, int fd) {
        if (fd >= 0) ::close(fd);
        bool wasComplete;
        {
            std::lock_guard g(lock);
            --drop->writers;
            drop->lastActivity = now();
            wasComplete = drop->complete[static_cast<std::size_t>(index)];
        }
        const DropItem& item = drop->items[static_cast<std::size_t>(index)];
        FileState& file = *drop->files[static_cast<std::size_t>(index)];
        int currentGeneration;
        std::int64_t received;
        std::optional<std::string> digest;
        {
            std::lock_guard g(file.lock);
            // Only the current upload may fix the digest, and only once. After a move that failed
            // and is tried again, the earlier digest is kept.
            if (file.generation == generation && file.received == item.size && !wasComplete && !file.digest) {
                file.digest = file.finalCopy();
            }
            currentGeneration = file.generation;
            received = file.received;
            digest = file.digest;
        }
        // Must come before the size test: after a takeover, received is the newer upload's count
        // and says nothing about this one.
        if (currentGeneration != generation) return DropError::failed("a newer upload of this file took over");
        // A short upload is not an error. The staging file stays, and the sender can go on from
        // the returned count.
        if (received != item.size) return Status{received, false, std::nullopt};
        if (wasComplete) return Status{item.size, true, digest};

        const fs::path& target = drop->finalURLs[static_cast<std::size_t>(index)];
        // Staged files are named by index, so items with the same name in different folders don't
        // collide.
        const fs::path source = drop->staging / std::to_string(index);
        // After a refusal here the staged file is still whole but not complete. A beginWrite() at
        // offset == size with length 0 opens it again, and its end() repeats the move.
        const auto refuse = [&](const std::string& why) {
            return DropError::forbidden("couldn't put " + item.path + " in " + drop->folder.filename().string() +
                                        ": " + why);
        };
        // Has to come before create_directories, which follows links and could make folders
        // somewhere else.
        std::error_code ec = linkInTheWay(drop->folder, target.parent_path(), true);
        if (ec) return refuse(errorText(ec));
        fs::create_directories(target.parent_path(), ec);
        if (ec) return refuse(errorText(ec));
        // Asked again because the tree may have changed while the folders were being made.
        if (ec = linkInTheWay(drop->folder, target.parent_path(), true); ec) return refuse(errorText(ec));
        // rename replaces a file already there (a re-sent file) in one step.
        if (::rename(source.c_str(), target.c_str()) != 0) {
            // EXDEV means that staging and target are on different file systems, as when a
            // subfolder is a mount point. Then the file is copied and the staged one removed.
            if (errno != EXDEV) return refuse(std::system_category().message(errno));
            fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
            if (ec) return refuse(errorText(ec));
            fs::remove(source, ec);
        }
        // Sets the modification time and leaves the access time as it is (UTIME_OMIT). The result
        // is ignored: the file counts as delivered even if its time can't be set.
        if (item.modified) {
            timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = static_cast<time_t>(*item.modified);
            times[1].tv_nsec = 0;
            ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        bool finishNow = false;
        {
            std::lock_guard g(lock);
            // Marked only now, with the file in its final place, so status() doesn't report
            // complete any earlier.
            drop->complete[static_cast<std::size_t>(index)] = true;
            // Testing and setting finished under one lock means that of two uploads ending
            // together, just one calls finish().
            if (drop->allComplete() && !drop->finished) {
                drop->finished = true;
                finishNow = true;
            }
        }
        // Called without the lock, because wake() takes it.
        if (finishNow) finish(*drop);
        return Status{item.size, true, digest};
    }
};

std::size_t DropStore::Info::fileCount() const {
    return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](auto& i) { return !i.isDirectory; }));
}

std::int64_t DropStore::Info::totalBytes() const {
    std::int64_t t = 0;
    for (const auto& i : items) t += i.size;
    return t;
}

std::string DropStore::Status::json() const {
    nlohmann::json j;
    j["received"] = received;
    j["complete"] = complete;
    // The key is left out when there is no digest, not written as null.
    if (sha256) j["sha256"] = *sha256;
    return j.dump();
}

DropStore::DropStore() : DropStore(Options{}) {}

DropStore::DropStore(Options options)
    : impl_(std::make_shared<Impl>(options.clock ? *options.clock : common::systemClock(),
                                   std::move(options.stagingFolder), std::move(options.idsForTesting))) {}

DropStore::~DropStore() = default;

// Works in a set order: space and share, names in the folder, renames, staging, folders,
// registration. The item sizes are summed without a check, so the list should have passed
// DropList's limits first.
DropStore::Started DropStore::start(const std::string& owner, const std::vector<Item>& items, const fs::path& folder,
                                    std::optional<std::int64_t> free) {
    Impl& s = *impl_;
    // Held for the whole call and taken before the store lock. Uploads to other drops go on
    // meanwhile, since they don't need it.
    std::lock_guard starting(s.startLock);
    // Space, less what the unfinished drops still have to receive, and
    // the owner's share.
    std::int64_t total = 0;
    for (const auto& i : items) total += i.size;
    {
        std::lock_guard g(s.lock);
        // Without a figure for free space this test is skipped. With 100 free and 70 still owed to
        // open drops, a drop of 40 is refused with 30 reported as free.
        if (free) {
            const std::int64_t left = std::max<std::int64_t>(*free - s.outstanding(), 0);
            if (left < total) return DropError::noSpace(total, left);
        }
        if (auto refused = s.checkOwner(owner, total)) return std::move(*refused);
    }

    // What the folder already holds.
    std::set<std::string> taken;
    {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            return DropError::forbidden("Korvel can't open " + folder.filename().string() +
                                        " on the Linux computer. Check that your user may open and write to it.");
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // Lower-cased because renames() compares names that way, so "Photo.jpg" gives way to
            // an existing "photo.jpg".
            taken.insert(common::toLowerAscii(it->path().filename().string()));
        }
    }
    // Renames and final places.
    const auto renamed = DropList::renames(items, taken);
    // No other thread can see the drop until it enters the map, so it is filled in without the
    // store lock.
    auto drop = std::make_shared<Drop>();
    drop->owner = owner;
    drop->folder = folder;
    drop->items = items;
    for (const auto& i : items) drop->finalURLs.push_back(DropList::finalURL(i, folder, renamed));

    // Staging.
    try {
        drop->staging = s.stagingFolder(folder);
    } catch (const std::exception& e) {
        return DropError::failed("no staging folder: " + describe(e));
    }
    // Folders.
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Folders are made right away, so empty ones arrive too. The list puts a parent before its
        // contents, so the parent's own entry is handled first.
        if (!items[i].isDirectory) continue;
        // The last part is included, since a link may already stand where the folder should go.
        std::error_code ec = linkInTheWay(folder, drop->finalURLs[i], true);
        if (!ec) fs::create_directories(drop->finalURLs[i], ec);
        if (!ec) ec = linkInTheWay(folder, drop->finalURLs[i], true);
        if (ec) {
            Impl::removeStaging(*drop);
            return DropError::forbidden("couldn't make " + items[i].path + ": " + errorText(ec));
        }
    }
    // Register.
    drop->id = s.ids();
    for (std::size_t i = 0; i < items.size(); ++i) {
        drop->files.push_back(std::make_shared<FileState>());
        // Folders get a FileState and a flag as well, to keep the indexes aligned, and start out
        // complete.
        drop->complete.push_back(items[i].isDirectory);
    }
    bool finishNow = false;
    {
        std::lock_guard g(s.lock);
        while (s.drops.count(drop->id)) drop->id = s.ids();
        drop->lastActivity = drop->startedAt = s.now();
        s.drops[drop->id] = drop;
        // Folders only.
        if (drop->allComplete()) {
            drop->finished = true;
            finishNow = true;
        }
    }
    // Runs after the store lock is released, because finish() reaches wake(), which locks it
    // again.
    if (finishNow) s.finish(*drop);
    return drop->id;
}

common::StatusOr<DropStore::Status> DropStore::status(const std::string& id, int index, const std::string& owner) {
    Impl& s = *impl_;
    std::lock_guard g(s.lock);
    const auto drop = s.find(id, owner);
    const auto at = drop ? Impl::fileAt(*drop, index) : std::nullopt;
    if (!at) return Impl::notFound();
    const std::size_t i = *at;
    // Asking for the status counts as activity, so a client that polls keeps its drop from
    // expiring.
    drop->lastActivity = s.now();
    FileState& file = *drop->files[i];
    std::lock_guard f(file.lock);
    const bool complete = drop->complete[i];
    // The digest may exist while the file is still being moved, so it is held back until the file
    // is complete.
    return Status{file.received, complete, complete ? file.digest : std::nullopt};
}

// Opens a file for upload from 0, which starts over, or from the count received, which resumes.
// For a file of 1000 with 400 received, offset 400 needs length 600, offset 0 needs 1000, and
// offset 300 is answered with the 400.
DropStore::Opened DropStore::beginWrite(const std::string& id, int index, std::int64_t offset, std::int64_t length,
                                        const std::string& owner) {
    Impl& s = *impl_;
    std::lock_guard g(s.lock);
    const auto drop = s.find(id, owner);
    const auto at = drop ? Impl::fileAt(*drop, index) : std::nullopt;
    if (!at) return DropError::notFound();
    const std::size_t i = *at;
    const DropItem& item = drop->items[i];
    FileState& file = *drop->files[i];
    std::lock_guard f(file.lock);
    if (offset != 0 && offset != file.received) return DropError::offset(file.received);
    // A sender that missed the last reply may ask again with nothing left to send. It gets a
    // Writer without a file, whose end() repeats the stored result. An empty file that is already
    // complete also ends up here instead of starting over.
    if (drop->complete[i] && offset == item.size && length == 0) {
        drop->lastActivity = s.now();
        ++drop->writers;
        return std::unique_ptr<Writer>(new Writer(impl_, drop, index, file.generation, -1));
    }
    if (offset < 0 || offset > item.size || length != item.size - offset) {
        return DropError::badRequest("Content-Length must be " + std::to_string(item.size - offset) + " for offset " +
                                     std::to_string(offset));
    }
    std::error_code ec;
    // finish() removed the staging folder, so a file sent again after the drop was done needs it
    // back.
    fs::create_directories(drop->staging, ec);
    const fs::path staging = drop->staging / std::to_string(index);
    // A file bound for a folder only its owner may enter (the clipboard's) is
    // 0600; any other gets the mode the umask gives a new file.
    struct stat dest {};
    // The mask 077 covers all rights of group and others. If stat fails, the folder is treated as
    // an ordinary one.
    const bool privateFolder = ::stat(drop->folder.c_str(), &dest) == 0 && (dest.st_mode & 077) == 0;
    // No O_TRUNC, because a resumed upload keeps what is there. The mode matters only when the
    // file is created, and a rename carries it to the final place.
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, privateFolder ? 0600 : 0666);
    if (fd < 0) return DropError::failed("can't write the staging file");
    // Cuts the file to the offset and writes on from there: at 0 it empties the old upload, and
    // when resuming it removes anything past the counted bytes.
    if (::ftruncate(fd, offset) != 0 || ::lseek(fd, offset, SEEK_SET) != offset) {
        ::close(fd);
        return DropError::failed("can't write the staging file");
    }
    // From here on, an older Writer for this file fails at its next write() or at its end().
    ++file.generation;
    // A resume skips this block and goes on with the running hash.
    if (offset == 0) {
        file.received = 0;
        file.freshHash();
        file.digest.reset();
        // Sending a complete file again reopens the drop, so it finishes a second time once this
        // file is back in place.
        if (drop->complete[i]) {
            drop->complete[i] = false;
            drop->finished = false;
        }
    }
    // Balanced by endWrite(), which runs at end() or, failing that, in the Writer's destructor.
    ++drop->writers;
    drop->lastActivity = s.now();
    return std::unique_ptr<Writer>(new Writer(impl_, drop, index, file.generation, fd));
}

// Returns true only if the drop is finished; false covers a timeout, an unknown id and a drop that
// was cancelled or expired.
bool DropStore::waitUntilDone(const std::string& id, std::chrono::duration<double> timeout) {
    Impl& s = *impl_;
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard g(s.lock);
        const auto it = s.drops.find(id);
        if (it == s.drops.end()) return false;
        if (it->second->finished) return true;
        // Added under the same lock that checked finished, so the drop can't end unnoticed between
        // the check and the wait.
        s.doneWaiters[id].push_back(waiter);
    }
    {
        std::unique_lock l(waiter->m);
        // Waits beyond a day are cut to one, which keeps the conversion in range.
        const double limit = timeout.count() > 0 ? std::min(timeout.count(), 86400.0) : 0.0;
        // The condition guards against wake-ups without a signal and returns at once if the signal
        // came first.
        waiter->cv.wait_for(l,
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(limit)),
                            [&] { return waiter->signalled; });
    }
    std::lock_guard g(s.lock);
    // After a timeout the waiter is still listed and must be taken out; after a wake() the whole
    // list is already gone.
    if (auto w = s.doneWaiters.find(id); w != s.doneWaiters.end()) {
        std::erase(w->second, waiter);
        if (w->second.empty()) s.doneWaiters.erase(w);
    }
    // Looked up afresh because a cancelled drop wakes its waiters as well.
    const auto it = s.drops.find(id);
    return it != s.drops.end() && it->second->finished;
}

// Calls `ended` once: immediately on this thread if the drop is finished or unknown, otherwise
// later on the thread that ends it.
void DropStore::whenEnded(const std::string& id, std::function<void(bool finished)> ended) {
    Impl& s = *impl_;
    bool finished = false;
    {
        std::lock_guard g(s.lock);
        const auto it = s.drops.find(id);
        if (it != s.drops.end() && !it->second->finished) {
            s.endHandlers[id].push_back(std::move(ended));
            return;
        }
        // A drop that is still in the map here must be finished, since unfinished ones returned
        // above.
        finished = it != s.drops.end();
    }
    ended(finished);
}

// Files already moved to their final place stay; what is still in staging is deleted.
common::Status DropStore::cancel(const std::string& id, const std::string& owner) {
    Impl& s = *impl_;
    std::shared_ptr<Drop> drop;
    std::size_t kept = 0;
    {
        std::lock_guard g(s.lock);
        drop = s.find(id, owner);
        if (!drop) return Impl::notFound();
        // Erased before wake(), so that waiters and handlers learn the drop did not finish. The
        // local shared_ptr keeps it usable below.
        s.drops.erase(id);
        for (std::size_t i = 0; i < drop->items.size(); ++i) {
            if (!drop->items[i].isDirectory && drop->complete[i]) ++kept;
        }
    }
    s.wake(id);
    Impl::removeStaging(*drop);
    Log::info("files", "drop " + id + " cancelled; " + std::to_string(kept) + " finished file(s) kept");
    return {};
}

// Forgets drops idle for longer than expiryAge, finished ones included. Nothing here runs it on a
// timer, so it has to be called from outside.
void DropStore::expire() {
    Impl& s = *impl_;
    std::vector<std::pair<std::shared_ptr<Drop>, bool>> gone;
    {
        std::lock_guard g(s.lock);
        const double t = s.now();
        for (auto it = s.drops.begin(); it != s.drops.end();) {
            const auto& d = it->second;
            if (t - d->lastActivity > expiryAge && d->writers == 0) {
                // The shared_ptr is copied before the erase, since d refers to the map entry and
                // is gone with it.
                gone.emplace_back(d, d->finished);
                it = s.drops.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [drop, finished] : gone) {
        // Done after the lock is released, because wake() takes it and deleting files can be slow.
        s.wake(drop->id);
        Impl::removeStaging(*drop);
        if (!finished) Log::info("files", "drop " + drop->id + " expired with files unfinished; partial files deleted");
    }
}

std::optional<DropStore::Info> DropStore::info(const std::string& id) const {
    std::lock_guard g(impl_->lock);
    const auto it = impl_->drops.find(id);
    if (it == impl_->drops.end()) return std::nullopt;
    const Drop& d = *it->second;
    // A copy taken under the lock, so it doesn't change later. The last field, received, starts at
    // 0 and is summed over the files below.
    Info info{d.id, d.owner, d.folder, d.items, d.finalURLs, d.staging, d.complete, d.writers, d.finished, 0};
    for (const auto& file : d.files) {
        std::lock_guard f(file->lock);
        info.received += file->received;
    }
    return info;
}

// ---------------------------------------------------------------- Writer

DropStore::Writer::Writer(std::shared_ptr<Impl> store, std::shared_ptr<Drop> drop, int index, int generation, int fd)
    : store_(std::move(store)), drop_(std::move(drop)), index_(index), generation_(generation), fd_(fd) {}

DropStore::Writer::~Writer() {
    // An upload that was dropped midway still has to be counted out of writers, or the drop could
    // never expire. Its bytes stay for a resume.
    if (!ended_) end();
}

// Appends a chunk to the staging file and to the hash. The file lock is held throughout, so a
// newer upload can't take over in the middle of a chunk.
common::Status DropStore::Writer::write(common::ByteView bytes) {
    // A Writer for a file that was already complete has no descriptor and ignores what it is
    // given.
    if (fd_ < 0 || ended_) return {};
    FileState& file = *drop_->files[static_cast<std::size_t>(index_)];
    std::lock_guard g(file.lock);
    if (file.generation != generation_) return common::Status::failed("a newer upload of this file took over");
    const std::int64_t size = drop_->items[static_cast<std::size_t>(index_)].size;
    // Tested before anything is written: with 900 of 1000 received, a chunk of 200 is refused
    // whole and the count stays at 900.
    if (file.received + static_cast<std::int64_t>(bytes.size()) > size) {
        return common::Status::failed("writing failed: more bytes than the file holds");
    }
    std::size_t done = 0;
    // write() may take only part of the data, so the loop goes on from there; an interrupted call
    // is simply repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in for the reason.
            const int e = n < 0 ? errno : EIO;
            // Only what reached the file counts (and is hashed).
            file.received += static_cast<std::int64_t>(done);
            EVP_DigestUpdate(file.hasher.get(), bytes.data(), done);
            return common::Status::failed("writing failed: " + std::system_category().message(e));
        }
        done += static_cast<std::size_t>(n);
    }
    file.received += static_cast<std::int64_t>(bytes.size());
    EVP_DigestUpdate(file.hasher.get(), bytes.data(), bytes.size());
    return {};
}

// Works once. ended_ is set first so the destructor doesn't end the upload again, and giving up
// fd_ leaves endWrite() as the one place that closes it.
DropStore::Result DropStore::Writer::end() {
    if (ended_) return DropError::failed("ended twice");
    ended_ = true;
    const int fd = std::exchange(fd_, -1);
    return store_->endWrite(drop_, index_, generation_, fd);
}

}  // namespace tolvane
