/*
 * Checks the text formatting helpers against exact results. percent_format() and curly_format()
 * each take a format string and a list of arguments, and apply_format_spec() formats one value by
 * the kind of specification that follows the colon in a curly field. Missing arguments are
 * tolerated, whereas a bad specification throws std::invalid_argument.
 */
#include <gtest/gtest.h>

#include "helpers/strformat.h"

namespace vorn {
namespace {

TEST(PercentFormat, Conversions) {
  struct Case {
    const char* fmt;
    FormatArgs args;
    const char* expected;
  } cases[] = {
      {"%s and %d", {"a", 5}, "a and 5"},
      {"%3.0f%%", {12.6}, " 13%"},
      {"%r", {"it's"}, "\"it's\""},
      {"%r", {"x"}, "'x'"},
      {"%-5s|", {"ab"}, "ab   |"},
      {"%5s|", {"ab"}, "   ab|"},
      {"%06d", {42}, "000042"},
      {"%x", {255}, "ff"},
      {"%.2f", {1.0 / 3}, "0.33"},
      {"%s", {true}, "True"},
      {"%d", {std::uint64_t{18446744073709551615ull}}, "18446744073709551615"},
      {"no args %s", {}, "no args %s"},
      {"%s %s", {"only"}, "only %s"},
      {"100%% of %s", {"x"}, "100% of x"},
  };
  // A conversion left without an argument stays in the text as written, so the second %s survives
  // when one argument is given.
  for (const auto& c : cases) EXPECT_EQ(percent_format(c.fmt, c.args), c.expected) << c.fmt;
}

TEST(CurlyFormat, FieldsAndSpecs) {
  EXPECT_EQ(curly_format("{} + {} = {}", {1, 2, 3}), "1 + 2 = 3");
  EXPECT_EQ(curly_format("{0} {0}", {"a"}), "a a");
  EXPECT_EQ(curly_format("{!r}", {"a"}), "'a'");
  EXPECT_EQ(curly_format("{{x}}", {}), "{x}");
  EXPECT_EQ(curly_format("[{:>5}]", {"ab"}), "[   ab]");
  EXPECT_EQ(curly_format("[{:<5}]", {7}), "[7    ]");
  // Unlike in percent_format(), a field without an argument turns into nothing.
  EXPECT_EQ(curly_format("{} {}", {"only"}), "only ");
}

TEST(FormatSpec, MiniLanguage) {
  struct Case {
    FormatArg value;
    const char* specifier;
    const char* expected;
  } cases[] = {
      {FormatArg(42), "5", "   42"},        {FormatArg(42), "<5", "42   "},      {FormatArg(42), "^6", "  42  "},
      {FormatArg(42), "*>6", "****42"},     {FormatArg(-42), "06", "-00042"},    {FormatArg(42), "+", "+42"},
      {FormatArg(255), "x", "ff"},          {FormatArg(255), "#x", "0xff"},      {FormatArg(1234567), ",", "1,234,567"},
      {FormatArg(3.14159), ".2f", "3.14"},  {FormatArg("abc"), ".2", "ab"},      {FormatArg("abc"), ">5", "  abc"},
      {FormatArg(0.5), ".0%", "50%"},       {FormatArg(5), "b", "101"},
  };
  // Numbers align right by default. Zero padding goes between sign and digits and the sign counts
  // towards the width, so -42 with 06 is -00042. A precision cuts text short.
  for (const auto& c : cases) EXPECT_EQ(apply_format_spec(c.value, c.specifier), c.expected) << c.specifier;
  // The type must fit the value, so d refuses text and even 1.5, and nothing may follow the type
  // character.
  EXPECT_THROW(apply_format_spec(FormatArg("abc"), "d"), std::invalid_argument);
  EXPECT_THROW(apply_format_spec(FormatArg(1), "Q"), std::invalid_argument);
  EXPECT_THROW(apply_format_spec(FormatArg(1.5), "d"), std::invalid_argument);
  EXPECT_THROW(apply_format_spec(FormatArg(1), "5x5"), std::invalid_argument);
}

}  // namespace
}  // namespace vorn
