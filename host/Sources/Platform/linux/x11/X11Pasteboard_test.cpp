/*
 * Runs a pasteboard against real X servers, with a second client on the same display playing the
 * other application. The usual path is: note the change count, let the peer take CLIPBOARD, wait
 * until the count has moved, and only then read. Without that wait a read could still see the
 * previous copy. The peer serves its selection from its own thread and reads on the caller's
 * thread, with a separate connection for each. It can also misbehave on purpose, which the
 * timeout, size and deadline cases use. Cases that need a server are skipped when none can be
 * started.
 */
#include "Platform/linux/x11/X11Pasteboard.h"

// gtest before Xlib: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, clang through __has_feature. The latter
// is tested in a nested #if because a preprocessor without it could not parse the call, even
// behind a defined() in the same condition.
#define X11PASTEBOARD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define X11PASTEBOARD_TEST_ASAN 1
#endif
#endif
#ifdef X11PASTEBOARD_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <atomic>
#include <map>
#include <thread>

#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/shared/ClipboardImages.h"
#include "Platform/linux/testing/PasteboardCases.h"
#include "common/Log.h"
#include "common/testing/XServer.h"

namespace tolvane::platform {
namespace {

using common::Bytes;
using common::testing::XServer;

// Waits up to 10 s for `done`, checking every 10 ms.
template <class F>
bool x11PasteboardEventually(F done) {
    // 1000 rounds of 10 ms make the 10 s; time spent inside `done` comes on top.
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, since the condition may have come true during the final sleep.
    return done();
}

// Another application on the same display: owns CLIPBOARD with some
// targets and serves them from its own thread (or never answers), and reads
// the clipboard the way a desktop application does (INCR included).
class Peer {
public:
    // Opens two connections so that each event queue has a single reader: the serving thread
    // drains the owner's, the caller drains the reader's. A failed open leaves a null pointer and
    // no windows, so ok() has to be checked before any other call.
    explicit Peer(const std::string& display) {
        owner_ = X11Connection::open(display).valueOr(nullptr);
        reader_ = X11Connection::open(display).valueOr(nullptr);
        if (!owner_ || !reader_) return;
        ownerWindow_ =
            XCreateSimpleWindow(owner_->display(), DefaultRootWindow(owner_->display()), 0, 0, 1, 1, 0, 0, 0);
        readerWindow_ =
            XCreateSimpleWindow(reader_->display(), DefaultRootWindow(reader_->display()), 0, 0, 1, 1, 0, 0, 0);
        // read() follows an INCR transfer by PropertyNotify events, which the server sends only to
        // clients that selected them. SelectionNotify needs no mask.
        XSelectInput(reader_->display(), readerWindow_, PropertyChangeMask);
        XSync(owner_->display(), False);
        XSync(reader_->display(), False);
    }
    ~Peer() {
        // The serving thread uses owner_ and stop_, so it is joined before the members go;
        // destroying a std::thread that is still joinable would also end the process.
        stop_ = true;
        if (server_.joinable()) server_.join();
    }
    bool ok() const { return owner_ && reader_; }

    enum class Mode {
        answer,
        ignore,     // requests go unanswered
        stallINCR,  // data requests start INCR and send no chunk
        endlessINCR,  // INCR, 1 MiB after every delete, never an end
        dripINCR,     // INCR, one byte every 50 ms, never an end
        hugeValue,    // one property of 32 MiB
    };

    // Chunks written by the INCR modes so far.
    std::atomic<int> chunksSent{0};

