// The result type: a value or an error, never both, and the value moves out whole.
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

common::Result<int> Half(int n) {
    if (n % 2) return common::Error{std::to_string(n) + " is odd"};
    return n / 2;
}

struct CodedError {
    int code = 0;
    std::string message;
};

TEST(Result, HoldsEitherTheValueOrTheError) {
    auto even = Half(8);
    ASSERT_TRUE(even);
    EXPECT_TRUE(even.ok());
    EXPECT_EQ(*even, 4);

    auto odd = Half(7);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "7 is odd");

    common::Status done = common::Ok{};
    EXPECT_TRUE(done);
}

TEST(Result, MovesAMoveOnlyValueOutAndCarriesItsOwnErrorType) {
    common::Result<std::unique_ptr<std::string>, CodedError> r =
        std::make_unique<std::string>("cable");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get()->size(), 5u);
    std::unique_ptr<std::string> taken = std::move(r).value();
    EXPECT_EQ(*taken, "cable");

    common::Result<std::unique_ptr<std::string>, CodedError> failed = CodedError{13, "denied"};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 13);
}

}  // namespace
