/*
 * Checks the address helpers against text and socket structures, with IPv4-mapped input expected
 * to give the same result as plain IPv4. The first two groups are tables of text; the last fills
 * socket addresses through inet_pton and reads them back.
 */
#include "common/IPAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace {

TEST(IPAddress, ReadsTheMappedFormAsIPv4) {
    struct Case {
        const char* text;
        // Empty when the text must be refused as IPv4, as for a short form, a trailing space or a
        // real IPv6 address.
        std::optional<std::string> ipv4;
    };
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"::ffff:", std::nullopt},
        {"::1", std::nullopt},
        {"fe80::1", std::nullopt},
        {"::ffff:::ffff:1.2.3.4", std::nullopt},  // only one prefix goes
        {"1.2.3", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(common::ipv4Text(c.text), c.ipv4) << c.text;
    EXPECT_EQ(common::withoutIPv4Mapping("::ffff:10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(common::withoutIPv4Mapping("::1"), "::1");
}

TEST(IPAddress, PrefixesGroupANetwork) {
    struct Case {
        const char* text;
        int v4Bits, v6Bits;
        const char* prefix;
    };
    const Case cases[] = {
        {"192.0.2.77", 24, 64, "192.0.2.0/24"},
        {"::ffff:192.0.2.77", 24, 64, "192.0.2.0/24"},
        {"192.0.2.77", 32, 64, "192.0.2.77/32"},
        {"192.0.2.77", 20, 64, "192.0.0.0/20"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 24, 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", 24, 56, "2001:db8:1::/56"},
        {"fe80::1", 24, 128, "fe80::1/128"},
        {"not an address", 24, 64, "not an address"},
        {"", 24, 64, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(common::addressPrefix(c.text, c.v4Bits, c.v6Bits), c.prefix) << c.text;
}

TEST(IPAddress, SocketAddressesAsText) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr), 1);
    EXPECT_EQ(common::socketAddressText(&v4), "10.1.2.3");

    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr), 1);
    EXPECT_EQ(common::socketAddressText(&mapped), "10.1.2.3");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // A scope is set to show that it stays out of the text: the result is "fe80::1" with no
    // suffix.
    v6.sin6_scope_id = 2;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr), 1);
    EXPECT_EQ(common::socketAddressText(&v6), "fe80::1");

    // A bare sockaddr is enough here, since for an unhandled family nothing beyond the family
    // field is read.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(common::socketAddressText(&other), "");
}

}  // namespace
