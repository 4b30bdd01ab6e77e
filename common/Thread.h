#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace common {

// Names the calling thread (cut to the 15 bytes the kernel keeps).
void setCurrentThreadName(const std::string& name);
// Names `thread` from the thread that started it, so that the name is there
// before its starter goes on (a thread naming itself may not have run yet).
void nameThread(std::thread& thread, const std::string& name);
std::string currentThreadName();

// The processors this process may run on (its affinity mask), at least 1.
int usableCores();

// How many of `cores` processors work that runs beside the video encoder may
// take: the encoder works on all of them meanwhile, so half of them from four
// up, else one.
int besideEncoderCores(int cores);

// Joins `thread` once `finished` is set, and at the latest when the program
// exits: for a thread whose owner let it go from one of the thread's own
// tasks, where it cannot join itself. What it still does (closing a display
// connection, say) so never meets the libraries' own teardown.
void joinWhenFinished(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished);

}  // namespace common
