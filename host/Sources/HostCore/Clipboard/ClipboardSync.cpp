#include "HostCore/Clipboard/ClipboardSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "HostCore/Core/Brand.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Strings.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"
#include "common/Uuid.h"

namespace tolvane {

namespace fs = std::filesystem;
using common::Bytes;
using common::ByteView;
using platform::Pasteboard;

namespace {

constexpr const char* kClipboardSyncCategory = "clipboard";

bool has(const std::vector<std::string>& types, const char* type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

Pasteboard::Item textItem(const std::string& text) {
    Pasteboard::Item item;
    item.data[Pasteboard::plainText] = Bytes(text.begin(), text.end());
    return item;
}

// An open file that closes when the last ClipFile reading it goes.
struct OpenFile {
    int fd;
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

}  // namespace

ClipboardSync::Staging ClipboardSync::stagingFolder() {
    return {common::xdgFolder("XDG_CACHE_HOME", ".cache"), fs::path(std::string(Brand::folder)) / "Clipboard"};
}

std::shared_ptr<ClipboardSync> ClipboardSync::make(Send send, std::optional<Uplink> uplink,
                                                   std::shared_ptr<Pasteboard> pasteboard, common::TaskRunner& runner,
                                                   std::shared_ptr<platform::Notifications> notices, Staging staging,
                                                   Background background) {
    return std::make_shared<ClipboardSync>(std::move(send), std::move(uplink), std::move(pasteboard), runner,
                                           std::move(notices), std::move(staging), std::move(background));
}

ClipboardSync::Factory ClipboardSync::factory(std::shared_ptr<Pasteboard> pasteboard,
                                              std::shared_ptr<platform::Notifications> notices,
                                              std::shared_ptr<common::TaskRunner> runner) {
    return [pasteboard, notices, runner](Send send, std::optional<Uplink> uplink) -> std::shared_ptr<ClipboardSync> {
        if (!pasteboard) return nullptr;
        // A session may hold its sync after the factory is gone: the sync
        // keeps its runner.
        return std::shared_ptr<ClipboardSync>(new ClipboardSync(std::move(send), std::move(uplink), pasteboard,
                                                                *runner, notices, stagingFolder()),
                                              [runner](ClipboardSync* sync) { delete sync; });
    };
}

ClipboardSync::ClipboardSync(Send send, std::optional<Uplink> uplink, std::shared_ptr<Pasteboard> pasteboard,
                             common::TaskRunner& runner, std::shared_ptr<platform::Notifications> notices,
                             Staging staging, Background background)
    : send_(std::move(send)),
      uplink_(std::move(uplink)),
      runner_(runner),
      background_(background ? std::move(background)
                             : Background([](std::function<void()> work) { common::globalPool().async(std::move(work)); })),
      pb_(std::move(pasteboard)),
      notices_(std::move(notices)),
      staging_(std::move(staging)) {}

ClipboardSync::~ClipboardSync() = default;

// ---- Lifecycle --------------------------------------------------------------

void ClipboardSync::start() {
    runner_.post([self = shared_from_this()] {
        if (self->running()) return;
        self->lastChangeCount_ = self->pb_->changeCount();
        // Cancelled on the runner (stop), so no poll runs after it.
        self->timer_ = self->runner_.postRepeating(
            pollInterval, common::bindWeak(self->weak_from_this(), &ClipboardSync::poll));
        Log::info(kClipboardSyncCategory, "syncing text, images and files with the client");
    });
}

void ClipboardSync::stop() {
    // Holds the sync until it has cleaned up: the session lets go at once.
    runner_.post([self = shared_from_this()] { self->finish(); });
}

void ClipboardSync::finish() {
    timer_.cancel();
    dropFiles();
    std::optional<LaptopOffer> laptop;
    {
        std::lock_guard guard(lock_);
        macOffer_.reset();
        laptop = laptopOffer_;
    }
    if (laptop && pb_->changeCount() == laptop->changeCount) {
        // The pasteboard still shows what can no longer be fetched.
        if (laptop->offer.kind == ClipOffer::Kind::files) {
            const auto text = pb_->string();
            pb_->clearContents();
            if (text) put(textItem(*text), "the copied text");
        } else {
            pb_->clearContents();
            if (laptop->offer.withText && lastReceived_) put(textItem(*lastReceived_), "the client's text");
        }
    }
    std::lock_guard guard(lock_);
    laptopOffer_.reset();
    laptopImage_.reset();
}

// ---- Host to laptop ---------------------------------------------------------

void ClipboardSync::poll() {
    const std::int64_t count = pb_->changeCount();
    if (count == lastChangeCount_) return;
    lastChangeCount_ = count;
    const auto types = pb_->types();
    if (has(types, Pasteboard::concealedType) || has(types, Pasteboard::transientType)) return;
    auto urls = pb_->fileURLs();
    if (!urls.empty()) {
        offerFiles(std::move(urls), count);
        return;
    }
    if (has(types, Pasteboard::png) || has(types, Pasteboard::tiff)) {
        offerImage(types);
        return;
    }
    const auto text = pb_->string();
    if (!text) return;
    if (!lastReceived_ || *lastReceived_ != *text) sendText(*text);
}

bool ClipboardSync::sendText(const std::string& text) {
    const auto chunks = ClipboardMessage::encode(nextSeq_, text);
    if (chunks.empty()) {
        Log::info(kClipboardSyncCategory, "host copied " + std::to_string(text.size()) + " bytes, over the 1 MB limit; not sent");
        return false;
    }
    Log::info(kClipboardSyncCategory,
              "host copied " + std::to_string(text.size()) + " bytes; sent as seq " + std::to_string(nextSeq_));
    ++nextSeq_;
    for (const auto& chunk : chunks) send_(ClipboardMessage::type, chunk);
    return true;
}

void ClipboardSync::offerImage(const std::vector<std::string>& types) {
    const bool isPNG = has(types, Pasteboard::png);
    auto data = pb_->data(isPNG ? Pasteboard::png : Pasteboard::tiff);
    if (!data) return;
    if (static_cast<std::int64_t>(data->size()) > ClipOffer::maxImageBytes) {
        Log::info(kClipboardSyncCategory, "host copied an image over 64 MB; not offered");
        return;
    }
    bool withText = false;
    if (const auto text = pb_->string()) {
        if (!lastReceived_ || *lastReceived_ != *text) withText = sendText(*text);
    }
    const std::uint32_t seq = nextOfferSeq_++;
    const std::size_t size = data->size();
    auto offer = std::make_shared<MacOffer>();
    offer->seq = seq;
    if (isPNG) offer->png = std::make_shared<const Bytes>(*data);
    offer->imageRaw = std::move(*data);
    {
        std::lock_guard guard(lock_);
        macOffer_ = std::move(offer);
    }
    ClipOffer announce;
    announce.kind = ClipOffer::Kind::image;
    if (isPNG) announce.size = static_cast<std::int64_t>(size);
    announce.withText = withText;
    sendOffer(seq, announce);
    Log::info(kClipboardSyncCategory, "host copied an image (" + std::to_string(size / 1024) + " KB" + (isPNG ? "" : " TIFF") +
                             "); offered as seq " + std::to_string(seq) + (withText ? " with its text" : ""));
}

void ClipboardSync::offerFiles(std::vector<fs::path> urls, std::int64_t changeCount) {
    const std::uint32_t seq = nextOfferSeq_++;
    std::weak_ptr<ClipboardSync> weak = weak_from_this();
    background_(common::bindWeak(weak, [weak, urls = std::move(urls), seq, changeCount](ClipboardSync* self) {
        auto listing = ClipOffer::list(urls);
        if (!listing) {
            Log::info(kClipboardSyncCategory, "host copied more than " + std::to_string(ClipOffer::maxItems) + " items; not offered");
            return;
        }
        self->runner_.post(common::bindWeak(weak, [listing = std::move(*listing), seq, changeCount](ClipboardSync* self) {
            if (!self->running() || self->pb_->changeCount() != changeCount) return;
            auto offer = std::make_shared<MacOffer>();
            offer->seq = seq;
            offer->sources = listing.sources;
            {
                std::lock_guard guard(self->lock_);
                self->macOffer_ = std::move(offer);
            }
            ClipOffer announce;
            announce.kind = ClipOffer::Kind::files;
            announce.items = listing.items;
            self->sendOffer(seq, announce);
            std::int64_t bytes = 0;
            for (const auto& item : listing.items) bytes += item.size;
            Log::info(kClipboardSyncCategory, "host copied " + std::to_string(listing.items.size()) + " item(s), " +
                                     std::to_string(bytes / 1000000) + " MB; offered as seq " + std::to_string(seq));
        }));
    }));
}

void ClipboardSync::sendOffer(std::uint32_t seq, const ClipOffer& offer) {
    const auto chunks = ClipboardMessage::encode(seq, offer.json());
    if (chunks.empty()) {
        Log::info(kClipboardSyncCategory, "offer " + std::to_string(seq) + " is over 1 MB of item list; not sent");
        return;
    }
    for (const auto& chunk : chunks) send_(ClipboardMessage::offerType, chunk);
}

std::optional<ClipFile> ClipboardSync::clipFile(std::uint32_t seq, int index) {
    std::unique_lock guard(lock_);
    if (!macOffer_ || macOffer_->seq != seq) return std::nullopt;
    auto offer = macOffer_;
    if (offer->imageRaw) {
        if (index != 0) return std::nullopt;
        if (!offer->png) {
            if (auto png = pb_->pngFromImage(*offer->imageRaw)) offer->png = std::make_shared<const Bytes>(std::move(*png));
        }
        auto png = offer->png;
        guard.unlock();
        if (!png) return std::nullopt;
        ClipFile file;
        file.size = static_cast<std::int64_t>(png->size());
        file.contentType = "image/png";
        file.read = [png](std::int64_t offset, int count) -> std::optional<Bytes> {
            if (offset < 0 || count < 0 || offset > static_cast<std::int64_t>(png->size()) ||
                static_cast<std::int64_t>(png->size()) - offset < count)
                return std::nullopt;
            return Bytes(png->begin() + offset, png->begin() + offset + count);
        };
        return file;
    }
    guard.unlock();
    if (index < 0 || static_cast<std::size_t>(index) >= offer->sources.size()) return std::nullopt;
    const auto& source = offer->sources[static_cast<std::size_t>(index)];
    if (!source) return std::nullopt;
    std::error_code ec;
    const auto size = fs::file_size(*source, ec);
    if (ec) return std::nullopt;
    const int fd = ::open(source->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto open = std::make_shared<OpenFile>(fd);
    ClipFile file;
    file.size = static_cast<std::int64_t>(size);
    file.contentType = "application/octet-stream";
    file.read = [open](std::int64_t offset, int count) -> std::optional<Bytes> {
        if (offset < 0 || count < 0) return std::nullopt;
        Bytes out(static_cast<std::size_t>(count));
        std::size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::pread(open->fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    };
    return file;
}

// ---- Laptop to host ---------------------------------------------------------

void ClipboardSync::receive(ByteView chunk) {
    runner_.post(common::bindWeak(weak_from_this(), [bytes = Bytes(chunk.begin(), chunk.end())](ClipboardSync* self) {
        self->receiveText(bytes);
    }));
}

void ClipboardSync::receiveOffer(ByteView chunk) {
    runner_.post(common::bindWeak(weak_from_this(), [bytes = Bytes(chunk.begin(), chunk.end())](ClipboardSync* self) {
        self->receiveOfferChunk(bytes);
    }));
}

void ClipboardSync::put(platform::Pasteboard::Item item, const char* what) {
    if (auto status = pb_->writeItem(std::move(item)); !status.ok()) {
        Log::warn(kClipboardSyncCategory, std::string("couldn't put ") + what + " on the clipboard: " + status.text());
    }
}

void ClipboardSync::receiveText(const Bytes& chunk) {
    if (!running()) return;
    auto text = assembler_.add(chunk);
    if (!text) return;
    pb_->clearContents();
    put(textItem(text->text), "the client's text");
    lastChangeCount_ = pb_->changeCount();
    lastReceived_ = text->text;
    {
        std::lock_guard guard(lock_);
        laptopOffer_.reset();
    }
    dropFiles();
    Log::info(kClipboardSyncCategory, "client sent " + std::to_string(text->text.size()) + " bytes (seq " +
                             std::to_string(text->seq) + "); on the host's clipboard now");
}

void ClipboardSync::receiveOfferChunk(const Bytes& chunk) {
    if (!running()) return;
    auto payload = offerAssembler_.addBytes(chunk);
    if (!payload) return;
    const std::uint32_t seq = payload->seq;
    auto offer = ClipOffer::parse(payload->bytes);
    if (!offer) {
        Log::warn(kClipboardSyncCategory, "client offer " + std::to_string(seq) + " didn't parse; ignored");
        return;
    }
    Pasteboard::Item item;
    if (offer->kind == ClipOffer::Kind::files) {
        std::vector<std::string> names;
        for (const auto& i : offer->items)
            if (i.path.find('/') == std::string::npos) names.push_back(i.path);
        const std::string text = common::join(names, "\r");
        item.data[Pasteboard::plainText] = Bytes(text.begin(), text.end());
        const std::string value = std::to_string(seq);
        item.data[laptopFilesType] = Bytes(value.begin(), value.end());
        item.promised = {Pasteboard::fileURL};
        std::weak_ptr<ClipboardSync> weak = weak_from_this();
        item.provider = [weak, seq](const std::string& type) -> std::optional<Bytes> {
            auto self = weak.lock();
            if (!self || type != Pasteboard::fileURL) return std::nullopt;
            return self->provideFiles(seq);
        };
        Log::info(kClipboardSyncCategory, "client copied " + std::to_string(offer->items.size()) + " item(s) (seq " +
                                              std::to_string(seq) + "); a paste in a file manager brings them over");
    } else {
        if (offer->withText && lastReceived_)
            item.data[Pasteboard::plainText] = Bytes(lastReceived_->begin(), lastReceived_->end());
        item.promised = {Pasteboard::png, Pasteboard::tiff};
        std::weak_ptr<ClipboardSync> weak = weak_from_this();
        item.provider = [weak](const std::string& type) -> std::optional<Bytes> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->provideData(type);
        };
        Log::info(kClipboardSyncCategory, "client copied an image (" + std::to_string(offer->size.value_or(0) / 1024) +
                                 " KB, seq " + std::to_string(seq) + "); promised on the host's clipboard");
    }
    dropFiles();
    pb_->clearContents();
    put(std::move(item), "the client's copy");
    lastChangeCount_ = pb_->changeCount();
    std::lock_guard guard(lock_);
    laptopOffer_ = LaptopOffer{seq, std::move(*offer), lastChangeCount_};
    laptopImage_.reset();
}

bool ClipboardSync::laptopFilesOnPasteboard() const {
    std::optional<std::int64_t> count;
    {
        std::lock_guard guard(lock_);
        if (laptopOffer_ && laptopOffer_->offer.kind == ClipOffer::Kind::files) count = laptopOffer_->changeCount;
    }
    return count && pb_->changeCount() == *count;
}

// ---- The laptop's files, pasted ---------------------------------------------

std::optional<Bytes> ClipboardSync::provideFiles(std::uint32_t seq, std::chrono::steady_clock::duration wait) {
    std::shared_ptr<Files> files;
    {
        // One paste starts the transfer; those that come meanwhile wait for it.
        std::lock_guard starting(filesStart_);
        std::optional<LaptopOffer> offer;
        {
            std::lock_guard guard(lock_);
            if (!laptopOffer_ || laptopOffer_->seq != seq || laptopOffer_->offer.kind != ClipOffer::Kind::files ||
                !uplink_) {
                return std::nullopt;
            }
            offer = laptopOffer_;
            // A failed transfer is tried again by the next paste.
            if (files_ && files_->seq == seq && files_->state != Files::State::failed) files = files_;
        }
        if (!files) files = startFiles(*offer);
        if (!files) return std::nullopt;
    }
    std::unique_lock guard(lock_);
    filesChanged_.wait_for(guard, wait, [&] { return files->state != Files::State::moving || files_ != files; });
    if (files_ != files || files->state != Files::State::ready) return std::nullopt;
    return Bytes(files->uris.begin(), files->uris.end());
}

std::shared_ptr<ClipboardSync::Files> ClipboardSync::startFiles(const LaptopOffer& offer) {
    auto files = std::make_shared<Files>();
    files->seq = offer.seq;
    files->items = offer.offer.items;
    const std::string name = "files-" + std::to_string(offer.seq) + "-" + common::uuidUpper();
    files->folder = staging_.path() / name;
    std::int64_t bytes = 0;
    for (const auto& item : files->items) bytes += item.size;
    const std::string what = std::to_string(files->items.size()) + " item(s), " + std::to_string(bytes / 1000000) + " MB";
    const auto made = makeFetchFolder(name);
    common::Status failure = made.ok() ? common::Status() : made.status();
    if (failure.ok()) {
        auto started = uplink_->startDrop(files->items, files->folder);
        if (started.ok()) {
            files->id = std::move(started).value();
        } else {
            failure = started.status();
        }
    }
    if (!failure.ok()) {
        // Only a folder made here is removed: in a refused staging folder
        // nothing is touched.
        std::error_code ec;
        if (made.ok()) fs::remove_all(files->folder, ec);
        Log::warn(kClipboardSyncCategory, "couldn't paste into " + files->folder.string() + ": " + failure.text());
        notice("The laptop's files didn't come over", "The laptop's " + what + " couldn't be received: " + failure.text());
        return nullptr;
    }
    files->startedAt = files->movedAt = runner_.scheduler().clock().now();
    const auto check = common::bindWeak(weak_from_this(), [files = std::weak_ptr<Files>(files)](ClipboardSync* self) {
        common::bindWeak(files, [self](Files* watched) { self->checkFiles(*watched); })();
    });
    files->watch = runner_.postRepeating(filesStallCheck, check);
    files->noticeAt = runner_.postDelayed(filesNoticeAfter, check);
    std::shared_ptr<Files> replaced = files;
    {
        std::lock_guard guard(lock_);
        // The offer may have left the pasteboard meanwhile.
        if (laptopOffer_ && laptopOffer_->seq == offer.seq) std::swap(files_, replaced);
    }
    if (replaced) discardFiles(replaced);
    if (replaced == files) return nullptr;
    if (uplink_->whenEnded) {
        uplink_->whenEnded(files->id, [weak = weak_from_this(), watched = std::weak_ptr<Files>(files)](bool finished) {
            auto self = weak.lock();
            if (!self) return;
            self->runner_.post(common::bindWeak(self->weak_from_this(), [watched, finished](ClipboardSync* sync) {
                common::bindWeak(watched, [sync, finished](Files* f) { sync->filesEnded(*f, finished); })();
            }));
        });
    }
    send_(ClipboardMessage::dropRequestType, ClipboardMessage::dropRequest(files->id, offer.seq));
    Log::info(kClipboardSyncCategory, "pasting the laptop's " + std::to_string(files->items.size()) + " item(s) into " +
                                          files->folder.string() + " (drop " + files->id + ")");
    return files;
}

// On the runner.
void ClipboardSync::checkFiles(Files& files) {
    std::optional<Uplink::Progress> progress;
    {
        std::lock_guard guard(lock_);
        if (files_.get() != &files || files.state != Files::State::moving) return;
    }
    progress = uplink_->progress ? uplink_->progress(files.id) : std::nullopt;
    const auto now = runner_.scheduler().clock().now();
    if (!progress) {
        endFiles(files, Files::State::failed, "the laptop withdrew them");
        return;
    }
    if (progress->done) {
        endFiles(files, Files::State::ready, {});
        return;
    }
    if (progress->received != files.received) {
        files.received = progress->received;
        files.movedAt = now;
    } else if (now - files.movedAt >= filesStall) {
        if (uplink_->cancel) uplink_->cancel(files.id);
        endFiles(files, Files::State::failed,
                 "nothing arrived for " + std::to_string(filesStall.count()) + " s");
        return;
    }
    if (!files.told && now - files.startedAt >= filesNoticeAfter) {
        files.told = true;
        const auto total = std::max<std::int64_t>(progress->total, 1);
        notice("Bringing over the laptop's files",
               std::to_string(files.items.size()) + " item(s), " + std::to_string(progress->total / 1000000) +
                   " MB; " + std::to_string(progress->received * 100 / total) +
                   "% so far. If the paste gives up, paste again once they are here.");
    }
}

// On the runner.
void ClipboardSync::filesEnded(Files& files, bool finished) {
    {
        std::lock_guard guard(lock_);
        if (files_.get() != &files || files.state != Files::State::moving) return;
    }
    if (finished) {
        endFiles(files, Files::State::ready, {});
    } else {
        endFiles(files, Files::State::failed, "the laptop withdrew them");
    }
}

// On the runner.
void ClipboardSync::endFiles(Files& files, Files::State state, const std::string& why) {
    {
        // A paste thread that replaces these files cancels the watch too.
        std::lock_guard guard(lock_);
        files.watch.cancel();
        files.noticeAt.cancel();
    }
    std::vector<fs::path> top;
    if (state == Files::State::ready) {
        for (const auto& item : files.items) {
            if (item.path.find('/') == std::string::npos) top.push_back(files.folder / item.path);
        }
    } else {
        std::error_code ec;
        fs::remove_all(files.folder, ec);
    }
    {
        std::lock_guard guard(lock_);
        if (files_.get() != &files) return;
        files.state = state;
        files.uris = Pasteboard::uriList(top);
    }
    filesChanged_.notify_all();
    const double seconds =
        std::chrono::duration<double>(runner_.scheduler().clock().now() - files.startedAt).count();
    const std::string count = std::to_string(files.items.size()) + " item(s)";
    if (state == Files::State::ready) {
        char line[128];
        std::snprintf(line, sizeof line, "the laptop's %s arrived after %.2f s", count.c_str(), seconds);
        Log::info(kClipboardSyncCategory, line);
        if (files.told) notice("The laptop's files are here", "Paste again if the first paste gave up.");
    } else {
        Log::warn(kClipboardSyncCategory, "the laptop's " + count + " didn't arrive (" + why + "); nothing was pasted");
        notice("The laptop's files didn't come over", "The paste was given up: " + why + ".");
    }
}

// On the runner.
void ClipboardSync::dropFiles() {
    std::shared_ptr<Files> files;
    {
        std::lock_guard guard(lock_);
        files = std::move(files_);
        files_.reset();
    }
    filesChanged_.notify_all();
    if (files) discardFiles(files);
}

void ClipboardSync::discardFiles(const std::shared_ptr<Files>& files) {
    bool moving;
    {
        std::lock_guard guard(lock_);
        files->watch.cancel();
        files->noticeAt.cancel();
        moving = files->state == Files::State::moving;
    }
    if (moving && uplink_ && uplink_->cancel) uplink_->cancel(files->id);
    std::error_code ec;
    fs::remove_all(files->folder, ec);
}

common::StatusOr<fs::path> ClipboardSync::makeFetchFolder(const std::string& name) const {
    // The staging folder and each folder above it up to the cache folder are
    // the user's alone, whatever was there; each fetch gets a folder of its
    // own, made here from the staging folder's descriptor and nowhere else
    // (an entry already in its place is never used).
    const auto staging = common::openPrivateFolder(staging_.base, staging_.relative);
    if (!staging.ok()) return staging.status();
    const fs::path folder = staging_.path() / name;
    const int made = ::mkdirat(*staging, name.c_str(), 0700);
    const int error = errno;
    ::close(*staging);
    if (made != 0) return common::Status::fromErrno("couldn't make " + folder.string(), error);
    return folder;
}

void ClipboardSync::notice(const std::string& title, const std::string& body) {
    if (notices_) notices_->post({filesNotice, title, body});
}

std::optional<Bytes> ClipboardSync::fetchLaptopImage() {
    std::optional<LaptopOffer> offer;
    {
        std::lock_guard guard(lock_);
        if (!laptopOffer_ || laptopOffer_->offer.kind != ClipOffer::Kind::image || !uplink_) return std::nullopt;
        offer = laptopOffer_;
        if (laptopImage_ && laptopImage_->first == offer->seq) return laptopImage_->second;
    }
    const auto made = makeFetchFolder(std::to_string(offer->seq) + "-" + common::uuidUpper());
    if (!made.ok()) {
        Log::warn(kClipboardSyncCategory, "couldn't fetch the laptop's image: " + made.status().text());
        return std::nullopt;
    }
    const fs::path folder = *made;
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{folder};

    DropStore::Item item;
    item.path = "image.png";
    item.size = offer->offer.size.value_or(0);
    auto drop = uplink_->startDrop({item}, folder);
    if (!drop.ok()) {
        Log::warn(kClipboardSyncCategory, "couldn't fetch the laptop's image: " + drop.status().text());
        return std::nullopt;
    }
    const std::string id = std::move(drop).value();
    send_(ClipboardMessage::dropRequestType, ClipboardMessage::dropRequest(id, offer->seq));
    const auto started = runner_.scheduler().clock().now();
    if (!uplink_->waitForDrop(id, std::chrono::duration<double>(imageWaitSeconds))) {
        Log::warn(kClipboardSyncCategory, "the laptop's image didn't arrive within " +
                                 std::to_string(static_cast<int>(imageWaitSeconds)) + " s; the paste gets nothing");
        return std::nullopt;
    }
    auto read = common::readFile(folder / "image.png", static_cast<std::size_t>(ClipOffer::maxImageBytes));
    if (!read) {
        Log::warn(kClipboardSyncCategory, "couldn't fetch the laptop's image: image.png couldn't be read");
        return std::nullopt;
    }
    Bytes bytes = std::move(*read);
    {
        std::lock_guard guard(lock_);
        laptopImage_ = std::make_pair(offer->seq, bytes);
    }
    const double seconds = std::chrono::duration<double>(runner_.scheduler().clock().now() - started).count();
    char line[96];
    std::snprintf(line, sizeof line, "pasted the laptop's image (%zu KB) after %.2f s", bytes.size() / 1024, seconds);
    Log::info(kClipboardSyncCategory, line);
    return bytes;
}

std::optional<Bytes> ClipboardSync::provideData(const std::string& type) {
    auto bytes = fetchLaptopImage();
    if (!bytes) return std::nullopt;
    if (type == Pasteboard::png) return bytes;
    if (type == Pasteboard::tiff) return pb_->tiffFromImage(*bytes);
    return std::nullopt;
}

}  // namespace tolvane
