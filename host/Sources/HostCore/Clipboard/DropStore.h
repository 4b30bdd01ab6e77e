#pragma once
// Drops: sets of files and folders that a laptop sends into one folder of the host.
//
// - `DropItem`: one transferred path with its JSON form.
// - `DropList`: validation of an item list (safe relative paths, size limits,
//   folders before their contents, no duplicates) and the numbered renames of
//   top-level names that collide with what the destination already holds.
// - `DropStore`: the process's one staged, resumable upload engine. A drop's
//   files are written into a staging folder on the destination's volume while
//   a SHA-256 digest runs over the received bytes; each file moves into its
//   final place the moment it is whole. A drop finishes when every item is
//   complete; idle drops expire. Every operation that names a drop names its
//   owner too (the client fingerprint that started it); other owners see
//   nothing.
//
// Thread-safe: the file server's connection queues, the drop-start queue, the
// expiry timer and the sessions' clipboard uplinks call it at once.
//
// Failures are values. A refusal that is only a text answers a status
// (invalidArgument, notFound, failed); `start` and `beginWrite`, whose
// refusals carry the numbers the file server's reply sends (the space needed
// and free, the bytes received), answer a `DropError`. `DropError::of` and
// `asStatus` go between the two for the texts.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/Status.h"

namespace tolvane {

// One transferred path of a drop (or of a files offer).
struct DropItem {
    std::string path;  // relative, components joined by "/"
    bool isDirectory = false;
    std::int64_t size = 0;                 // 0 for a folder
    std::optional<std::int64_t> modified;  // seconds since 1970
    bool operator==(const DropItem&) const = default;
};

// Why a drop operation was refused; each kind has its HTTP status. A plain
// value that the file server's replies carry.
class DropError {
public:
    enum class Kind { badRequest, offset, noSpace, forbidden, failed, notFound };

    static DropError badRequest(std::string message) { return DropError(Kind::badRequest, std::move(message)); }
    // `received`: the bytes received so far.
    static DropError offset(std::int64_t received) { return DropError(Kind::offset, {}, received); }
    static DropError noSpace(std::int64_t needed, std::int64_t free) {
        return DropError(Kind::noSpace, {}, needed, free);
    }
    static DropError forbidden(std::string message) { return DropError(Kind::forbidden, std::move(message)); }
    static DropError failed(std::string message) { return DropError(Kind::failed, std::move(message)); }
    static DropError notFound() { return DropError(Kind::notFound, "no such drop or file"); }
    // The refusal a status of the store's text-only kinds stands for, with
    // its message: invalidArgument badRequest, permissionDenied forbidden,
    // notFound notFound, any other failed.
    static DropError of(const common::Status& status);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::int64_t received() const { return first_; }  // offset
    std::int64_t needed() const { return first_; }    // noSpace
    std::int64_t free() const { return second_; }     // noSpace

    // 400, 409, 507, 403, 500 or 404.
    int status() const;
    // The reply body, compact with sorted keys: {"error": message}, or
    // {"received": n} and {"free": n, "needed": n} without an "error".
    std::string json() const;
    // The case with its values, as logged: noSpace(needed: 5000, free: 100).
    std::string describe() const;
    // The case as a status whose message is describe() for offset, a
    // sentence for noSpace ("not enough free space: needed 5000 bytes, 100
    // free", what a person reads where a paste is refused), else the
    // message: badRequest and offset invalidArgument, noSpace unavailable,
    // forbidden permissionDenied, failed failed, notFound notFound.
    common::Status asStatus() const;

    bool operator==(const DropError& o) const {
        return kind_ == o.kind_ && message_ == o.message_ && first_ == o.first_ && second_ == o.second_;
    }

private:
    DropError(Kind kind, std::string message, std::int64_t first = 0, std::int64_t second = 0);
    Kind kind_;
    std::string message_;
    std::int64_t first_ = 0;
    std::int64_t second_ = 0;
};

// Item lists: parsing, the path and tree rules, collision renames.
class DropList {
public:
    static constexpr std::size_t maxItems = 10000;
    static constexpr std::size_t maxPathBytes = 1024;
    static constexpr std::int64_t maxFileSize = std::int64_t(1) << 50;
    static constexpr std::int64_t maxTotalSize = std::int64_t(1) << 52;

    // The items of the JSON text of an "items" value (empty or "null" when
    // it is missing), or invalidArgument with what is wrong ("no items").
    static common::StatusOr<std::vector<DropItem>> parse(std::string_view itemsJSON);
    // The items of member `key` of a JSON object's text (a text that is no
    // object counts as a missing list), or invalidArgument as parse().
    // Preferred over serialising a decoded value for parse(), which would
    // recurse as deep as the sender nested it.
    static common::StatusOr<std::vector<DropItem>> parseMember(std::string_view objectJSON, std::string_view key);
    // 1 to 1024 bytes, no NUL, no empty, "." or ".." component.
    static bool isValid(std::string_view path);
    // Folders before their contents, no path twice; both ignore letter case.
    // An item below a folder takes the folder's spelling as listed ("photos/b"
    // after the folder "Photos" becomes "Photos/b"). Refused with
    // invalidArgument ("a is listed twice").
    static common::Status checkTree(std::vector<DropItem>& items);
    // Old top-level name -> new name for the names that collide with `taken`
    // (lower-cased names already in the destination), only those that change.
    static std::map<std::string, std::string> renames(const std::vector<DropItem>& items,
                                                      std::set<std::string> taken);
    // "report 2.pdf", "Photos 2", ".profile 2", "archive.tar 2.gz".
    static std::string numbered(const std::string& name, bool isDirectory, int n);
    static std::filesystem::path finalURL(const DropItem& item, const std::filesystem::path& folder,
                                          const std::map<std::string, std::string>& renames);