    // Takes CLIPBOARD with `targets`.
    void own(std::map<std::string, Bytes> targets, Mode mode = Mode::answer) {
        // The previous serving thread is stopped first: it shares the owner connection with this
        // call, and it still holds the old targets. The flag is cleared again before the new
        // thread starts, or that thread would leave at once.
        stop_ = true;
        if (server_.joinable()) server_.join();
        stop_ = false;
        Display* d = owner_->display();
        const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
        // A repeated own() takes the selection again with the same window. The tests expect the
        // pasteboard's change count to move for that too.
        XSetSelectionOwner(d, clipboard, ownerWindow_, CurrentTime);
        // After the round trip the server knows the new owner. Requests that arrive before the
        // thread runs stay in the connection's queue and are served from there.
        XSync(d, False);
        server_ = std::thread([this, d, targets = std::move(targets), mode] {
            while (!stop_) {
                if (owner_->broken()) {
                    // Closed on the thread that found the loss (Xlib holds its lock there).
                    owner_.reset();
                    return;
                }
                // Emptied before the poll below: events Xlib has already read into its queue no
                // longer make the socket readable, so polling first could sit on a waiting
                // request.
                while (XPending(d) > 0) {
                    XEvent e;
                    XNextEvent(d, &e);
                    if (e.type == SelectionRequest && mode != Mode::ignore) serve(d, e.xselectionrequest, targets, mode);
                    // In INCR the requestor deletes the property to ask for the next chunk. The
                    // first delete removes the INCR announcement itself, and each later one the
                    // chunk just read. These events come only because serve() selected them on the
                    // requestor's window.
                    if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete &&
                        (mode == Mode::endlessINCR || mode == Mode::dripINCR)) {
                        sendChunk(d, e.xproperty.window, e.xproperty.atom, mode);
                    }
                }
                // The 20 ms limit lets an idle thread notice stop_ soon, which bounds the join in
                // own() and the destructor.
                pollfd p{ConnectionNumber(d), POLLIN, 0};
                ::poll(&p, 1, 20);
            }
        });
    }

    // The clipboard's `target` as this client reads it; nothing when refused.
    std::optional<Bytes> read(const std::string& target, Atom* typeOut = nullptr) {
        Display* d = reader_->display();
        const Atom property = XInternAtom(d, "PEER_DATA", False);
        // Asks the owner to put the value into PEER_DATA on the reader's window. The flush is
        // needed because nothing else would send the buffered request before the wait.
        XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target.c_str(), False), property,
                          readerWindow_, CurrentTime);
        XFlush(d);
        auto notify = next(d, [&](const XEvent& e) { return e.type == SelectionNotify; });
        // No answer within the wait and a refusal (property None) both end as nothing.
        if (!notify || notify->xselection.property == None) return std::nullopt;
        Atom type = None;
        // Taking the property also deletes it. For an INCR answer that delete is the signal to
        // start sending, so it must come before the wait for the first chunk.
        Bytes bytes = takeProperty(d, property, &type);
        if (type == XInternAtom(d, "INCR", False)) {
            bytes.clear();
            incrChunks = 0;
            for (;;) {
                // Only new values count; the deletes made by takeProperty() raise events as well.
                // The INCR announcement raised a new-value event too, but an owner that writes
                // before it replies puts it ahead of SelectionNotify, so the earlier wait has
                // dropped it. Taken for a chunk, it would lead to an empty read and end the
                // transfer early.
                auto e = next(d, [&](const XEvent& ev) {
                    return ev.type == PropertyNotify && ev.xproperty.atom == property &&
                           ev.xproperty.state == PropertyNewValue;
                });
                if (!e) return std::nullopt;
                Bytes part = takeProperty(d, property, &type);
                // A zero-length chunk marks the end of the transfer. It is not counted in
                // incrChunks.
                if (part.empty()) break;
                ++incrChunks;
                bytes.insert(bytes.end(), part.begin(), part.end());
            }
        }
        if (typeOut) *typeOut = type;
        return bytes;
    }

    // Returns the target names in the owner's order, or an empty list when the request is refused
    // or goes unanswered.
    std::vector<std::string> targets() {
        Display* d = reader_->display();
        const Atom property = XInternAtom(d, "PEER_TARGETS", False);
        XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "TARGETS", False), property,
                          readerWindow_, CurrentTime);
        XFlush(d);
        auto notify = next(d, [&](const XEvent& e) { return e.type == SelectionNotify; });
        std::vector<std::string> names;
        if (!notify || notify->xselection.property == None) return names;
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is in 32-bit units, so up to 1024 atoms are fetched. If the property has a
        // type other than ATOM, n stays 0 and no names come out.
        XGetWindowProperty(d, readerWindow_, property, 0, 1024, True, XA_ATOM, &type, &format, &n, &after, &data);
        for (unsigned long i = 0; i < n; ++i) {
            // Xlib delivers format 32 data as an array of long, whatever the width of long, which
            // is why the buffer can be read as Atoms.
            char* name = XGetAtomName(d, reinterpret_cast<Atom*>(data)[i]);
            names.push_back(name);
            XFree(name);
        }
        if (data) XFree(data);
        return names;
    }

    // Non-empty chunks of the latest INCR read. A read answered in one piece leaves the earlier
    // number in place.
    int incrChunks = 0;

