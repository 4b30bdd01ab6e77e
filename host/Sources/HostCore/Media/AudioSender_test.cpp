/*
 * Checks the exact datagrams AudioSender hands to a recording sink: headers, parity, encryption,
 * the sequence wrap and the cases where nothing is sent. Tests index into the recorded list and
 * clear it when only later datagrams matter. Parity and encryption are verified by going
 * backwards, rebuilding lost shards and decrypting payloads.
 */
#include "HostCore/Media/AudioSender.h"

#include <gtest/gtest.h>

#include "CReedSolomon/testing/IsalRebuild.h"
#include "HostCore/Media/testing/RecordingSink.h"
#include "common/Crypto.h"

namespace tolvane {
namespace {

using common::Bytes;
using common::ByteView;

const Bytes kKey = common::fromHex("0f0e0d0c0b0a09080706050403020100").value();

class AudioSenderTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
    // A reference to the live list, so indexes start again at 0 once a test clears the sink.
    const std::vector<Bytes>& sent() const { return sink->datagrams; }
};

TEST_F(AudioSenderTest, FirstBlockHeadersAndParity) {
    AudioSender sender(sink, kKey, 0, false, 5, false);
    for (std::uint8_t b : {1, 2, 3, 4}) sender.send(Bytes{b});
    ASSERT_EQ(sent().size(), 6u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(common::hex(sent()[i]), common::hex(Bytes{0x80, 97, 0, std::uint8_t(i), 0, 0, 0, std::uint8_t(5 * i),
                                                           0, 0, 0, 0, std::uint8_t(i + 1)}));
    // Sequence numbers 3 and 4, base sequence 0, base timestamp 0, parity bytes 87 and 2e.
    EXPECT_EQ(common::hex(sent()[4]), "807f0003" "0000000000000000" "0061" "0000" "00000000" "00000000" "87");
    // In GF(2^8) reduced by 0x11d, with XOR as the sum, the second matrix row gives c7*1 ^ a7*2 ^
    // 0d*3 ^ 6c*4 = c7 ^ 53 ^ 17 ^ ad = 2e.
    EXPECT_EQ(common::hex(sent()[5]), "807f0004" "0000000000000000" "0161" "0000" "00000000" "00000000" "2e");

    sender.send(Bytes{5});
    EXPECT_EQ(common::loadBE16(sent()[6].data() + 2), 4);  // the next data packet also carries 4
    EXPECT_EQ(common::loadBE32(sent()[6].data() + 4), 20u);
}

TEST_F(AudioSenderTest, ParityOfUnevenPayloadsRebuildsWithIsal) {
    AudioSender sender(sink, kKey, 0, false, 10, false);
    // Uses up numbers 0 to 3, so the block under test has a base that is not zero: sequence 4 and
    // timestamp 4 * 10 = 40.
    for (int i = 0; i < 4; ++i) sender.send(Bytes{0xEE});  // block 0
    sink->datagrams.clear();
    std::vector<Bytes> payloads;
    for (std::size_t n : {100u, 120u, 90u, 110u}) {
        Bytes p(n);
        for (std::size_t k = 0; k < n; ++k) p[k] = std::uint8_t(n * 7 + k * 13);
        payloads.push_back(p);
        sender.send(p);
    }
    ASSERT_EQ(sent().size(), 6u);
    EXPECT_EQ(sent()[4].size(), 24u + 120u);
    EXPECT_EQ(sent()[5].size(), 24u + 120u);
    EXPECT_EQ(common::loadBE16(sent()[4].data() + 14), 4);   // base sequence
    EXPECT_EQ(common::loadBE32(sent()[4].data() + 16), 40u);  // base timestamp

    // Lose the first two data packets; rebuild them from the rest.
    std::vector<Bytes> shards;
    for (const auto& p : payloads) {
        Bytes padded = p;
        // Must match the zero padding sendParity applies, as the parity was computed over 120
        // bytes of each payload.
        padded.resize(120, 0);
        shards.push_back(padded);
    }
    for (int i = 4; i < 6; ++i) shards.emplace_back(sent()[i].begin() + 24, sent()[i].end());
    std::vector<const std::uint8_t*> view;
    for (const auto& s : shards) view.push_back(s.data());
    // Two losses are the most that two parity shards can make good. The rebuilt shards come back
    // padded, so they are compared with the padded copies.
    const auto rebuilt =
        creedsolomon::testing::isalRebuild(AudioSender::parityMatrix.data(), 4, 2, view, {0, 1}, 120);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ((*rebuilt)[0], shards[0]);
    EXPECT_EQ((*rebuilt)[1], shards[1]);
}

TEST_F(AudioSenderTest, EncryptedPayloads) {
    AudioSender sender(sink, kKey, 1000, true, 5, false);
    for (std::size_t n : {160u, 150u}) sender.send(Bytes(n, 0x3C));
    ASSERT_EQ(sent().size(), 2u);
    // PKCS#7 padding adds 1 to 16 bytes: 160 is already a multiple of 16 and gains a whole block,
    // while 150 is filled up to 160.
    EXPECT_EQ(sent()[0].size(), 12u + 176u);
    EXPECT_EQ(sent()[1].size(), 12u + 160u);
    for (std::uint16_t seq = 0; seq < 2; ++seq) {
        const auto opened =
            common::crypto::aesCbcDecrypt(kKey, AudioSender::iv(1000, seq, 0), ByteView(sent()[seq]).subspan(12));
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, Bytes(seq == 0 ? 160 : 150, 0x3C));
    }
}

TEST(AudioSenderIv, Layout) {
    // The three cases cover a carry into the sign bit, a negative key ID that wraps to 1, and a
    // plain sum, 0x01020304 + 0x0100 = 0x01020404.
    EXPECT_EQ(common::hex(AudioSender::iv(0x7FFFFFFF, 1, 0)), "80000000000000000000000000000000");
    EXPECT_EQ(common::hex(AudioSender::iv(-1, 2, 7)), "00000001000000070000000000000000");
    EXPECT_EQ(common::hex(AudioSender::iv(0x01020304, 0x0100, 0xA0B0C0D0)), "01020404a0b0c0d00000000000000000");
}

TEST_F(AudioSenderTest, SequenceWrapCountsRollovers) {
    AudioSender sender(sink, kKey, 5, true, 5, true);
    const Bytes opus(20, 0x11);
    // Exactly one full turn of the 16-bit number. It ends on a complete block, so the next send
    // yields one datagram and no parity.
    for (int i = 0; i < 65536; ++i) sender.send(opus);
    EXPECT_EQ(sender.seq(), 0);
    EXPECT_EQ(sender.rollovers(), 1u);
    sink->datagrams.clear();
    sender.send(opus);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(common::loadBE16(sent()[0].data() + 2), 0);
    EXPECT_EQ(common::loadBE32(sent()[0].data() + 4), 0u);  // the timestamp restarts too
    const auto iv = AudioSender::iv(5, 0, 1);
    EXPECT_EQ(common::hex(ByteView(iv).subspan(4, 4)), "00000001");
    // Opens only if the sender put the rollover count into its IV, since the sequence number is 0
    // again.
    const auto opened = common::crypto::aesCbcDecrypt(kKey, iv, ByteView(sent()[0]).subspan(12));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, opus);

    // Without the feature the IV keeps bytes 4-7 at zero.
    AudioSender plainIv(sink, kKey, 5, true, 5, false);
    sink->datagrams.clear();
    plainIv.send(opus);
    // This sender is new, so its first packet has sequence 0 and no rollovers.
    EXPECT_TRUE(common::crypto::aesCbcDecrypt(kKey, AudioSender::iv(5, 0, 0), ByteView(sent()[0]).subspan(12)));
}

TEST_F(AudioSenderTest, NothingWithoutAClientOrAUsableKey) {
    AudioSender sender(sink, kKey, 0, false, 5, false);
    sink->client = false;
    sender.send(Bytes{1});
    EXPECT_EQ(sender.seq(), 0);
    sink->client = true;
    sender.send(Bytes{1});
    EXPECT_EQ(common::loadBE16(sent()[0].data() + 2), 0);

    // A short key cannot encrypt: the packet is dropped, never sent in the clear.
    AudioSender shortKey(sink, Bytes(8, 1), 0, true, 5, false);
    shortKey.send(Bytes{1, 2, 3});
    // The one datagram is from the sender before, which shares this sink.
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(shortKey.seq(), 0);
}

}  // namespace
}  // namespace tolvane
