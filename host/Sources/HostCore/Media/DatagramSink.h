#pragma once
// Where the media senders write their datagrams: the session's UDP media
// endpoint (video or audio port). The endpoint keeps the client's address
// under its own lock, learnt from the client's pings, and owns the retry rule
// and the send counters; the senders only ask and write.

#include "common/Bytes.h"

namespace tolvane {

class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    // True once the client's address is known.
    virtual bool hasClient() const = 0;
    // Writes one datagram to the client's address, copied under the lock. A
    // datagram written while no address is known is dropped without a count;
    // ENOBUFS/EAGAIN are retried (at most 8 sends, 2 ms writability waits) and
    // counted as a retry, anything else or the 8th refusal as a failure.
    virtual void send(common::ByteView datagram) = 0;
};

}  // namespace tolvane
