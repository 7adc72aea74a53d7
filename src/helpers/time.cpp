/*
 * Converts between instants, calendar fields and text, and does so without relying on the C
 * library for UTC dates. An instant is a pair of seconds and nanoseconds, and floor division keeps
 * the nanoseconds non-negative before 1970 too. Day-number arithmetic links instants to UTC
 * fields, while local time goes through localtime_r and mktime after tzset. Text is written by
 * strftime once the directives it lacks have been resolved, and read by a small strict parser
 * whose fields are then turned into an instant. Values too large for a nanosecond count are
 * clamped to the int64 limits.
 */
#include "helpers/time.h"

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/errors.h"

namespace vorn {

namespace {

constexpr std::int64_t NS_PER_S = 1000000000LL;

// Rounds towards minus infinity, where plain division rounds towards zero. Second -1 thus falls on
// day -1 (-1 / 86400 gives 0, then one is taken off), leaving 86399 seconds into that day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any int
// year; see H. Hinnant's calendar algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so the year starts in March and the
  // leap day comes last, where it shifts no other month.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                 // [0, 399]
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
  // An era is 400 years or 146097 days, and 719468 moves day 0 to 1970-01-01. For that date: y =
  // 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil(), also for negative day numbers. Its results come back through
// the references.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far in the era, so that dividing by 365 gives the year of
  // the era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March = 0, so 10 and 11 are January and February, and the next line moves those
  // two into the following calendar year.
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; strict_parse() checks the month first and relies on
// && to stop there.
int days_in_month(std::int64_t y, int m) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && is_leap(y)) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// Joins seconds and nanoseconds into one count, clamping on overflow in the direction of sec.
// 9223372037 seconds times 1000000000 exceeds the int64 range, so it yields the maximum. nsec may
// be negative, as the difference of two instants needs.
std::int64_t saturating_ns(std::int64_t sec, std::int64_t nsec) {
  std::int64_t r;
  if (__builtin_mul_overflow(sec, NS_PER_S, &r) || __builtin_add_overflow(r, nsec, &r)) {
    return sec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

// Fills the fields of a struct tm that strftime looks at.
struct tm to_tm(const DateTime& dt) {
  struct tm tm {};
  tm.tm_year = dt.year - 1900;
  tm.tm_mon = dt.month - 1;
  tm.tm_mday = dt.day;
  tm.tm_hour = dt.hour;
  tm.tm_min = dt.minute;
  tm.tm_sec = dt.second;
  const std::int64_t days = days_from_civil(dt.year, static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day));
  // Adding 7 before the final modulo keeps days before 1970 in range: day -1 gives (-1 + 7 + 4) %
  // 7 = 3, a Wednesday.
  tm.tm_wday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - days_from_civil(dt.year, 1, 1));
  tm.tm_isdst = 0;
  tm.tm_gmtoff = dt.utcoffset.value_or(0);
  // Points into dt.zone, so the returned struct must not outlive dt or be used after its zone
  // changes.
  tm.tm_zone = dt.zone.c_str();
  return tm;
}

// Upper bound in bytes for the buffer in format_time(), which stops its growth there.
constexpr std::size_t MAX_FORMATTED = 1 << 20;

// A minimal, strict strptime for the numeric formats the program parses:
// %Y (four digits), %m %d %H %M %S (one or two), %f (one to six), %j (one
// to three) and literal characters; the whole text must match.
struct ParsedTime {
  // Fields absent from the format keep these defaults, so a date alone means midnight. A yday of
  // -1 means that no %j was read.
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
  int yday = -1;
};

// Reads greedily up to max_digits. On failure pos and out are left as they were. Signs and blanks
// are not digits and so make it fail; the callers ask for at most six digits, which an int holds.
bool read_number(std::string_view text, std::size_t& pos, std::size_t min_digits, std::size_t max_digits, int& out,
                 std::size_t* ndigits = nullptr) {
  std::size_t n = 0;
  int v = 0;
  while (n < max_digits && pos + n < text.size() && text[pos + n] >= '0' && text[pos + n] <= '9') {
    v = v * 10 + (text[pos + n] - '0');
    ++n;
  }
  if (n < min_digits) return false;
  pos += n;
  out = v;
  if (ndigits) *ndigits = n;
  return true;
}

// Walks format and text side by side, then checks ranges. p may be partly filled when the result
// is false, so callers use a fresh one for each attempt.
bool strict_parse(std::string_view text, std::string_view fmt, ParsedTime& p) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      if (pos >= text.size() || text[pos] != fmt[i]) return false;
      ++pos;
      continue;
    }
    const char c = fmt[++i];
    bool ok = true;
    switch (c) {
      case 'Y': ok = read_number(text, pos, 4, 4, p.year); break;
      case 'm': ok = read_number(text, pos, 1, 2, p.month); break;
      case 'd': ok = read_number(text, pos, 1, 2, p.day); break;
      case 'H': ok = read_number(text, pos, 1, 2, p.hour); break;
      case 'M': ok = read_number(text, pos, 1, 2, p.minute); break;
      case 'S': ok = read_number(text, pos, 1, 2, p.second); break;
      case 'j': ok = read_number(text, pos, 1, 3, p.yday); break;
      case 'f': {
        std::size_t n = 0;
        ok = read_number(text, pos, 1, 6, p.micro, &n);
        // Scales a short fraction to microseconds: ".5" reads 5 with one digit and is multiplied
        // by ten five times, giving 500000.
        for (; ok && n < 6; ++n) p.micro *= 10;
        break;
      }
      case '%':
        ok = pos < text.size() && text[pos] == '%';
        ++pos;
        break;
      default:
        throw std::logic_error("strict_parse: unsupported directive");
    }
    if (!ok) return false;
  }
  // Trailing text is a mismatch; this is what lets timestamp() try formats with a common beginning
  // one after another.
  if (pos != text.size()) return false;
  if (p.yday >= 0) {
    if (p.yday < 1 || p.yday > (is_leap(p.year) ? 366 : 365)) return false;
    std::int64_t y;
    unsigned m, d;
    // Replaces month and day by those of the day number. 2021-063 is 62 days after 1 January,
    // which is 4 March.
    civil_from_days(days_from_civil(p.year, 1, 1) + p.yday - 1, y, m, d);
    p.month = static_cast<int>(m);
    p.day = static_cast<int>(d);
  }
  return p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= days_in_month(p.year, p.month) && p.hour <= 23 &&
         p.minute <= 59 && p.second <= 59 && p.year >= 1;
}