    // A decoded JSON number as a signed 64-bit integer, fractions cut toward
    // zero; none for anything else or a number out of that range. `Json` is
    // the decoder's value type (kept a parameter so this header needs none).
    template <class Json>
    static std::optional<std::int64_t> integer(const Json& v) {
        if (v.is_number_unsigned()) {
            const auto u = v.template get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        if (v.is_number_integer()) return v.template get<std::int64_t>();
        if (v.is_number_float()) {
            const double d = v.template get<double>();
            // [-2^63, 2^63); NaN fails both comparisons.
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        return std::nullopt;
    }
};

class DropStore {
public:
    using Item = DropItem;

    // Drops idle this long with no upload open expire.
    static constexpr double expiryAge = 120;
    // Unfinished drops one owner may have open at once, and the bytes they
    // may announce together.
    static constexpr int maxOpenDropsPerOwner = 8;
    static constexpr std::int64_t maxOpenBytesPerOwner = std::int64_t(256) << 30;

    struct Status {
        std::int64_t received = 0;
        bool complete = false;
        std::optional<std::string> sha256;  // only when complete
        bool operator==(const Status&) const = default;
        // {"complete", "received"[, "sha256"]}, compact with sorted keys.
        std::string json() const;
    };
    using Result = std::variant<Status, DropError>;

    // What is known of one drop, for the file server's log and for tests.
    struct Info {
        std::string id;
        std::string owner;
        std::filesystem::path folder;
        std::vector<DropItem> items;
        std::vector<std::filesystem::path> finalURLs;
        std::filesystem::path staging;
        std::vector<bool> complete;
        int writers = 0;
        bool finished = false;
        std::int64_t received = 0;  // bytes of all files so far
        std::size_t fileCount() const;
        std::int64_t totalBytes() const;
    };

    struct Impl;
    struct Drop;

    // One upload into one file of a drop.
    class Writer {
    public:
        ~Writer();  // ends the upload when the caller did not
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        // Appends the next bytes of the body; `failed` with why it could not
        // ("writing failed: No space left on device").
        common::Status write(common::ByteView bytes);
        // Ends the upload once: the file's status, or why it failed. A second
        // call gives failed("ended twice").
        Result end();

    private:
        friend class DropStore;
        Writer(std::shared_ptr<Impl> store, std::shared_ptr<Drop> drop, int index, int generation, int fd);
        std::shared_ptr<Impl> store_;
        std::shared_ptr<Drop> drop_;
        int index_;
        int generation_;
        int fd_;
        bool ended_ = false;
    };

    // A drop's identifier, or why it was refused.
    using Started = std::variant<std::string, DropError>;
    // An upload into one file, or why it was refused.
    using Opened = std::variant<std::unique_ptr<Writer>, DropError>;

    struct Options {
        const common::Clock* clock = nullptr;  // default: the system clock
        // A fresh, empty staging folder on the volume of the destination
        // folder; throws std::system_error (or another std::exception) when
        // none can be made. Default: below the user's cache folder when that
        // lies on the same volume, else a hidden folder inside the destination.
        std::function<std::filesystem::path(const std::filesystem::path& destination)> stagingFolder;
        // Names each new drop instead of 8 random bytes in hex (fuzzing: a
        // client that can name its drop reaches the uploads). A name already
        // in use is asked again.
        std::function<std::string()> idsForTesting;
    };

    DropStore();
    explicit DropStore(Options options);
    virtual ~DropStore();
    DropStore(const DropStore&) = delete;
    DropStore& operator=(const DropStore&) = delete;

    // Opens a drop for `owner` into `folder` (items already validated) and
    // answers its identifier. `free`: bytes free on the destination, or none
    // to skip the space check; the bytes that unfinished drops have yet to
    // receive are held back from it. Refused as well: an owner with
    // maxOpenDropsPerOwner unfinished drops (badRequest), or whose unfinished
    // drops would announce more than maxOpenBytesPerOwner (noSpace with what
    // is left of that); the destination not readable (forbidden), no staging
    // folder (failed).
    Started start(const std::string& owner, const std::vector<Item>& items, const std::filesystem::path& folder,
                  std::optional<std::int64_t> free);
    // The file's progress, or notFound ("no such drop or file").
    common::StatusOr<Status> status(const std::string& id, int index, const std::string& owner);
    // Opens an upload of the bytes from `offset` to the end of the file
    // (`length` must be exactly that many). Refused: another owner's drop,
    // a folder or no such file (notFound), an offset other than 0 or the
    // bytes received (offset), a wrong length (badRequest), a staging file
    // that cannot be written (failed).
    Opened beginWrite(const std::string& id, int index, std::int64_t offset, std::int64_t length,
                      const std::string& owner);
    // Blocks until the drop finishes (true) or the timeout passes, the drop is
    // cancelled or expires (false).
    bool waitUntilDone(const std::string& id, std::chrono::duration<double> timeout);
    // Calls `ended` once when the drop ends: true when it finished, false
    // when it was cancelled or expired (at once, on the calling thread, for a
    // drop that already finished or is gone); else on the thread that ended
    // it, with no lock of the store held. Drops are watched this way instead
    // of asking their progress over and over.
    void whenEnded(const std::string& id, std::function<void(bool finished)> ended);
    // Gives the drop up; placed files stay. notFound ("no such drop or
    // file") for another owner's drop or none.
    common::Status cancel(const std::string& id, const std::string& owner);
    // Forgets drops idle for more than 120 s with no upload open.
    void expire();

    std::optional<Info> info(const std::string& id) const;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane
