#include "HostCore/Core/PortOwner.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(PortOwner, ParsesTheFirstCompleteProcessRecord) {
    struct Case { const char* name; std::string text; std::optional<PortOwner> owner; };
    const Case cases[] = {
        {"p then c", "p812\ncnode\n", PortOwner{812, "node"}},
        {"file line between", "p812\nf5\ncnode\n", PortOwner{812, "node"}},
        {"record without command", "p812\np900\ncother\n", std::nullopt},
        {"command before process", "cnode\np812\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"empty lines dropped", "\n\np812\n\ncnode", PortOwner{812, "node"}},
        {"full command name with blanks", "p42\ncGoogle Chrome Helper\nf7\n", PortOwner{42, "Google Chrome Helper"}},
        {"first of several processes", "p10\ncfirst\nf3\np11\ncsecond\n", PortOwner{10, "first"}},
        {"bad number ignored", "pabc\ncnode\n", std::nullopt},
        {"bad number then good record", "p\ncnode\np7\ncseven\n", PortOwner{7, "seven"}},
        {"number too large", "p2147483648\ncnode\n", std::nullopt},
        {"largest number", "p2147483647\ncnode\n", PortOwner{2147483647, "node"}},
    };
    for (const auto& c : cases) EXPECT_EQ(PortOwner::parse(c.text), c.owner) << c.name;
}

TEST(PortOwner, OnlyTcpLookupsAskForListeningSockets) {
    EXPECT_EQ(PortOwner::lsofArguments(47989, PortTransport::tcp),
              (std::vector<std::string>{"-nP", "+c", "0", "-F", "pc", "-iTCP:47989", "-sTCP:LISTEN"}));
    EXPECT_EQ(PortOwner::lsofArguments(48111, PortTransport::udp),
              (std::vector<std::string>{"-nP", "+c", "0", "-F", "pc", "-iUDP:48111"}));
}

}  // namespace
}  // namespace tolvane
