/*
 * Pins the datagram format byte for byte and the behaviour of the signing and relay functions
 * around it. Records are encoded and compared with literal text, read back through ReadHeader,
 * OpenSigned and Unmarshal, then damaged, cut short or opened with the wrong keys to see them
 * refused. The tests share only three constant keys, so they can run in any order. A failure in
 * the literal comparisons means the bytes on the wire have changed, which peers running older code
 * would notice.
 */
#include "roamwise/internal/wire/datagram.h"

#include <gtest/gtest.h>

#include "common/Crypto.h"
#include "roamwise/internal/wire/labels.h"

namespace roamwise::wire {
namespace {

using common::Bytes;
using common::ByteView;

std::string text(ByteView b) { return common::toString(b); }

const Bytes key = Bytes(32, 0x11), previousKey = Bytes(32, 0x22), otherKey = Bytes(32, 0x33);

// Only the lengths are checked here, so a label edited without changing its length still passes
// this test.
TEST(Wire, LabelsHaveTheirFixedLengths) {
    EXPECT_EQ(labels::NoisePrologue.size(), 18u);
    EXPECT_EQ(labels::DatagramTag.size(), 22u);
    EXPECT_EQ(labels::DeviceID.size(), 23u);
    EXPECT_EQ(labels::PairingTag.size(), 23u);
    EXPECT_EQ(labels::ProbeKey.size(), 24u);
    EXPECT_EQ(labels::PairingLookup.size(), 25u);
    EXPECT_EQ(labels::UDPKey.size(), 26u);
    EXPECT_EQ(labels::RelayCookie.size(), 31u);
}

// The datagram is encoded while the table is being built, so a failed encoding is kept as a result
// and reported later under the case's name.
struct JsonCase {
    const char* name;
    gocompat::Result<Bytes> datagram;
    std::string expected;
};

TEST(Wire, RecordsAreWrittenMemberByMember) {
    // The records are filled by position, so reordering the fields of a record changes what these
    // initialisers mean.
    Register unsignedReg{"tok.mac", {"192.168.1.5:4000", "[fe80::1]:4000"}, {}};
    // The empty token is left out of the JSON, while the empty candidate list is still written, as
    // null.
    Register signedReg{"", {}, {"Ym9keQ", 1767225600123, "0011223344556677"}};
    // The two empty strings differ: the relay is written as "", but the empty value after the
    // 64-character key leaves no member behind.
    Peer peer{"00112233445566778899aabbccddeeff", "a1b2", true, {"1.2.3.4:5", "10.0.0.2:6"}, "", "tkt",
              std::string(64, 'a'), "", {1767225600999, "0011223344556677"}};
    // Empty strings and the final 0 are omitted, so only device, token and observed appear; the
    // laptop record below fills them all.
    Enrolled enrolled{"dev", "tok", "", "", "", "", "1.2.3.4:5", 0};
    Enrolled laptop{"dev", "tok", "macid", "Mac <1>", "kk", "tt", "1.2.3.4:5", 1};
    // Of the two false flags, ready is written and bound is left out.
    Allocated allocated{"s", false, false, "", {}};
    // Type bytes appear as hex escapes, each ended by the brace because it is no hex digit. The
    // signed register shows as the letter A, 0x41, which is type 1 with bit 0x40 set. No tag
    // follows it, since encodeJSON only writes the type it is given and EncodeSigned adds the tag.
    const JsonCase cases[] = {
        {"unsigned register", encodeJSON(TypeRegister, unsignedReg, MagicRendezvous),
         "KVA1\x01{\"token\":\"tok.mac\",\"local\":[\"192.168.1.5:4000\",\"[fe80::1]:4000\"]}"},
        {"signed register without candidates", encodeJSON(TypeRegister | SignedBit, signedReg, MagicRendezvous),
         "KVA1A{\"local\":null,\"tb\":\"Ym9keQ\",\"ts\":1767225600123,\"n\":\"0011223344556677\"}"},
        {"registered", encodeJSON(TypeRegistered, Registered{"1.2.3.4:5", {}}, MagicRendezvous),
         "KVA1\x02{\"observed\":\"1.2.3.4:5\"}"},
        {"connect", encodeJSON(TypeConnect, Connect{"t", "f00d", {}}, MagicRendezvous),
         "KVA1\x03{\"token\":\"t\",\"peer\":\"f00d\"}"},
        {"peer", encodeJSON(TypePeer, peer, MagicRendezvous),
         "KVA1\x04{\"session\":\"00112233445566778899aabbccddeeff\",\"peer_device\":\"a1b2\",\"initiator\":true,"
         "\"candidates\":[\"1.2.3.4:5\",\"10.0.0.2:6\"],\"relay\":\"\",\"ticket\":\"tkt\",\"peer_key\":\"" +
             std::string(64, 'a') + "\",\"ts\":1767225600999,\"re\":\"0011223344556677\"}"},
        {"enroll", encodeJSON(TypeEnrollClient, Enroll{"l", "Bob's <laptop>", "k", "t"}, MagicRendezvous),
         "KVA1\x06{\"lookup\":\"l\",\"name\":\"Bob's \\u003claptop\\u003e\",\"key\":\"k\",\"tag\":\"t\"}"},
        {"enrolled (Mac)", encodeJSON(TypeEnrolled, enrolled, MagicRendezvous),
         "KVA1\x07{\"device\":\"dev\",\"token\":\"tok\",\"observed\":\"1.2.3.4:5\"}"},
        {"enrolled (laptop)", encodeJSON(TypeEnrolled, laptop, MagicRendezvous),
         "KVA1\x07{\"device\":\"dev\",\"token\":\"tok\",\"mac_id\":\"macid\",\"mac_name\":\"Mac \\u003c1\\u003e\","
         "\"mac_key\":\"kk\",\"mac_tag\":\"tt\",\"observed\":\"1.2.3.4:5\",\"udp_auth\":1}"},
        {"error", encodeJSON(TypeError, MakeError(codes::MacOffline), MagicRendezvous),
         "KVA1\x0f{\"code\":\"mac_offline\",\"message\":\"the host isn't online\"}"},
        {"allocate", encodeJSON(TypeAllocate, Allocate{"s", "t", "c", {"b", 5, "n"}}, MagicRelay),
         "KVR1\x10{\"session\":\"s\",\"ticket\":\"t\",\"cookie\":\"c\",\"tb\":\"b\",\"ts\":5,\"n\":\"n\"}"},
        {"allocated", encodeJSON(TypeAllocated, allocated, MagicRelay),
         "KVR1\x11{\"session\":\"s\",\"ready\":false}"},
        {"allocated, bound", encodeJSON(TypeAllocated, Allocated{"s", true, true, "ck", {9, "r"}}, MagicRelay),
         "KVR1\x11{\"session\":\"s\",\"ready\":true,\"bound\":true,\"cookie\":\"ck\",\"ts\":9,\"re\":\"r\"}"},
    };
    for (const auto& c : cases) {
        // Stops before the value of a failed encoding is compared.
        ASSERT_TRUE(c.datagram.ok()) << c.name;
        EXPECT_EQ(text(c.datagram.value), c.expected) << c.name;
    }
}

TEST(Wire, RecordsReadBack) {
    Peer peer{"s", "d", true, {"a:1"}, "r:2", "t", "k", "g", {7, "n"}};
    auto dg = EncodeSigned(TypePeer, peer, key, MagicRendezvous);
    ASSERT_TRUE(dg.ok());
    auto header = ReadHeader(dg.value);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->magic, MagicRendezvous);
    EXPECT_EQ(header->type, TypePeer);
    EXPECT_TRUE(header->isSigned);
    // The body is a view into dg.value, so dg has to stay alive until Unmarshal has run.
    auto body = OpenSigned(dg.value, {key});
    ASSERT_TRUE(body);
    Peer back;
    // Unmarshal returns an error that tests true on failure, so false here means the record was
    // read.
    ASSERT_FALSE(Unmarshal(*body, back));
    EXPECT_EQ(back.Session, "s");
    EXPECT_EQ(back.Candidates, std::vector<std::string>{"a:1"});
    EXPECT_TRUE(back.Initiator);
    EXPECT_EQ(back.PeerTag, "g");
    EXPECT_EQ(back.stamp.TS, 7);
    EXPECT_EQ(back.stamp.RE, "n");

