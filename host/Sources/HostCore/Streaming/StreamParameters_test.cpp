/*
 * Checks the parsing, the derived flags and the log line of StreamParameters without opening a
 * session. The main test is a table: each row gives attributes and a launch, and a small function
 * edits a baseline into the result that row should produce. Whole structs are compared, so a row
 * also fails when a field it does not mention changes.
 */
#include "HostCore/Streaming/StreamParameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace tolvane {
namespace {

// Each case starts from the values an empty ANNOUNCE gives for the launch
// 1920x1080@60 and names only what it changes.
TEST(StreamParameters, ClampsDerivesAndIgnoresBadValues) {
    using P = StreamParameters;
    // One row of the table. expect is a plain function pointer, so the lambdas in the rows cannot
    // capture anything and must write their numbers out.
    struct Case {
        const char* name;
        SDPAttributes sdp;
        P::Launch launch;
        void (*expect)(P&);
    };
    // The launch most rows share. Its seal mask is 0, so in those rows any encryption bits come
    // from the attributes alone.
    const P::Launch launch{1920, 1080, 60, 0};
    const Case cases[] = {
        {"nothing announced: the launch's size and rate, 20 Mbit/s", {}, launch, [](P&) {}},
        {"the launch's mode is clamped and made even too", {}, {7001, 101, 5, 0},
         [](P& p) {
             // The odd width loses its lowest bit, 7001 to 7000, while height 101 and rate 5 are
             // raised to their minimums.
             p.width = 7000;
             p.height = 240;
             p.fps = 10;
         }},
        {"picture clamped and made even",
         {{"x-nv-video[0].clientViewportWd", "100"}, {"x-nv-video[0].clientViewportHt", "7681"},
          {"x-nv-video[0].maxFPS", "500"}},
         launch,
         [](P& p) {
             // Width 100 is raised to the minimum. Height 7681 is within range and only rounded
             // down to even, and 500 fps is cut to the maximum.
             p.width = 320;
             p.height = 7680;
             p.fps = 240;
         }},
        {"too large", {{"x-nv-video[0].clientViewportWd", "9000"}, {"x-nv-video[0].clientViewportHt", "+8193"}}, launch,
         [](P& p) {
             // The leading plus sign is accepted as part of a number. Were it rejected, the height
             // would fall back to the launch's 1080 instead of reaching the limit.
             p.width = 8192;
             p.height = 8192;
         }},
        {"configured rate wins over the maximum",
         {{"x-ml-video.configuredBitrateKbps", "1000"}, {"x-nv-vqos[0].bw.maximumBitrateKbps", "50000"}}, launch,
         [](P& p) {
             p.bitrateKbps = 1000;
             p.encoderKbps = 1000;  // 80 % would be 800: at least 1000
         }},
        {"maximum rate alone", {{"x-nv-vqos[0].bw.maximumBitrateKbps", "50000"}}, launch,
         [](P& p) {
             // 50000 * 80 / 100 is 40000, well above the encoder's minimum.
             p.bitrateKbps = 50000;
             p.encoderKbps = 40000;
         }},
        {"enormous rate is capped before scaling", {{"x-ml-video.configuredBitrateKbps", "9223372036854775807"}},
         launch,
         [](P& p) {
             // This is the largest signed 64-bit value, so multiplying it by 80 first would
             // overflow. Capped first, the sum is 1000000 * 80 / 100.
             p.bitrateKbps = 1000000;
             p.encoderKbps = 800000;
         }},
        {"negative rate", {{"x-ml-video.configuredBitrateKbps", "-5"}}, launch,
         [](P& p) {
             // The two lower limits are separate: the client's rate stops at 0, yet the encoder
             // still gets its minimum.
             p.bitrateKbps = 0;
             p.encoderKbps = 1000;
         }},
        {"rate out of 64 bits counts as absent", {{"x-ml-video.configuredBitrateKbps", "99999999999999999999"}},
         launch, [](P&) {}},
        {"HEVC", {{"x-nv-vqos[0].bitStreamFormat", "1"}}, launch, [](P& p) { p.codec = VideoCodec::hevc; }},
        {"AV1 is not offered: H.264", {{"x-nv-vqos[0].bitStreamFormat", "2"}}, launch, [](P&) {}},
        {"sealed video caps the packet at 1424",
         {{"x-nv-video[0].packetSize", "2000"}, {"x-ss-general.encryptionEnabled", "2"}}, launch,
         [](P& p) {
             // Value 2 is the bit videoSealed tests, so the lower packet limit applies. The size
             // asked for is kept unchanged beside the one used.
             p.encryption = 2;
             p.askedPacketSize = 2000;
             p.packetSize = 1424;
         }},
        {"the launch's seal mask is added", {{"x-ss-general.encryptionEnabled", "4"}, {"x-nv-video[0].packetSize", "1500"}},
         {1920, 1080, 60, 2},
         [](P& p) {
             // The client's 4 and the launch's 2 combine to 6. The video bit comes from the launch
             // alone and still lowers the packet limit from 1500 to 1424.
             p.encryption = 6;
             p.askedPacketSize = 1500;
             p.packetSize = 1424;
         }},
        {"unsealed packets up to 1500", {{"x-nv-video[0].packetSize", "2000"}}, launch,
         [](P& p) {
             p.askedPacketSize = 2000;
             p.packetSize = 1500;
         }},
        {"tiny packets grow to 256", {{"x-nv-video[0].packetSize", "100"}}, launch,
         [](P& p) {
             // Only the size used is raised; askedPacketSize has no limits of its own.
             p.askedPacketSize = 100;
             p.packetSize = 256;
         }},
        {"FEC above 64", {{"x-nv-vqos[0].fec.minRequiredFecPackets", "99"}}, launch, [](P& p) { p.minFec = 64; }},
        {"FEC below 0", {{"x-nv-vqos[0].fec.minRequiredFecPackets", "-3"}}, launch, [](P& p) { p.minFec = 0; }},
        {"audio packets of 10 ms", {{"x-nv-aqos.packetDuration", "10"}}, launch, [](P& p) { p.audioPacketMs = 10; }},
        {"audio packets of 20 ms", {{"x-nv-aqos.packetDuration", "20"}}, launch, [](P& p) { p.audioPacketMs = 20; }},
        {"other audio durations: 5 ms", {{"x-nv-aqos.packetDuration", "7"}}, launch, [](P&) {}},
        {"features and colour mode", {{"x-kv-general.features", "1"}, {"x-nv-video[0].encoderCscMode", "3"}}, launch,
         [](P& p) {
             p.features = 1;
             p.colorMode = 3;
         }},
        {"colour mode beyond 32 bits", {{"x-nv-video[0].encoderCscMode", "-9000000000"}}, launch,
         [](P& p) { p.colorMode = INT32_MIN; }},
        {"junk, empty and spaced numbers count as absent",
         {{"x-nv-video[0].maxFPS", "sixty"}, {"x-nv-video[0].clientViewportWd", ""},
          {"x-nv-video[0].clientViewportHt", " 720"}, {"x-nv-video[0].packetSize", "0x500"},
          {"x-ss-general.encryptionEnabled", "2.0"}},
         launch, [](P&) {}},
    };
    for (const auto& c : cases) {
        // The baseline repeats the launch clamps because rows may bring their own launch. The
        // other fields keep the struct's defaults, which therefore have to match the fallbacks in
        // parse. The row's edits come last and replace whatever the baseline set, which is why the
        // seal mask row writes the combined 6.
        P expected;
        expected.width = std::clamp<std::int64_t>(c.launch.width, 320, 8192) & ~1;
        expected.height = std::clamp<std::int64_t>(c.launch.height, 240, 8192) & ~1;
        expected.fps = std::clamp<std::int64_t>(c.launch.fps, 10, 240);
        expected.encryption = c.launch.sealMask;
        c.expect(expected);
        // EXPECT_EQ does not stop the loop, so one run reports each failing row by its name.
        EXPECT_EQ(P::parse(c.sdp, c.launch), expected) << c.name;
    }
}

// 6 is 0x2 plus 0x4, so both seal flags are set at once. The empty announcement then shows that
// all three flags start out false.
TEST(StreamParameters, DerivedFlagsReadTheirBits) {
    const auto p = StreamParameters::parse(
        {{"x-ss-general.encryptionEnabled", "6"}, {"x-kv-general.features", "1"}}, StreamParameters::Launch{});
    EXPECT_TRUE(p.videoSealed());
    EXPECT_TRUE(p.audioSealed());
    EXPECT_TRUE(p.audioIvRollover());
    const auto q = StreamParameters::parse({}, StreamParameters::Launch{});
    EXPECT_FALSE(q.videoSealed() || q.audioSealed() || q.audioIvRollover());
}

// The second call sends both bit rates, and the configured 9000 is the one printed. The client's
// encryption value 1 and the launch's 4 appear separately, not combined into 5 as parse would do.
TEST(StreamParameters, DescribesWhatTheClientSentAsItSentIt) {
    EXPECT_EQ(StreamParameters::describe({}, 0), "client wants ?x?@?, ? kbps, codec H.264, encryption 0, Korvel features 0");
    EXPECT_EQ(StreamParameters::describe({{"x-nv-video[0].clientViewportWd", "1280"},
                                          {"x-nv-video[0].clientViewportHt", "720"},
                                          {"x-nv-video[0].maxFPS", "30"},
                                          {"x-ml-video.configuredBitrateKbps", "9000"},
                                          {"x-nv-vqos[0].bw.maximumBitrateKbps", "8000"},
                                          {"x-nv-vqos[0].bitStreamFormat", "2"},
                                          {"x-ss-general.encryptionEnabled", "1"},
                                          {"x-kv-general.features", "3"}},
                                         4),
              "client wants 1280x720@30, 9000 kbps, codec AV1, encryption 1 (launch fixed 4), Korvel features 3");
}

}  // namespace
}  // namespace tolvane
