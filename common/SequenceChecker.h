#pragma once
// Checks that an object bound to a sequence is used on that sequence. A
// sequence here is a common::Sequence whose task the calling thread runs, or
// else the calling thread itself (a SerialQueue's thread, the main loop's
// thread, any other thread).
//
// A checker binds to the sequence that constructs it; `detach()` unbinds it
// and the next check binds it again. An object built on one thread and then
// handed to the sequence it lives on detaches in its constructor, so that
// its first use on its sequence binds it there.
//
// The checks are compiled into debug and sanitizer builds (the ci, asan and
// tsan presets) and out of optimised builds, where the checker is an empty
// class. A failed check prints where it was and aborts.
//
//     class Thing {
//     public:
//         void poke() { TOLVANE_CHECK_SEQUENCE(sequence_); ... }
//     private:
//         common::SequenceChecker sequence_;
//     };
//
// The checker holds one relaxed atomic word: it adds no happens-before edge,
// so ThreadSanitizer still sees a race between two threads that misuse an
// object.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#if !defined(TOLVANE_SEQUENCE_CHECKS)
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVANE_SEQUENCE_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVANE_SEQUENCE_CHECKS 1
#endif
#endif
#endif
#if !defined(TOLVANE_SEQUENCE_CHECKS)
#define TOLVANE_SEQUENCE_CHECKS 0
#endif

namespace common {

// Names the sequence of the calling code: nonzero, never reused while the
// process runs.
std::uint64_t currentSequenceToken();

#if TOLVANE_SEQUENCE_CHECKS

class SequenceChecker {
public:
    // Bound to the constructing sequence.
    SequenceChecker() : bound_(currentSequenceToken()) {}
    struct Detached {};
    static constexpr Detached detached{};
    // Bound by the first check.
    explicit SequenceChecker(Detached) {}
    SequenceChecker(const SequenceChecker&) = delete;
    SequenceChecker& operator=(const SequenceChecker&) = delete;

    // True on the bound sequence; a detached checker binds to the caller's
    // sequence and answers true.
    bool calledOnValidSequence() const;
    // The next check binds the checker again.
    void detach() { bound_.store(0, std::memory_order_relaxed); }

    // Reports a failed check: prints and aborts unless a test replaced the
    // handler (FailureHook).
    void check(const char* file, int line) const {
        if (!calledOnValidSequence()) fail(file, line);
    }

    // While it lives, failed checks call `handler` with a description
    // instead of aborting (for tests of the checker and of what it guards).
    class FailureHook {
    public:
        explicit FailureHook(std::function<void(const std::string&)> handler);
        ~FailureHook();
        FailureHook(const FailureHook&) = delete;
        FailureHook& operator=(const FailureHook&) = delete;

    private:
        std::function<void(const std::string&)> previous_;
    };

private:
    [[gnu::cold]] void fail(const char* file, int line) const;

    mutable std::atomic<std::uint64_t> bound_{0};
};

#define TOLVANE_CHECK_SEQUENCE(checker) (checker).check(__FILE__, __LINE__)

#else

class SequenceChecker {
public:
    SequenceChecker() = default;
    struct Detached {};
    static constexpr Detached detached{};
    explicit SequenceChecker(Detached) {}
    SequenceChecker(const SequenceChecker&) = delete;
    SequenceChecker& operator=(const SequenceChecker&) = delete;
    bool calledOnValidSequence() const { return true; }
    void detach() {}
    void check(const char*, int) const {}
};

#define TOLVANE_CHECK_SEQUENCE(checker) ((void)0)

#endif

}  // namespace common
