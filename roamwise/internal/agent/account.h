#pragma once
// Account mode, the mode the host app runs: a device token from the
// account's ticket, one rendezvous agent, sessions from pinned laptops on
// the host or to the pinned host on the laptop, and the status file the app
// reads every second.
#include <functional>
#include <optional>
#include <string>
#include "common/Bytes.h"
#include "roamwise/internal/gocompat/context.h"
#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::agent {

struct accountOpts {
    std::string config;
    std::string status;
    std::string state;  // default: config + ".state"
    std::optional<common::Bytes> key;
    std::string listen = "127.0.0.1";
    int offset = 0;
    bool noDirect = false;
    int targetOffset = 0;
    std::function<void(const std::string&)> logf;
};

// A refusal of the device-token API; its text is "code: message".
gocompat::Error apiError(const std::string& code, const std::string& message);
// The code of the first API or rendezvous refusal in the error's chain.
std::string errCode(const gocompat::Error& err);

// 0 after a stop; 1 when the configuration or the key is unusable.
int runAccount(const gocompat::ContextPtr& ctx, accountOpts o);

}  // namespace roamwise::agent
