/*
 * Checks how sizes and times are turned into text and back, mostly with tables of inputs and exact
 * results. Times centre on Instant, whole seconds plus nanoseconds, which the tests convert to
 * calendar times, format, parse and clamp to the range from 0 to MAX_S. Two fixtures supply what
 * some results depend on: TimestampFile a directory for files with set modification times,
 * LocalTime a fixed TZ for the whole test. Many expected values are offsets from T20210304.
 */
#include "support/env.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "helpers/errors.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/time.h"

namespace vorn {
namespace {

using vorn::test::ScopedEnv;

// 2021-03-04T00:00:00Z
constexpr std::int64_t T20210304 = 1614816000;

// ---------------------------------------------------------------------------
// Sizes
// ---------------------------------------------------------------------------

TEST(FormatFileSize, Table) {
  struct Case {
    double value;
    int precision;
    bool sign;
    bool iec;
    const char* expected;
  };
  // The unit is settled after rounding: 999999 is 999.999 kB, which two decimals would show as
  // 1000.00, so it moves up to 1.00 MB, while 999994999 rounds to 999.99 and stays. Plain bytes
  // take no decimals, zero takes no sign, and past the largest unit the number simply grows, as
  // 1e27 shows.
  const Case cases[] = {
      {0, 2, false, false, "0 B"},
      {999, 2, false, false, "999 B"},
      {1000, 2, false, false, "1.00 kB"},
      {1234, 2, false, false, "1.23 kB"},
      {999999, 2, false, false, "1.00 MB"},  // not "1000.00 kB"
      {999994999, 2, false, false, "999.99 MB"},
      {1234, 2, false, true, "1.21 KiB"},
      {1023, 2, false, true, "1023 B"},
      {1048575, 2, false, true, "1.00 MiB"},
      {1234, 1, false, false, "1.2 kB"},
      {1234, 0, false, false, "1 kB"},
      {-1234, 2, true, false, "-1.23 kB"},
      {1234, 2, true, false, "+1.23 kB"},
      {0, 2, true, false, "0 B"},
      {-999, 2, false, false, "-999 B"},
      {1e24, 2, false, false, "1.00 YB"},
      {1e27, 2, false, false, "1000.00 YB"},
      {9223372036854775807.0, 2, false, false, "9.22 EB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_file_size(c.value, c.precision, c.sign, c.iec), c.expected);
  }
}

TEST(FileSize, FormatSpecAppliesToText) {
  EXPECT_EQ((FileSize{1234, false}.format("")), "1.23 kB");
  EXPECT_EQ((FileSize{1234, false}.format(">10")), "   1.23 kB");
  EXPECT_EQ((FileSize{1234, true}.format("<10") + "|"), "1.21 KiB  |");
  EXPECT_EQ((FileSize{5, false}.str()), "5 B");
}

TEST(ParseFileSize, Valid) {
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  // A fraction is scaled first and only then cut to whole bytes, so 1.5 gives 1 and .5K gives 500.
  // The last entry needs all 19 digits of INT64_MAX, more than a double can hold.
  const Case cases[] = {
      {"100", 100},
      {"1.5T", 1500000000000LL},
      {"10M", 10000000LL},
      {"1K", 1000},
      {"2G", 2000000000LL},
      {"3P", 3000000000000000LL},
      {"1.5", 1},
      {".5K", 500},
      {"0.1K", 100},  // exact: no binary floating-point loss
      {"0.29K", 290},
      {"1.999999999999999999P", 1999999999999999LL},
      {"0", 0},
      {"007", 7},
      {"5.", 5},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223.372036854775807P", 9223372036854775807LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_file_size(c.text), c.expected);
  }
}

TEST(ParseFileSize, Invalid) {
  // Suffixes are upper case, single and without a B. The last three texts are well formed but
  // exceed INT64_MAX: 10000P is 10^19, above about 9.22 * 10^18.
  for (const char* text : {"", "K", "1k", "1.5X", "1KB", "-1", "+1", "1e3", "inf", "nan", " 1", "1 ", "1..2", ".",
                           "1,5", "9223372036854775808", "10000P", "99999999999999999999999999K"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_file_size(text), ArgumentTypeError);
  }
}

// ---------------------------------------------------------------------------
// Instants and calendar times
// ---------------------------------------------------------------------------

TEST(Instant, NormalisesAndConverts) {
  // Nanoseconds stay within 0 to 999999999, so a negative time rounds its seconds down: -1 ns is
  // -1 s plus 999999999 ns.
  EXPECT_EQ(Instant::from_ns(-1), (Instant{-1, 999999999}));
  EXPECT_EQ(Instant::from_ns(1500000000), (Instant{1, 500000000}));
  EXPECT_EQ(Instant::from_seconds(-0.5), (Instant{-1, 500000000}));
  EXPECT_EQ(Instant::from_timespec(1, 2500000000), (Instant{3, 500000000}));
  EXPECT_EQ((Instant{-1, 999999999}).to_ns(), -1);
  // Too many seconds for a 64-bit nanosecond count give the largest value instead of wrapping.
  EXPECT_EQ((Instant{INT64_MAX / 2, 0}).to_ns(), INT64_MAX);
  EXPECT_EQ((Instant{5, 100} - Instant{3, 200}).count(), 1999999900);
  EXPECT_EQ((Instant{3, 200} + std::chrono::nanoseconds(1999999900)), (Instant{5, 100}));
  EXPECT_EQ((Instant{0, 0} - std::chrono::nanoseconds(1)), (Instant{-1, 999999999}));
  EXPECT_LT((Instant{-1, 999999999}), (Instant{0, 0}));
}

TEST(TimeFormat, IsoformatOfStoredTimes) {
  // Digits below a microsecond are cut, not rounded: 123456789 ns prints as .123456.
  EXPECT_EQ(isoformat_time(Instant{T20210304, 123456789}), "2021-03-04T00:00:00.123456");
  EXPECT_EQ(isoformat_time(Instant::from_ns(-1)), "1969-12-31T23:59:59.999999");
  EXPECT_EQ(isoformat_time(Instant{951825600, 0}), "2000-02-29T12:00:00.000000");
  EXPECT_EQ(isoformat_time(Instant{MAX_S, 0}), "2038-01-17T03:14:07.000000");
}

TEST(TimeFormat, UtcCalendarRoundTrip) {
  for (std::int64_t s : {std::int64_t{0}, std::int64_t{-86401}, T20210304, std::int64_t{4102444800},
                         std::int64_t{-62135596800}, std::int64_t{253402300799}}) {
    SCOPED_TRACE(s);
    // A whole number of microseconds, because DateTime counts its fraction in microseconds and the
    // comparison is exact.
    const Instant t{s, 123000};
    EXPECT_EQ(to_instant(utc_datetime(t)), t);
  }
}

TEST(TimeFormat, FormatTime) {
  const DateTime dt{2021, 3, 4, 5, 6, 7, 89, {}, {}};
  EXPECT_EQ(format_time(dt), "Thu, 2021-03-04 05:06:07");
  EXPECT_EQ(format_time(dt, "%f|%%f|%j|%A"), "000089|%f|063|Thursday");
  // Naive: no zone to show.
  EXPECT_EQ(format_time(dt, "[%z%Z]"), "[]");
  DateTime aware = dt;
  aware.utcoffset = -18000;
  aware.zone = "EST";
  EXPECT_EQ(format_time(aware, "[%z %Z]"), "[-0500 EST]");
  EXPECT_EQ(format_time(dt, ""), "");
  EXPECT_EQ(format_time(dt, "%"), "%");
  EXPECT_EQ(format_time(dt, "%-d.%-m."), "4.3.");
  EXPECT_EQ(format_time(dt, std::string(5000, 'x')).size(), 5000u);
  EXPECT_THROW(format_time(dt, "%2000000Y"), std::invalid_argument);
}

TEST(TimeFormat, Timedelta) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(format_timedelta(seconds(3600 + 120) + milliseconds(5500)), "1 hours 2 minutes 5.50 seconds");
  EXPECT_EQ(format_timedelta(std::chrono::nanoseconds(0)), "0.00 seconds");
  EXPECT_EQ(format_timedelta(seconds(86400 + 3)), "1 days 3.00 seconds");
  EXPECT_EQ(format_timedelta(seconds(2 * 86400 + 3600)), "2 days 1 hours 0.00 seconds");
  // One minus sign in front stands for the whole duration: -61 s is minus (1 minute and 1 second).
  EXPECT_EQ(format_timedelta(seconds(-61)), "-1 minutes 1.00 seconds");
  EXPECT_EQ(format_timedelta(3725.25), "1 hours 2 minutes 5.25 seconds");
  // The minimum has no positive counterpart in 64 bits, so its magnitude cannot be had by plain
  // negation. It is about 106751.99 days, hence the prefix.
  EXPECT_EQ(format_timedelta(std::chrono::nanoseconds::min()).substr(0, 7), "-106751");
}

TEST(TimeParse, ParseTimestamp) {
  EXPECT_EQ(parse_timestamp("2021-03-04T05:06:07"), (Instant{T20210304 + 18367, 0}));
  EXPECT_EQ(parse_timestamp("2021-03-04T05:06:07.5"), (Instant{T20210304 + 18367, 500000000}));
  EXPECT_EQ(parse_timestamp("2021-03-04T05:06:07.000123"), (Instant{T20210304 + 18367, 123000}));
  // The stored form reads back exactly.
  const Instant t{T20210304 + 1, 654321000};
  EXPECT_EQ(parse_timestamp(isoformat_time(t)), t);
  // The form is strict: T as separator, no zone suffix, seconds present, and after a point one to
  // six digits. 2021 has no 29 February.
  for (const char* bad : {"2021-03-04", "2021-03-04T05:06:07Z", "2021-02-29T00:00:00", "2021-03-04T24:00:00",
                          "2021-03-04T05:06:60", "2021-03-04T05:06:07.", "2021-03-04T05:06:07.1234567",
                          "21-03-04T05:06:07", "", "2021-03-04 05:06:07"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_timestamp(bad), std::invalid_argument);
  }
}

TEST(TimeParse, TimestampOption) {
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  // Text without a zone counts as UTC. Three digits after the year are the day of the year, so
  // 2021-063 is 31 + 28 + 4, the 4th of March. An existing file of the same name would win, so the
  // working directory must hold none of these names.
  const Case cases[] = {
      {"2021-03-04", T20210304},
      {"2021-063", T20210304},
      {"2020-366", 1609372800},  // 2020-12-31, a leap year
      {"2021-03-04T05:06:07Z", T20210304 + 18367},
      {"2021-03-04T05:06:07+00:00", T20210304 + 18367},
      {"2021-03-04T05:06:07", T20210304 + 18367},
      {"2021-03-04 05:06:07", T20210304 + 18367},
      {"2021-03-04T05:06", T20210304 + 18360},
      {"2021-03-04 05:06", T20210304 + 18360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(timestamp(c.text), (Instant{c.expected, 0}));
  }
  // 2021 has 365 days, so day 366 fails here although 2020-366 passes above.
  for (const char* bad : {"2021-13-01", "yesterday", "2021-366", "2021-000", "2021-03-04T05:06:07+01:00", "",
                          "2021-03-04T05"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(timestamp(bad), ArgumentTypeError);
  }
}

class TimestampFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the generated name into its argument, so this must be a writable array.
    char tmpl[] = "/tmp/vorn-ts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string make_file(const std::string& name, std::int64_t sec, long nsec) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement; a later write could replace the
    // times set below.
    std::ofstream(path) << "x";
    const struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(TimestampFile, ModificationTimeOfExistingFile) {
  EXPECT_EQ(timestamp(make_file("f", T20210304 + 5, 250000000)), (Instant{T20210304 + 5, 250000000}));
  // Clamped to the supported range.
  EXPECT_EQ(timestamp(make_file("future", MAX_S + 1000, 5)), (Instant{MAX_S, 0}));
  // The nanoseconds go with the clamped seconds, so the 5 does not survive.
  EXPECT_EQ(timestamp(make_file("past", -1000, 5)), (Instant{0, 0}));
  // A file wins over a date of the same name.
  const std::string dated = make_file("2021-03-04", 12345, 0);
  // The bare name finds the file only from inside dir_. The working directory belongs to the whole
  // process, so it is put back before the checks and before TearDown() deletes dir_.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  const Instant relative = timestamp("2021-03-04");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative, (Instant{12345, 0}));
  EXPECT_EQ(timestamp(dated), (Instant{12345, 0}));
}

TEST(TimeClamp, SafeValues) {
  // Two days below 2147483647, the largest signed 32-bit number of seconds.
  EXPECT_EQ(MAX_S, 2147310847);
  EXPECT_EQ(MAX_NS, 2147310847000000000LL);
  EXPECT_EQ(safe_s(-5), 0);
  EXPECT_EQ(safe_s(0), 0);
  EXPECT_EQ(safe_s(MAX_S), MAX_S);
  EXPECT_EQ(safe_s(MAX_S + 1), MAX_S);
  EXPECT_EQ(safe_s(INT64_MAX), MAX_S);
  EXPECT_EQ(safe_ns(INT64_MIN), 0);
  EXPECT_EQ(safe_ns(MAX_NS + 1), MAX_NS);
  EXPECT_EQ(safe_ns(12345), 12345);
}

// Local-time conversions under a fixed zone.
class LocalTime : public ::testing::Test {
 protected:
  // Five hours behind UTC, four from the second Sunday in March to the first in November. The
  // rules are in the value itself, so no time zone database is needed.
  ScopedEnv tz_{"TZ", "EST5EDT,M3.2.0,M11.1.0"};
};

TEST_F(LocalTime, ToLocaltimeDropsFraction) {
  const DateTime dt = to_localtime(Instant{T20210304, 999999999});
  EXPECT_EQ(format_time(dt, "%Y-%m-%d %H:%M:%S.%f %z %Z"), "2021-03-03 19:00:00.000000 -0500 EST");
  const DateTime summer = to_localtime(Instant{T20210304 + 120 * 86400, 0});
  EXPECT_EQ(format_time(summer, "%H %z %Z"), "20 -0400 EDT");
  EXPECT_EQ(to_instant(summer), (Instant{T20210304 + 120 * 86400, 0}));
}

TEST_F(LocalTime, SafeTimestampKeepsMicroseconds) {
  // 1500 ns is cut to 1 microsecond; the -1 below is clamped to 0 first, hence exactly 19:00.
  EXPECT_EQ(isoformat_time(safe_timestamp(T20210304 * 1000000000LL + 1500)), "2021-03-03T19:00:00.000001");
  EXPECT_EQ(isoformat_time(safe_timestamp(-1)), "1969-12-31T19:00:00.000000");
  EXPECT_EQ(safe_timestamp(INT64_MAX).year, 2038);
}

TEST_F(LocalTime, ParseTimestampInLocalZone) {
  EXPECT_EQ(parse_timestamp("2021-03-03T19:00:00", TimeZone::Local), (Instant{T20210304, 0}));
}

TEST_F(LocalTime, OutputTimestamp) {
  // The conversion to local time drops the fraction, so isoformat() ends in zeros; 05:06:07 UTC
  // becomes 00:06:07.
  const OutputTimestamp ts(Instant{T20210304 + 18367, 123456789});
  EXPECT_EQ(ts.str(), "Thu, 2021-03-04 00:06:07");
  EXPECT_EQ(ts.format("%Y/%m/%d"), "2021/03/04");
  EXPECT_EQ(ts.isoformat(), "2021-03-04T00:06:07.000000");
  // The JSON library converts ts implicitly, and the result must be the isoformat() text rather
  // than the one from str().
  nlohmann::json j = {{"start", ts}};
  EXPECT_EQ(j.dump(), R"({"start":"2021-03-04T00:06:07.000000"})");
}

}  // namespace
}  // namespace vorn
