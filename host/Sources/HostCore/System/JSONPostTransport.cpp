/*
 * Posts JSON over HTTP with libcurl and keeps callers from repeating a request before the time the
 * server asked for. A plain post runs one blocking transfer on the global thread pool and passes
 * its completion either a reply, whatever the HTTP status, or a typed error. The reply carries the
 * Retry-After header already turned into seconds. The pacing transport wraps another transport: it
 * asks the gate first, answers from the held reply while a hold lasts, and otherwise forwards the
 * post and records what comes back. The gate's map of holds is the shared state, guarded by a
 * mutex.
 */
#include "HostCore/System/JSONPostTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/Log.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace {

struct UrlParts {
    std::string host;  // as written
    std::optional<long> port;
    std::string path;
};

// Copies the part out of curl's own allocation and frees that. With flags 0 curl does not fill in
// a scheme's default port, so a URL without a written port gives nullopt for it.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A URL curl cannot parse gives empty parts rather than an error. The flag lets schemes this curl
// build does not support parse as well.
UrlParts parseUrl(const std::string& url) {
    globalInit();
    UrlParts parts;
    CURLU* u = curl_url();
    if (!u) return parts;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        parts.host = urlPart(u, CURLUPART_HOST).value_or("");
        if (auto port = urlPart(u, CURLUPART_PORT)) {
            long p = 0;
            if (std::from_chars(port->data(), port->data() + port->size(), p).ec == std::errc()) parts.port = p;
        }
        parts.path = urlPart(u, CURLUPART_PATH).value_or("");
    }
    curl_url_cleanup(u);
    return parts;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The result is a view into the caller's text, so that text must outlive it. Blank input gives an
// empty view.
std::string_view trimHeaderSpace(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// "EEE, dd MMM yyyy HH:mm:ss GMT".
std::optional<std::time_t> parseHTTPDate(std::string_view s) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length is tested first because the checks after it use fixed positions. In "Wed, 05 Mar
    // 2025 10:20:30 GMT" the day is at 5, the month at 8, the year at 12 and the time at 17, 20
    // and 23.
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
        s[22] != ':' || s.substr(25) != " GMT")
        return std::nullopt;
    // The weekday must be a known name, but it is not compared with the date.
    if (std::none_of(std::begin(days), std::end(days), [&](const char* d) { return s.substr(0, 3) == d; }))
        return std::nullopt;
    const auto num = [&](std::size_t at, std::size_t n, int& out) {
        out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int day, year, h, m, sec;
    if (!num(5, 2, day) || !num(12, 4, year) || !num(17, 2, h) || !num(20, 2, m) || !num(23, 2, sec))
        return std::nullopt;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (s.substr(8, 3) == months[i]) month = i;
    // Second 60 admits a leap second. The day is not checked against its month; timegm carries the
    // excess over, so 31 Feb 2025 becomes 3 March.
    if (month < 0 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC; mktime would shift them by the local zone.
    return timegm(&tm);
}

struct Transfer {
    common::Bytes body;
    std::optional<std::string> retryAfter;
    bool tooLarge = false;
};

// Returning less than n makes curl stop with CURLE_WRITE_ERROR. The flag lets perform tell this
// case from other write errors. A body of exactly maxBody bytes is still accepted.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->body.size() + n > CurlJSONPostTransport::maxBody) {
        t->tooLarge = true;
        return 0;
    }
    t->body.insert(t->body.end(), data, data + n);
    return n;
}

// Curl calls this for each header line, the status line included, and aborts the transfer unless n
// is returned, so lines of no interest return n too.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->retryAfter.reset();  // a new response (after 100 Continue)
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    if (lower(std::string(line.substr(0, colon))) == "retry-after") {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
        // Copied because curl's buffer lasts only for this call. Spaces around the value stay
        // here; RetryAfter::seconds trims them.
        t->retryAfter = std::string(value);
    }
    return n;
}

JSONPostError::Kind errorKind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return JSONPostError::Kind::cannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return JSONPostError::Kind::timedOut;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return JSONPostError::Kind::secureConnectionFailed;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return JSONPostError::Kind::badURL;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
        case CURLE_WRITE_ERROR:
            return JSONPostError::Kind::badServerResponse;
        default:
            return JSONPostError::Kind::other;
    }
}

