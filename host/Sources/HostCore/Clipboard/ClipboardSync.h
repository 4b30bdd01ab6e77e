#pragma once
// Two-way clipboard sync with the companion client over the control stream
// (messages 0x5210 and 0x5211 both ways, 0x5212 to the client), one object
// per session.
//
// Mac to laptop: the pasteboard's change count is polled every 0.25 s; a
// text goes inline, an image or files are offered and the laptop fetches the
// items over the file server (clipFile). Laptop to Mac: a text goes onto the
// pasteboard; an image offer becomes a promised item fetched through a drop
// when something pastes it; a files offer becomes an item of the private
// type laptopFilesType, pasted into Finder through a drop on Cmd+V.
//
// The sync works on one serial queue (the main loop in the host); file
// listing and asking Finder run on the background executor. `lock_` guards
// the Mac's offer and the laptop's offer and image, which file-server
// threads, the control thread and pasteboard providers read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/Clipboard/ClipboardMessage.h"
#include "HostCore/Clipboard/DropStore.h"
#include "HostCore/Clipboard/FileSession.h"
#include "Platform/Finder.h"
#include "Platform/Pasteboard.h"
#include "common/Bytes.h"
#include "common/MainLoop.h"
#include "common/Scheduler.h"

namespace tolvane {

class ClipboardSync : public std::enable_shared_from_this<ClipboardSync> {
public:
    // Sends one control message (type, payload) to the client; any thread.
    using Send = std::function<void(std::uint16_t type, common::ByteView payload)>;
    // How pasted laptop files get a drop to upload into.
    struct Uplink {
        std::function<std::string(const std::vector<DropStore::Item>&, const std::filesystem::path&)> startDrop;
        std::function<bool(const std::string& id, std::chrono::duration<double> timeout)> waitForDrop;
    };
    // Makes the sync of one session; empty when this build has none.
    using Factory = std::function<std::shared_ptr<ClipboardSync>(Send send, std::optional<Uplink> uplink)>;

    // Where the sync does its work.
    struct Queue {
        // The serial queue: start, stop, the poll and both receive paths.
        std::function<void(std::function<void()>)> post;
        // The poll timer's scheduler (and the clock of the image fetch).
        common::Scheduler* scheduler = &common::systemScheduler();
        // File listing and questions to Finder, which may take long.
        std::function<void(std::function<void()>)> background;
        // `loop` for the queue, the global pool for background work.
        static Queue onLoop(common::MainLoop& loop, common::Scheduler& scheduler = common::systemScheduler());
    };

    // The pasteboard type of the laptop's offered files; its value is the
    // offer's sequence number in decimal.
    static constexpr const char* laptopFilesType = "com.brisalt.tolvane.laptop-files";
    static constexpr std::chrono::milliseconds pollInterval{250};
    static constexpr double imageWaitSeconds = 10;
    // "Korvel/Clipboard" in the user's caches folder ($XDG_CACHE_HOME, else
    // ~/.cache): fetched laptop images pass through it.
    static std::filesystem::path stagingFolder();

    static std::shared_ptr<ClipboardSync> make(Send send, std::optional<Uplink> uplink,
                                               std::shared_ptr<platform::Pasteboard> pasteboard, Queue queue,
                                               std::shared_ptr<platform::Finder> finder,
                                               std::filesystem::path staging = stagingFolder());
    // A factory for the session that makes syncs on these.
    static Factory factory(std::shared_ptr<platform::Pasteboard> pasteboard, std::shared_ptr<platform::Finder> finder,
                           Queue queue);

    ClipboardSync(Send send, std::optional<Uplink> uplink, std::shared_ptr<platform::Pasteboard> pasteboard,
                  Queue queue, std::shared_ptr<platform::Finder> finder, std::filesystem::path staging);
    ~ClipboardSync();
    ClipboardSync(const ClipboardSync&) = delete;
    ClipboardSync& operator=(const ClipboardSync&) = delete;

    // Starts the poll (what the pasteboard holds now is not sent).
    void start();
    // Stops for good: no poll, no receipts, no Mac offer; the laptop's
    // offer leaves the pasteboard (its text stays).
    void stop();
    // One 0x5210 chunk from the client.
    void receive(common::ByteView chunk);
    // One 0x5211 chunk from the client.
    void receiveOffer(common::ByteView chunk);
    // The pasteboard still holds the laptop's offered files. Any thread.
    bool laptopFilesOnPasteboard() const;
    // Pastes the laptop's files into the folder Finder pastes into.
    void pasteFilesIntoFinder();
    // Item `index` of the Mac's clipboard offer `seq`; none when that offer
    // or item is gone. Any thread.
    std::optional<ClipFile> clipFile(std::uint32_t seq, int index);

    // The pasteboard's provider for the promised laptop image.
    std::optional<common::Bytes> provideData(const std::string& type);

private:
    struct MacOffer {
        std::uint32_t seq = 0;
        std::vector<std::optional<std::filesystem::path>> sources;  // files
        std::optional<common::Bytes> imageRaw;                      // image
        std::shared_ptr<const common::Bytes> png;                   // made on the first request
    };
    struct LaptopOffer {
        std::uint32_t seq = 0;
        ClipOffer offer;
        std::int64_t changeCount = 0;
    };

    void poll();
    bool sendText(const std::string& text);
    void offerImage(const std::vector<std::string>& types);
    void offerFiles(std::vector<std::filesystem::path> urls, std::int64_t changeCount);
    void sendOffer(std::uint32_t seq, const ClipOffer& offer);
    void receiveText(const common::Bytes& chunk);
    void receiveOfferChunk(const common::Bytes& chunk);
    void pasteOnBackground(const LaptopOffer& offer);
    std::optional<common::Bytes> fetchLaptopImage();
    void finish();
    bool running() const { return timer_.active(); }

    const Send send_;
    const std::optional<Uplink> uplink_;
    const Queue queue_;
    const std::shared_ptr<platform::Pasteboard> pb_;
    const std::shared_ptr<platform::Finder> finder_;
    const std::filesystem::path staging_;

    // Queue only.
    common::Timer timer_;
    std::int64_t lastChangeCount_ = 0;
    std::uint32_t nextSeq_ = 1;
    ClipboardAssembler assembler_;
    std::optional<std::string> lastReceived_;
    std::uint32_t nextOfferSeq_ = 1;
    ClipboardAssembler offerAssembler_;

    mutable std::mutex lock_;
    std::shared_ptr<MacOffer> macOffer_;
    std::optional<LaptopOffer> laptopOffer_;
    std::optional<std::pair<std::uint32_t, common::Bytes>> laptopImage_;
};

}  // namespace tolvane
