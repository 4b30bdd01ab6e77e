/*
 * Turns the agent's status from JSON into a typed record and back, writes the agent's config as
 * JSON, and parses and formats the dates in between. Decoding first builds a JSON tree without
 * exceptions, then pulls each field through small typed getters. A getter that meets a missing
 * required key or a wrong type throws Unreadable, which decode() turns into an empty result, so
 * callers get a complete record or none. Keys that no getter asks for are ignored.
 */
#include "HostCore/Roamwise/RoamwiseAgentRecords.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "common/Clock.h"
#include "common/Files.h"

namespace tolvane {

using Json = nlohmann::json;

namespace DateCoding {

namespace {

// Reads exactly n digits starting at `at`. The range is checked before any character is touched,
// so callers may pass positions past the end. On failure `out` may hold part of a number and must
// not be used. For "2026-01", position 5 and length 2 give 0, then 0 * 10 + 1 = 1.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// "YYYY-MM-DDTHH:MM:SS" [".fff…" when `withFraction`] ("Z" | ("+"|"-") "HH:MM")
std::optional<Date> parse(std::string_view s, bool withFraction) {
    int y, mo, d, h, mi, sec;
    // The length test has to come before the first direct index: digits() guards its own range,
    // but s[4] and the other separators don't.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    // Position 19 is just past the seconds, where either the fraction or the zone begins.
    std::size_t at = 19;
    std::chrono::nanoseconds fraction{0};
    if (withFraction) {
        if (at >= s.size() || s[at] != '.') return std::nullopt;
        ++at;
        const std::size_t start = at;
        std::int64_t ns = 0;
        int scale = 0;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
            // Nine digits make nanoseconds. Further digits are read and dropped, which also keeps
            // ns from overflowing on a long fraction.
            if (scale < 9) {
                ns = ns * 10 + (s[at] - '0');
                ++scale;
            }
            ++at;
        }
        // A dot without digits is refused. Otherwise the number is padded to nine digits: ".25"
        // gives ns = 25 with scale 2, and seven multiplications by ten make 250000000.
        if (at == start) return std::nullopt;
        while (scale++ < 9) ns *= 10;
        fraction = std::chrono::nanoseconds(ns);
    }
    if (at >= s.size()) return std::nullopt;
    int offsetMinutes = 0;
    if (s[at] == 'Z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        int oh, om;
        // The colon is indexed directly and so needs its own bounds test, while both digits()
        // calls check theirs.
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // The offset is signed minutes east of UTC: "+02:00" gives 120 and "-00:30" gives -30.
        offsetMinutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    // A second of 60 is let through, as RFC 3339 allows for leap seconds, and the sum below
    // carries it into the next minute.
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                          std::chrono::day(unsigned(d))};
    // This catches days that the month doesn't have, such as 2026-02-30, with leap years taken
    // into account.
    if (!ymd.ok()) return std::nullopt;
    // Subtracting the offset turns local time into UTC: 02:00 with "+02:00" becomes 00:00.
    const auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                   std::chrono::seconds(sec) - std::chrono::minutes(offsetMinutes);
    const auto whole = common::wallTime(std::chrono::time_point_cast<std::chrono::seconds>(t));
    if (!whole) return std::nullopt;
    // The fraction is added last, and the cast cuts off whatever is finer than the clock's tick.
    return std::chrono::time_point_cast<Date::duration>(t + fraction);
}

}  // namespace

std::optional<Date> fractional(std::string_view text) { return parse(text, true); }
std::optional<Date> plain(std::string_view text) { return parse(text, false); }

// No text fits both forms, since position 19 must be a dot in one and a zone in the other. The
// order of the two attempts therefore doesn't affect the result.
std::optional<Date> date(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (auto d = fractional(*text)) return d;
    return plain(*text);
}

std::string format(Date date) {
    // Floor rounds towards the past even before 1970, where a plain cast would round half a second
    // before the epoch up to zero.
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace DateCoding

// nlohmann's default object keeps its keys sorted, so equal configs give equal text whatever the
// insertion order; writeConfigOnSequence() relies on this to skip needless writes. dump() throws
// on text that isn't valid UTF-8, and that caller has it inside its try block.
std::string RoamwiseAgentConfig::encoded() const {
    Json peerList = Json::array();
    for (const auto& p : peers) {
        Json o = {{"device_id", p.device_id}, {"public_key", p.public_key}};
        if (p.name) o["name"] = *p.name;
        peerList.push_back(std::move(o));
    }
    Json j = {{"mode", mode},         {"role", role},       {"name", name},           {"servers", servers},
              {"api", api},           {"peers", peerList},  {"allow_vpn", allow_vpn}};
    if (ticket) j["ticket"] = *ticket;
    return j.dump(2);
}

namespace {

// A malformed status: the whole record is unreadable.
struct Unreadable {};

// A null value counts as missing. The reference points into the parsed tree and is valid only as
// long as that tree lives.
const Json& need(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) throw Unreadable{};
    return *it;
}
std::string needString(const Json& o, const char* key) {
    const Json& v = need(o, key);
    if (!v.is_string()) throw Unreadable{};
    return v.get<std::string>();
}
std::int64_t asInt(const Json& v) {
    // The unsigned case comes first because the library also reports unsigned values as integers,
    // and one above INT64_MAX would turn negative in the conversion. A value such as 1.5 is
    // neither and is refused below.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) throw Unreadable{};
        return std::int64_t(v.get<std::uint64_t>());
    }
    if (!v.is_number_integer()) throw Unreadable{};
    return v.get<std::int64_t>();
}
double asDouble(const Json& v) {
    // Whole numbers pass as well, so 40 is read as 40.0.
    if (!v.is_number()) throw Unreadable{};
    return v.get<double>();
}
std::int64_t needInt(const Json& o, const char* key) { return asInt(need(o, key)); }
double needDouble(const Json& o, const char* key) { return asDouble(need(o, key)); }
// Returns null for a missing key and for a null value alike. The getters built on it still throw
// when a value is there but has the wrong type.
const Json* optional(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
}
std::optional<std::string> optString(const Json& o, const char* key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw Unreadable{};
    return v->get<std::string>();
}
std::optional<std::int64_t> optInt(const Json& o, const char* key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    return asInt(*v);
}
std::optional<double> optDouble(const Json& o, const char* key) {
    const Json* v = optional(o, key);
    if (!v) return std::nullopt;
    return asDouble(*v);
}

// Any fault here throws out to decode(), so one bad session makes the whole status unreadable.
RoamwiseAgentStatus::Session session(const Json& o) {
    if (!o.is_object()) throw Unreadable{};
    RoamwiseAgentStatus::Session s;
    s.peer = needString(o, "peer");
    s.peer_name = optString(o, "peer_name");
    s.path = needString(o, "path");
    s.remote = needString(o, "remote");
    s.rtt_ms = needDouble(o, "rtt_ms");
    s.rtt_last_ms = optDouble(o, "rtt_last_ms");
    s.rx_kbps = needDouble(o, "rx_kbps");
    s.tx_kbps = needDouble(o, "tx_kbps");
    s.since = needString(o, "since");
    s.rekeys = optInt(o, "rekeys");
    if (const Json* m = optional(o, "loopback_udp")) {
        if (!m->is_object()) throw Unreadable{};
        std::map<std::string, std::int64_t> ports;
        // The port on the left stays text, as JSON keys are; only the value has to be an integer.
        for (const auto& [k, v] : m->items()) ports[k] = asInt(v);
        s.loopback_udp = std::move(ports);
    }
    return s;
}

}  // namespace

