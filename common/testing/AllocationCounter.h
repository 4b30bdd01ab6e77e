#pragma once
// Counts every allocation of the process made through operator new, so a
// benchmark or test can show that a hot path allocates nothing. Linking this
// (by calling allocationCount) replaces the global operator new and delete.

#include <cstdint>

namespace common::testing {

std::int64_t allocationCount();

}  // namespace common::testing
