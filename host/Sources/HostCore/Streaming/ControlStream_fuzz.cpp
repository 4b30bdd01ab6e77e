// Feeds outside bytes to the control stream's frame decoder and input parser.
// The first byte chooses the path:
//   0: the rest is a frame as it arrives from the network;
//   1: the rest is a plaintext message, sealed with the stream's key and the
//      next sequence number, so that routing and parsing see it;
//   2: the rest is an input message handed to parseInput.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "HostCore/Streaming/ControlStream.h"
#include "common/Crypto.h"

using namespace tolvane;

namespace {

const std::uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Keeps what the callbacks look at from being optimised away.
std::atomic<std::size_t> sink{0};

ControlStream& stream() {
    static auto s = [] {
        ControlStream::Observer observer;
        observer.input = [](const InputEvent& e) { sink += describe(e).size(); };
        observer.clipboard = [](common::ByteView p) { sink += p.size(); };
        observer.extension = [](std::uint16_t t, common::ByteView p) { sink += t + p.size(); };
        observer.ended = [](const std::string& r, bool) { sink += r.size(); };
        return std::make_shared<ControlStream>(0, common::ByteView(kKey, 16), 1, std::move(observer));
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const common::ByteView rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            stream().receive(rest);
            break;
        case 1: {
            if (rest.size() > ControlStream::maxFrame - ControlStream::headerSize) break;
            static std::uint32_t seq = 0;
            static common::crypto::AesGcm cipher(common::ByteView(kKey, 16));
            common::Bytes frame(ControlStream::headerSize + rest.size());
            common::storeLE16(frame.data(), 1);
            common::storeLE32(frame.data() + 4, seq);
            const auto nonce = ControlStream::nonce(seq++, 'C');
            cipher.seal(nonce, {}, rest, frame.data() + ControlStream::headerSize, frame.data() + 8);
            stream().receive(frame);
            break;
        }
        default:
            if (auto event = ControlStream::parseInput(rest)) (void)describe(*event);
            break;
    }
    return 0;
}