private:
    // Writes one chunk in answer to a delete: 1 byte after a 50 ms pause for the drip, otherwise 1
    // MiB. The pause holds up the whole serving thread. No empty chunk is ever written, so the
    // transfer has no end.
    void sendChunk(Display* d, Window requestor, Atom property, Mode mode) {
        if (mode == Mode::dripINCR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Bytes chunk(mode == Mode::dripINCR ? 1 : 1 << 20, 'x');
        XChangeProperty(d, requestor, property, XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace, chunk.data(),
                        static_cast<int>(chunk.size()));
        XFlush(d);
        // Atomic because the test reads the number while the serving thread is still counting.
        ++chunksSent;
    }

    // Answers one request. The reply starts out as a refusal, and each branch that writes the
    // property then names it in the reply; a target missing from the map therefore gets property
    // None.
    void serve(Display* d, const XSelectionRequestEvent& r, const std::map<std::string, Bytes>& targets, Mode mode) {
        const bool incr = mode == Mode::stallINCR || mode == Mode::endlessINCR || mode == Mode::dripINCR;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        char* name = XGetAtomName(d, r.target);
        const std::string target = name;
        XFree(name);
        // TARGETS is answered properly in the misbehaving modes as well, so the pasteboard learns
        // of a type and goes on to ask for its data.
        if (target == "TARGETS") {
            std::vector<Atom> atoms;
            for (const auto& [t, bytes] : targets) atoms.push_back(XInternAtom(d, t.c_str(), False));
            XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
            reply.property = r.property;
        } else if (auto it = targets.find(target); it != targets.end() && mode == Mode::hugeValue) {
            // Eight pieces of 4 MiB build a single property of 32 MiB. The first replaces whatever
            // was there and the rest append; the requestor hears of it only when it is complete.
            const Bytes part(4 << 20, 'h');
            for (int i = 0; i < 8; ++i) {
                XChangeProperty(d, r.requestor, r.property, r.target, 8, i == 0 ? PropModeReplace : PropModeAppend,
                                part.data(), static_cast<int>(part.size()));
            }
            reply.property = r.property;
        } else if (auto it = targets.find(target); it != targets.end() && incr) {
            // The size announced is small; what follows is not.
            if (mode != Mode::stallINCR) XSelectInput(d, r.requestor, PropertyChangeMask);
            // The announcement is a single format 32 item, which Xlib takes as a long. The delete
            // events were selected before it is written; selected later, the requestor's first
            // delete could be missed and no chunk would ever go out.
            long size = static_cast<long>(it->second.size());
            XChangeProperty(d, r.requestor, r.property, XInternAtom(d, "INCR", False), 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            reply.property = r.property;
        } else if (auto it = targets.find(target); it != targets.end()) {
            XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace, it->second.data(),
                            static_cast<int>(it->second.size()));
            reply.property = r.property;
        }
        // Sent after the property is written, on the same connection, so the requestor finds the
        // value in place when the event arrives. With an event mask of 0 it goes to the client
        // that created the window.
        XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }

    template <class Match>
    static std::optional<XEvent> next(Display* d, Match match) {
        // Returns the first event that matches and discards those before it, so callers must wait
        // for events in the order they arrive. The 5 s run anew after each wakeup: they limit
        // silence on the connection, not the whole wait.
        for (;;) {
            while (XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                if (match(e)) return e;
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
        }
    }

    // Reads up to 2^24 units of 4 bytes, 64 MiB, and deletes the property if that was all of it.
    // Formats other than 8 give empty bytes but still report their type, which is how read()
    // recognises an INCR announcement.
    Bytes takeProperty(Display* d, Atom property, Atom* type) {
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, readerWindow_, property, 0, 1 << 24, True, AnyPropertyType, type, &format, &n, &after,
                           &data);
        Bytes out;
        if (data && format == 8) out.assign(data, data + n);
        if (data) XFree(data);
        return out;
    }

    // Belongs to the serving thread while that runs; own() touches it only between two such
    // threads.
    std::unique_ptr<X11Connection> owner_;
    std::unique_ptr<X11Connection> reader_;
    Window ownerWindow_ = 0;
    Window readerWindow_ = 0;
    std::thread server_;
    std::atomic<bool> stop_{false};
};

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A small RGBA image as PNG.
Bytes testPNG(std::uint32_t w, std::uint32_t h) {
    images::Rgba rgba;
    rgba.width = w;
    rgba.height = h;
    rgba.pixels.resize(std::size_t(w) * h * 4);
    // Gives all four channels, alpha included, changing values. Byte 40 is 280 + 13 = 293, stored
    // as 37 because only the low 8 bits remain.
    for (std::size_t i = 0; i < rgba.pixels.size(); ++i) rgba.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 3);
    return *images::encodePNG(rgba);
}

