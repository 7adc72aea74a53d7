// The retention rules of prune, against tables of archive start times.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "helpers/errors.h"
#include "helpers/misc.h"
#include "helpers/time.h"
#include "support/env.h"

namespace vorn {
namespace {

// The constructor's default for within lets a table row give only the counts; a row with
// keep-within alone passes an empty map.
struct Rules {
  Rules(std::map<std::string, long long> c, std::optional<long long> within = std::nullopt)
      : counts(std::move(c)), within_hours(within) {}
  std::map<std::string, long long> counts;  // rule name -> N
  std::optional<long long> within_hours;
};

PruneRules make_rules(const Rules& r) {
  PruneRules rules;
  rules.within_hours = r.within_hours;
  for (const auto& [rule, n] : r.counts) {
    const auto it = std::find(PRUNING_RULES.begin(), PRUNING_RULES.end(), rule);
    if (it == PRUNING_RULES.end()) throw std::invalid_argument("no rule " + rule);
    // A count is stored at the position its name has in PRUNING_RULES. The map hands out "daily"
    // before "hourly", but that has no effect on the result, because the index alone ties a count
    // to its rule. A misspelt name throws above instead of silently testing nothing.
    rules.counts[static_cast<std::size_t>(it - PRUNING_RULES.begin())] = n;
  }
  return rules;
}

struct PruneCase {
  const char* title;
  const char* tz;  // POSIX TZ text: no zone data needed
  // Name and start time (UTC), in manifest order.
  std::vector<std::pair<std::string, std::string>> archives;
  Rules rules;
  // The end of the keep-within span. For 48 hours before 2026-03-10T12:00 the limit is
  // 2026-03-08T12:00, so "edge" at 12:30 is kept and "old" at 11:30 goes.
  const char* now;  // UTC
  // Name -> "RULE #N", "checkpoint" (kept checkpoint) or "prune".
  std::map<std::string, std::string> expected;
};

// The outcome of every archive as text.
std::map<std::string, std::string> outcome(const PruneCase& c) {
  std::vector<ArchiveInfo> archives;
  // The ids differ only in their last byte, which is the row's index, taken before the archive is
  // added. The decision is looked up by id, so two equal ids would mix up their outcomes.
  for (const auto& [name, time] : c.archives)
    archives.push_back(ArchiveInfo{name, std::string(31, '\0') + static_cast<char>(archives.size()),
                                   parse_timestamp(time)});
  // Newest first, equal times: the later in manifest order first.
  std::stable_sort(archives.begin(), archives.end(),
                   [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.ts < b.ts; });
  // Reversing a stable ascending sort also reverses ties, so "tie-second" comes before "tie-first"
  // and becomes secondly #1. A stable descending sort would leave ties in manifest order and swap
  // the two.
  std::reverse(archives.begin(), archives.end());
  const PruneDecision d = decide_prune(archives, make_rules(c.rules), parse_timestamp(c.now));
  std::map<std::string, std::string> out;
  for (const ArchiveInfo& a : archives) {
    std::string what;
    if (d.to_delete.count(a.id)) what = "prune";
    // Appending instead of assigning makes an archive that is in two of the results show up as a
    // joined text such as "prunecheckpoint", which no row expects. The three results therefore
    // have to be disjoint.
    if (d.kept_checkpoints.count(a.id)) what += "checkpoint";
    if (auto it = d.kept_because.find(a.id); it != d.kept_because.end())
      what += it->second.first + " #" + std::to_string(it->second.second);
    // An archive that is in none of the results fails its row as well. Names are the keys here, so
    // they must be unique within a row.
    out[a.name] = what.empty() ? "(undecided)" : what;
  }
  return out;
}

// At UTC+2 these archives start at 23:00, still on their own local day, so the ten archives give
// ten different days. They are listed oldest first.
std::vector<std::pair<std::string, std::string>> ten_days_at_2100_utc() {
  std::vector<std::pair<std::string, std::string>> v;
  for (int day = 1; day <= 10; ++day) {
    char name[8], time[32];
    std::snprintf(name, sizeof name, "d%02d", day);
    std::snprintf(time, sizeof time, "2026-03-%02dT21:00:00", day);
    v.emplace_back(name, time);
  }
  return v;
}

// A rule keeps the newest archive of each period, for up to N periods, and the number after #
// counts from the newest. An archive kept by an earlier rule is not counted again but uses up its
// period: with hourly 1 and daily 1, x is hourly #1, y from the same day is pruned, and z from the
// day before is daily #1.
TEST(Prune, RulesAgainstArchiveDates) {
  // If a positive count is not reached, the oldest archive is kept too, marked [oldest]: three
  // archives of one UTC day under daily 2 give c as daily #1 and a as daily[oldest] #2. This is
  // left out when the oldest is already kept, as with daily 7 over three days. In the quarter
  // rows, 29 March 2026 ends ISO week 13 and 31 March falls in week 14, so the 13-week rule sees
  // two quarters where the 3-month rule sees one and needs the fallback.
  const std::vector<PruneCase> cases = {
      {"ten days at 23:00 local time, keep-daily 3",
       "XYZ-2",
       ten_days_at_2100_utc(),
       {{{"daily", 3}}},
       "2026-03-11T00:00:00",
       {{"d10", "daily #1"},
        {"d09", "daily #2"},
        {"d08", "daily #3"},
        {"d07", "prune"},
        {"d06", "prune"},
        {"d05", "prune"},
        {"d04", "prune"},
        {"d03", "prune"},
        {"d02", "prune"},
        {"d01", "prune"}}},
      {"days are local days: at UTC+2 the last archive starts the 11th",
       "XYZ-2",
       {{"a", "2026-03-10T12:00:00"}, {"b", "2026-03-10T21:30:00"}, {"c", "2026-03-10T22:30:00"}},
       {{{"daily", 2}}},
       "2026-03-11T00:00:00",
       {{"c", "daily #1"}, {"b", "daily #2"}, {"a", "prune"}}},
      {"the same archives in UTC all start the 10th: the oldest is kept by the fallback",
       "UTC0",
       {{"a", "2026-03-10T12:00:00"}, {"b", "2026-03-10T21:30:00"}, {"c", "2026-03-10T22:30:00"}},
       {{{"daily", 2}}},
       "2026-03-11T00:00:00",
       {{"c", "daily #1"}, {"b", "prune"}, {"a", "daily[oldest] #2"}}},
      {"keep-daily 7 with three days keeps all three and adds no fallback",
       "UTC0",
       {{"a", "2026-03-01T10:00:00"}, {"b", "2026-03-02T10:00:00"}, {"c", "2026-03-03T10:00:00"}},
       {{{"daily", 7}}},
       "2026-03-11T00:00:00",
       {{"c", "daily #1"}, {"b", "daily #2"}, {"a", "daily #3"}}},
      {"two archives of one day, keep-daily 2",
       "UTC0",
       {{"early", "2026-03-01T08:00:00"}, {"late", "2026-03-01T18:00:00"}},
       {{{"daily", 2}}},
       "2026-03-11T00:00:00",
       {{"late", "daily #1"}, {"early", "daily[oldest] #2"}}},
      {"an archive kept by an earlier rule uses up its period in later rules",
       "UTC0",
       {{"z", "2026-03-09T20:00:00"}, {"y", "2026-03-10T08:00:00"}, {"x", "2026-03-10T10:00:00"}},
       {{{"hourly", 1}, {"daily", 1}}},
       "2026-03-11T00:00:00",
       {{"x", "hourly #1"}, {"y", "prune"}, {"z", "daily #1"}}},
      {"a negative count keeps the newest archive of every day, without fallback",
       "UTC0",
       {{"a1", "2026-03-01T08:00:00"},
        {"a2", "2026-03-01T09:00:00"},
        {"b1", "2026-03-02T08:00:00"},
        {"c1", "2026-03-03T07:00:00"},
        {"c2", "2026-03-03T08:00:00"}},
       {{{"daily", -1}}},
       "2026-03-11T00:00:00",
       {{"c2", "daily #1"}, {"c1", "prune"}, {"b1", "daily #2"}, {"a2", "daily #3"}, {"a1", "prune"}}},
      {"keep-within 2d keeps what started in the last 48 hours",
       "UTC0",
       {{"old", "2026-03-08T11:30:00"}, {"edge", "2026-03-08T12:30:00"}, {"new", "2026-03-10T11:00:00"}},
       {{}, 48},
       "2026-03-10T12:00:00",
       {{"new", "within #1"}, {"edge", "within #2"}, {"old", "prune"}}},
      {"keep-within counts before the rules and the rules skip its archives' periods",
       "UTC0",
       {{"a", "2026-03-01T10:00:00"}, {"b", "2026-03-09T10:00:00"}, {"c", "2026-03-10T10:00:00"}},
       {{{"daily", 1}}, 24},
       "2026-03-10T12:00:00",
       {{"c", "within #1"}, {"b", "daily #1"}, {"a", "prune"}}},
      {"a checkpoint newer than every archive survives, older ones go",
       "UTC0",
       {{"a", "2026-03-01T10:00:00"},
        {"b", "2026-03-02T10:00:00"},
        {"b.checkpoint", "2026-03-03T10:00:00"},
        {"old.checkpoint.2", "2026-02-28T10:00:00"}},
       {{{"daily", 1}}},
       "2026-03-11T00:00:00",
       {{"b.checkpoint", "checkpoint"}, {"b", "daily #1"}, {"a", "prune"}, {"old.checkpoint.2", "prune"}}},
      {"an older checkpoint is pruned even when every archive is kept",
       "UTC0",
       {{"a", "2026-03-02T10:00:00"}, {"a.checkpoint", "2026-03-01T10:00:00"}},
       {{{"daily", -1}}},
       "2026-03-11T00:00:00",
       {{"a", "daily #1"}, {"a.checkpoint", "prune"}}},
      {"weeks are ISO weeks, Monday to Sunday, across the turn of the year",
       "UTC0",
       {{"sun52", "2025-12-28T12:00:00"},
        {"mon01", "2025-12-29T12:00:00"},
        {"sun01", "2026-01-04T12:00:00"},
        {"mon02", "2026-01-05T12:00:00"}},
       {{{"weekly", 3}}},
       "2026-03-11T00:00:00",
       {{"mon02", "weekly #1"}, {"sun01", "weekly #2"}, {"mon01", "prune"}, {"sun52", "weekly #3"}}},
      {"13-week quarters follow ISO weeks",
       "UTC0",
       {{"jan01", "2026-01-01T12:00:00"}, {"mar29", "2026-03-29T12:00:00"}, {"mar31", "2026-03-31T12:00:00"}},
       {{{"quarterly_13weekly", 2}}},
       "2026-04-11T00:00:00",
       {{"mar31", "quarterly_13weekly #1"}, {"mar29", "quarterly_13weekly #2"}, {"jan01", "prune"}}},
      {"3-month quarters follow calendar months",
       "UTC0",
       {{"jan01", "2026-01-01T12:00:00"}, {"mar29", "2026-03-29T12:00:00"}, {"mar31", "2026-03-31T12:00:00"}},
       {{{"quarterly_3monthly", 2}}},
       "2026-04-11T00:00:00",
       {{"mar31", "quarterly_3monthly #1"}, {"mar29", "prune"}, {"jan01", "quarterly_3monthly[oldest] #2"}}},
      {"keep-last with equal start times, then monthly and yearly",
       "UTC0",
       {{"y2025", "2025-06-01T00:00:00"},
        {"feb", "2026-02-15T00:00:00"},
        {"mar", "2026-03-01T00:00:00"},
        {"tie-first", "2026-03-10T10:00:05"},
        {"tie-second", "2026-03-10T10:00:05"}},
       {{{"secondly", 2}, {"monthly", 1}, {"yearly", 1}}},
       "2026-04-11T00:00:00",
       {{"tie-second", "secondly #1"},
        {"tie-first", "prune"},
        {"mar", "secondly #2"},
        {"feb", "monthly #1"},
        {"y2025", "yearly #1"}}},
      {"minutes",
       "UTC0",
       {{"a", "2026-03-10T10:00:10"}, {"b", "2026-03-10T10:00:50"}, {"c", "2026-03-10T10:01:30"}},
       {{{"minutely", 2}}},
       "2026-04-11T00:00:00",
       {{"c", "minutely #1"}, {"b", "minutely #2"}, {"a", "prune"}}},
      {"years in a zone west of UTC: New Year's Eve 23:30 local is still the old year",
       "XYZ+5",
       {{"eve", "2027-01-01T04:30:00"}, {"newyear", "2027-01-01T05:30:00"}},
       {{{"yearly", 2}}},
       "2027-02-01T00:00:00",
       {{"newyear", "yearly #1"}, {"eve", "yearly #2"}}},
  };
  for (const PruneCase& c : cases) {
    // Periods are cut in local time, so the zone has to be set before outcome() runs. POSIX counts
    // offsets westwards: XYZ-2 is two hours ahead of UTC, where 22:30 UTC on the 10th is 00:30 on
    // the 11th, and XYZ+5 is five hours behind.
    test::ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(outcome(c), c.expected) << c.title;
  }
}

TEST(Prune, NothingToDecideForAnEmptyRepository) {
  PruneRules rules;
  // One rule is active, so the empty results below come from the empty list and not from a lack of
  // rules.
  rules.counts[3] = 3;
  const PruneDecision d = decide_prune({}, rules, utcnow());
  EXPECT_TRUE(d.to_delete.empty());
  EXPECT_TRUE(d.kept_because.empty());
  EXPECT_TRUE(d.kept_checkpoints.empty());
  EXPECT_FALSE(PruneRules{}.any());
  PruneRules within;
  // Keep-within counts as a rule of its own, even with no count set.
  within.within_hours = 1;
  EXPECT_TRUE(within.any());
}

// The 13-week key takes both year and quarter from the ISO week: week 39 is the last of Q3 and
// week 40 the first of Q4. Plain division would put week 53 in a fifth quarter, as (53 - 1) / 13
// is 4 and quarters start at 1, so it has to stay in Q4. The 3-month key uses the calendar date,
// hence 2027-Q1 for the same day.
TEST(Prune, PeriodKeysOfTheQuarterRules) {
  test::ScopedEnv tz("TZ", "UTC0");
  const struct {
    const char* time;
    const char* weeks13;
    const char* months3;
  } cases[] = {
      // 2027-01-01 is a Friday: ISO week 53 of 2026.
      {"2027-01-01T12:00:00", "2026-Q4", "2027-Q1"},
      {"2026-09-27T12:00:00", "2026-Q3", "2026-Q3"},  // ISO week 39
      {"2026-09-28T12:00:00", "2026-Q4", "2026-Q3"},  // ISO week 40
      {"2026-12-31T12:00:00", "2026-Q4", "2026-Q4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prune_period_key("quarterly_13weekly", parse_timestamp(c.time)), c.weeks13) << c.time;
    EXPECT_EQ(prune_period_key("quarterly_3monthly", parse_timestamp(c.time)), c.months3) << c.time;
  }
  EXPECT_THROW(prune_period_key("fortnightly", utcnow()), std::invalid_argument);
}

// The last character is the unit and the rest is the number, so "12" is the number 1 with the unit
// "2". The unit is checked first, which is why the empty text reports a unit error. A month counts
// as 31 days (744 hours) and a year as 365, so 2y is 17520. Thirteen nines of years would still
// fit a 64-bit count of hours, but must be refused too, with the message that blames the number.
TEST(Prune, KeepWithinIntervals) {
  const std::string units = "['H', 'd', 'w', 'm', 'y']";
  const struct {
    const char* text;
    long long hours;  // -1: error
    std::string message;
  } cases[] = {
      {"1H", 1, ""},
      {"36H", 36, ""},
      {"2d", 48, ""},
      {"1w", 168, ""},
      {"1m", 744, ""},
      {"2y", 17520, ""},
      {"1x", -1, "Unexpected interval time unit \"x\": expected one of " + units},
      {"12", -1, "Unexpected interval time unit \"2\": expected one of " + units},
      {"", -1, "Unexpected interval time unit \"\": expected one of " + units},
      {"0d", -1, "Unexpected interval number \"0\": expected an integer greater than 0"},
      {"-1d", -1, "Unexpected interval number \"-1\": expected an integer greater than 0"},
      {"d", -1, "Unexpected interval number \"\": expected an integer greater than 0"},
      {"1.5d", -1, "Unexpected interval number \"1.5\": expected an integer greater than 0"},
      {"99999999999999999999y", -1,
       "Unexpected interval number \"99999999999999999999\": expected an integer greater than 0"},
      {"9999999999999y", -1, "Unexpected interval number \"9999999999999\": expected an integer greater than 0"},
  };
  for (const auto& c : cases) {
    // Valid intervals are at least one hour, so -1 is free to mark the error rows.
    if (c.hours >= 0) {
      EXPECT_EQ(interval(c.text), c.hours) << c.text;
      continue;
    }
    try {
      interval(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ArgumentTypeError& e) {
      // Only ArgumentTypeError is caught; another exception type leaves the loop and fails the
      // test.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The name must end in ".checkpoint", optionally followed by a dot and at least one digit. What
// stands before is free, even empty, so ".checkpoint" counts, while "a.checkpoint." lacks the
// digits and "a.checkpoint1" lacks the dot.
TEST(Prune, CheckpointNames) {
  const std::pair<const char*, bool> cases[] = {
      {"a.checkpoint", true},     {"a.checkpoint.12", true},  {".checkpoint", true},
      {"a.checkpoint.", false},   {"a.checkpointx", false},   {"a.checkpoint.1x", false},
      {"checkpoint", false},      {"a.checkpoint1", false},   {"a.checkpoint.1.checkpoint", true},
      {"a-checkpoint.3", false},  {"a.checkpoint.0", true},   {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_checkpoint_name(name), expected) << name;
}

}  // namespace
}  // namespace vorn
