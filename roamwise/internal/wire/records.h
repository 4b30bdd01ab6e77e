#pragma once
// The JSON records of the control datagrams exchanged with the rendezvous
// service and the relay. Members are written in the order listed here;
// those marked "omitted when empty" are left out when they hold an empty
// text, zero or false. Readers ignore unknown members and take absent or
// null members as empty.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "roamwise/internal/gocompat/json.h"

namespace roamwise::wire {

namespace json = gocompat::json;

// Signing members of a signed request, written last in the enclosing
// object; all omitted when empty (an unsigned request has none).
struct Auth {
    std::string TB;         // "tb": the token body
    std::int64_t TS = 0;    // "ts": sender's clock, Unix ms, plus its learned offset
    std::string N;          // "n": request nonce, 16 lower-case hex digits
};

// Members of a signed answer, written last; both omitted when empty.
struct Stamp {
    std::int64_t TS = 0;    // "ts": the server's clock, Unix ms
    std::string RE;         // "re": the "n" of the request answered
};

// Type 1 / 65, agent to rendezvous.
struct Register {
    static constexpr std::string_view goType = "wire.Register";
    std::string Token;               // "token", omitted when empty (unsigned form only)
    std::vector<std::string> Local;  // "local", null when there are none
    Auth auth;
};

// Type 2 / 66, rendezvous to agent.
struct Registered {
    static constexpr std::string_view goType = "wire.Registered";
    std::string Observed;  // "observed"
    Stamp stamp;
};

// Type 3 / 67, laptop agent to rendezvous.
struct Connect {
    static constexpr std::string_view goType = "wire.Connect";
    std::string Token;  // "token", omitted when empty (unsigned form only)
    std::string Peer;   // "peer": device id of the host
    Auth auth;
};

// Type 4 / 68, rendezvous to both agents of a new session.
struct Peer {
    static constexpr std::string_view goType = "wire.Peer";
    std::string Session;                  // "session": 32 lower-case hex digits
    std::string PeerDevice;               // "peer_device"
    bool Initiator = false;               // "initiator"
    std::vector<std::string> Candidates;  // "candidates"
    std::string Relay;                    // "relay": "ip:port", empty for the server's own address
    std::string Ticket;                   // "ticket"
    std::string PeerKey;                  // "peer_key", omitted when empty
    std::string PeerTag;                  // "peer_tag", omitted when empty
    Stamp stamp;
};

// Types 5 (Mac) and 6 (laptop), never signed; no member omitted.
struct Enroll {
    static constexpr std::string_view goType = "wire.Enroll";
    std::string Lookup;  // "lookup"
    std::string Name;    // "name"
    std::string Key;     // "key"
    std::string Tag;     // "tag"
};

// Type 7, rendezvous to the enrolling agent.
struct Enrolled {
    static constexpr std::string_view goType = "wire.Enrolled";
    std::string Device;        // "device"
    std::string Token;         // "token"
    std::string MacID;         // "mac_id", omitted when empty
    std::string MacName;       // "mac_name", omitted when empty
    std::string MacKey;        // "mac_key", omitted when empty
    std::string MacTag;        // "mac_tag", omitted when empty
    std::string Observed;      // "observed"
    std::int64_t UDPAuth = 0;  // "udp_auth", omitted when empty
};

// Type 15 / 79; also the error body of the device-token API and of the
// agent's status file.
struct Error {
    static constexpr std::string_view goType = "wire.Error";
    std::string Code;     // "code"
    std::string Message;  // "message"
    Stamp stamp;
};

// Type 16 / 80, agent to relay.
struct Allocate {
    static constexpr std::string_view goType = "wire.Allocate";
    std::string Session;  // "session"
    std::string Ticket;   // "ticket"
    std::string Cookie;   // "cookie", omitted when empty
    Auth auth;
};

// Type 17 / 81, relay to agent.
struct Allocated {
    static constexpr std::string_view goType = "wire.Allocated";
    std::string Session;  // "session"
    bool Ready = false;   // "ready"
    bool Bound = false;   // "bound", omitted when empty
    std::string Cookie;   // "cookie", omitted when empty
    Stamp stamp;
};

json::Value ToJSON(const Register& r);
json::Value ToJSON(const Registered& r);
json::Value ToJSON(const Connect& r);
json::Value ToJSON(const Peer& r);
json::Value ToJSON(const Enroll& r);
json::Value ToJSON(const Enrolled& r);
json::Value ToJSON(const Error& r);
json::Value ToJSON(const Allocate& r);
json::Value ToJSON(const Allocated& r);

void ReadJSON(json::Fields& f, Register& r);
void ReadJSON(json::Fields& f, Registered& r);
void ReadJSON(json::Fields& f, Connect& r);
void ReadJSON(json::Fields& f, Peer& r);
void ReadJSON(json::Fields& f, Enroll& r);
void ReadJSON(json::Fields& f, Enrolled& r);
void ReadJSON(json::Fields& f, Error& r);
void ReadJSON(json::Fields& f, Allocate& r);
void ReadJSON(json::Fields& f, Allocated& r);

// Reads a record from a datagram body (or any JSON text). Fields read
// before an error keep their values.
template <class T>
gocompat::Error Unmarshal(std::string_view body, T& out) {
    auto parsed = json::Parse(body);
    if (!parsed.ok()) return parsed.err;
    json::Fields fields(parsed.value, T::goType);
    ReadJSON(fields, out);
    return fields.err();
}
template <class T>
gocompat::Error Unmarshal(common::ByteView body, T& out) {
    return Unmarshal(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), out);
}

}  // namespace roamwise::wire