// Gives each test a fresh X server, a peer and a pasteboard on the same display.
class X11PasteboardTest : public ::testing::Test {
protected:
    // How long another client may be silent: short, so that the cases with
    // an owner that never answers stay quick, yet long enough for a peer
    // reading a transfer in steps on a busy machine.
    static constexpr std::chrono::milliseconds kSilence{1500};

    void SetUp() override {
        std::string why;
        server_ = XServer::start(XServer::Options{}, &why);
        if (!server_) GTEST_SKIP() << why;
        peer_ = std::make_unique<Peer>(server_->displayName());
        ASSERT_TRUE(peer_->ok());
        X11Pasteboard::Options options;
        // Only the silence limit is shortened; the size cap and the deadline keep their defaults.
        options.timeout = kSilence;
        pb_ = std::make_unique<X11Pasteboard>(server_->displayName(), options);
        ASSERT_TRUE(pb_->connected());
    }

    // Declared first and so destroyed last: the pasteboard and the peer close their connections
    // while the server is still there.
    std::unique_ptr<XServer> server_;
    std::unique_ptr<Peer> peer_;
    std::unique_ptr<X11Pasteboard> pb_;
};

TEST_F(X11PasteboardTest, ReadsTextImagesAndFilesAnotherClientCopied) {
    const auto start = pb_->changeCount();
    peer_->own({{"UTF8_STRING", bytes("gr\xC3\xBC\xC3\x9F dich")}, {"STRING", bytes("latin")}});
    ASSERT_TRUE(x11PasteboardEventually([&] { return pb_->changeCount() > start; }));
    // Two text targets count as one type, and the UTF-8 one is the one read: "latin" must not show
    // up.
    EXPECT_EQ(pb_->types(), std::vector<std::string>{Pasteboard::plainText});
    EXPECT_EQ(pb_->string(), "gr\xC3\xBC\xC3\x9F dich");
    EXPECT_TRUE(pb_->fileURLs().empty());

    // Latin-1 only: converted to UTF-8.
    auto count = pb_->changeCount();
    peer_->own({{"STRING", Bytes{'c', 'a', 'f', 0xE9}}});
    ASSERT_TRUE(x11PasteboardEventually([&] { return pb_->changeCount() > count; }));
    EXPECT_EQ(pb_->string(), "caf\xC3\xA9");

    // A password manager's copy is marked concealed.
    count = pb_->changeCount();
    peer_->own({{"UTF8_STRING", bytes("hunter2")}, {"x-kde-passwordManagerHint", bytes("secret")}});
    ASSERT_TRUE(x11PasteboardEventually([&] { return pb_->changeCount() > count; }));
    EXPECT_EQ(pb_->types(), (std::vector<std::string>{Pasteboard::plainText, Pasteboard::concealedType}));

    const Bytes png = testPNG(64, 48);
    count = pb_->changeCount();
    peer_->own({{"image/png", png}, {"UTF8_STRING", bytes("a picture")}});
    ASSERT_TRUE(x11PasteboardEventually([&] { return pb_->changeCount() > count; }));
    // The image comes first although the peer lists its text first: its map sorts "UTF8_STRING"
    // before "image/png".
    EXPECT_EQ(pb_->types(), (std::vector<std::string>{Pasteboard::png, Pasteboard::plainText}));
    EXPECT_EQ(pb_->data(Pasteboard::png), png);
    // The TIFF the image is handed on as decodes to the same pixels.
    auto tiff = pb_->tiffFromImage(png);
    ASSERT_TRUE(tiff);
    EXPECT_EQ(images::decode(*tiff)->pixels, images::decode(png)->pixels);
    // Encoded bytes can be compared here because both sides encode the same pixels with the same
    // encoder.
    EXPECT_EQ(pb_->pngFromImage(*tiff), images::encodePNG(*images::decode(png)));

    count = pb_->changeCount();
    // Both targets name the same two files, which must come back once each. The "#" line is passed
    // over and %20 becomes a space.
    peer_->own({{"text/uri-list", bytes("# two files\r\nfile:///home/u/a%20b.txt\r\nfile:///home/u/c.png\r\n")},
                {"x-special/gnome-copied-files", bytes("copy\nfile:///home/u/a%20b.txt\nfile:///home/u/c.png")}});
    ASSERT_TRUE(x11PasteboardEventually([&] { return pb_->changeCount() > count; }));
    EXPECT_EQ(pb_->fileURLs(), (std::vector<std::filesystem::path>{"/home/u/a b.txt", "/home/u/c.png"}));
    EXPECT_EQ(pb_->types(), std::vector<std::string>{Pasteboard::fileURL});

    // A file manager that offers only its own target.
    count = pb_->changeCount();
    // The first line of this format is the action, here "cut", and must not be taken for a file.
    peer_->own({{"x-special/gnome-copied-files", bytes("cut\nfile:///srv/x")}});
    ASSERT_TRUE(x11PasteboardEventually([&] { return pb_->changeCount() > count; }));
    EXPECT_EQ(pb_->fileURLs(), std::vector<std::filesystem::path>{"/srv/x"});
}

