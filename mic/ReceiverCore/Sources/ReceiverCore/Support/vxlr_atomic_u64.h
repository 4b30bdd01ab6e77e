#pragma once
// One lock-free 64-bit cell and the only four operations done on it. The
// rest of the core touches cells through AtomicU64.

#include <atomic>
#include <cstdint>

namespace vxl {

struct vxlr_atomic_u64 {
    std::atomic<std::uint64_t> value{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

inline std::uint64_t vxlr_atomic_u64_load(const vxlr_atomic_u64* cell) {
    return cell->value.load(std::memory_order_acquire);
}
inline void vxlr_atomic_u64_store(vxlr_atomic_u64* cell, std::uint64_t v) {
    cell->value.store(v, std::memory_order_release);
}
inline std::uint64_t vxlr_atomic_u64_fetch_add(vxlr_atomic_u64* cell, std::uint64_t delta) {
    return cell->value.fetch_add(delta, std::memory_order_relaxed);
}
inline std::uint64_t vxlr_atomic_u64_exchange(vxlr_atomic_u64* cell, std::uint64_t v) {
    return cell->value.exchange(v, std::memory_order_acq_rel);
}

}  // namespace vxl
