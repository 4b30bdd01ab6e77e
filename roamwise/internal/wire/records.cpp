/*
 * Maps each control-datagram record to its JSON object and back. Every record type has one table
 * pairing JSON names with struct fields, and both ToJSON and ReadJSON walk that table, so a field
 * added to a struct reaches the wire only once it has an entry here. Entry order is the order of
 * the written members. The signing and stamp members live in two shared tables that the record
 * tables splice in as their last entry.
 */
#include "roamwise/internal/wire/records.h"

#include "roamwise/internal/wire/table.h"

namespace roamwise::wire {

namespace {

using table::embedded;
using table::member;
using table::omitEmpty;
using table::Table;

// Spliced in by reference, so the table has to outlive its users. As a function-local static it is
// built on first use, before the enclosing table is complete, and is therefore destroyed after it.
// The members land directly in the enclosing object, with no nested "auth" object.
const Table<Auth>& authMembers() {
    static const Table<Auth> t{
        member("tb", &Auth::TB, omitEmpty),
        member("ts", &Auth::TS, omitEmpty),
        member("n", &Auth::N, omitEmpty),
    };
    return t;
}

const Table<Stamp>& stampMembers() {
    static const Table<Stamp> t{
        member("ts", &Stamp::TS, omitEmpty),
        member("re", &Stamp::RE, omitEmpty),
    };
    return t;
}

// The pointer parameter only selects the overload by record type; callers pass null and it is
// never dereferenced. "local" has no omitEmpty, so an empty list is still written, as null.
const Table<Register>& members(const Register*) {
    static const Table<Register> t{
        member("token", &Register::Token, omitEmpty),
        member("local", &Register::Local),
        embedded(&Register::auth, authMembers()),
    };
    return t;
}

const Table<Registered>& members(const Registered*) {
    static const Table<Registered> t{
        member("observed", &Registered::Observed),
        embedded(&Registered::stamp, stampMembers()),
    };
    return t;
}

// With an empty token, Peer "ab" and a default Auth, this writes just {"peer":"ab"}.
const Table<Connect>& members(const Connect*) {
    static const Table<Connect> t{
        member("token", &Connect::Token, omitEmpty),
        member("peer", &Connect::Peer),
        embedded(&Connect::auth, authMembers()),
    };
    return t;
}

const Table<Peer>& members(const Peer*) {
    static const Table<Peer> t{
        member("session", &Peer::Session),
        member("peer_device", &Peer::PeerDevice),
        member("initiator", &Peer::Initiator),
        member("candidates", &Peer::Candidates),
        member("relay", &Peer::Relay),
        member("ticket", &Peer::Ticket),
        member("peer_key", &Peer::PeerKey, omitEmpty),
        member("peer_tag", &Peer::PeerTag, omitEmpty),
        embedded(&Peer::stamp, stampMembers()),
    };
    return t;
}

const Table<Enroll>& members(const Enroll*) {
    static const Table<Enroll> t{
        member("lookup", &Enroll::Lookup),
        member("name", &Enroll::Name),
        member("key", &Enroll::Key),
        member("tag", &Enroll::Tag),
    };
    return t;
}

const Table<Enrolled>& members(const Enrolled*) {
    static const Table<Enrolled> t{
        member("device", &Enrolled::Device),
        member("token", &Enrolled::Token),
        member("mac_id", &Enrolled::MacID, omitEmpty),
        member("mac_name", &Enrolled::MacName, omitEmpty),
        member("mac_key", &Enrolled::MacKey, omitEmpty),
        member("mac_tag", &Enrolled::MacTag, omitEmpty),
        member("observed", &Enrolled::Observed),
        member("udp_auth", &Enrolled::UDPAuth, omitEmpty),
    };
    return t;
}

const Table<Error>& members(const Error*) {
    static const Table<Error> t{
        member("code", &Error::Code),
        member("message", &Error::Message),
        embedded(&Error::stamp, stampMembers()),
    };
    return t;
}

const Table<Allocate>& members(const Allocate*) {
    static const Table<Allocate> t{
        member("session", &Allocate::Session),
        member("ticket", &Allocate::Ticket),
        member("cookie", &Allocate::Cookie, omitEmpty),
        embedded(&Allocate::auth, authMembers()),
    };
    return t;
}

// Ready false is written as "ready":false, while Bound false leaves "bound" out. The omit flag
// affects writing only; reading treats both alike.
const Table<Allocated>& members(const Allocated*) {
    static const Table<Allocated> t{
        member("session", &Allocated::Session),
        member("ready", &Allocated::Ready),
        member("bound", &Allocated::Bound, omitEmpty),
        member("cookie", &Allocated::Cookie, omitEmpty),
        embedded(&Allocated::stamp, stampMembers()),
    };
    return t;
}

// These templates must stay below all the members() overloads. Argument-dependent lookup does not
// search the unnamed namespace, so an overload declared further down would not be found.
template <class R>
json::Value write(const R& r) {
    return table::write(members(static_cast<const R*>(nullptr)), r);
}

template <class R>
void read(json::Fields& f, R& r) {
    table::read(members(static_cast<const R*>(nullptr)), f, r);
}

}  // namespace

json::Value ToJSON(const Register& r) { return write(r); }
json::Value ToJSON(const Registered& r) { return write(r); }
json::Value ToJSON(const Connect& r) { return write(r); }
json::Value ToJSON(const Peer& r) { return write(r); }
json::Value ToJSON(const Enroll& r) { return write(r); }
json::Value ToJSON(const Enrolled& r) { return write(r); }
json::Value ToJSON(const Error& r) { return write(r); }
json::Value ToJSON(const Allocate& r) { return write(r); }
json::Value ToJSON(const Allocated& r) { return write(r); }

// Members are read in table order into the existing record. Errors are not returned here; the
// caller gets them from f.err(), as Unmarshal does.
void ReadJSON(json::Fields& f, Register& r) { read(f, r); }
void ReadJSON(json::Fields& f, Registered& r) { read(f, r); }
void ReadJSON(json::Fields& f, Connect& r) { read(f, r); }
void ReadJSON(json::Fields& f, Peer& r) { read(f, r); }
void ReadJSON(json::Fields& f, Enroll& r) { read(f, r); }
void ReadJSON(json::Fields& f, Enrolled& r) { read(f, r); }
void ReadJSON(json::Fields& f, Error& r) { read(f, r); }
void ReadJSON(json::Fields& f, Allocate& r) { read(f, r); }
void ReadJSON(json::Fields& f, Allocated& r) { read(f, r); }

}  // namespace roamwise::wire
