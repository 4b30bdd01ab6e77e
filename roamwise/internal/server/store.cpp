/*
 * Keeps accounts and devices in two maps in memory and records changes to them as JSON lines in an
 * append-only file. NewStore reads that file, takes it as the older single object or replays it
 * line by line, and then either rewrites it or opens it for appending. appendLocked adds and syncs
 * one record, and calls compactLocked when the lines far outnumber the live records. The methods
 * ending in Locked expect the caller to hold mu. An empty path means no file at all, and fd_ is -1
 * while no file is open.
 */
#include "roamwise/internal/server/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/Crypto.h"
#include "roamwise/internal/gocompat/strings.h"
#include "roamwise/internal/wire/table.h"

namespace roamwise::server {

using gocompat::Error;
using gocompat::Result;
namespace json = gocompat::json;

namespace {

const Error ErrClosed = Error::New("store is closed");

// Whole records only: a short write is retried until done or failed.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal came before any byte was written, so the same range is tried again.
            if (errno == EINTR) continue;
            // The cause stays in errno, where the callers pick it up.
            return false;
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// A null account or device and an empty id are left out, so a record carries just the parts its op
// needs.
json::Value recordJSON(std::string_view op, const Account* account, const Device* device, std::string_view id) {
    json::Value o = json::Value::Object();
    o.set("op", op);
    if (account) o.set("account", ToJSON(*account));
    if (device) o.set("device", ToJSON(*device));
    o.setOmitEmpty("id", id);
    return o;
}

// Reads the whole file; a missing file reads as empty.
Result<std::string> readWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        return osError("open " + path, errno);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return osError("read " + path, err);
        }
        if (n == 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

// A table of records of the older one-object form; nothing when the member
// is absent or null, an error when it is not an object of records.
template <class Record>
Error readTable(const json::Value& root, std::string_view key, std::string_view goType,
                std::map<std::string, Record>& out) {
    const json::Value* table = root.find(key);
    if (!table || table->isNull()) return {};
    const Error notTable = Error::New("json: cannot unmarshal into map[string]*" + std::string(goType));
    if (!table->isObject()) return notTable;
    for (const auto& [id, value] : table->members()) {
        // A null entry yields no record, and also drops what an earlier entry with the same id
        // stored.
        if (value.isNull()) {
            out.erase(id);
            continue;
        }
        if (!value.isObject()) return notTable;
        json::Fields f(value, goType);
        Record r;
        ReadJSON(f, r);
        if (f.err()) return f.err();
        // The table's key names the record; keep it when the record lacks one.
        if (r.ID.empty()) r.ID = id;
        out[id] = std::move(r);
    }
    return {};
}

}  // namespace

namespace {

using wire::table::member;
using wire::table::omitEmpty;
using wire::table::Table;

// One table serves reading and writing, so the two can't drift apart. The names are the file
// format: after a rename, values in existing files would no longer be found.
const Table<Account>& accountMembers() {
    static const Table<Account> t{
        member("id", &Account::ID),
        member("secret_hash", &Account::SecretHash, omitEmpty),
        member("lookup", &Account::Lookup, omitEmpty),
    };
    return t;
}

const Table<Device>& deviceMembers() {
    static const Table<Device> t{
        member("id", &Device::ID),
        member("account", &Device::Account),
        member("role", &Device::Role),
        member("name", &Device::Name),
        member("key", &Device::Key, omitEmpty),
        member("tag", &Device::Tag, omitEmpty),
        member("created", &Device::Created, omitEmpty),
        member("updated", &Device::Updated, omitEmpty),
        member("ticket_iat", &Device::TicketIat, omitEmpty),
        member("udp_auth", &Device::UDPAuth, omitEmpty),
    };
    return t;
}

}  // namespace

json::Value ToJSON(const Account& a) { return wire::table::write(accountMembers(), a); }
json::Value ToJSON(const Device& d) { return wire::table::write(deviceMembers(), d); }
void ReadJSON(json::Fields& f, Account& a) { wire::table::read(accountMembers(), f, a); }
void ReadJSON(json::Fields& f, Device& d) { wire::table::read(deviceMembers(), f, d); }

// Eight random bytes make 16 hex digits, so the prefix "dev_" gives an id of 20 characters.
std::string newID(std::string_view prefix) {
    return std::string(prefix) + common::hex(common::crypto::randomBytes(8));
}

// 24 random bytes, written as 48 hex digits.
std::string newSecret() { return common::hex(common::crypto::randomBytes(24)); }

Result<std::unique_ptr<Store>> Store::NewStore(std::string path) {
    std::unique_ptr<Store> s(new Store(std::move(path)));
    if (s->path_.empty()) return s;

    auto content = readWhole(s->path_);
    if (!content.ok()) return content.err;

    // Declared after s, so an early return releases the lock before s is destroyed. The other way
    // round, ~Store would call Close and try to take mu while it was still held.
    std::lock_guard lock(s->mu);
    bool rewrite = false;
    bool replayed = content.value.empty();
    bool tornTail = false;
    if (!content.value.empty()) {
        // The older form: one object holding both tables.
        bool oldForm = false;
        // A log of a single line is one JSON object as well. It has neither an accounts nor a
        // devices member, so both maps stay empty and the content goes on to replay.
        if (auto root = json::ParseObject(content.value, "struct { Accounts map[string]*server.Account; Devices "
                                                         "map[string]*server.Device }");
            root.ok() && root.value.isObject()) {
            // Filled apart from the store, so that a table that fails halfway leaves nothing
            // behind.
            std::map<std::string, Account> accounts;
            std::map<std::string, Device> devices;
            if (!readTable(root.value, "accounts", "server.Account", accounts) &&
                !readTable(root.value, "devices", "server.Device", devices) &&
                (!accounts.empty() || !devices.empty())) {
                s->Accounts = std::move(accounts);
                s->Devices = std::move(devices);
                oldForm = true;
                // Lines can't be appended to a file that holds one big object, so it is converted
                // at once.
                rewrite = true;
            }
        }
        if (!oldForm) {
            if (Error err = s->replay(content.value, tornTail)) return err;
            replayed = true;
        }
    }
    if (replayed) {
        const std::size_t live = s->Accounts.size() + s->Devices.size();
        // With 3 live records the limit is 70, so a log of 71 lines is rewritten. An empty or
        // missing file has no lines and stays below it.
        rewrite = s->lines_ > 2 * live + 64;
        // A record cut short by an interrupted write, or one whose line
        // break never reached the disk, would merge with the next append
        // into a line that no longer decodes; rewrite the file without it.
        if (tornTail || (!content.value.empty() && content.value.back() != '\n')) rewrite = true;
    }
    if (rewrite) {
        if (Error err = s->compactLocked()) return err;
        // compactLocked has already opened the new file for appending.
        return s;
    }
    if (Error err = s->openAppend(true)) return err;
    return s;
}

Store::~Store() { Close(); }

// Applies the records in file order, so a later line for the same id replaces an earlier one. Sets
// tornTail when the last line doesn't decode; a bad line anywhere else fails the whole load.
Error Store::replay(std::string_view content, bool& tornTail) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const auto nl = content.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, nl - start));
        start = nl + 1;
    }
    // Counts the lines up to the last one that isn't blank. "A\nB\n" splits into A, B and an empty
    // piece, so last becomes 2 and B is the line that may be torn.
    std::size_t last = lines.size();
    while (last > 0 && gocompat::TrimSpace(lines[last - 1]).empty()) --last;

    for (std::size_t i = 0; i < last; ++i) {
        const std::string_view line = gocompat::TrimSpace(lines[i]);
        if (line.empty()) continue;
        auto parsed = json::ParseObject(line, "server.record");
        Error err = parsed.err;
        std::string op, id;
        Account account;
        Device device;
        bool hasAccount = false, hasDevice = false;
        if (!err) {
            json::Fields f(parsed.value, "server.record");
            f.read("op", op);
            auto af = f.object("account", "server.Account");
            ReadJSON(af, account);
            auto df = f.object("device", "server.Device");
            ReadJSON(df, device);
            f.read("id", id);
            err = f.err();
            // The reads above also run when a member is absent, so whether the line really carried
            // an object is checked separately.
            const json::Value* a = parsed.value.find("account");
            const json::Value* d = parsed.value.find("device");
            hasAccount = a && a->isObject();
            hasDevice = d && d->isObject();
        }
        if (err) {
            if (i + 1 == last) {
                tornTail = true;
                return {};
            }
            return Error::Wrap("store " + path_ + ": line " + std::to_string(i + 1) + ": " + err.text(), err);
        }
        // Counts lines that change nothing as well, since they take up room that a rewrite would
        // win back.
        ++lines_;
        if (op == OpAccount && hasAccount && !account.ID.empty()) {
            // The index is evaluated before the assignment moves the record, so the ID is still
            // intact when it is used as the key.
            Accounts[account.ID] = std::move(account);
        } else if (op == OpDevice && hasDevice && !device.ID.empty()) {
            Devices[device.ID] = std::move(device);
        } else if (op == OpDeleteDevice) {
            Devices.erase(id);
        }
    }
    return {};
}

