/*
 * Frames clipboard payloads into chunks and reassembles them, and converts offers between JSON,
 * structures and copied paths on disk. Outgoing data passes through `encode`, which repeats the
 * sequence number and total size in each chunk; `ClipboardAssembler` keeps one partial payload
 * until those bytes have arrived in order. `ClipOffer::list` walks the copied paths through a
 * `Lister`, whose items can then be written by `json` and read back by `parse`. Bad input yields
 * an empty result rather than a partial one.
 */
#include "HostCore/Clipboard/ClipboardMessage.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "common/Strings.h"

namespace tolvane {

namespace fs = std::filesystem;
using common::Bytes;
using common::ByteView;
using Json = nlohmann::json;

namespace {

// Compact JSON with sorted keys, "/" escaped as "\/" the way the client's
// JSON writer expects. A solidus only ever appears inside strings, so every
// one of them is escaped. Empty when the value holds invalid UTF-8.
Bytes writeJSON(const Json& value) {
    std::string text;
    try {
        // The library's default object is a sorted map, so keys come out in order however they
        // were set, and without an indent argument no whitespace is added.
        text = value.dump();
    } catch (const Json::exception&) {
        return {};
    }
    Bytes out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

}  // namespace

std::vector<Bytes> ClipboardMessage::encode(std::uint32_t seq, ByteView bytes) {
    // No chunks at all means refused, which differs from an empty payload. The limit also
    // guarantees that the size fits the 32-bit total below.
    if (bytes.size() > maxBytes) return {};
    std::vector<Bytes> chunks;
    std::size_t offset = 0;
    // The body runs once even for zero bytes, so an empty payload still sends its header. A
    // payload of 130000 bytes becomes slices of 60000, 60000 and 10000.
    do {
        const std::size_t n = std::min(chunkBytes, bytes.size() - offset);
        Bytes chunk(headerBytes + n);
        common::storeLE32(chunk.data(), seq);
        common::storeLE32(chunk.data() + 4, static_cast<std::uint32_t>(bytes.size()));
        std::copy_n(bytes.begin() + offset, n, chunk.begin() + headerBytes);
        chunks.push_back(std::move(chunk));
        offset += n;
    } while (offset < bytes.size());
    return chunks;
}

std::vector<Bytes> ClipboardMessage::encode(std::uint32_t seq, const std::string& text) {
    return encode(seq, common::view(text));
}

Bytes ClipboardMessage::dropRequest(const std::string& drop, std::uint32_t seq) {
    return writeJSON(Json{{"drop", drop}, {"seq", seq}});
}

std::optional<ClipboardAssembler::Payload> ClipboardAssembler::addBytes(ByteView chunk) {
    if (chunk.size() < ClipboardMessage::headerBytes) return std::nullopt;
    const std::uint32_t seq = common::loadLE32(chunk.data());
    // An idle assembler has no `seq_`, which compares unequal to any number, so the first chunk
    // also enters here. The total is taken from this chunk only; later chunks' copies are not
    // read.
    if (seq_ != seq) {
        seq_ = seq;
        total_ = common::loadLE32(chunk.data() + 4);
        buffer_.clear();
    }
    if (total_ > ClipboardMessage::maxBytes) {
        // Going idle makes a following chunk with the same number read its total afresh instead of
        // continuing this payload.
        seq_.reset();
        buffer_.clear();
        return std::nullopt;
    }
    const auto slice = chunk.subspan(ClipboardMessage::headerBytes);
    // `buffer_` never holds more than `total_` bytes at this point, so the unsigned subtraction
    // cannot wrap.
    if (slice.size() > total_ - buffer_.size()) {
        // More than announced: the payload is lost.
        seq_.reset();
        buffer_.clear();
        return std::nullopt;
    }
    common::append(buffer_, slice);
    // A total of 0 falls through at once and completes an empty payload.
    if (buffer_.size() < total_) return std::nullopt;
    // The number must be read before `seq_` is reset. Moving the buffer hands its bytes to the
    // caller without a copy.
    Payload done{*seq_, std::move(buffer_)};
    seq_.reset();
    buffer_ = {};
    return done;
}

std::optional<ClipboardAssembler::Text> ClipboardAssembler::add(ByteView chunk) {
    // Nothing comes back both while chunks are outstanding and when the finished bytes are not
    // UTF-8; in the second case the assembler is already idle again.
    auto payload = addBytes(chunk);
    if (!payload) return std::nullopt;
    std::string text = common::toString(payload->bytes);
    if (!common::isValidUtf8(text)) return std::nullopt;
    return Text{payload->seq, std::move(text)};
}

Bytes ClipOffer::json() const {
    Json object = Json::object();
    object["kind"] = kind == Kind::image ? "image" : "files";
    if (kind == Kind::files) {
        Json list = Json::array();
        for (const auto& item : items) {
            // An entry carries either "dir" or "size", never both, and "modified" only when the
            // time is known.
            Json entry = {{"path", item.path}};
            if (item.isDirectory)
                entry["dir"] = true;
            else
                entry["size"] = item.size;
            if (item.modified) entry["modified"] = *item.modified;
            list.push_back(std::move(entry));
        }
        object["items"] = std::move(list);
    } else {
        if (size) object["size"] = *size;
        if (withText) object["withText"] = true;
    }
    return writeJSON(object);
}

std::optional<ClipOffer> ClipOffer::parse(ByteView json) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line rejects.
    const Json value = Json::parse(json.begin(), json.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return std::nullopt;
    ClipOffer offer;
    if (*kind == "image") {
        offer.kind = Kind::image;
        // A size that is missing or not a number leaves the size unknown, while a number that is
        // negative or above the limit rejects the whole offer.
        if (auto size = value.find("size"); size != value.end() && size->is_number()) {
            const auto n = DropList::integer(*size);
            if (!n || *n < 0 || *n > maxImageBytes) return std::nullopt;
            offer.size = n;
        }
        auto withText = value.find("withText");
        offer.withText = withText != value.end() && withText->is_boolean() && withText->get<bool>();
        return offer;
    }
    if (*kind == "files") {
        offer.kind = Kind::files;
        // The drop list's own rules, read in place from the text: the list
        // is never written out again, however deep a sender nested it.
        auto items =
            DropList::parseMember(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()), "items");
        if (!items.ok()) return std::nullopt;
        offer.items = std::move(items).value();
        return offer;
    }
    return std::nullopt;
}

namespace {

// Gathers one listing across all copied paths, so the item limit and the duplicate check apply to
// the copy as a whole. `out.items` and `out.sources` grow together and keep matching indexes.
struct Lister {
    ClipOffer::Listing out;
    std::set<std::string> seen;

