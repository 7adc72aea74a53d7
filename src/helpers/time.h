// Instants, wall-clock times and their text forms.
//
// Two types carry times through the program:
//
//  - Instant: a point on the UTC time line, as whole seconds since
//    1970-01-01T00:00:00Z plus a nanosecond part (always 0..999999999, so an
//    instant before the epoch has a negative `sec` and a positive `nsec`).
//    Everything the program stores or compares is an Instant; it has no zone
//    and no calendar.
//  - DateTime: a calendar date and wall-clock time, the form used for
//    strftime formatting and parsing. It optionally knows its offset from
//    UTC (and the zone's abbreviation); without one it is "naive". Times
//    kept in metadata are naive UTC text in the form "%Y-%m-%dT%H:%M:%S.%f"
//    (isoformat_time); what users see is local time.
//
// Conversions from instants to local time read the process's time zone
// (TZ and the system zone data) anew on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorn {

struct Instant {
  std::int64_t sec = 0;   // seconds since the epoch (UTC)
  std::int32_t nsec = 0;  // 0..999999999

  // Normalising constructors: any nanosecond count, positive or negative.
  static Instant from_ns(std::int64_t ns);
  static Instant from_timespec(std::int64_t sec, std::int64_t nsec);
  // From fractional seconds (rounded to the nearest nanosecond).
  static Instant from_seconds(double seconds);

  // Nanoseconds since the epoch, saturated at the int64 range (about the
  // years 1677 to 2262).
  std::int64_t to_ns() const;
  double to_seconds() const { return static_cast<double>(sec) + nsec / 1e9; }

  auto operator<=>(const Instant&) const = default;
};

// Differences and offsets in nanoseconds (saturating like to_ns).
std::chrono::nanoseconds operator-(const Instant& a, const Instant& b);
Instant operator+(const Instant& t, std::chrono::nanoseconds d);
Instant operator-(const Instant& t, std::chrono::nanoseconds d);

struct DateTime {
  int year = 1970;
  int month = 1;        // 1..12
  int day = 1;          // 1..31
  int hour = 0;         // 0..23
  int minute = 0;       // 0..59
  int second = 0;       // 0..59
  int microsecond = 0;  // 0..999999
  // Seconds east of UTC; absent for a naive time (then %z and %Z format
  // as empty text).
  std::optional<int> utcoffset;
  // Abbreviation of the zone ("UTC", "CET"); may be empty.
  std::string zone;

  bool operator==(const DateTime&) const = default;
};

// The default output format of format_time: abbreviated weekday, date, time.
inline constexpr std::string_view DEFAULT_TIME_FORMAT = "%a, %Y-%m-%d %H:%M:%S";
// ISO 8601 without fraction and zone, and with six fraction digits.
inline constexpr std::string_view ISO_FORMAT_NO_USECS = "%Y-%m-%dT%H:%M:%S";
inline constexpr std::string_view ISO_FORMAT = "%Y-%m-%dT%H:%M:%S.%f";

// The current time.
Instant utcnow();

// The instant as UTC calendar time (offset 0, zone "UTC"), microseconds
// kept (nanoseconds truncated).
DateTime utc_datetime(const Instant& t);
// The instant as local calendar time with its offset and zone,
// microseconds kept. Throws std::out_of_range for instants the C library
// cannot convert (years beyond its range).
DateTime local_datetime(const Instant& t);
// The local wall-clock time of an instant to whole seconds (the fraction is
// dropped). Throws like local_datetime.
DateTime to_localtime(const Instant& t);
// The instant a calendar time denotes: with an offset, that offset applies;
// a naive time is taken as UTC (the program's stored times are UTC).
Instant to_instant(const DateTime& dt);

// strftime with two additions of the usual date-time libraries: "%f" is the
// six-digit microsecond, and "%z"/"%Z" are empty for naive times. Throws
// std::invalid_argument when the result would exceed 1 MiB (a format with
// absurd field widths).
std::string format_time(const DateTime& dt, std::string_view format = DEFAULT_TIME_FORMAT);
// "%Y-%m-%dT%H:%M:%S.%f" of the calendar time.
std::string isoformat_time(const DateTime& dt);
// The stored form of an instant: naive UTC "%Y-%m-%dT%H:%M:%S.%f".
std::string isoformat_time(const Instant& t);

// A duration as "[D days ][H hours ][M minutes ]S.SS seconds", each larger
// unit only when not 0. A negative duration is the same text for its
// magnitude with a leading "-".
std::string format_timedelta(std::chrono::nanoseconds d);
std::string format_timedelta(double seconds);

enum class TimeZone { UTC, Local };

// Parses "%Y-%m-%dT%H:%M:%S.%f" when the text contains a ".", else
// "%Y-%m-%dT%H:%M:%S", and takes it in the given zone. Throws
// std::invalid_argument naming the text and format when it does not parse
// or denotes no valid date and time.
Instant parse_timestamp(std::string_view text, TimeZone zone = TimeZone::UTC);

// The value type of "--timestamp": the modification time of an existing
// file-system object of that name (clamped by safe_ns); otherwise the first
// of "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S+00:00", "%Y-%m-%dT%H:%M:%S",
// "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%d",
// "%Y-%j" that parses it, taken as UTC. Throws ArgumentTypeError otherwise.
Instant timestamp(std::string_view text);

// Times are clamped to 0..MAX_S seconds (two days before the end of signed
// 32-bit time) where they must fit older formats and file systems.
inline constexpr std::int64_t MAX_S = 2147310847;
inline constexpr std::int64_t MAX_NS = MAX_S * 1000000000LL;
std::int64_t safe_s(std::int64_t seconds);
std::int64_t safe_ns(std::int64_t nanoseconds);
// The local calendar time of the clamped nanosecond count.
DateTime safe_timestamp(std::int64_t nanoseconds);

// A time prepared for output: held as local wall-clock time to whole
// seconds. Formatted into a template it uses format_time with the
// template's field format (the default format when that is empty); in JSON
// it is its isoformat_time text (so its fraction is always ".000000").
class OutputTimestamp {
 public:
  explicit OutputTimestamp(const Instant& t) : local_(to_localtime(t)) {}
  explicit OutputTimestamp(DateTime local) : local_(std::move(local)) {}

  const DateTime& datetime() const { return local_; }
  std::string format(std::string_view specifier) const;
  std::string str() const { return format({}); }
  std::string isoformat() const { return isoformat_time(local_); }

 private:
  DateTime local_;
};

// JSON form of an OutputTimestamp (found by nlohmann::json through ADL).
void to_json(nlohmann::json& j, const OutputTimestamp& t);

}  // namespace vorn
