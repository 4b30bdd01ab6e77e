#include "common/Ossl.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// A thread that used OpenSSL and is let go only by the destructor of this
// object of static duration: made when the program starts, before anything
// starts OpenSSL, it is destroyed after any exit handler OpenSSL registers
// has run. So its thread ends as threads that outlive main do in the test
// programs and the app: after the exit handlers began.
struct LateThread {
    std::mutex mutex;
    std::condition_variable release;
    bool released = false;
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            unsigned char bytes[16];
            RAND_bytes(bytes, sizeof bytes);             // its random generators
            ERR_raise_data(ERR_LIB_SSL, 1, "a reason");  // and its error queue
            std::unique_lock lock(mutex);
            release.wait(lock, [this] { return released; });
        });
    }
    ~LateThread() {
        if (!thread.joinable()) return;
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        release.notify_all();
        thread.join();
    }
};
LateThread lateThread;

}  // namespace

// Under LeakSanitizer (which checks for leaks after every exit handler) the
// thread's OpenSSL state would be reported lost, and the process would end
// with a failure, if OpenSSL tore itself down at exit before the thread ended.
TEST(OsslDeathTest, AThreadEndingAfterTheExitHandlersLosesNothing) {
    EXPECT_EXIT(
        {
            lateThread.start();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
