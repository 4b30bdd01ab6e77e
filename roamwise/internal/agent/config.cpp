/*
 * Keeps the agent's JSON files and its log. A configuration passes from text through decodeConfig
 * into a Config, which remembers its path so that save can write it back; the token cache travels
 * likewise through loadState and saveState. Whole files are written to a temporary file beside the
 * target and then renamed over it, so a reader sees either the old text or the new one.
 * Configuration errors are returned to the caller, while cache, result-line and log output drop
 * theirs or give a bare false.
 */
#include "roamwise/internal/agent/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <istream>
#include <mutex>
#include <ostream>

#include "common/Crypto.h"
#include "common/Files.h"
#include "roamwise/internal/gocompat/net.h"
#include "roamwise/internal/gocompat/strings.h"
#include "roamwise/internal/pairing/pairing.h"

namespace roamwise::agent {

const Error ErrNotExist = Error::New("file does not exist");

namespace {

// The whole file, with the error texts of the system ("open x: no such file
// or directory"). Configuration files are small; 16 MiB is plenty.
Result<std::string> readWhole(const std::string& path) {
    auto read = common::readWholeText(path, 16u << 20);
    if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
    const auto failure = std::get<common::ReadFailure>(read);
    switch (failure.step) {
        case common::ReadFailure::Step::open: {
            Error err = gocompat::net::osError("open " + path, failure.error);
            // The text stays as the system gave it, but the error is wrapped anew so that
            // Is(ErrNotExist) holds and a caller can tell a missing file from an unreadable one.
            if (failure.error == ENOENT) err = Error::Wrap(err.text(), ErrNotExist);
            return err;
        }
        case common::ReadFailure::Step::read:
            return gocompat::net::osError("read " + path, failure.error);
        case common::ReadFailure::Step::size:
            break;
    }
    return Error::New("read " + path + ": file too large");
}

}  // namespace

// ---- configuration ----

json::Value Config::toJSON() const {
    // Keys come out in the order of these calls, so moving a line changes the saved file. role,
    // name and servers are written even when empty; the other texts are then left out, and the
    // file path is not part of the document.
    auto v = json::Value::Object();
    v.setOmitEmpty("mode", Mode);
    v.set("role", Role);
    v.set("name", Name);
    v.set("servers", json::Value::Strings(Servers));
    v.setOmitEmpty("private_key", PrivateKey);
    v.setOmitEmpty("pairing_secret", PairingSecret);
    v.setOmitEmpty("api", API);
    v.setOmitEmpty("ticket", Ticket);
    if (!Peers.empty()) {
        auto list = json::Value::Array();
        for (const auto& p : Peers) {
            auto e = json::Value::Object();
            e.set("device_id", p.DeviceID);
            e.set("public_key", p.PublicKey);
            e.setOmitEmpty("name", p.Name);
            list.push(std::move(e));
        }
        v.set("peers", std::move(list));
    }
    if (AllowVPN) v.set("allow_vpn", json::Value::Bool(true));
    v.setOmitEmpty("device_id", DeviceID);
    v.setOmitEmpty("token", Token);
    v.setOmitEmpty("mac_id", MacID);
    v.setOmitEmpty("mac_name", MacName);
    v.setOmitEmpty("mac_key", MacKey);
    return v;
}

// Type errors are collected in f and come out through f.err() at the end, so c may already be
// partly filled when this fails. The type name ends up in the error text, as in "Go struct field
// Config.servers".
Error decodeConfig(std::string_view data, Config& c) {
    auto doc = json::ParseObject(data, "main.Config");
    if (!doc.ok()) return doc.err;
    json::Fields f(doc.value, "main.Config");
    f.read("mode", c.Mode);
    f.read("role", c.Role);
    f.read("name", c.Name);
    f.read("servers", c.Servers);
    f.read("private_key", c.PrivateKey);
    f.read("pairing_secret", c.PairingSecret);
    f.read("api", c.API);
    f.read("ticket", c.Ticket);
    if (f.present("peers")) {
        // The list is replaced, not extended, so decoding into a used Config does not keep old
        // devices beside the new ones.
        c.Peers.clear();
        for (auto& pf : f.objects("peers", "main.PeerEntry")) {
            PeerEntry p;
            pf.read("device_id", p.DeviceID);
            pf.read("public_key", p.PublicKey);
            pf.read("name", p.Name);
            c.Peers.push_back(std::move(p));
        }
    }
    f.read("allow_vpn", c.AllowVPN);
    f.read("device_id", c.DeviceID);
    f.read("token", c.Token);
    f.read("mac_id", c.MacID);
    f.read("mac_name", c.MacName);
    f.read("mac_key", c.MacKey);
    return f.err();
}

Result<Config> loadConfig(const std::string& path) {
    auto data = readWhole(path);
    if (!data.ok()) return data.err;
    Config c;
    if (auto err = decodeConfig(data.value, c)) return Error::Wrap(path + ": " + err.text(), err);
    // The value is compared exactly, so "Host" is refused, although the key itself may be written
    // in capitals.
    if (c.Role != "host" && c.Role != "client") return Error::New(path + ": role must be host or client");
    c.path = path;
    return c;
}

Error Config::save() const {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(path).parent_path();
    if (!dir.empty()) {
        // Each missing folder is made 0700, as MkdirAll(dir, 0700) does.
        std::vector<fs::path> missing;
        // Walks up from the folder to the first one that exists. With only /a present and the file
        // at /a/b/c/x.json, missing becomes /a/b/c, then /a/b.
        for (fs::path p = dir; !p.empty() && !fs::exists(p); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path()) break;
        }
        // Made from the outermost inwards, as mkdir needs the parent to exist. A folder that
        // another process made in the meantime is accepted through EEXIST.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
                return gocompat::net::osError("mkdir " + it->string(), errno);
    }
    auto text = json::MarshalIndent(toJSON(), "", "  ");
    if (!text.ok()) return text.err;
    // The temporary file sits in the same folder because rename can replace a file in one step
    // only within one file system.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return gocompat::net::osError("open " + tmp, errno);
    ::fchmod(fd, 0600);  // an old temporary file may have had another mode
    const std::string& s = text.value;
    std::size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which may set errno anew.
            const int e = errno;
            ::close(fd);
            return gocompat::net::osError("write " + tmp, e);
        }
        off += std::size_t(n);
    }
    // A late write error can show up at close, so it is checked before the rename and the old
    // configuration stays in place.
    if (::close(fd) != 0) return gocompat::net::osError("close " + tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return gocompat::net::osError("rename " + tmp + " " + path, errno);
    return {};
}