    // Unknown members are ignored, keys match in any case, null lists are empty.
    Register reg;
    // LOCAL, Token and TS differ in case from the members the encoder writes, yet fill the same
    // fields.
    ASSERT_FALSE(Unmarshal(std::string_view(R"({"LOCAL":null,"Token":"x","extra":{"a":[1]},"TS":12})"), reg));
    EXPECT_EQ(reg.Token, "x");
    EXPECT_TRUE(reg.Local.empty());
    EXPECT_EQ(reg.auth.TS, 12);

    Allocated a;
    // The three messages cover a wrong type inside a member, a wrong type for the whole value, and
    // extra text after a complete object. The exact wording is pinned.
    EXPECT_EQ(Unmarshal(std::string_view(R"({"ready":"yes"})"), a).text(),
              "json: cannot unmarshal string into Go struct field Allocated.ready of type bool");
    EXPECT_EQ(Unmarshal(std::string_view("[]"), a).text(),
              "json: cannot unmarshal array into Go value of type wire.Allocated");
    EXPECT_EQ(Unmarshal(std::string_view(R"({"session":"s"} x)"), a).text(),
              "invalid character 'x' after top-level value");
}

TEST(Wire, SignedTagIsTheLabelledHmacPrefix) {
    auto dg = EncodeSigned(TypeConnect, Connect{"", "f00d", {"b", 1, "n"}}, key, MagicRendezvous);
    ASSERT_TRUE(dg.ok());
    EXPECT_EQ(dg.value[4], TypeConnect | SignedBit);
    // The tag is rebuilt here without signedTag. A round trip alone would still pass if the label
    // or the covered range changed for both encoder and opener.
    const ByteView covered = ByteView(dg.value).first(dg.value.size() - 16);
    Bytes input = common::toBytes(labels::DatagramTag);
    common::append(input, covered);
    const auto mac = common::crypto::hmacSha256(key, input);
    EXPECT_EQ(common::hex(ByteView(dg.value).last(16)), common::hex(ByteView(mac).first(16)));
    // Skipping the 5 header bytes leaves the JSON, in which the empty token is absent.
    EXPECT_EQ(text(covered.subspan(5)), R"({"peer":"f00d","tb":"b","ts":1,"n":"n"})");
}

TEST(Wire, OpenSignedTriesEachCandidateKey) {
    auto dg = EncodeSigned(TypeRegister, Register{"", {}, {"b", 1, "n"}}, previousKey, MagicRendezvous).value;
    const Bytes empty;
    // The matching key comes last, so the search has to step over an empty key and carry on after
    // a mismatch.
    EXPECT_TRUE(OpenSigned(dg, {ByteView(empty), ByteView(key), ByteView(previousKey)}));
    EXPECT_FALSE(OpenSigned(dg, {ByteView(key), ByteView(otherKey)}));
    // With no keys to try nothing can match, even for a well-formed datagram.
    EXPECT_FALSE(OpenSigned(dg, {}));
    const std::vector<ByteView> list{key, previousKey};
    // A list built at run time goes through the span overload, the one that does the work for
    // both.
    EXPECT_TRUE(OpenSigned(dg, std::span<const ByteView>(list)));
}

TEST(Wire, AnyChangedByteBreaksTheTag) {
    const Bytes dg = EncodeSigned(TypeAllocate, Allocate{"s", "t", "", {"b", 1, "n"}}, key, MagicRelay).value;
    // The loop runs over the magic, type, body and the tag itself, so each of them is shown to be
    // covered.
    for (std::size_t i = 0; i < dg.size(); ++i) {
        Bytes changed = dg;
        // At index 4 the byte goes from 0x50 to 0x51. It still counts as signed, so the refusal
        // comes from the tag and not from the earlier check of the bit.
        changed[i] ^= i == 4 ? 0x01 : 0x80;  // keep bit 0x40 of the type byte set
        EXPECT_FALSE(OpenSigned(changed, {key})) << "byte " << i;
    }
}

TEST(Wire, SignedLengthLimits) {
    // 21 bytes: magic, type and tag around an empty body.
    Bytes minimal = common::toBytes("KVA1");
    minimal.push_back(TypeRegister | SignedBit);
    // The tag is taken over the 5 header bytes before it is appended, because it must not cover
    // itself.
    const auto tag = signedTag(key, minimal);
    common::append(minimal, tag);
    ASSERT_EQ(minimal.size(), 21u);
    auto body = OpenSigned(minimal, {key});
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->empty());
    Register r;
    // A matching tag says nothing about the body being valid JSON, so callers still have to check
    // the result of Unmarshal.
    EXPECT_EQ(Unmarshal(*body, r).text(), "unexpected end of JSON input");

