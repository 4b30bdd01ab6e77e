#pragma once
// Paired-mode enrolment: registers a device with a rendezvous server under
// a pairing lookup and obtains its device token, over a socket of its own.

#include <string>
#include <vector>

#include "roamwise/internal/gocompat/context.h"
#include "roamwise/internal/peer/config.h"

namespace roamwise::peer {

struct EnrollResult {
    wire::Enrolled Enrolled;
    net::AddrPort Server;  // the server that answered
};

// Sends an Enroll record (type 5 for the host, 6 for the laptop; never
// signed) to every server, again every 700 ms, until a server answers with
// a token (returned with its address), refuses (a ServerError, with the
// server's address in the value) or ctx ends (its error). Answers from
// other addresses, with another magic or of other types are ignored.
Result<EnrollResult> Enroll(const gocompat::ContextPtr& ctx, const std::vector<std::string>& servers,
                            std::uint8_t type, const std::string& lookup, const std::string& name,
                            const std::string& keyHex, const std::string& tagHex);

}  // namespace roamwise::peer