// Only bad hex is reported here; a key of the wrong length, such as "0011", gets its error from
// KeypairFromPrivate.
Result<noise::Keypair> Config::keypair() const {
    auto raw = common::fromHex(PrivateKey);
    if (!raw) return Error::New("bad private_key in config");
    return noise::KeypairFromPrivate(*raw);
}

Result<Bytes> Config::secret() const {
    auto raw = common::fromHex(PairingSecret);
    if (!raw || raw->size() != pairing::SecretSize) return Error::New("bad pairing_secret in config");
    return std::move(*raw);
}

std::string Config::code() const {
    auto s = secret();
    if (!s.ok()) return "";
    return pairing::Code(s.value);
}

// Builds the object in memory; nothing is written until the caller runs save(). Key and secret are
// held as hex, so a 32-byte private key takes 64 characters.
Result<Config> newConfig(const std::string& path, const std::string& role, const std::string& name,
                         ByteView secret) {
    auto kp = noise::GenerateKeypair();
    if (!kp.ok()) return kp.err;
    Config c;
    c.PrivateKey = common::hex(kp.value.Private);
    c.PairingSecret = secret.empty() ? common::hex(pairing::NewSecret()) : common::hex(secret);
    c.Role = role;
    c.Name = name;
    c.path = path;
    return c;
}

// ---- token cache ----

json::Value agentState::toJSON() const {
    auto v = json::Value::Object();
    v.set("device_id", DeviceID);
    v.set("account_id", AccountID);
    v.set("token", Token);
    v.set("token_exp", json::Value::Int(TokenExp));
    v.set("ticket_sha", TicketSHA);
    v.set("ticket_bad", json::Value::Bool(TicketBad));
    if (UDPAuth) v.set("udp_auth", json::Value::Bool(true));
    if (UDPAuthAt != 0) v.set("udp_auth_at", json::Value::Int(UDPAuthAt));
    return v;
}

