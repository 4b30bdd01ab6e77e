#include "HostCore/Media/VideoCipher.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace tolvane {

namespace {

std::size_t maxSealThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(n == 0 ? 1 : n, 1, 8);
}

}  // namespace

VideoCipher::VideoCipher(common::ByteView key, common::ThreadPool* pool) : key_(key.begin(), key.end()), pool_(pool) {
    if (key.size() != 16) throw std::invalid_argument("video sealing needs a 16-byte key");
    contexts_.push_back(std::make_unique<common::crypto::AesGcm>(key));
}

VideoCipher::~VideoCipher() = default;

std::array<std::uint8_t, 12> VideoCipher::iv(std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    common::storeLE64(nonce.data(), counter);
    nonce[11] = 0x56;
    return nonce;
}

bool VideoCipher::seal(common::ByteView packet, std::uint64_t counter, std::uint32_t frameIndex, std::uint8_t* out) {
    // The ciphertext goes first (it may overwrite the plain packet in place),
    // then the header in front of it.
    const auto nonce = iv(counter);
    if (!contexts_[0]->seal(nonce, {}, packet, out + overhead, out + 16)) return false;
    std::copy(nonce.begin(), nonce.end(), out);
    common::storeLE32(out + 12, frameIndex);
    return true;
}

common::Bytes VideoCipher::seal(common::ByteView packet, std::uint64_t counter, std::uint32_t frameIndex) {
    common::Bytes out(packet.size() + overhead);
    if (!seal(packet, counter, frameIndex, out.data())) return {};
    return out;
}

bool VideoCipher::sealRange(common::crypto::AesGcm& gcm, const PacketSlots& slots, std::size_t begin,
                            std::size_t end, std::uint64_t firstCounter, std::uint32_t frameIndex) {
    for (std::size_t i = begin; i < end; ++i) {
        std::uint8_t* out = slots.sealed(i);
        const auto nonce = iv(firstCounter + i);
        if (!gcm.seal(nonce, {}, {slots.packet(i), slots.packetSize}, slots.packet(i), out + 16)) return false;
        std::copy(nonce.begin(), nonce.end(), out);
        common::storeLE32(out + 12, frameIndex);
    }
    return true;
}

bool VideoCipher::sealAll(const PacketSlots& slots, std::uint64_t firstCounter, std::uint32_t frameIndex) {
    if (slots.count < parallelFrom || pool_ == nullptr)
        return sealRange(*contexts_[0], slots, 0, slots.count, firstCounter, frameIndex);

    // Groups of 16 consecutive packets; the calling thread and up to
    // threads - 1 pool workers claim groups until none is left. Each thread
    // has its own context and writes only its groups' slots.
    const std::size_t groups = (slots.count + groupSize - 1) / groupSize;
    const std::size_t threads = std::min(groups, maxSealThreads());
    while (contexts_.size() < threads) contexts_.push_back(std::make_unique<common::crypto::AesGcm>(key_));

    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&](common::crypto::AesGcm& gcm) {
        for (std::size_t g = next.fetch_add(1); g < groups; g = next.fetch_add(1)) {
            const std::size_t begin = g * groupSize, end = std::min(slots.count, begin + groupSize);
            if (!sealRange(gcm, slots, begin, end, firstCounter, frameIndex)) ok = false;
        }
    };
    common::TaskGroup helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        common::crypto::AesGcm* gcm = contexts_[t].get();
        helpers.async(*pool_, [&work, gcm] { work(*gcm); });
    }
    work(*contexts_[0]);
    helpers.wait();
    return ok;
}

}  // namespace tolvane
