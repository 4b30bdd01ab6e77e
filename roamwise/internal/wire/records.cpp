#include "roamwise/internal/wire/records.h"

namespace roamwise::wire {

namespace {

void writeAuth(json::Value& o, const Auth& a) {
    o.setOmitEmpty("tb", a.TB);
    o.setOmitEmpty("ts", json::Value::Int(a.TS));
    o.setOmitEmpty("n", a.N);
}

void writeStamp(json::Value& o, const Stamp& s) {
    o.setOmitEmpty("ts", json::Value::Int(s.TS));
    o.setOmitEmpty("re", s.RE);
}

void readAuth(json::Fields& f, Auth& a) {
    f.read("tb", a.TB);
    f.read("ts", a.TS);
    f.read("n", a.N);
}

void readStamp(json::Fields& f, Stamp& s) {
    f.read("ts", s.TS);
    f.read("re", s.RE);
}

}  // namespace

json::Value ToJSON(const Register& r) {
    json::Value o = json::Value::Object();
    o.setOmitEmpty("token", r.Token);
    o.set("local", json::Value::Strings(r.Local));
    writeAuth(o, r.auth);
    return o;
}

json::Value ToJSON(const Registered& r) {
    json::Value o = json::Value::Object();
    o.set("observed", r.Observed);
    writeStamp(o, r.stamp);
    return o;
}

json::Value ToJSON(const Connect& r) {
    json::Value o = json::Value::Object();
    o.setOmitEmpty("token", r.Token);
    o.set("peer", r.Peer);
    writeAuth(o, r.auth);
    return o;
}

json::Value ToJSON(const Peer& r) {
    json::Value o = json::Value::Object();
    o.set("session", r.Session);
    o.set("peer_device", r.PeerDevice);
    o.set("initiator", json::Value::Bool(r.Initiator));
    o.set("candidates", json::Value::Strings(r.Candidates));
    o.set("relay", r.Relay);
    o.set("ticket", r.Ticket);
    o.setOmitEmpty("peer_key", r.PeerKey);
    o.setOmitEmpty("peer_tag", r.PeerTag);
    writeStamp(o, r.stamp);
    return o;
}

json::Value ToJSON(const Enroll& r) {
    json::Value o = json::Value::Object();
    o.set("lookup", r.Lookup);
    o.set("name", r.Name);
    o.set("key", r.Key);
    o.set("tag", r.Tag);
    return o;
}

json::Value ToJSON(const Enrolled& r) {
    json::Value o = json::Value::Object();
    o.set("device", r.Device);
    o.set("token", r.Token);
    o.setOmitEmpty("mac_id", r.MacID);
    o.setOmitEmpty("mac_name", r.MacName);
    o.setOmitEmpty("mac_key", r.MacKey);
    o.setOmitEmpty("mac_tag", r.MacTag);
    o.set("observed", r.Observed);
    o.setOmitEmpty("udp_auth", json::Value::Int(r.UDPAuth));
    return o;
}

json::Value ToJSON(const Error& r) {
    json::Value o = json::Value::Object();
    o.set("code", r.Code);
    o.set("message", r.Message);
    writeStamp(o, r.stamp);
    return o;
}

json::Value ToJSON(const Allocate& r) {
    json::Value o = json::Value::Object();
    o.set("session", r.Session);
    o.set("ticket", r.Ticket);
    o.setOmitEmpty("cookie", r.Cookie);
    writeAuth(o, r.auth);
    return o;
}

json::Value ToJSON(const Allocated& r) {
    json::Value o = json::Value::Object();
    o.set("session", r.Session);
    o.set("ready", json::Value::Bool(r.Ready));
    o.setOmitEmpty("bound", json::Value::Bool(r.Bound));
    o.setOmitEmpty("cookie", r.Cookie);
    writeStamp(o, r.stamp);
    return o;
}

void ReadJSON(json::Fields& f, Register& r) {
    f.read("token", r.Token);
    f.read("local", r.Local);
    readAuth(f, r.auth);
}

void ReadJSON(json::Fields& f, Registered& r) {
    f.read("observed", r.Observed);
    readStamp(f, r.stamp);
}

void ReadJSON(json::Fields& f, Connect& r) {
    f.read("token", r.Token);
    f.read("peer", r.Peer);
    readAuth(f, r.auth);
}

void ReadJSON(json::Fields& f, Peer& r) {
    f.read("session", r.Session);
    f.read("peer_device", r.PeerDevice);
    f.read("initiator", r.Initiator);
    f.read("candidates", r.Candidates);
    f.read("relay", r.Relay);
    f.read("ticket", r.Ticket);
    f.read("peer_key", r.PeerKey);
    f.read("peer_tag", r.PeerTag);
    readStamp(f, r.stamp);
}

void ReadJSON(json::Fields& f, Enroll& r) {
    f.read("lookup", r.Lookup);
    f.read("name", r.Name);
    f.read("key", r.Key);
    f.read("tag", r.Tag);
}

void ReadJSON(json::Fields& f, Enrolled& r) {
    f.read("device", r.Device);
    f.read("token", r.Token);
    f.read("mac_id", r.MacID);
    f.read("mac_name", r.MacName);
    f.read("mac_key", r.MacKey);
    f.read("mac_tag", r.MacTag);
    f.read("observed", r.Observed);
    f.read("udp_auth", r.UDPAuth);
}

void ReadJSON(json::Fields& f, Error& r) {
    f.read("code", r.Code);
    f.read("message", r.Message);
    readStamp(f, r.stamp);
}

void ReadJSON(json::Fields& f, Allocate& r) {
    f.read("session", r.Session);
    f.read("ticket", r.Ticket);
    f.read("cookie", r.Cookie);
    readAuth(f, r.auth);
}

void ReadJSON(json::Fields& f, Allocated& r) {
    f.read("session", r.Session);
    f.read("ready", r.Ready);
    f.read("bound", r.Bound);
    f.read("cookie", r.Cookie);
    readStamp(f, r.stamp);
}

}  // namespace roamwise::wire