TEST_F(X11PasteboardTest, ServesWhatThisProcessCopiedTextImagesOverINCRAndFiles) {
    const auto count = pb_->clearContents();
    EXPECT_GT(count, 0);
    Pasteboard::Item text;
    text.data[Pasteboard::plainText] = bytes("from the laptop: \xE2\x82\xAC 5");
    text.data["com.example.private"] = bytes("stays here");
    ASSERT_TRUE(pb_->writeItem(text).ok());
    // Only taking the clipboard moves the count, not filling it, so the number clearContents()
    // returned still identifies this copy.
    EXPECT_EQ(pb_->changeCount(), count);
    const auto offered = peer_->targets();
    for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "text/plain;charset=utf-8"})
        EXPECT_NE(std::find(offered.begin(), offered.end(), t), offered.end()) << t;
    // A type without an X name is not offered to other clients, and the concealed marker appears
    // only when an item carries it.
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "com.example.private"), offered.end());
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "x-kde-passwordManagerHint"), offered.end());
    EXPECT_EQ(peer_->read("UTF8_STRING"), bytes("from the laptop: \xE2\x82\xAC 5"));
    // STRING is Latin-1, which has no euro sign, so its three UTF-8 bytes become a single "?".
    EXPECT_EQ(peer_->read("STRING"), (Bytes{'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ', 'l',
                                            'a', 'p', 't', 'o', 'p', ':', ' ', '?', ' ', '5'}));
    // Our own copy reads back from memory, private types included.
    EXPECT_EQ(pb_->data("com.example.private"), bytes("stays here"));

    // 5 MB promised: the provider is asked once a client pastes, then INCR.
    Bytes big(5 * 1024 * 1024);
    // Takes bits 13 to 20 of the product, so neighbouring bytes differ: byte 0 is 0 and byte 1 is
    // 187. Chunks joined a few bytes off would not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    std::atomic<int> asked{0};
    pb_->clearContents();
    Pasteboard::Item image;
    image.promised = {Pasteboard::png};
    // Runs on a worker thread of the pasteboard, hence the atomic counter. It refers to locals of
    // this test, which have to outlive the paste.
    image.provider = [&](const std::string& type) -> std::optional<Bytes> {
        ++asked;
        return type == Pasteboard::png ? std::optional<Bytes>(big) : std::nullopt;
    };
    ASSERT_TRUE(pb_->writeItem(image).ok());
    Atom type = 0;
    auto got = peer_->read("image/png", &type);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), big.size());
    EXPECT_TRUE(*got == big);
    EXPECT_GT(peer_->incrChunks, 1);
    // One paste asks the provider once, however many chunks the answer takes.
    EXPECT_EQ(asked.load(), 1);

    pb_->clearContents();
    Pasteboard::Item files;
    // Bytes outside ASCII are escaped one by one, so each "\xC3\xA9" becomes %C3%A9, and the space
    // becomes %20.
    files.data[Pasteboard::fileURL] = bytes(X11Pasteboard::uriList({"/tmp/r\xC3\xA9sum\xC3\xA9 1.pdf", "/tmp/b"}));
    ASSERT_TRUE(pb_->writeItem(files).ok());
    EXPECT_EQ(peer_->read("text/uri-list"), bytes("file:///tmp/r%C3%A9sum%C3%A9%201.pdf\r\nfile:///tmp/b\r\n"));
    // Same files, other framing: an action line first, plain line feeds, and none after the last
    // entry.
    EXPECT_EQ(peer_->read("x-special/gnome-copied-files"),
              bytes("copy\nfile:///tmp/r%C3%A9sum%C3%A9%201.pdf\nfile:///tmp/b"));
    EXPECT_EQ(pb_->fileURLs(), (std::vector<std::filesystem::path>{"/tmp/r\xC3\xA9sum\xC3\xA9 1.pdf", "/tmp/b"}));

    // Another client copying ends this process's copy.
    const auto before = pb_->changeCount();
    peer_->own({{"UTF8_STRING", bytes("theirs")}});
    ASSERT_TRUE(x11PasteboardEventually([&] { return pb_->changeCount() > before; }));
    EXPECT_EQ(pb_->string(), "theirs");
}

