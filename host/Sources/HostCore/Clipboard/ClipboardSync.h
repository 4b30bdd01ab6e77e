#pragma once
// Two-way clipboard sync with the companion client over the control stream
// (messages 0x5210 and 0x5211 both ways, 0x5212 to the client), as the
// session drives it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/Clipboard/DropStore.h"
#include "HostCore/Clipboard/FileSession.h"
#include "common/Bytes.h"

namespace tolvane {

class ClipboardSync {
public:
    // Sends one control message (type, payload) to the client.
    using Send = std::function<void(std::uint16_t type, common::ByteView payload)>;
    // How pasted laptop files get a drop to upload into.
    struct Uplink {
        std::function<std::string(const std::vector<DropStore::Item>&, const std::filesystem::path&)> startDrop;
        std::function<bool(const std::string& id, std::chrono::duration<double> timeout)> waitForDrop;
    };
    // Makes the sync of one session; empty when this build has none.
    using Factory = std::function<std::shared_ptr<ClipboardSync>(Send send, std::optional<Uplink> uplink)>;

    virtual ~ClipboardSync() = default;
    // Starts watching the pasteboard.
    virtual void start() = 0;
    virtual void stop() = 0;
    // One 0x5210 chunk from the client.
    virtual void receive(common::ByteView chunk) = 0;
    // One 0x5211 chunk from the client.
    virtual void receiveOffer(common::ByteView chunk) = 0;
    // The pasteboard holds the laptop's offered files.
    virtual bool laptopFilesOnPasteboard() const = 0;
    // Pastes the laptop's files into the folder the Finder shows.
    virtual void pasteFilesIntoFinder() = 0;
    // Item `index` of the Mac's clipboard offer `seq`.
    virtual std::optional<ClipFile> clipFile(std::uint32_t seq, int index) = 0;
};

}  // namespace tolvane