// Leaves offset and zone at their defaults, so the caller decides whether the fields mean UTC or
// local time.
DateTime naive(const ParsedTime& p) {
  DateTime dt;
  dt.year = p.year;
  dt.month = p.month;
  dt.day = p.day;
  dt.hour = p.hour;
  dt.minute = p.minute;
  dt.second = p.second;
  dt.microsecond = p.micro;
  return dt;
}

// Takes the fields as wall clock time in the process's time zone and ignores any offset in dt.
Instant local_to_instant(const DateTime& dt) {
  tzset();
  struct tm tm {};
  tm.tm_year = dt.year - 1900;
  tm.tm_mon = dt.month - 1;
  tm.tm_mday = dt.day;
  tm.tm_hour = dt.hour;
  tm.tm_min = dt.minute;
  tm.tm_sec = dt.second;
  // A negative value makes mktime find out itself whether daylight saving time applies on that
  // date.
  tm.tm_isdst = -1;
  // mktime also returns -1 for the valid instant one second before 1970 UTC, so errno, cleared
  // here, has to tell that from a failure.
  errno = 0;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) throw std::out_of_range("local time out of range");
  return Instant{static_cast<std::int64_t>(t), dt.microsecond * 1000};
}

}  // namespace

// ---------------------------------------------------------------------------
// Instant
// ---------------------------------------------------------------------------

Instant Instant::from_ns(std::int64_t ns) {
  // The remainder is taken against the floored seconds: -1 ns becomes sec = -1, nsec = 999999999.
  return Instant{floor_div(ns, NS_PER_S), static_cast<std::int32_t>(ns - floor_div(ns, NS_PER_S) * NS_PER_S)};
}

