#pragma once
// Two-way clipboard sync with the companion client over the control stream
// (messages 0x5210 and 0x5211 both ways, 0x5212 to the client), one object
// per session.
//
// Host to laptop: the pasteboard's change count is polled every 0.25 s; a
// text goes inline, an image or files are offered and the laptop fetches the
// items over the file server (clipFile). Laptop to host: a text goes onto the
// pasteboard; an image offer becomes a promised item fetched through a drop
// when something pastes it; a files offer becomes an item with the names as
// text, the private type laptopFilesType and promised file URLs. The first
// paste that asks for the URLs (any file manager's own paste) brings the
// files over through a drop into a fresh folder under the staging folder and
// is answered with their URLs once every file is whole, so the file manager
// copies finished files only. A transfer that outlasts the paste's patience
// goes on; a notice says when the files are ready to be pasted again. One
// that fails, is withdrawn by the laptop or stalls leaves nothing behind,
// and a notice says so.
//
// The sync lives on one runner of its own in the host (reading another
// program's copy may wait for that program): start, stop, both receive paths,
// the poll and the watch over the laptop's files on their way, timers of that
// runner; the drop store's word that the files' drop ended is posted to it.
// File listing runs in the background (the global pool); a
// paste's provider waits on the pasteboard's thread. `lock_` guards the host's
// offer, the laptop's offer, image and files, which file-server threads, the
// control thread and pasteboard providers read.

#include <chrono>
#include <condition_variable>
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
#include "Platform/Notifications.h"
#include "Platform/Pasteboard.h"
#include "common/Bytes.h"
#include "common/Status.h"
#include "common/TaskRunner.h"
#include "common/Scheduler.h"

namespace tolvane {

class ClipboardSync : public std::enable_shared_from_this<ClipboardSync> {
public:
    // Sends one control message (type, payload) to the client; any thread.
    using Send = std::function<void(std::uint16_t type, common::ByteView payload)>;
    // How pasted laptop files get a drop to upload into.
    struct Uplink {
        // How far a drop has come; none once it is gone (cancelled, expired).
        struct Progress {
            std::int64_t received = 0;
            std::int64_t total = 0;
            bool done = false;
        };
        // A drop into the folder: its identifier, or the status that says why
        // the store refused it.
        std::function<common::StatusOr<std::string>(const std::vector<DropStore::Item>&, const std::filesystem::path&)>
            startDrop;
        std::function<bool(const std::string& id, std::chrono::duration<double> timeout)> waitForDrop;
        std::function<std::optional<Progress>(const std::string& id)> progress;
        // Gives a drop up (its unfinished files are deleted); one already
        // gone is no error.
        std::function<void(const std::string& id)> cancel;
        // Calls `ended` once when the drop ends (true: finished), on any thread.
        std::function<void(const std::string& id, std::function<void(bool finished)> ended)> whenEnded;
    };
    // Makes the sync of one session; empty when this build has none.
    using Factory = std::function<std::shared_ptr<ClipboardSync>(Send send, std::optional<Uplink> uplink)>;

    // Runs work that may take long (listing copied files) off the sync's
    // runner; empty: the global pool.
    using Background = std::function<void(std::function<void()>)>;

    // The pasteboard type of the laptop's offered files; its value is the
    // offer's sequence number in decimal.
    static constexpr const char* laptopFilesType = "com.brisalt.tolvane.laptop-files";
    static constexpr std::chrono::milliseconds pollInterval{250};
    static constexpr double imageWaitSeconds = 10;
    // How long a paste of the laptop's files is held while they come over
    // (file managers give up on a paste after about half a minute).
    static constexpr std::chrono::seconds filesAnswerWait{25};
    // A transfer of the laptop's files without progress for this long is
    // given up.
    static constexpr std::chrono::seconds filesStall{30};
    // The drop store says when a transfer ends; its progress is looked at
    // this often for a stall, and once after `filesNoticeAfter` to tell the
    // person that it is under way.
    static constexpr std::chrono::seconds filesStallCheck{5};
    static constexpr std::chrono::seconds filesNoticeAfter{2};
    // The notice's identifier.
    static constexpr const char* filesNotice = "laptop-files";
    // Where fetched laptop images and pasted laptop files pass through:
    // `relative` below `base`.
    struct Staging {
        std::filesystem::path base;
        std::filesystem::path relative;
        std::filesystem::path path() const { return base / relative; }
    };
    // "Korvel/Clipboard" in the user's caches folder ($XDG_CACHE_HOME, else
    // ~/.cache). Each of its folders, "Korvel" too, is the user's alone
    // (checked before each use from a descriptor of the folder above it, with
    // openat: a link, a file or another user's folder in its place is
    // refused); each fetch or paste has a fresh 0700 folder in it, made from
    // its descriptor (mkdirat), whose files are 0600.
    static Staging stagingFolder();

