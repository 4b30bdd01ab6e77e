/*
 * Holds the list of pinned laptop keys in memory and mirrors it to a JSON file. pin() and remove()
 * follow one path: edit the list, save a copy, then run the change callback. changeLock_ is held
 * for that whole path so that changes reach the file one after another, while lock_ covers just
 * the short accesses to the list and the callback, so readers don't wait for the disk. Where both
 * are needed, changeLock_ is taken first.
 */
#include "HostCore/Roamwise/RoamwisePins.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include "HostCore/Roamwise/RoamwiseAgentRecords.h"
#include "HostCore/Roamwise/RoamwiseError.h"
#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "common/Files.h"

namespace tolvane {

using Json = nlohmann::json;

// A missing, unreadable or undecodable file raises no error; the list simply starts empty.
RoamwisePins::RoamwisePins(std::filesystem::path file) : file_(std::move(file)) {
    // The list of a few laptops; a file far larger is not ours.
    if (const auto text = common::readTextFile(file_, 4u << 20))
        if (auto list = decode(*text)) all_ = std::move(*list);
}

std::shared_ptr<RoamwisePins> RoamwisePins::inStateFolder(const std::filesystem::path& directory) {
    return std::make_shared<RoamwisePins>(directory / fileName);
}

// An entry without a name gets no "name" member at all, and decode() reads its absence back as no
// name.
std::string RoamwisePins::encode(const std::vector<RoamwisePeer>& list) {
    Json a = Json::array();
    for (const auto& p : list) {
        Json o = {{"deviceID", p.deviceID},
                  {"fingerprint", p.fingerprint},
                  {"pinnedAt", DateCoding::format(p.pinnedAt)},
                  {"publicKey", p.publicKey}};
        if (p.name) o["name"] = *p.name;
        a.push_back(std::move(o));
    }
    return a.dump(2);
}

// All or nothing: a single entry with a missing field, a wrong type or a bad date rejects the
// whole list rather than dropping that laptop quietly.
std::optional<std::vector<RoamwisePeer>> RoamwisePins::decode(std::string_view text) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests.
    const Json a = Json::parse(text, nullptr, false);
    if (a.is_discarded() || !a.is_array()) return std::nullopt;
    std::vector<RoamwisePeer> list;
    for (const auto& o : a) {
        if (!o.is_object()) return std::nullopt;
        auto str = [&](const char* key) -> std::optional<std::string> {
            const auto it = o.find(key);
            if (it == o.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        const auto fingerprint = str("fingerprint"), deviceID = str("deviceID"), publicKey = str("publicKey"),
                   pinnedAt = str("pinnedAt");
        if (!fingerprint || !deviceID || !publicKey || !pinnedAt) return std::nullopt;
        const auto date = DateCoding::plain(*pinnedAt);
        if (!date) return std::nullopt;
        RoamwisePeer p{*fingerprint, *deviceID, *publicKey, std::nullopt, *date};
        if (const auto it = o.find("name"); it != o.end() && !it->is_null()) {
            if (!it->is_string()) return std::nullopt;
            p.name = it->get<std::string>();
        }
        list.push_back(std::move(p));
    }
    return list;
}

common::Status RoamwisePins::save(const std::vector<RoamwisePeer>& list) const {
    const std::string text = encode(list);
    if (!common::writeFileAtomically(file_, common::view(text), 0600))
        return common::Status::fromErrno("couldn't write " + file_.filename().string());
    if (::chmod(file_.c_str(), 0600) != 0)
        return common::Status::fromErrno("couldn't protect " + file_.filename().string());
    return {};
}

void RoamwisePins::setOnChange(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    onChange_ = std::move(callback);
}

// Returns a copy, so the caller can run it without holding lock_. A callback that calls peer() or
// peers() would otherwise block on a mutex its own thread holds.
std::function<void()> RoamwisePins::onChange() const {
    std::lock_guard<std::mutex> guard(lock_);
    return onChange_;
}

common::StatusOr<RoamwisePeer> RoamwisePins::pin(const std::string& fingerprint, const std::string& publicKeyHex,
                                                 const std::optional<std::string>& name,
                                                 std::chrono::system_clock::time_point now) {
    const auto key = RoamwiseKeys::parsePublicKey(publicKeyHex);
    if (!key) return RoamwiseError::badPeerKey().asStatus();
    // The key is encoded again from its bytes, so upper-case and lower-case input are stored
    // alike. The time is cut to whole seconds.
    RoamwisePeer entry{fingerprint, RoamwiseKeys::deviceID(*key), common::hex(*key), name,
                       std::chrono::floor<std::chrono::seconds>(now)};

    std::lock_guard<std::mutex> change(changeLock_);
    std::vector<RoamwisePeer> before, after;
    {
        std::lock_guard<std::mutex> guard(lock_);
        before = all_;
        // Matches on either field, so a laptop keeps one key and a key belongs to one laptop. With
        // laptop A on key 1 and B on key 2, pinning key 2 for A removes both entries and adds one.
        std::erase_if(all_, [&](const RoamwisePeer& p) {
            return p.fingerprint == entry.fingerprint || p.deviceID == entry.deviceID;
        });
        all_.push_back(entry);
        after = all_;
    }
    // The file is written without lock_, so readers may already see the new entry. Putting the
    // earlier list back on failure loses no other change, since changeLock_ has kept other writers
    // out.
    if (auto saved = save(after); !saved.ok()) {
        std::lock_guard<std::mutex> guard(lock_);
        all_ = std::move(before);
        return saved;
    }
    // Runs with changeLock_ still held, so the callback must not call pin() or remove() on this
    // object.
    if (const auto callback = onChange()) callback();
    return entry;
}

common::Status RoamwisePins::remove(const std::string& fingerprint) {
    std::lock_guard<std::mutex> change(changeLock_);
    std::vector<RoamwisePeer> after;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // An unknown fingerprint counts as success and causes neither a write nor a callback.
        if (std::erase_if(all_, [&](const RoamwisePeer& p) { return p.fingerprint == fingerprint; }) == 0) return {};
        after = all_;
    }
    if (auto saved = save(after); !saved.ok()) return saved;
    if (const auto callback = onChange()) callback();
    return {};
}

// isPaired is called under lock_, so it must not call back into this object.
std::vector<RoamwisePeer> RoamwisePins::peers(const std::function<bool(const std::string&)>& isPaired) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<RoamwisePeer> out;
    for (const auto& p : all_)
        if (isPaired(p.fingerprint)) out.push_back(p);
    return out;
}

// Returns a copy, which stays valid when the list changes afterwards.
std::optional<RoamwisePeer> RoamwisePins::peer(const std::string& fingerprint) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& p : all_)
        if (p.fingerprint == fingerprint) return p;
    return std::nullopt;
}

}  // namespace tolvane