TEST_F(X11PasteboardTest, PassesTheCasesOfEveryPasteboard) {
    testing::ClipboardPeer peer;
    // Lets the shared cases drive this peer. It returns once the pasteboard has noticed the new
    // owner, so a case can read right away; false means the count did not move in time.
    peer.copy = [&](const std::string& format, const Bytes& body, bool answers) {
        const auto count = pb_->changeCount();
        peer_->own({{format, body}}, answers ? Peer::Mode::answer : Peer::Mode::ignore);
        return x11PasteboardEventually([&] { return pb_->changeCount() > count; });
    };
    peer.paste = [&](const std::string& format) { return peer_->read(format); };
    testing::expectPasteboardCases(*pb_, peer, kSilence);
}

TEST_F(X11PasteboardTest, AnOwnerThatNeverAnswersTimesOut) {
    const auto count = pb_->changeCount();
    peer_->own({{"UTF8_STRING", bytes("never sent")}}, Peer::Mode::ignore);
    ASSERT_TRUE(x11PasteboardEventually([&] { return pb_->changeCount() > count; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(pb_->types().empty());
    EXPECT_FALSE(pb_->string());
    // Two calls that each wait out the 1.5 s silence take 3 s. Four timeouts in a row would take 6
    // s and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The heap bytes the process holds now (freed blocks that a sanitizer keeps
// in quarantine do not count).
std::size_t liveHeapBytes() {
#ifdef X11PASTEBOARD_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The most heap the process held while `work` ran, above what it held before.
template <class F>
std::size_t peakHeapGrowth(F work) {
    // Samples the process's heap every 200 µs from a second thread while `work` runs on this one.
    // The figure covers the whole process, so the peer's own buffers are part of it, and a spike
    // between two samples can be missed.
    const std::size_t before = liveHeapBytes();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{before};
    std::thread sampler([&] {
        while (!done) {
            const std::size_t now = liveHeapBytes();
            // A plain compare and store is enough, since the sampler is the only thread that
            // writes `peak` once it runs.
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    work();
    done = true;
    sampler.join();
    return peak > before ? peak - before : 0;
}

// A hostile owner on the same display cannot grow the host: every read
// stops at its size cap or its deadline, logs once and keeps nothing.
TEST(X11PasteboardBounds, HostileOwnersAreCutOffAtTheCapOrTheDeadline) {
    std::string why;
    auto server = XServer::start(XServer::Options{}, &why);
    if (!server) GTEST_SKIP() << why;
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        Peer::Mode mode;
        milliseconds deadline;
        const char* line;  // the one warning
        int maxChunks;     // what the owner got to send before the read stopped
    };
    // With the 8 MiB cap, eight 1 MiB chunks just fit and the ninth goes over, hence 9. The huge
    // value uses no chunks at all. The drip manages about 20 bytes in its 1 s, one every 50 ms,
    // and 40 leaves room.
    const Case cases[] = {
        {"endless INCR", Peer::Mode::endlessINCR, milliseconds(60000), "sent more than 8 MB for UTF8_STRING; not read",
         9},
        {"one huge value", Peer::Mode::hugeValue, milliseconds(60000), "sent more than 8 MB for UTF8_STRING; not read",
         0},
        {"a drip that never ends", Peer::Mode::dripINCR, milliseconds(1000),
         "took longer than 1 s to send UTF8_STRING; given up", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X11Pasteboard::Options options;
        // Well above the drip's deadline, so that read ends by its total time and not because the
        // owner fell silent.
        options.timeout = milliseconds(20000);
        options.maxBytes = std::size_t(8) << 20;
        options.deadline = c.deadline;
        X11Pasteboard pb(server->displayName(), options);
        Peer peer(server->displayName());
        ASSERT_TRUE(peer.ok());
        Log::Capture log;
        const auto count = pb.changeCount();
        peer.own({{"UTF8_STRING", bytes("small")}}, c.mode);
        ASSERT_TRUE(x11PasteboardEventually([&] { return pb.changeCount() > count; }));
        const std::size_t growth = peakHeapGrowth([&] {
            // Asking for the types succeeds because only the data is oversized or endless.
            // string() and data() then both ask for the same value, yet the chunk limit below has
            // room for just one transfer, so the second call must not start it again.
            EXPECT_EQ(pb.types(), std::vector<std::string>{Pasteboard::plainText});
            EXPECT_FALSE(pb.string());
            EXPECT_FALSE(pb.data(Pasteboard::plainText));
        });
        EXPECT_LE(peer.chunksSent.load(), c.maxChunks);
        // The cap, the chunk under way and the growth of the buffer; reading
        // the 32 MiB value (or an endless stream) would show here.
        EXPECT_LT(growth, std::size_t(24) << 20);
        // Two failed reads of the same copy leave a single warning.
        EXPECT_EQ(log.count(c.line), 1u);
        // The owner is left waiting; the pasteboard goes on with the next copy.
        const auto stuck = peer.chunksSent.load();
        std::this_thread::sleep_for(milliseconds(200));
        // One more chunk is allowed for a write already under way when the read stopped. In 200 ms
        // a drip still being read would have sent about four.
        EXPECT_LE(peer.chunksSent.load(), stuck + 1);
        Peer next(server->displayName());
        const auto again = pb.changeCount();
        next.own({{"UTF8_STRING", bytes("after")}});
        ASSERT_TRUE(x11PasteboardEventually([&] { return pb.changeCount() > again; }));
        EXPECT_EQ(pb.string(), "after");
    }
}

TEST_F(X11PasteboardTest, TheServerGoingAwayMidTransferGivesNothingAndNoHang) {
    const auto count = pb_->changeCount();
    // The peer announces INCR and then sends nothing, which keeps string() waiting for the first
    // chunk.
    peer_->own({{"UTF8_STRING", bytes("half")}}, Peer::Mode::stallINCR);
    ASSERT_TRUE(x11PasteboardEventually([&] { return pb_->changeCount() > count; }));
    // The server dies while the pasteboard waits for the first chunk.
    std::thread killer([&] {
        // The kill comes from another thread because string() blocks this one. 100 ms gives the
        // read time to get under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server_->kill();
    });
    const auto before = pb_->changeCount();
    EXPECT_FALSE(pb_->string());
    killer.join();
    EXPECT_TRUE(pb_->types().empty());
    EXPECT_TRUE(x11PasteboardEventually([&] { return !pb_->connected(); }));
    // The server is still down at this point, so the count has to move on the loss itself and not
    // just on a later reconnection.
    EXPECT_GT(pb_->changeCount(), before);

    // This process's own copy still works in memory meanwhile.
    pb_->clearContents();
    Pasteboard::Item text;
    text.data[Pasteboard::plainText] = bytes("kept");
    ASSERT_TRUE(pb_->writeItem(text).ok());
    EXPECT_EQ(pb_->string(), "kept");
}

// A pasteboard whose first connection fails (the server not there yet, or
// too busy to answer in time) connects by itself once it can: nothing need
// call it first, and another client's copy then moves its change count,
// which is all that a caller watching the clipboard looks at.
TEST(X11PasteboardFirstConnection, AServerThatComesLaterIsConnectedToByItself) {
    std::string why;
    auto server = XServer::start(XServer::Options{}, &why);
    if (!server) GTEST_SKIP() << why;
    // Starting and then killing a server yields a display name that nobody answers on but that
    // restart() can bring back.
    server->kill();
    X11Pasteboard pb(server->displayName(), {});
    EXPECT_FALSE(pb.connected());
    ASSERT_TRUE(server->restart(&why)) << why;
    // connected() is the only call made on the pasteboard here, so the connection has to come from
    // its own retries.
    ASSERT_TRUE(x11PasteboardEventually([&] { return pb.connected(); }));
    Peer peer(server->displayName());
    ASSERT_TRUE(peer.ok());
    const auto count = pb.changeCount();
    peer.own({{"UTF8_STRING", bytes("copied later")}});
    ASSERT_TRUE(x11PasteboardEventually([&] { return pb.changeCount() > count; }));
    EXPECT_EQ(pb.string(), "copied later");
}

TEST(X11PasteboardURIs, MalformedListsKeepTheGoodLines) {
    // Two lines survive: a file URI without a host and one with "localhost". Dropped are a bad
    // escape, an escape cut short, another scheme, another machine's file, a line with no scheme,
    // an encoded NUL (which no path can hold), the comment and the empty line.
    const std::string body =
        "file:///ok/one\r\n"
        "file:///bad%zzescape\r\n"
        "file:///cut%2\r\n"
        "http://example.com/x\r\n"
        "file://otherhost/etc/passwd\r\n"
        "file://localhost/ok/two\r\n"
        "relative/path\r\n"
        "file:///nul%00byte\r\n"
        "# comment\r\n"
        "\r\n";
    EXPECT_EQ(X11Pasteboard::parseURIList(body), (std::vector<std::filesystem::path>{"/ok/one", "/ok/two"}));
    // The explicit length 9 keeps the NUL and the byte after it; without it the string would stop
    // after "garbage".
    EXPECT_TRUE(X11Pasteboard::parseURIList(std::string("garbage\0\xff", 9)).empty());
    // A "%" in a name has to be escaped itself, as %25. Left bare, "%c" would read back as a
    // malformed escape and the line would be dropped.
    const std::vector<std::filesystem::path> paths = {"/a b/%c", "/\xE2\x82\xAC"};
    EXPECT_EQ(X11Pasteboard::parseURIList(X11Pasteboard::uriList(paths)), paths);
}

TEST(X11PasteboardImages, DecodeFailuresAreNothing) {
    // Converting images works on bytes in hand, so no X server is started for this test.
    X11Pasteboard pb(":65001");
    EXPECT_FALSE(pb.pngFromImage(bytes("not an image")));
    Bytes truncated = testPNG(8, 8);
    // Half the file still begins with a valid PNG signature, so the failure has to come from
    // noticing that the rest is gone.
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(pb.tiffFromImage(truncated));
}

}  // namespace
}  // namespace tolvane::platform