// Blocks until the transfer ends. Curl copies neither the body nor the header list, so json must
// stay alive and the list may be freed only after curl_easy_perform.
JSONPostResult perform(const std::string& url, const common::Bytes& json, double timeout) {
    globalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return JSONPostError{"could not create a transfer", JSONPostError::Kind::other};
    Transfer transfer;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    // A header with no value removes the one curl would add itself, so a large body is not delayed
    // waiting for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; it comes back as a reply with its 3xx status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Transfers run on pool threads, where curl's signal-based timeouts must not be used.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Never a null body pointer: curl would read the body from standard input.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.empty() ? "" : reinterpret_cast<const char*>(json.data()));
    // The explicit length keeps a body with nul bytes whole; curl would otherwise measure it with
    // strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // At least 1 ms, because curl takes 0 as its default connect limit or as no total limit. A
    // timeout of 30 gives 30 s to connect and 60 s in all; one of 90 would give 180 s in all but
    // is held to 120 s.
    const long ms = static_cast<long>(std::max(1.0, timeout * 1000));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::min(2 * ms, 60L * 1000 * 2));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Gives up after this many seconds below 1 byte per second. A timeout of 0.5 divides down to
    // 0, which would turn the check off, so it is raised to 1.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, ms / 1000));
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Tested before rc, which in this case holds only the general write error.
    if (transfer.tooLarge)
        return JSONPostError{"the answer is larger than allowed", JSONPostError::Kind::badServerResponse};
    if (rc != CURLE_OK) return JSONPostError{curl_easy_strerror(rc), errorKind(rc)};
    if (status < 100) return JSONPostError{"the answer is not HTTP", JSONPostError::Kind::badServerResponse};
    JSONPostReply reply;
    reply.status = static_cast<int>(status);
    reply.body = std::move(transfer.body);
    reply.retryAfter = RetryAfter::seconds(transfer.retryAfter, std::chrono::system_clock::now());
    return reply;
}

}  // namespace

// Parsing is told not to throw, so a body that is not a JSON object gives default fields. The type
// checks matter because get<std::string> throws on any other type.
JSONPostReply::ErrorFields JSONPostReply::errorFields() const {
    const auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {};
    ErrorFields out;
    if (auto it = j.find("error"); it != j.end() && it->is_string()) out.code = it->get<std::string>();
    if (auto it = j.find("message"); it != j.end() && it->is_string()) out.message = it->get<std::string>();
    return out;
}

CurlJSONPostTransport::CurlJSONPostTransport(double timeout) : timeout_(timeout) {
    globalInit();
}

void CurlJSONPostTransport::post(const std::string& url, common::Bytes json, Completion completion) {
    // The task captures copies and not this, so the transport may be destroyed while a post is
    // pending. The completion runs on a pool thread.
    common::globalPool().async([url, json = std::move(json), completion = std::move(completion), t = timeout_] {
        completion(perform(url, json, t));
    });
}

// Accepts a count of seconds or an HTTP date and gives a wait from 0 to cap. Nullopt means no
// usable header, which callers treat differently from a wait of 0.
std::optional<double> RetryAfter::seconds(const std::optional<std::string>& header,
                                          std::chrono::system_clock::time_point now) {
    if (!header) return std::nullopt;
    const std::string_view text = trimHeaderSpace(*header);
    if (text.empty()) return std::nullopt;
    // A decimal integer with an optional sign (from_chars takes no plus sign).
    std::string_view number = text;
    if (number.front() == '+') number.remove_prefix(1);
    std::string_view digits = number;
    // A minus is skipped only if no plus came before it: "-5" counts as a number and gives 0,
    // while "+-5" is rejected.
    if (!digits.empty() && digits.front() == '-' && text.front() != '+') digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
        if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;  // beyond 64 bits
        return n < 0 ? 0.0 : std::min<double>(double(n), cap);
    }
    if (auto date = parseHTTPDate(text)) {
        // In seconds as doubles: a date far off must not overflow the clock's ticks.
        const double s =
            double(*date) - std::chrono::duration<double>(now.time_since_epoch()).count();
        // A date already past gives 0, not nullopt.
        return std::clamp(s, 0.0, cap);
    }
    return std::nullopt;
}