// With create false a missing file is an error instead of a new empty log. Mode 0600, used when
// the file is created, gives access to the owner alone.
Error Store::openAppend(bool create) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = ::open(path_.c_str(), flags, 0600);
    if (fd < 0) return osError("open " + path_, errno);
    fd_ = fd;
    return {};
}

// The maps must already hold the change when this is called: a rewrite at the end is made from the
// maps, not from the record just appended.
Error Store::appendLocked(std::string_view op, const Account* account, const Device* device, std::string_view id) {
    if (path_.empty()) return {};
    if (fd_ < 0) return ErrClosed;
    auto line = json::Marshal(recordJSON(op, account, device, id));
    if (!line.ok()) return line.err;
    line.value.push_back('\n');
    if (!writeAll(fd_, line.value.data(), line.value.size())) return osError("write " + path_, errno);
    // Success is reported after the sync, so the record then survives a crash of the process or
    // the system.
    if (::fsync(fd_) != 0) return osError("sync " + path_, errno);
    ++lines_;
    // With 10 live records the limit is 296, so the 297th line sets off a rewrite. The limit grows
    // with the live records, which keeps rewrites rare compared with appends.
    if (4 * (Accounts.size() + Devices.size()) + 256 < lines_) return compactLocked();
    return {};
}

// Writes the live records to a temporary file and renames it over the log. Until the rename the
// old file stays untouched, so a failure there loses nothing.
Error Store::compactLocked() {
    if (path_.empty()) return {};
    const std::string tmp = path_ + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return osError("open " + tmp, errno);

    std::string buf;
    buf.reserve(4096);
    bool ok = true;
    int err = 0;
    std::size_t written = 0;
    // After a failed write nothing more is written, and err keeps the first cause.
    const auto flush = [&] {
        if (ok && !buf.empty() && !writeAll(fd, buf.data(), buf.size())) {
            ok = false;
            err = errno;
        }
        buf.clear();
    };
    const auto put = [&](const json::Value& record) {
        auto line = json::Marshal(record);
        if (!line.ok()) return;  // records of plain texts and numbers always encode
        // Flushes before the buffer would pass 4096 bytes: with 4000 in it, a line of 95 and its
        // break still fit, one of 96 don't. A longer record is buffered and written whole.
        if (buf.size() + line.value.size() + 1 > 4096) flush();
        buf += line.value;
        buf.push_back('\n');
        ++written;
    };
    for (const auto& [id, a] : Accounts) put(recordJSON(OpAccount, &a, nullptr, {}));
    for (const auto& [id, d] : Devices) put(recordJSON(OpDevice, nullptr, &d, {}));
    flush();
    // The data must be on disk before the rename, or a crash could leave the log's name on an
    // incomplete file.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        return osError("write " + tmp, err);
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return osError("rename " + tmp + " " + path_, e);
    }
    // The old descriptor still points to the replaced file, where further appends would be lost.
    // If reopening fails, fd_ stays -1 and later appends return ErrClosed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (Error e = openAppend(false)) return e;
    // The new file has one line per live record, so the count towards the next rewrite starts
    // there.
    lines_ = written;
    return {};
}

// Takes mu itself, unlike the Locked methods. Setting fd_ to -1 makes a second call, such as the
// one from the destructor, do nothing.
void Store::Close() {
    std::lock_guard lock(mu);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace roamwise::server