    // One byte less fails on length, before any key is tried.
    EXPECT_FALSE(OpenSigned(ByteView(minimal).first(20), {key}));
    // An unsigned datagram never opens, whatever its last 16 bytes hold.
    Bytes unsignedDg = minimal;
    unsignedDg[4] = TypeRegister;
    EXPECT_FALSE(OpenSigned(unsignedDg, {key}));
    // Four bytes hold the magic but no type byte, one short of a header.
    EXPECT_FALSE(ReadHeader(ByteView(minimal).first(4)));
}

TEST(Wire, RelayData) {
    const Bytes session(16, 0xAB), packet = common::toBytes("\x30payload");
    auto dg = EncodeRelayData(session, packet);
    ASSERT_TRUE(dg.ok());
    // 0x12 is 18, the relay data type, without the signed bit.
    EXPECT_EQ(text(ByteView(dg.value).first(5)), "KVR1\x12");
    auto parsed = ParseRelayData(dg.value);
    ASSERT_TRUE(parsed.ok());
    // The parsed parts are views into dg.value, copied here so that they compare by content.
    EXPECT_EQ(Bytes(parsed.value.session.begin(), parsed.value.session.end()), session);
    EXPECT_EQ(Bytes(parsed.value.packet.begin(), parsed.value.packet.end()), packet);

    // 20 and 21 bytes sit on either side of the fixed header: 5 bytes of magic and type plus 16 of
    // session id.
    EXPECT_EQ(ParseRelayData(ByteView(dg.value).first(20)).err, ErrShort);
    EXPECT_EQ(ErrShort.text(), "wire: packet too short");
    auto empty = ParseRelayData(ByteView(dg.value).first(21));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value.packet.empty());
    // A session id one byte short is refused when encoding; otherwise the parser would take the
    // first packet byte as part of the id.
    EXPECT_FALSE(EncodeRelayData(Bytes(15), packet).ok());
}

