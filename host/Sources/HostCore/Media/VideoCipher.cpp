/*
 * Seals video packets with AES-GCM, singly through seal or a whole run of slots through sealAll.
 * sealAll asks splitFor for a thread count, then has sealRange do the work on the calling thread
 * alone or together with pool workers, and blocks until each run is finished. Nothing here
 * advances the counter member: the caller must move it past the packets sealed, as a repeated
 * nonce under one key breaks GCM. contexts_ grows without a lock, so one object takes one call at
 * a time.
 */
#include "HostCore/Media/VideoCipher.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/Crypto.h"
#include "common/Thread.h"

namespace tolvane {

// The key is kept because sealAll builds further contexts from it when a frame first needs more
// threads.
VideoCipher::VideoCipher(common::ByteView key, common::ThreadPool* pool, int cores)
    : key_(key.begin(), key.end()), pool_(pool), cores_(cores > 0 ? cores : common::usableCores()) {
    if (key.size() != 16) throw std::invalid_argument("video sealing needs a 16-byte key");
    contexts_.push_back(std::make_unique<common::crypto::AesGcm>(key));
}

// The smallest of three limits, but at least 1. For example, 500 packets of 1392 bytes are 696000
// bytes, two full shares of 262144, so at most two threads seal them.
std::size_t VideoCipher::splitFor(std::size_t packets, std::size_t packetBytes, int cores) {
    const std::size_t byBytes = packets * packetBytes / bytesPerThread;
    // The encoder works on the next frame meanwhile.
    const auto byCores = std::size_t(common::besideEncoderCores(cores));
    return std::max<std::size_t>(1, std::min({byBytes, byCores, packets}));
}

VideoCipher::~VideoCipher() { common::crypto::wipe(key_); }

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

// An empty result means failure, since even an empty packet seals to `overhead` bytes.
common::Bytes VideoCipher::seal(common::ByteView packet, std::uint64_t counter, std::uint32_t frameIndex) {
    common::Bytes out(packet.size() + overhead);
    if (!seal(packet, counter, frameIndex, out.data())) return {};
    return out;
}

// Uses no member state, so threads may run it at once on separate contexts and ranges. It stops at
// the first failure.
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
    const std::size_t threads = pool_ ? splitFor(slots.count, slots.packetSize, cores_) : 1;
    if (threads <= 1) return sealRange(*contexts_[0], slots, 0, slots.count, firstCounter, frameIndex);

    // Runs of consecutive packets. The calling thread and threads - 1 pool
    // workers claim runs until none is left; each thread has its own context
    // and writes only its runs' slots. The caller waits for the runs, not
    // for the workers: a worker that starts late finds nothing left and
    // touches nothing.
    struct Job {
        PacketSlots slots;
        std::uint64_t firstCounter;
        std::uint32_t frameIndex;
        std::size_t runs, runLength;
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> done{0};
        std::atomic<bool> ok{true};
    };
    const std::size_t runs = std::min(slots.count, threads * groupsPerThread);
    while (contexts_.size() < threads) contexts_.push_back(std::make_unique<common::crypto::AesGcm>(key_));

    auto job = std::make_shared<Job>();
    job->slots = slots;
    job->firstCounter = firstCounter;
    job->frameIndex = frameIndex;
    job->runs = runs;
    // Rounded up so the runs cover every slot: 500 slots in 8 runs give 63 each and 59 in the
    // last. 10 slots in 8 runs give a length of 2 and three empty runs, which still count as done.
    job->runLength = (slots.count + runs - 1) / runs;
    auto work = [](Job& j, common::crypto::AesGcm& gcm) {
        for (std::size_t r = j.next.fetch_add(1); r < j.runs; r = j.next.fetch_add(1)) {
            const std::size_t begin = std::min(j.slots.count, r * j.runLength);
            const std::size_t end = std::min(j.slots.count, begin + j.runLength);
            // The failure is stored before the run is counted, so the caller sees it after the
            // wait. Failed runs count too, or the wait would never end.
            if (!sealRange(gcm, j.slots, begin, end, j.firstCounter, j.frameIndex)) j.ok = false;
            if (j.done.fetch_add(1) + 1 == j.runs) j.done.notify_all();
        }
    };
    for (std::size_t t = 1; t < threads; ++t) {
        common::crypto::AesGcm* gcm = contexts_[t].get();
        // Each task shares ownership of the job, because a late worker still reads `next` after
        // sealAll has returned.
        pool_->async([job, gcm, work] { work(*job, *gcm); });
    }
    work(*job, *contexts_[0]);
    for (std::size_t d = job->done.load(); d < runs; d = job->done.load()) job->done.wait(d);
    return job->ok;
}

}  // namespace tolvane
