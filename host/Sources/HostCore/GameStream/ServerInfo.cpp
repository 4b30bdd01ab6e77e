// The "/serverinfo" document of GameStreamServer: who the host is, its ports,
// whether the asking client is paired, whether a stream runs, and the host's
// own element with its extensions, session kind, addresses and microphone.

#include "HostCore/Core/HostState.h"
#include "HostCore/Core/X509.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/NetInfo.h"
#include "HostCore/GameStream/XMLEscape.h"
#include "common/Strings.h"

namespace tolvane {

HTTPResponse GameStreamServer::serverInfo(const HTTPRequest& request) const {
    // A client counts as paired only over TLS with a certificate whose fingerprint the state
    // knows. The checks run left to right, so the certificate is dereferenced only when present.
    // Over plain HTTP even a paired client reads PairStatus 0.
    const bool paired =
        request.isTLS && request.peerCertDER && state_.isPaired(X509::fingerprint(*request.peerCertDER));
    // Read once, so that currentgame and state below agree within one answer. Without an isBusy
    // callback the host reports itself free.
    const bool busy = observer_.isBusy && observer_.isBusy();
    const std::optional<std::string> mac = options_.network ? NetInfo::macAddress(*options_.network) : std::nullopt;

    std::string xml;
    xml.reserve(1024);
    xml += "<root status_code=\"200\">";
    xml += "<hostname>" + xmlEscape(hostname_) + "</hostname>";
    xml += "<appversion>7.1.431.-1</appversion>";
    xml += "<GfeVersion>3.23.0.74</GfeVersion>";
    // The identifier is read from a file: escaped like any other text.
    xml += "<uniqueid>" + xmlEscape(state_.uniqueID()) + "</uniqueid>";
    xml += "<HttpsPort>" + std::to_string(ports_.https()) + "</HttpsPort>";
    xml += "<ExternalPort>" + std::to_string(ports_.http()) + "</ExternalPort>";
    // The element is written even when no network is configured or no address is found; the
    // all-zero value then fills it.
    xml += "<mac>" + mac.value_or("00:00:00:00:00:00") + "</mac>";
    xml += "<MaxLumaPixelsHEVC>1869449984</MaxLumaPixelsHEVC>";
    xml += "<LocalIP>" + request.localIP.value_or("") + "</LocalIP>";
    xml += "<ServerCodecModeSupport>257</ServerCodecModeSupport>";
    xml += "<SupportedDisplayMode></SupportedDisplayMode>";
    // The std::string wrapper is needed: a literal can't be added to the plain character pointer
    // that the choice yields.
    xml += std::string("<PairStatus>") + (paired ? "1" : "0") + "</PairStatus>";
    xml += std::string("<currentgame>") + (busy ? "1" : "0") + "</currentgame>";
    xml += std::string("<state>") + (busy ? "VESPERDUN_SERVER_BUSY" : "VESPERDUN_SERVER_FREE") + "</state>";
    xml += tolvaneElement();
    xml += "</root>";
    return HTTPResponse::xml(xml);
}

// Gathers what can change between requests, then leaves the wording to the overload below, which
// builds its text from its arguments alone.
std::string GameStreamServer::tolvaneElement() const {
    const std::string addresses =
        options_.network ? NetInfo::addressList(NetInfo::interfaces(*options_.network)) : std::string();
    const std::optional<std::string> mic =
        observer_.micState ? std::optional<std::string>(observer_.micState()) : std::nullopt;
    // A copy, so the words added below count for this answer only and don't pile up over requests.
    std::vector<std::string> words = features;
    if (observer_.loginWindowInstalled()) words.push_back("loginwindow");
    if (observer_.roamwise) words.push_back("roamwise");
    return tolvaneElement(addresses, mic, words, session);
}

// Optional attributes are left out rather than written empty, except that a `mic` holding an empty
// string still gives the attribute. Features "a" and "b" with mic "on" and nothing else give
// features="a,b" mic="on".
std::string GameStreamServer::tolvaneElement(const std::string& addresses, const std::optional<std::string>& mic,
                                             const std::vector<std::string>& features,
                                             const std::optional<std::string>& session) {
    std::string out = "<Tolvane version=\"1\" features=\"" + common::join(features, ",") + "\"";
    if (session) out += " session=\"" + *session + "\"";
    if (!addresses.empty()) out += " addresses=\"" + xmlEscape(addresses) + "\"";
    if (mic) out += " mic=\"" + xmlEscape(*mic) + "\"";
    out += "/>";
    return out;
}

}  // namespace tolvane