// Accepts nanoseconds outside one second, negative ones included, and carries the excess into the
// seconds: (5, -1) becomes (4, 999999999). The arithmetic below depends on this normalisation.
Instant Instant::from_timespec(std::int64_t sec, std::int64_t nsec) {
  std::int64_t extra = floor_div(nsec, NS_PER_S);
  return Instant{sec + extra, static_cast<std::int32_t>(nsec - extra * NS_PER_S)};
}

Instant Instant::from_seconds(double seconds) {
  if (std::isnan(seconds)) throw std::invalid_argument("time is not a number");
  // Slightly below the int64 maximum of about 9.22e18, so the cast stays defined and a carry still
  // fits. Infinities are clamped here as well.
  constexpr double lim = 9.2e18;
  if (seconds >= lim) return Instant{static_cast<std::int64_t>(lim), 0};
  if (seconds <= -lim) return Instant{static_cast<std::int64_t>(-lim), 0};
  const double whole = std::floor(seconds);
  auto sec = static_cast<std::int64_t>(whole);
  // Rounding can reach a full 1000000000, which from_timespec() carries into the seconds. -0.5
  // gives whole = -1 and nsec = 500000000.
  auto nsec = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  return from_timespec(sec, nsec);
}

std::int64_t Instant::to_ns() const { return saturating_ns(sec, nsec); }

std::chrono::nanoseconds operator-(const Instant& a, const Instant& b) {
  std::int64_t ds;
  // Seconds are subtracted apart from nanoseconds, so instants far beyond the range of a
  // nanosecond count can still be compared closely; only a difference that does not fit is
  // clamped.
  if (__builtin_sub_overflow(a.sec, b.sec, &ds)) {
    return std::chrono::nanoseconds(a.sec < b.sec ? std::numeric_limits<std::int64_t>::min()
                                                   : std::numeric_limits<std::int64_t>::max());
  }
  return std::chrono::nanoseconds(saturating_ns(ds, static_cast<std::int64_t>(a.nsec) - b.nsec));
}

Instant operator+(const Instant& t, std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // Splits d into floored seconds and a rest below one second. The two nanosecond parts then sum
  // to less than two seconds for normalised instants, so at most one second is carried.
  return Instant::from_timespec(t.sec + floor_div(ns, NS_PER_S), t.nsec + (ns - floor_div(ns, NS_PER_S) * NS_PER_S));
}

