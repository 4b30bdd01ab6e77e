/*
 * Compares the caller's sequence token with the one a checker is bound to and hands a mismatch to
 * the installed handler, or prints it and aborts.
 */
#include "common/SequenceChecker.h"

#if TOLVANE_SEQUENCE_CHECKS

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace common {

namespace {

std::mutex hookMutex;
std::function<void(const std::string&)>& failureHandler() {
    static std::function<void(const std::string&)> handler;
    return handler;
}

// The lowest bit tells the kinds apart: token 7 reads as sequence #3 and token 6 as thread #3.
std::string describe(std::uint64_t token) {
    if (token == 0) return "no sequence";
    return (token & 1 ? "sequence #" : "thread #") + std::to_string(token >> 1);
}

}  // namespace

bool SequenceChecker::calledOnValidSequence() const {
    const std::uint64_t here = currentSequenceToken();
    std::uint64_t bound = bound_.load(std::memory_order_relaxed);
    // When two first callers race, one exchange wins; the other fails and loads the winner's token
    // into bound, so the comparison below judges it by that.
    if (bound == 0 && bound_.compare_exchange_strong(bound, here, std::memory_order_relaxed)) return true;
    return bound == here;
}

void SequenceChecker::fail(const char* file, int line) const {
    char name[16] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    const std::string what = std::string(file) + ":" + std::to_string(line) + ": called on " +
                             describe(currentSequenceToken()) + " (thread \"" + name + "\"), bound to " +
                             describe(bound_.load(std::memory_order_relaxed));
    std::function<void(const std::string&)> handler;
    {
        // Copies the handler so that it runs without the lock.
        std::lock_guard lock(hookMutex);
        handler = failureHandler();
    }
    if (handler) {
        handler(what);
        return;
    }
    std::fprintf(stderr, "sequence check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

SequenceChecker::FailureHook::FailureHook(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(hookMutex);
    // Hooks nest: each puts back what it replaced, so they must end in reverse order.
    previous_ = std::exchange(failureHandler(), std::move(handler));
}

SequenceChecker::FailureHook::~FailureHook() {
    std::lock_guard lock(hookMutex);
    failureHandler() = std::move(previous_);
}

}  // namespace common

#endif
