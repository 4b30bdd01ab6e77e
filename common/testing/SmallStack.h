#pragma once
// Runs a function on a thread of its own with a small stack, for tests of
// code that must not recurse as deep as its input goes: on the old, recursive
// code the test program dies of a stack overflow instead of passing by luck
// on a main thread's large stack.

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace common::testing {

// Calls fn on a new thread whose stack is `bytes` long and waits for it;
// false when the thread could not be made.
inline bool runOnSmallStack(std::size_t bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    const bool sized = pthread_attr_setstacksize(&attr, bytes) == 0;
    pthread_t thread;
    const auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const bool made = sized && pthread_create(&thread, &attr, body,
                                              const_cast<std::function<void()>*>(&fn)) == 0;
    pthread_attr_destroy(&attr);
    if (made) pthread_join(thread, nullptr);
    return made;
}

}  // namespace common::testing