Instant operator-(const Instant& t, std::chrono::nanoseconds d) {
  // The most negative duration has no positive counterpart in int64. Its magnitude is the maximum
  // plus one, so it is added in two steps.
  if (d.count() == std::numeric_limits<std::int64_t>::min()) return (t + std::chrono::nanoseconds::max()) + std::chrono::nanoseconds(1);
  return t + (-d);
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

Instant utcnow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

// The floored day leaves secs within 0 to 86399, also before 1970: second -1 is 1969-12-31
// 23:59:59. Digits below a microsecond are cut off.
DateTime utc_datetime(const Instant& t) {
  const std::int64_t days = floor_div(t.sec, 86400);
  const std::int64_t secs = t.sec - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // The day arithmetic is 64-bit but DateTime holds an int year, so a far instant throws instead
  // of wrapping.
  if (y > std::numeric_limits<int>::max() || y < std::numeric_limits<int>::min()) {
    throw std::out_of_range("time out of range");
  }
  DateTime dt;
  dt.year = static_cast<int>(y);
  dt.month = static_cast<int>(m);
  dt.day = static_cast<int>(d);
  dt.hour = static_cast<int>(secs / 3600);
  dt.minute = static_cast<int>(secs / 60 % 60);
  dt.second = static_cast<int>(secs % 60);
  dt.microsecond = t.nsec / 1000;
  dt.utcoffset = 0;
  dt.zone = "UTC";
  return dt;
}

DateTime local_datetime(const Instant& t) {
  // localtime_r is not required to look at TZ itself, so the zone is loaded first.
  tzset();
  const time_t tt = static_cast<time_t>(t.sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) throw std::out_of_range("time out of range");
  DateTime dt;
  dt.year = tm.tm_year + 1900;
  dt.month = tm.tm_mon + 1;
  dt.day = tm.tm_mday;
  dt.hour = tm.tm_hour;
  dt.minute = tm.tm_min;
  // A leap second shown as 60 is held at 59.
  dt.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  dt.microsecond = t.nsec / 1000;
  dt.utcoffset = static_cast<int>(tm.tm_gmtoff);
  dt.zone = tm.tm_zone ? tm.tm_zone : "";
  return dt;
}

// Local time in whole seconds; the fraction is dropped, not rounded.
DateTime to_localtime(const Instant& t) {
  DateTime dt = local_datetime(t);
  dt.microsecond = 0;
  return dt;
}

Instant to_instant(const DateTime& dt) {
  const std::int64_t days = days_from_civil(dt.year, static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day));
  // Subtracting the offset leads back to UTC: 12:00 with an offset of 3600 is 11:00 UTC. Fields
  // without an offset are taken as UTC.
  const std::int64_t sec = days * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second - dt.utcoffset.value_or(0);
  return Instant::from_timespec(sec, static_cast<std::int64_t>(dt.microsecond) * 1000);
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

std::string format_time(const DateTime& dt, std::string_view format) {
  // Resolve the directives strftime does not know (or knows differently)
  // first; everything else, flags and widths included, is strftime's.
  std::string fmt;
  fmt.reserve(format.size() + 8);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      fmt += format[i];
      continue;
    }
    // Skips flags, width and the E or O modifier to find the conversion letter, so that "%-5Z" is
    // recognised as a Z directive.
    std::size_t j = i + 1;
    while (j < format.size() && std::string_view("_-0^#").find(format[j]) != std::string_view::npos) ++j;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    while (j < format.size() && (format[j] == 'E' || format[j] == 'O')) ++j;
    if (j >= format.size()) {
      fmt.append(format.substr(i));
      break;
    }
    const char c = format[j];
    if (c == 'f') {
      char buf[16];
      // Always six digits; flags or a width given with %f have no effect.
      std::snprintf(buf, sizeof buf, "%06d", dt.microsecond);
      fmt += buf;
    } else if ((c == 'z' || c == 'Z') && !dt.utcoffset) {
      // naive time: no zone to show
    } else {
      fmt.append(format.substr(i, j - i + 1));
    }
    // Continues after the conversion letter. Without this the second sign of "%%" would be taken
    // as the start of a new directive.
    i = j;
  }
  // A trailing sentinel tells an empty result from a buffer that is too
  // small (strftime returns 0 for both).
  fmt += '.';
  const struct tm tm = to_tm(dt);
  std::vector<char> buf(std::max<std::size_t>(64, fmt.size() * 4));
  for (;;) {
    const std::size_t n = strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
    // n counts the sentinel, which is left out of the result; an empty format therefore gives n =
    // 1 and empty text.
    if (n > 0) return std::string(buf.data(), n - 1);
    if (buf.size() >= MAX_FORMATTED) throw std::invalid_argument("formatted time is too long");
    buf.resize(std::min(buf.size() * 4, MAX_FORMATTED));
  }
}

std::string isoformat_time(const DateTime& dt) { return format_time(dt, ISO_FORMAT); }

std::string isoformat_time(const Instant& t) {
  // Formats the UTC fields but removes offset and zone first, so format_time() treats them as a
  // naive time and would print nothing for %z or %Z.
  DateTime dt = utc_datetime(t);
  dt.utcoffset.reset();
  dt.zone.clear();
  return format_time(dt, ISO_FORMAT);
}

std::string format_timedelta(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // The magnitude as unsigned so that the most negative count works too.
  const std::uint64_t total = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  const std::uint64_t minute_ns = 60ULL * NS_PER_S;
  const double secs = static_cast<double>(total % minute_ns) / 1e9;
  const std::uint64_t minutes = total / minute_ns % 60;
  const std::uint64_t hours = total / (60 * minute_ns) % 24;
  const std::uint64_t days = total / (1440 * minute_ns);
  char buf[160];
  int off = std::snprintf(buf, sizeof buf, "%s", ns < 0 ? "-" : "");
  if (days) off += std::snprintf(buf + off, sizeof buf - off, "%llu days ", static_cast<unsigned long long>(days));
  if (hours) off += std::snprintf(buf + off, sizeof buf - off, "%llu hours ", static_cast<unsigned long long>(hours));
  if (minutes) {
    off += std::snprintf(buf + off, sizeof buf - off, "%llu minutes ", static_cast<unsigned long long>(minutes));
  }
  std::snprintf(buf + off, sizeof buf - off, "%.2f seconds", secs);
  return buf;
}

