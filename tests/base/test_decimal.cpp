// The number parser: the whole text or nothing, within the type and the range asked for.
#include "decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vuna::test {
namespace {

TEST(DecimalTest, TakesTheWholeTextAsAnUnsignedDecimalOrLeavesTheValueAlone) {
    const struct {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"007", true, 7},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},  // one past 64 bits
        {"99999999999999999999999", false, 0},
        {"-1", false, 0},
        {"-0", false, 0},
        {"+1", false, 0},
        {"", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1x", false, 0},
        {"0x10", false, 0},
        {"1.5", false, 0},
        {"x", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        uint64_t value = 42;
        EXPECT_EQ(ParseDecimal(c.text, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 42u);
    }
}

TEST(DecimalTest, HoldsToTheTypeAndTheRangeAskedFor) {
    uint32_t narrow = 1;
    EXPECT_TRUE(ParseDecimal("4294967295", narrow));
    EXPECT_EQ(narrow, UINT32_MAX);
    EXPECT_FALSE(ParseDecimal("4294967296", narrow));
    EXPECT_EQ(narrow, UINT32_MAX);

    uint32_t bounded = 9;
    EXPECT_FALSE(ParseDecimal("0", bounded, 1u, 100u));
    EXPECT_FALSE(ParseDecimal("101", bounded, 1u, 100u));
    EXPECT_TRUE(ParseDecimal("100", bounded, 1u, 100u));
    EXPECT_EQ(bounded, 100u);

    int signedValue = 0;  // a signed type takes a minus, never a plus
    EXPECT_TRUE(ParseDecimal("-5", signedValue));
    EXPECT_EQ(signedValue, -5);
    EXPECT_FALSE(ParseDecimal("+5", signedValue));
    EXPECT_FALSE(ParseDecimal("-2147483649", signedValue));
    EXPECT_EQ(signedValue, -5);

    const std::string_view prefix("123456", 3);  // a view stops where it says, not at a NUL
    uint64_t fromView = 0;
    EXPECT_TRUE(ParseDecimal(prefix, fromView));
    EXPECT_EQ(fromView, 123u);
}

}  // namespace
}  // namespace vuna::test
