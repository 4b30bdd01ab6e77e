/*
 * Builds the JSON request for an account ticket, posts it through the transport and turns the
 * reply into a ticket or an error. The body is made first, with the host name cut to length, so
 * text that can't be encoded ends the request before anything is sent. The reply handler then
 * sorts by status, and the order of its tests matters because the later ones take whatever the
 * earlier ones left. The handler captures no pointer to the client, so it can run after the client
 * is gone.
 */
#include "HostCore/Roamwise/RoamwiseTicketClient.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "HostCore/System/JSONPostTransport.h"

namespace tolvane {

using Json = nlohmann::json;

namespace {

// The longest wait a server can ask for, and the wait of a 429 that names none.
constexpr double longestWait = 86400;
constexpr double tooManyWait = 60;

// Code points and their byte offsets; an invalid sequence counts as one
// character per byte.
struct CodePoint {
    // The end is the offset just past the character, so cutting the text there keeps its last
    // character whole.
    char32_t cp;
    std::size_t end;
};

std::vector<CodePoint> codePoints(std::string_view s) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The top bits of the first byte give the length: 110 means two bytes, 1110 three, 11110
        // four. A continuation byte in first place matches none and gets 0.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        // The length is checked against the text before the loop reads on, so a sequence cut off
        // at the end isn't read past it.
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 2) ok = false;
            // Each continuation byte adds six bits. For CC 81, 0x0C shifted by six is 0x300, and
            // adding 0x01 gives 0x301, the combining acute accent.
            cp = (cp << 6) | (c & 0x3F);
        }
        // A broken sequence advances by one byte only, so the bytes after it are tried again as
        // first bytes and the loop still moves on.
        if (!ok) {
            n = 1;
            cp = 0xFFFD;
        }
        i += n;
        out.push_back({cp, i});
    }
    return out;
}

// Characters that attach to the one before: combining marks, variation selectors, skin tones, tag
// characters and the zero-width joiner. These are fixed ranges, not the full Unicode segmentation
// tables.
bool extends(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) ||
           c == 0x200D;
}

bool regionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

// Walks the code points, counts a new character whenever one doesn't join its predecessor, and
// cuts the bytes after the last one kept. Invalid bytes are counted but copied unchanged.
std::string RoamwiseTicketClient::firstCharacters(std::string_view text, std::size_t count) {
    const auto cps = codePoints(text);
    std::size_t clusters = 0, end = 0, riRun = 0;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i].cp;
        bool joins = false;
        if (i > 0) {
            const char32_t prev = cps[i - 1].cp;
            // riRun is still the number of regional indicators just before this one. For four in a
            // row it is 0, 1, 2, 3, so the second and fourth join and the result is two flags.
            joins = extends(c) || prev == 0x200D || (prev == '\r' && c == '\n') ||
                    (regionalIndicator(c) && regionalIndicator(prev) && riRun % 2 == 1);
        }
        riRun = regionalIndicator(c) ? riRun + 1 : 0;
        if (!joins) {
            // Stopping only when a further character would start keeps marks that follow the last
            // one. With a count of 0 it stops at once and returns an empty string.
            if (clusters == count) break;
            ++clusters;
        }
        end = cps[i].end;
    }
    return std::string(text.substr(0, end));
}

// Unknown members are ignored, and an empty udp list is accepted. The expiry is kept as text and
// isn't checked as a date.
std::optional<RoamwiseTicket> RoamwiseTicket::decode(std::string_view json) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line rejects.
    const Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto str = [](const Json& o, const char* key) -> std::optional<std::string> {
        const auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto ticket = str(j, "ticket"), device = str(j, "device_id"), account = str(j, "account_id"),
               expires = str(j, "expires_at");
    const auto server = j.find("server");
    if (!ticket || !device || !account || !expires || server == j.end() || !server->is_object()) return std::nullopt;
    const auto api = str(*server, "api");
    const auto udp = server->find("udp");
    if (!api || udp == server->end() || !udp->is_array()) return std::nullopt;
    RoamwiseTicket t{*ticket, *device, *account, *expires, {*api, {}}};
    for (const auto& u : *udp) {
        // One entry that isn't a string rejects the whole ticket, not just that entry.
        if (!u.is_string()) return std::nullopt;
        t.server.udp.push_back(u.get<std::string>());
    }
    return t;
}