std::string format_timedelta(double seconds) {
  if (std::isnan(seconds)) throw std::invalid_argument("duration is not a number");
  const double ns = seconds * 1e9;
  // Clamps before llround, whose result is not defined for values outside its range; infinities
  // end here too.
  if (ns >= 9.2e18) return format_timedelta(std::chrono::nanoseconds::max());
  if (ns <= -9.2e18) return format_timedelta(std::chrono::nanoseconds::min());
  return format_timedelta(std::chrono::nanoseconds(std::llround(ns)));
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

Instant parse_timestamp(std::string_view text, TimeZone zone) {
  // A dot anywhere in the text selects the format with microseconds, and the error message names
  // the format selected.
  const std::string_view fmt = text.find('.') != std::string_view::npos ? ISO_FORMAT : ISO_FORMAT_NO_USECS;
  ParsedTime p;
  if (!strict_parse(text, fmt, p)) {
    throw std::invalid_argument("time data \"" + std::string(text) + "\" does not match format \"" +
                                std::string(fmt) + "\"");
  }
  const DateTime dt = naive(p);
  return zone == TimeZone::UTC ? to_instant(dt) : local_to_instant(dt);
}

Instant timestamp(std::string_view text) {
  // An existing file wins over a date, so a file named 2021-03-04 yields its modification time.
  // Text with a NUL is not tried as a path, since stat would see only the part before it.
  if (!text.empty() && text.find('\0') == std::string_view::npos) {
    struct stat st;
    if (::stat(std::string(text).c_str(), &st) == 0) {
      return Instant::from_ns(safe_ns(saturating_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)));
    }
  }
  static constexpr std::array<std::string_view, 8> formats = {
      "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S+00:00", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S",
      "%Y-%m-%dT%H:%M",     "%Y-%m-%d %H:%M",          "%Y-%m-%d",          "%Y-%j"};
  // The first full match is used, always as UTC. As %Y-%j takes one to three digits, "2021-12"
  // means the twelfth day of 2021.
  for (std::string_view fmt : formats) {
    ParsedTime p;
    if (strict_parse(text, fmt, p)) return to_instant(naive(p));
  }
  throw ArgumentTypeError("Invalid timestamp \"" + std::string(text) +
                          "\": neither an existing file nor a UTC date and time such as 2021-03-04T05:06:07, "
                          "2021-03-04 05:06, 2021-03-04 or 2021-063");
}

// Clamps to 0..MAX_S, so times before 1970 become 0.
std::int64_t safe_s(std::int64_t seconds) {
  if (seconds > MAX_S) return MAX_S;
  if (seconds < 0) return 0;
  return seconds;
}

// The same clamp for nanoseconds, with MAX_NS as the upper end.
std::int64_t safe_ns(std::int64_t nanoseconds) {
  if (nanoseconds > MAX_NS) return MAX_NS;
  if (nanoseconds < 0) return 0;
  return nanoseconds;
}

// Clamps first and then converts, so a negative count shows as the start of 1970 in local time.
DateTime safe_timestamp(std::int64_t nanoseconds) { return local_datetime(Instant::from_ns(safe_ns(nanoseconds))); }

std::string OutputTimestamp::format(std::string_view specifier) const {
  return format_time(local_, specifier.empty() ? DEFAULT_TIME_FORMAT : specifier);
}

// Found by nlohmann::json through argument-dependent lookup, so it must stay in the namespace of
// OutputTimestamp for assignments to JSON values to work.
void to_json(nlohmann::json& j, const OutputTimestamp& t) { j = t.isoformat(); }

}  // namespace vorn
