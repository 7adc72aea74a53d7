// Retention rules of `vorn prune`: which archives a set of "keep N per
// period" rules and a "keep everything younger than" interval retain.
//
// Archives are grouped into periods by their start time converted to local
// time (the process's TZ), so that "daily" means the user's days. Every
// function here is pure apart from reading the time zone (and utcnow() as
// the default "now" of decide_prune).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/manifest.h"
#include "helpers/time.h"

namespace vorn {

// Archive id -> (rule name, ordinal within that rule). Rule names are those
// of PRUNING_RULES, "within" for the interval rule, and a rule name followed
// by "[oldest]" for the oldest-archive fallback.
using KeptBecause = std::map<std::string, std::pair<std::string, long long>>;

// The "keep N" rules in the order they are applied.
inline constexpr std::array<std::string_view, 9> PRUNING_RULES = {
    "secondly", "minutely", "hourly", "daily", "weekly", "monthly", "quarterly_13weekly", "quarterly_3monthly",
    "yearly"};

// The period an archive started in, for one rule: two archives with equal
// keys fall into the same period. Computed on the local time of `ts`:
//   secondly "%Y-%m-%d %H:%M:%S", minutely "%Y-%m-%d %H:%M",
//   hourly "%Y-%m-%d %H", daily "%Y-%m-%d", weekly "%G-%V" (ISO weeks,
//   Monday to Sunday), monthly "%Y-%m", quarterly_13weekly ISO year and
//   quarter (weeks 1-13, 14-26, 27-39, 40 and later),
//   quarterly_3monthly calendar year and quarter, yearly "%Y".
// std::invalid_argument for an unknown rule (a programming error);
// std::out_of_range for a time the C library cannot convert.
std::string prune_period_key(std::string_view rule, const Instant& ts);

// The value of --keep-within in hours: a positive integer followed by one
// unit, "H" (1 hour), "d" (24), "w" (168), "m" (744, 31 days) or "y" (8760,
// 365 days). ArgumentTypeError otherwise:
//   Unexpected interval time unit "X": expected one of ['H', 'd', 'w', 'm', 'y']
//   Unexpected interval number "N": expected an integer greater than 0
// (also for a number too large to express in hours).
long long interval(std::string_view text);

// The archives (newest first in the result) whose start time is later than
// `now` minus `hours` hours; each is recorded in `kept_because` as
// ("within", running number).
std::vector<ArchiveInfo> prune_within(const std::vector<ArchiveInfo>& archives, long long hours,
                                      KeptBecause& kept_because, const Instant& now);

// One "keep N" rule. Walks the archives newest first (equal start times
// keep their given order); every archive that starts a period other than
// the previous one's is kept unless already kept by something, and counts
// towards `n` then; an archive already kept uses up its period without
// counting. Stops after keeping `n` (a negative `n`: no limit; 0: nothing).
// If the walk ends short of `n` and the oldest archive is not kept by
// anything, it is kept too as (rule + "[oldest]", number). Records what it
// keeps in `kept_because` and returns it.
std::vector<ArchiveInfo> prune_split(const std::vector<ArchiveInfo>& archives, std::string_view rule, long long n,
                                     KeptBecause& kept_because);

// Whether an archive name ends with a checkpoint suffix (".checkpoint", or
// ".checkpoint." and digits).
bool is_checkpoint_name(std::string_view name);
// Expression text to end an archive glob with (see ArchiveFilter::match_end)
// so that the glob matches a name optionally followed by a checkpoint suffix.
inline constexpr std::string_view CHECKPOINT_MATCH_END = "(?:\\.checkpoint(?:\\.[0-9]+)?)?\\z";

// The retention settings of one prune run.
struct PruneRules {
  // --keep-within, in hours.
  std::optional<long long> within_hours;
  // The counts in PRUNING_RULES order; 0 = rule off, negative = no limit.
  std::array<long long, PRUNING_RULES.size()> counts{};

  // Whether any count is non-zero or the interval is given.
  bool any() const;
};

// What prune does with a list of archives.
struct PruneDecision {
  // Kept archives and why (candidates only).
  KeptBecause kept_because;
  // Ids of the checkpoints that survive (at most the newest archive).
  std::set<std::string> kept_checkpoints;
  // Ids of the archives to delete.
  std::set<std::string> to_delete;
};

// Applies the rules to `archives` (newest first, as prune lists them):
// checkpoints never count for any rule; if the newest archive is a
// checkpoint it survives, every other checkpoint is deleted; the other
// archives are kept by the interval (relative to `now`) and the rules in
// PRUNING_RULES order, the rest deleted.
PruneDecision decide_prune(const std::vector<ArchiveInfo>& archives, const PruneRules& rules, const Instant& now);

}  // namespace vorn
