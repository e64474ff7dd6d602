// Which caller ids the supervisor answers without the unknown-caller window.
#include <gtest/gtest.h>

#include "skype/supervisor/supervisor.h"

namespace {

TEST(Screening, OnlyAnExactAuthorisedIdIsAnsweredAndAnEmptyIdNever) {
    ResetSharedState();
    g_szPhoneDialIn1.Set("+4930111");
    g_szPhoneDialIn3.Set("bob");  // slot 2 stays empty
    const struct {
        const char* handle;
        bool answered;
    } cases[] = {
        {"+4930111", true}, {"bob", true},        {"", false},  // a withheld caller id must not
                                                                // match the empty slot
        {"4930111", false}, {"+49301110", false}, {"Bob", false}, {"bo", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsAuthorisedCaller(c.handle), c.answered) << c.handle;
    // No slot set at all: still nobody with an empty id.
    ResetSharedState();
    EXPECT_FALSE(IsAuthorisedCaller(""));
    EXPECT_FALSE(IsAuthorisedCaller("bob"));
}

}  // namespace
