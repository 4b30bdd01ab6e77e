#pragma once
// Counters and gauges that the network queue, the pump queue and the audio
// render thread share without locks. A cell never moves (the objects can be
// neither copied nor moved), so its address may be handed to code that works
// on it directly.
//
// Counters are raised with add() (relaxed: they only count). Flags that
// publish other data are written with setValue() (release) and read with
// value() (acquire). An update through value()/setValue() is two steps, not
// one: shared counters use add().

#include <bit>
#include <cstdint>

#include "ReceiverCore/Support/vxlr_atomic_u64.h"

namespace vxl {

class AtomicU64 {
public:
    explicit AtomicU64(std::uint64_t initial = 0) { vxlr_atomic_u64_store(&cell_, initial); }
    AtomicU64(const AtomicU64&) = delete;
    AtomicU64& operator=(const AtomicU64&) = delete;

    std::uint64_t value() const { return vxlr_atomic_u64_load(&cell_); }
    void setValue(std::uint64_t v) { vxlr_atomic_u64_store(&cell_, v); }
    // Wraps modulo 2^64; returns the value before the addition.
    std::uint64_t add(std::uint64_t delta) { return vxlr_atomic_u64_fetch_add(&cell_, delta); }
    // Returns the previous value.
    std::uint64_t exchange(std::uint64_t v) { return vxlr_atomic_u64_exchange(&cell_, v); }
    vxlr_atomic_u64* ptr() { return &cell_; }

private:
    vxlr_atomic_u64 cell_;
};

// A double kept as its IEEE 754 bit pattern in an AtomicU64.
class AtomicDouble {
public:
    explicit AtomicDouble(double initial = 0.0) : bits_(std::bit_cast<std::uint64_t>(initial)) {}
    AtomicDouble(const AtomicDouble&) = delete;
    AtomicDouble& operator=(const AtomicDouble&) = delete;

    double value() const { return std::bit_cast<double>(bits_.value()); }
    void setValue(double v) { bits_.setValue(std::bit_cast<std::uint64_t>(v)); }
    AtomicU64& bits() { return bits_; }

private:
    AtomicU64 bits_;
};

}  // namespace vxl
