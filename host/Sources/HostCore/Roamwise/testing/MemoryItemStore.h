#pragma once
// An item store in memory for tests: can be told to refuse reads or writes
// (with the file store's error) and counts what was asked.

#include <map>
#include <mutex>

#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "ReceiverCore/Pairing/SecretStore.h"

namespace tolvane::testing {

class MemoryItemStore final : public ItemStore {
public:
    std::optional<common::Bytes> read(const std::string& service, const std::string& account) override {
        std::lock_guard<std::mutex> guard(lock);
        ++reads;
        if (refuseReads) throw vxl::SecretStoreError(13);
        const auto it = items.find({service, account});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void write(const std::optional<common::Bytes>& data, const std::string& service,
               const std::string& account) override {
        std::lock_guard<std::mutex> guard(lock);
        ++writes;
        if (refuseWrites) throw vxl::SecretStoreError(28);
        if (data)
            items[{service, account}] = *data;
        else
            items.erase({service, account});
    }

    std::mutex lock;
    std::map<std::pair<std::string, std::string>, common::Bytes> items;
    bool refuseReads = false;
    bool refuseWrites = false;
    int reads = 0;
    int writes = 0;
};

}  // namespace tolvane::testing