// A 503 without a usable Retry-After gives no wait, while a 429 falls back to defaultTooMany.
// Other statuses give none even if they carry the header.
std::optional<double> RetryAfter::wait(const JSONPostReply& reply) {
    if (reply.status == 503) {
        if (!reply.retryAfter) return std::nullopt;
        return std::min(*reply.retryAfter, cap);
    }
    if (reply.status == 429) return reply.retryAfter ? std::min(*reply.retryAfter, cap) : defaultTooMany;
    return std::nullopt;
}

// Builds the key for holds: host "Api.Test" without a port and path "/v1/Go" give
// "api.test:0/v1/Go". Scheme and query are left out, so URLs that differ only there share a hold.
std::string RetryAfterGate::endpoint(const std::string& url) {
    const UrlParts parts = parseUrl(url);
    return lower(parts.host) + ":" + std::to_string(parts.port.value_or(0)) + parts.path;
}

// Returns a copy of the stored reply with retryAfter set to the time left: a 30 s hold asked about
// after 12 s says 18. An expired hold is erased here, when its endpoint is next looked up.
std::optional<JSONPostReply> RetryAfterGate::heldReply(const std::string& url, Time now) {
    const std::string key = endpoint(url);
    std::lock_guard guard(mutex_);
    auto it = held_.find(key);
    if (it == held_.end()) return std::nullopt;
    if (now >= it->second.first) {
        held_.erase(it);
        return std::nullopt;
    }
    JSONPostReply reply = it->second.second;
    reply.retryAfter = std::chrono::duration<double>(it->second.first - now).count();
    return reply;
}

std::optional<double> RetryAfterGate::wait(const std::string& url, Time now) {
    auto reply = heldReply(url, now);
    return reply ? reply->retryAfter : std::nullopt;
}

void RetryAfterGate::record(const JSONPostReply& reply, const std::string& url, Time now) {
    std::optional<double> hold;
    if (reply.status == 503) hold = reply.retryAfter;
    if (reply.status == 429) hold = reply.retryAfter.value_or(RetryAfter::defaultTooMany);
    if (!hold) return;
    double seconds = *hold;
    if (!(seconds < RetryAfter::cap)) seconds = RetryAfter::cap;  // also a NaN
    // A wait of 0 stores nothing and leaves an earlier hold in place.
    if (seconds <= 0) return;
    {
        std::lock_guard guard(mutex_);
        // Replaces any earlier hold on the endpoint, even a longer one. The cap has been applied
        // by now, which bounds the value converted to clock ticks.
        held_[endpoint(url)] = {
            now + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)),
            reply};
    }
    const UrlParts parts = parseUrl(url);
    Log::warn("api", (parts.host.empty() ? std::string("the server") : parts.host) + " asked to wait " +
                         std::to_string(static_cast<std::int64_t>(seconds)) + " s before " + parts.path + " again (" +
                         std::to_string(reply.status) + ")");
}

// The gate is held by reference and not owned. An empty now means the system clock.
PacedTransport::PacedTransport(std::shared_ptr<JSONPostTransport> inner, RetryAfterGate& gate, Now now)
    : inner_(std::move(inner)), gate_(gate), now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

void PacedTransport::post(const std::string& url, common::Bytes json, Completion completion) {
    if (auto held = gate_.heldReply(url, now_())) {
        // While held, nothing is sent and the completion runs on the caller's thread before post
        // returns, so callers must not hold a lock that it needs.
        completion(std::move(*held));
        return;
    }
    inner_->post(url, std::move(json),
                 [url, completion = std::move(completion), gate = &gate_, now = now_](JSONPostResult result) {
                     if (auto* reply = std::get_if<JSONPostReply>(&result)) gate->record(*reply, url, now());
                     completion(std::move(result));
                 });
}

}  // namespace tolvane
