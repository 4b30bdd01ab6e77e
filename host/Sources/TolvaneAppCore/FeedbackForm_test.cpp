/*
 * Pins down the three things a person notices in the feedback window: how characters are counted,
 * when the limit bites, and what trimming removes. The cases are raw UTF-8 bytes, so they don't
 * depend on the encoding of the source.
 */
#include "TolvaneAppCore/FeedbackForm.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(FeedbackForm, CountsCharactersAsAPersonSeesThem) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
    } cases[] = {
        {"ascii", "hello", 5},
        {"accented, precomposed and combining", "\xC3\xA9" "e\xCC\x81", 2},
        {"family emoji joined by ZWJ", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
        {"thumbs up with skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},
        {"two flags", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},
        {"heart with variation selector", "\xE2\x9D\xA4\xEF\xB8\x8F", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feedback::characterCount(c.text), c.count);
    }
}

TEST(FeedbackForm, CounterLimitAndSending) {
    EXPECT_EQ(feedback::counter(" \n\t "), "0 of 5,000");
    EXPECT_FALSE(feedback::canSend(" \n\t ", false));
    // Sits exactly on the limit: 5000 may be sent, and one more letter flips the counter text,
    // `overLimit` and `canSend` together.
    const std::string exactly(5000, 'a');
    // The line break and two spaces around the text are trimmed before counting, so they don't
    // push it over.
    EXPECT_EQ(feedback::counter("\n" + exactly + "  "), "5000 of 5,000");
    EXPECT_TRUE(feedback::canSend(exactly, false));
    EXPECT_FALSE(feedback::canSend(exactly, true));
    EXPECT_EQ(feedback::counter(exactly + "b"), "5001 of 5,000 characters");
    EXPECT_TRUE(feedback::overLimit(exactly + "b"));
    EXPECT_FALSE(feedback::canSend(exactly + "b", false));
}

TEST(FeedbackForm, TrimsMessageOfAllWhiteSpaceAndEmailOfSpacesAndTabsOnly) {
    EXPECT_EQ(feedback::trimmedMessage("\n  it froze \xE2\x80\xA8\n"), "it froze");
    // The line break stops the trimming from the right, so the blank and tab after it go and it
    // stays.
    EXPECT_EQ(feedback::trimmedEmail(" \ta@b.c\n \t"), "a@b.c\n");
    EXPECT_EQ(feedback::trimmedEmail("   "), "");
}

}  // namespace
}  // namespace tolvane
