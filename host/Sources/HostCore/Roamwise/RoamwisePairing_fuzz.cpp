// Feeds arbitrary "/tv/roamwise" queries from three paired clients to the
// remote-access pairing responder and checks what it promises: always an
// XML answer with HTTP status 200 whose status_code is 200, 400, 500 or 503;
// the host's identity the same in every answer; a key given is either pinned
// under the asking client (and named in the answer) or refused with 400 and
// the pins left as they were; without a key, the answer names exactly the
// key pinned before.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "HostCore/GameStream/HTTPParser.h"
#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "HostCore/Roamwise/RoamwisePairing.h"
#include "HostCore/Roamwise/RoamwisePins.h"
#include "HostCore/Roamwise/testing/MemoryItemStore.h"

namespace {

using namespace tolvane;

struct Fixture {
    std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("roamwise-pairing-fuzz-" + std::to_string(::getpid()));
    std::shared_ptr<RoamwisePins> pins;
    RoamwisePairing pairing;
    std::string identity;  // the device_id and key attributes of the first answer

    Fixture() {
        std::filesystem::create_directories(directory);
        pins = RoamwisePins::inStateFolder(directory);
        pairing = RoamwisePairing{std::make_shared<RoamwiseKeys>(std::make_shared<testing::MemoryItemStore>()), pins,
                                  "relay.example"};
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(directory, ec);
    }
};

std::optional<std::string> attribute(const std::string& xml, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const auto at = xml.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    const auto end = xml.find('"', start);
    if (end == std::string::npos) std::abort();
    return xml.substr(start, end - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture f;
    if (size < 1) return 0;
    const std::string fingerprint = "client-" + std::to_string(data[0] % 3);
    const auto target =
        HTTPParser::splitTarget("/tv/roamwise?" + std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    std::optional<std::string> name;
    if (const auto it = target.query.find("devicename"); it != target.query.end() && !it->second.empty())
        name = it->second;
    const auto before = f.pins->peer(fingerprint);

    const HTTPResponse answer = f.pairing.handle(target.query, fingerprint, name);
    if (answer.status != 200 || answer.contentType != "application/xml") std::abort();
    const std::string xml(answer.body.begin(), answer.body.end());
    const auto status = attribute(xml, "status_code");
    if (!status || (*status != "200" && *status != "400" && *status != "500" && *status != "503")) std::abort();
    const auto after = f.pins->peer(fingerprint);
    if (*status != "200") {
        if (after != before) std::abort();
        return 0;
    }
    const std::string identity = attribute(xml, "device_id").value_or("") + "/" + attribute(xml, "key").value_or("");
    if (f.identity.empty()) f.identity = identity;
    if (identity != f.identity) std::abort();

    const auto pinned = attribute(xml, "pinned_device_id");
    const auto key = target.query.find("key");
    if (key != target.query.end() && !key->second.empty()) {
        if (!after || !pinned || *pinned != after->deviceID || after->name != name) std::abort();
    } else {
        if (after != before || pinned != (before ? std::optional<std::string>(before->deviceID) : std::nullopt))
            std::abort();
    }
    return 0;
}