TEST(Wire, ErrorTable) {
    // Rows are matched by position with the expected table below, so a new code needs an entry at
    // the same place in both.
    const ErrorCode all[] = {codes::BadTokenRemoved, codes::Clock,    codes::MacOffline,     codes::NoSuchMac,
                             codes::ServerFull,      codes::CodeTaken, codes::NoSuchCode,    codes::TooManyLaptops,
                             codes::Internal,        codes::BadRequest};
    const char* expected[][2] = {
        {"bad_token", "this device was removed from the account"},
        {"clock", "the request's time is off; carry on from this one"},
        {"mac_offline", "the host isn't online"},
        {"no_such_mac", "that host isn't on this account"},
        {"server_full", "this test server has no room for another pairing code"},
        {"code_taken", "another host already uses this pairing code; make a new one"},
        {"no_such_code", "no host has signed up with this pairing code yet (is the host online?)"},
        {"too_many_laptops", "this pairing code already has the most laptops it can take"},
        {"internal", "couldn't sign a token"},
        {"bad_request", "malformed pairing request"},
    };
    // The bound comes from the first table alone, so the second must have at least as many rows.
    for (std::size_t i = 0; i < std::size(all); ++i) {
        EXPECT_EQ(all[i].code, expected[i][0]);
        EXPECT_EQ(all[i].message, expected[i][1]);
    }
    // The apostrophe is written as it is.
    EXPECT_EQ(text(encodeJSON(TypeError, MakeError(codes::NoSuchMac), MagicRendezvous).value).substr(5),
              R"({"code":"no_such_mac","message":"that host isn't on this account"})");
}

}  // namespace
}  // namespace roamwise::wire