    struct Values {
        bool isDirectory = false;
        bool isSymlink = false;
        std::optional<std::int64_t> size;
        std::optional<std::int64_t> modified;
    };

    static std::optional<Values> values(const fs::path& url) {
        std::error_code ec;
        // Examines the path itself without following a link, so that links can be recognised and
        // left out.
        const auto status = fs::symlink_status(url, ec);
        if (ec || !fs::exists(status)) return std::nullopt;
        Values v;
        v.isSymlink = fs::is_symlink(status);
        v.isDirectory = fs::is_directory(status);
        if (!v.isSymlink && fs::is_regular_file(status)) {
            const auto size = fs::file_size(url, ec);
            if (!ec) v.size = static_cast<std::int64_t>(size);
        }
        if (!v.isSymlink) {
            const auto time = fs::last_write_time(url, ec);
            if (!ec) {
                // The file clock's epoch depends on the implementation; converting to the system
                // clock gives seconds since 1970.
                const auto sys = std::chrono::file_clock::to_sys(time);
                v.modified = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
            }
        }
        return v;
    }

    // Lists one path by the rules shared by copied items and what lies below
    // a copied folder; false once the listing is over the limit.
    bool add(const std::string& path, const fs::path& url, const std::optional<Values>& v) {
        // A skipped entry returns true because only exceeding the limit stops the listing.
        if (!v || v->isSymlink || url.filename() == ".DS_Store") return true;
        // Paths that differ only in ASCII case count as one, and the first wins: after
        // "Docs/A.txt", "docs/a.txt" is dropped.
        if (!seen.insert(common::toLowerAscii(path)).second) return true;
        DropStore::Item item;
        item.path = path;
        item.isDirectory = v->isDirectory;
        item.size = v->isDirectory ? 0 : v->size.value_or(0);
        item.modified = v->modified;
        out.items.push_back(std::move(item));
        out.sources.push_back(v->isDirectory ? std::nullopt : std::optional<fs::path>(url));
        // Checked after the insertion, so exactly `maxItems` items pass and the next one fails.
        return out.items.size() <= ClipOffer::maxItems;
    }
};

}  // namespace

std::optional<ClipOffer::Listing> ClipOffer::list(const std::vector<fs::path>& urls) {
    Lister lister;
    for (const auto& original : urls) {
        fs::path url = original;
        // A trailing slash leaves the file name empty: "/a/Docs/" becomes "/a/Docs", so the item
        // is named "Docs". The root path is left as it is.
        if (!url.has_filename() && url.has_parent_path() && url != url.root_path()) url = url.parent_path();
        const std::string name = url.filename().string();
        const auto v = Lister::values(url);
        if (!lister.add(name, url, v)) return std::nullopt;
        if (!v || !v->isDirectory || v->isSymlink) continue;
        const std::string base = url.lexically_normal().string();
        std::error_code ec;
        fs::recursive_directory_iterator it(url, fs::directory_options::skip_permission_denied, ec);
        // The error-code form of increment does not throw; an error ends the walk of this folder
        // and keeps what was listed so far. Links to folders are not entered by default.
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            const std::string full = entry.lexically_normal().string();
            if (full.size() <= base.size() + 1 || full.compare(0, base.size(), base) != 0 || full[base.size()] != '/')
                continue;
            // Replaces the folder's own location with its name: for base "/a/Docs", the entry
            // "/a/Docs/x/y.txt" becomes "Docs/x/y.txt". The check above ensures that a slash
            // follows the base and something follows the slash.
            const std::string relative = name + "/" + full.substr(base.size() + 1);
            if (!lister.add(relative, entry, Lister::values(entry))) return std::nullopt;
        }
    }
    // `out` is a member of a local, not a local itself, so without the explicit move both vectors
    // would be copied.
    return std::move(lister.out);
}

}  // namespace tolvane