std::optional<RoamwiseAgentStatus> RoamwiseAgentStatus::decode(std::string_view bytes) {
    // The last argument turns parse exceptions off, so bad text comes back as a discarded value.
    const Json j = Json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        RoamwiseAgentStatus st;
        st.v = needInt(j, "v");
        st.updated = needString(j, "updated");
        st.pid = optInt(j, "pid");
        st.role = needString(j, "role");
        st.state = needString(j, "state");
        st.detail = needString(j, "detail");
        if (const Json* e = optional(j, "error")) {
            if (!e->is_object()) throw Unreadable{};
            st.error = ErrorInfo{needString(*e, "code"), needString(*e, "message")};
        }
        st.device_id = needString(j, "device_id");
        st.server = optString(j, "server");
        st.public_address = optString(j, "public_address");
        st.path = needString(j, "path");
        st.peer = optString(j, "peer");
        st.rtt_ms = optDouble(j, "rtt_ms");
        // The list is required even when nobody is connected: an empty array is fine, null is not.
        const Json& list = need(j, "sessions");
        if (!list.is_array()) throw Unreadable{};
        for (const auto& s : list) st.sessions.push_back(session(s));
        return st;
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

std::optional<RoamwiseAgentStatus> RoamwiseAgentStatus::read(const std::filesystem::path& file) {
    // The agent's status is a few kilobytes; anything far larger is not it.
    const auto text = common::readTextFile(file, 4u << 20);
    if (!text) return std::nullopt;
    return decode(*text);
}

std::string RoamwiseAgentStatus::encoded() const {
    Json j = {{"v", v},         {"updated", updated}, {"role", role}, {"state", state},
              {"detail", detail}, {"device_id", device_id}, {"path", path}};
    if (pid) j["pid"] = *pid;
    // Unlike the other optional fields, a missing error is written as an explicit null. decode()
    // treats the two the same, so the round trip still holds.
    j["error"] = error ? Json{{"code", error->code}, {"message", error->message}} : Json(nullptr);
    if (server) j["server"] = *server;
    if (public_address) j["public_address"] = *public_address;
    if (peer) j["peer"] = *peer;
    if (rtt_ms) j["rtt_ms"] = *rtt_ms;
    Json list = Json::array();
    for (const auto& s : sessions) {
        Json o = {{"peer", s.peer},       {"path", s.path},       {"remote", s.remote}, {"rtt_ms", s.rtt_ms},
                  {"rx_kbps", s.rx_kbps}, {"tx_kbps", s.tx_kbps}, {"since", s.since}};
        if (s.peer_name) o["peer_name"] = *s.peer_name;
        if (s.rtt_last_ms) o["rtt_last_ms"] = *s.rtt_last_ms;
        if (s.rekeys) o["rekeys"] = *s.rekeys;
        if (s.loopback_udp) o["loopback_udp"] = *s.loopback_udp;
        list.push_back(std::move(o));
    }
    j["sessions"] = std::move(list);
    return j.dump(2);
}

}  // namespace tolvane