    // A sync that lives on `runner` (its timers run on the runner's
    // scheduler), which must outlive it.
    static std::shared_ptr<ClipboardSync> make(Send send, std::optional<Uplink> uplink,
                                               std::shared_ptr<platform::Pasteboard> pasteboard,
                                               common::TaskRunner& runner,
                                               std::shared_ptr<platform::Notifications> notices,
                                               Staging staging = stagingFolder(),
                                               Background background = {});
    // A factory for the session that makes syncs on these; every sync keeps
    // `runner` until it is gone.
    static Factory factory(std::shared_ptr<platform::Pasteboard> pasteboard,
                           std::shared_ptr<platform::Notifications> notices,
                           std::shared_ptr<common::TaskRunner> runner);

    ClipboardSync(Send send, std::optional<Uplink> uplink, std::shared_ptr<platform::Pasteboard> pasteboard,
                  common::TaskRunner& runner, std::shared_ptr<platform::Notifications> notices,
                  Staging staging, Background background = {});
    ~ClipboardSync();
    ClipboardSync(const ClipboardSync&) = delete;
    ClipboardSync& operator=(const ClipboardSync&) = delete;

    // Starts the poll (what the pasteboard holds now is not sent).
    void start();
    // Stops for good: no poll, no receipts, no host offer; the laptop's
    // offer leaves the pasteboard (its text stays), and files on their way
    // are given up.
    void stop();
    // One 0x5210 chunk from the client.
    void receive(common::ByteView chunk);
    // One 0x5211 chunk from the client.
    void receiveOffer(common::ByteView chunk);
    // The pasteboard still holds the laptop's offered files. Any thread.
    bool laptopFilesOnPasteboard() const;
    // Item `index` of the host's clipboard offer `seq`; none when that offer
    // or item is gone. Any thread.
    std::optional<ClipFile> clipFile(std::uint32_t seq, int index);

    // The pasteboard's provider for the promised laptop image.
    std::optional<common::Bytes> provideData(const std::string& type);
    // The pasteboard's provider for the laptop's files of offer `seq`: their
    // URL list once they are here; nothing when they fail or take longer
    // than `wait`. Blocks the calling thread (never the sync's runner).
    std::optional<common::Bytes> provideFiles(std::uint32_t seq,
                                              std::chrono::steady_clock::duration wait = filesAnswerWait);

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
    // The laptop's files of one offer on their way into the staging folder.
    struct Files {
        enum class State { moving, ready, failed };
        std::uint32_t seq = 0;
        std::vector<DropStore::Item> items;
        std::filesystem::path folder;
        std::string id;
        State state = State::moving;
        std::string uris;
        std::int64_t received = -1;
        common::SteadyTime startedAt{};
        common::SteadyTime movedAt{};
        bool told = false;  // the person knows it is under way
        common::Timer watch;   // the stall check
        common::Timer noticeAt;
    };
    std::shared_ptr<Files> startFiles(const LaptopOffer& offer);
    void checkFiles(Files& files);
    // The drop store's word that the files' drop ended.
    void filesEnded(Files& files, bool finished);
    void endFiles(Files& files, Files::State state, const std::string& why);
    // Drops the files of an offer that is no longer on the pasteboard.
    void dropFiles();
    // Writes `item` to the pasteboard; a refusal is logged, naming `what`.
    void put(platform::Pasteboard::Item item, const char* what);
    // Gives a transfer up and removes its folder.
    void discardFiles(const std::shared_ptr<Files>& files);
    void notice(const std::string& title, const std::string& body);
    // Makes the staging folder private (see common::openPrivateFolder) and
    // a fresh 0700 folder `name` in it; its path.
    common::StatusOr<std::filesystem::path> makeFetchFolder(const std::string& name) const;
    std::optional<common::Bytes> fetchLaptopImage();
    void finish();
    bool running() const { return timer_.active(); }

    const Send send_;
    const std::optional<Uplink> uplink_;
    common::TaskRunner& runner_;
    const Background background_;
    const std::shared_ptr<platform::Pasteboard> pb_;
    const std::shared_ptr<platform::Notifications> notices_;
    const Staging staging_;

    // On the runner only.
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
    std::shared_ptr<Files> files_;
    std::condition_variable filesChanged_;
    std::mutex filesStart_;  // taken before lock_, never under it
};

}  // namespace tolvane