agentState loadState(const std::string& path) {
    auto data = readWhole(path);
    if (!data.ok()) return {};
    auto doc = json::ParseObject(data.value, "main.agentState");
    if (!doc.ok()) return {};
    agentState st;
    json::Fields f(doc.value, "main.agentState");
    f.read("device_id", st.DeviceID);
    f.read("account_id", st.AccountID);
    f.read("token", st.Token);
    f.read("token_exp", st.TokenExp);
    f.read("ticket_sha", st.TicketSHA);
    f.read("ticket_bad", st.TicketBad);
    f.read("udp_auth", st.UDPAuth);
    f.read("udp_auth_at", st.UDPAuthAt);
    // One wrongly typed field discards the whole cache, so callers do not get a token mixed with
    // default values.
    if (f.err()) return {};
    return st;
}

void saveState(const std::string& path, const agentState& st) {
    auto text = json::MarshalIndent(st.toJSON(), "", "  ");
    if (text.ok()) writeReplacing(path, text.value, 0600);
}

// ---- helpers ----

bool writeReplacing(const std::string& path, std::string_view data, unsigned mode) {
    const std::string tmp = path + ".tmp";
    // The mode given to open is cut by the umask and ignored for a file that is already there,
    // hence the fchmod after it.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    std::size_t off = 0;
    bool ok = true;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        off += std::size_t(n);
    }
    if (::close(fd) != 0) ok = false;
    // rename runs only when the data was written and closed without error; otherwise the temporary
    // file is removed and the old target stays as it was.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

Result<Bytes> readKey(std::istream& in) {
    std::string line;
    char c;
    // Reads one character at a time so that nothing after the newline is taken from the stream.
    // End of input without a newline is accepted.
    while (line.size() < 256 && in.get(c)) {
        line.push_back(c);
        if (c == '\n') break;
    }
    if (in.bad()) return Error::New("read error");
    auto raw = common::fromHex(gocompat::TrimSpace(line));
    if (!raw || raw->size() != 32) return Error::New("the key must be 64 hex characters (X25519 private key)");
    return std::move(*raw);
}

// Items are trimmed and empty ones dropped, so " a:1 , ,b:2," gives "a:1" and "b:2"; the empty
// rest after the last comma goes the same way.
std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const auto item = gocompat::TrimSpace(text.substr(start, comma == std::string_view::npos ? text.npos
                                                                                                  : comma - start));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

void printJSON(std::ostream& out, const json::Value& v) {
    auto text = json::MarshalIndent(v, "", "  ");
    if (!text.ok()) return;
    out << text.value << '\n';
    out.flush();
}

void appendJSONL(const std::string& path, const json::Value& v) {
    if (path.empty()) return;
    auto text = json::Marshal(v);
    if (!text.ok()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // Text and newline go out in one write on an O_APPEND descriptor, which helps to keep lines
    // from several writers apart.
    const std::string line = text.value + "\n";
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string ticketSHA(std::string_view ticket) {
    if (ticket.empty()) return "";
    const auto d = common::crypto::sha256(common::view(ticket));
    return common::hex(ByteView(d.data(), 8));
}

// For example, -0.125 becomes -12.5, is rounded to -13 and returns as -0.13.
double round2(double v) { return std::round(v * 100) / 100; }

const std::vector<tunnel::Forward>& gameStreamPreset() { return tunnel::GameStreamForwards; }

std::vector<tunnel::Forward> pairedForwards() {
    auto out = tunnel::GameStreamForwards;
    out.push_back({20, "tcp", 48984});
    out.push_back({21, "udp", 48998});
    out.push_back({22, "udp", 48999});
    return out;
}

// ---- log output ----

namespace {
// Guards logFd, including its use in logLine, so that setLogFile cannot close the descriptor while
// a line is being written.
std::mutex logMu;
int logFd = -1;  // -1: standard error
}  // namespace

void logLine(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out = stamp + text;
    // The stamp in front keeps out from being empty, so back() is valid even for an empty text.
    if (out.back() != '\n') out += '\n';
    std::lock_guard lock(logMu);
    const int fd = logFd >= 0 ? logFd : STDERR_FILENO;
    [[maybe_unused]] auto n = ::write(fd, out.data(), out.size());
}

bool setLogFile(const std::string& path) {
    int fd = -1;
    if (!path.empty()) {
        // Opened before the old file is closed, so a failure leaves the current log in use.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return false;
    }
    std::lock_guard lock(logMu);
    if (logFd >= 0) ::close(logFd);
    logFd = fd;
    return true;
}

std::function<void(const std::string&)> prefixedLog(const std::string& role) {
    return [p = "[" + role + "] "](const std::string& line) { logLine(p + line); };
}

}  // namespace roamwise::agent
