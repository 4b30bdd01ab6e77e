#pragma once
#include <string>

namespace common {

// Names the calling thread (cut to the 15 bytes the kernel keeps).
void setCurrentThreadName(const std::string& name);
std::string currentThreadName();

// The processors this process may run on (its affinity mask), at least 1.
int usableCores();

// How many of `cores` processors work that runs beside the video encoder may
// take: the encoder works on all of them meanwhile, so half of them from four
// up, else one.
int besideEncoderCores(int cores);

}  // namespace common