// Writes the same member names that decode() reads, so a decoded ticket can be stored and read
// back equal.
std::string RoamwiseTicket::encoded() const {
    return Json{{"ticket", ticket},
                {"device_id", device_id},
                {"account_id", account_id},
                {"expires_at", expires_at},
                {"server", {{"api", server.api}, {"udp", server.udp}}}}
        .dump();
}

RoamwiseTicketClient::RoamwiseTicketClient(std::string base, std::shared_ptr<JSONPostTransport> transport)
    : base_(std::move(base)), transport_(std::move(transport)) {}

std::string RoamwiseTicketClient::url() const { return url(base_); }

std::string RoamwiseTicketClient::url(std::string u) {
    // Adds the slash only when it is missing, so a base with or without one gives the same
    // address.
    if (u.empty() || u.back() != '/') u += '/';
    return u + std::string(path);
}

std::string RoamwiseTicketClient::body(const RoamwiseCredential& credential, const RoamwiseIdentity& identity,
                                       const std::string& name) {
    Json j = {{"role", "host"}, {"public_key", identity.publicKeyHex()}, {"name", firstCharacters(name, 64)}};
    // The member's name comes from the credential, so it can't be part of the fixed list above. If
    // names coincide, the later assignment replaces the earlier value.
    j[credential.member] = credential.value;
    j["mac_device_id"] = credential.macDeviceID;
    return j.dump();  // throws for text that is not UTF-8
}

void RoamwiseTicketClient::fetch(const RoamwiseCredential& credential, const RoamwiseIdentity& identity,
                                 const std::string& name, std::function<void(RoamwiseTicketResult)> completion) {
    std::string json;
    try {
        // dump() throws on invalid UTF-8. Catching it here keeps the promise of one completion,
        // which then runs inside this call.
        json = body(credential, identity, name);
    } catch (const std::exception&) {
        completion(RoamwiseError::unreachable());
        return;
    }
    const std::string label(serviceLabel);
    transport_->post(url(credential.service.empty() ? base_ : credential.service), common::toBytes(json), [completion = std::move(completion), label](JSONPostResult result) {
        if (std::holds_alternative<JSONPostError>(result)) {
            completion(RoamwiseError::unreachable());
            return;
        }
        const auto& reply = std::get<JSONPostReply>(result);
        const auto fields = reply.errorFields();
        // A 503 without a wait passes this test and the ones below and ends as unreachable, like
        // other server errors.
        if (reply.status == 503 && reply.retryAfter) {
            completion(RoamwiseError::busy(std::min(*reply.retryAfter, longestWait), fields.message));
            return;
        }
        if (reply.status == 429) {
            // A requested wait of 200000 s is cut to 86400; without one the wait is 60 s.
            completion(RoamwiseError::busy(std::min(reply.retryAfter.value_or(tooManyWait), longestWait),
                                           fields.message));
            return;
        }
        if (reply.status == 200) {
            std::optional<RoamwiseTicket> ticket;
            // The size is checked before parsing. An answer that is too long leaves the ticket
            // empty and is reported as a bad reply.
            if (reply.body.size() <= longestAnswer) ticket = RoamwiseTicket::decode(common::toString(reply.body));
            if (ticket) {
                completion(std::move(*ticket));
            } else {
                completion(RoamwiseError::refused("bad_reply", label + " sent an answer Korvel couldn't read."));
            }
            return;
        }
        // Takes what is left below 500, including success codes such as 201. An empty 404 becomes
        // "http_404" with a message made from the status, while the server's own code and message
        // win when present.
        if (reply.status < 500) {
            const std::string status = std::to_string(reply.status);
            completion(RoamwiseError::refused(fields.code.empty() ? "http_" + status : fields.code,
                                              fields.message.empty() ? label + " answered " + status + "."
                                                                     : fields.message));
            return;
        }
        completion(RoamwiseError::unreachable());
    });
}

}  // namespace tolvane
