#pragma once
// A DatagramSink for tests: records every datagram and, through pause(),
// the pacing pauses between them, in order.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "HostCore/Media/DatagramSink.h"

namespace tolvane::testing {

class RecordingSink : public DatagramSink {
public:
    std::atomic<bool> client{true};

    bool hasClient() const override { return client; }
    void send(common::ByteView datagram) override {
        std::lock_guard lock(mutex);
        if (!client) return;
        datagrams.emplace_back(datagram.begin(), datagram.end());
        events.push_back("send");
    }
    void pause(std::chrono::microseconds d) {
        std::lock_guard lock(mutex);
        events.push_back("pause " + std::to_string(d.count()));
    }

    std::mutex mutex;
    std::vector<common::Bytes> datagrams;
    std::vector<std::string> events;
};

}  // namespace tolvane::testing
