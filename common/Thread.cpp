/*
 * Names threads, counts the processors this process may use, and looks after threads that their
 * owners cannot join. Those go to one process-wide Reaper: a hand-over before exit first joins the
 * earlier threads whose flag is set, and an exit handler joins whatever remains. One mutex guards
 * the list and the exit flag.
 */
#include "common/Thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

void setCurrentThreadName(const std::string& name) {
    // pthread_setname_np rejects a longer name outright, so without the cut no name would be set.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void nameThread(std::thread& thread, const std::string& name) {
    pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

std::string currentThreadName() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    // hardware_concurrency may return 0 when it cannot tell.
    return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

// 3 gives 1, 4 gives 2 and 9 gives 4.
int besideEncoderCores(int cores) { return cores >= 4 ? cores / 2 : 1; }

namespace {

class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = [] {
            auto* r = new Reaper;  // never destroyed: threads may still be let go during exit
            std::atexit([] { instance().joinAll(); });
            return r;
        }();
        return *reaper;
    }

    void adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) {
        std::lock_guard lock(mutex_);
        // The exit handler has already taken the list, so nobody would join a thread added now.
        if (exiting_) {
            thread.detach();
            return;
        }
        std::erase_if(threads_, [](Adopted& a) {
            if (!a.finished->load(std::memory_order_acquire)) return false;
            a.thread.join();
            return true;
        });
        threads_.push_back({std::move(thread), std::move(finished)});
    }

private:
    struct Adopted {
        std::thread thread;
        std::shared_ptr<const std::atomic<bool>> finished;
    };

    void joinAll() {
        std::vector<Adopted> threads;
        {
            // The joins come after the lock is released, so a thread still finishing can call
            // adopt without deadlock.
            std::lock_guard lock(mutex_);
            exiting_ = true;
            threads.swap(threads_);
        }
        for (auto& a : threads) {
            // exit() may run on an adopted thread, which cannot join itself.
            if (a.thread.get_id() == std::this_thread::get_id()) {
                a.thread.detach();
            } else {
                a.thread.join();
            }
        }
    }

    std::mutex mutex_;
    bool exiting_ = false;
    std::vector<Adopted> threads_;
};

}  // namespace

void joinWhenFinished(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) {
    Reaper::instance().adopt(std::move(thread), std::move(finished));
}

}  // namespace common
