/*
 * Compares the encoding of each state with exact JSON text, which fixes key order, spacing,
 * escapes and state words, and pins the number of the message type.
 */
#include "HostCore/Core/RestartReply.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(RestartReply, EncodesOneJSONObjectWithSortedKeys) {
    using State = RestartReply::State;
    struct Case {
        RestartReply reply;
        const char* json;
    };
    // The byte FF never occurs in UTF-8; EF BF BD is the replacement character U+FFFD. That
    // expected text is not a raw string because raw strings leave \x escapes unprocessed.
    const Case cases[] = {
        {{State::asking, "Asking."}, R"({"message":"Asking.","state":"asking"})"},
        {{State::declined, "No \"thanks\"\n"}, R"({"message":"No \"thanks\"\n","state":"declined"})"},
        {{State::unanswered, ""}, R"({"message":"","state":"unanswered"})"},
        {{State::restarting, "Bye."}, R"({"message":"Bye.","state":"restarting"})"},
        // A system's error text that is not UTF-8 still makes valid JSON.
        {{State::failed, "bad \xff byte"}, "{\"message\":\"bad \xEF\xBF\xBD byte\",\"state\":\"failed\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(common::toString(c.reply.encode()), c.json) << c.json;
    EXPECT_EQ(RestartReply::type, 0x5232);
}

}  // namespace
}  // namespace tolvane
