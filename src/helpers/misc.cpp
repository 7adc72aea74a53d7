/*
 * Decides which archives of a list survive pruning and which ids are to be deleted. decide_prune
 * sets checkpoints aside, then runs the other archives through prune_within and through
 * prune_split once per active rule. These steps communicate through one shared kept_because map:
 * an archive recorded by an earlier step is not counted by a later one, so the order of the calls
 * changes the result. Candidates missing from the map at the end are marked for deletion.
 * Separately, interval turns a text such as "2w" into the hours that prune_within expects.
 */
#include "helpers/misc.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "helpers/errors.h"

namespace vorn {

namespace {

// ISO week-numbering year and week of a local time.
std::pair<int, int> iso_year_week(const DateTime& local) {
  // The ISO year can differ from the calendar year around New Year: 2021-01-01 lies in week 53 of
  // 2020, so it yields {2020, 53}.
  return {std::stoi(format_time(local, "%G")), std::stoi(format_time(local, "%V"))};
}

// The newest-first order prune walks in; ties keep the given order.
std::vector<ArchiveInfo> newest_first(const std::vector<ArchiveInfo>& archives) {
  std::vector<ArchiveInfo> sorted = archives;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.ts > b.ts; });
  return sorted;
}

}  // namespace

std::string prune_period_key(std::string_view rule, const Instant& ts) {
  const DateTime local = to_localtime(ts);
  if (rule == "secondly") return format_time(local, "%Y-%m-%d %H:%M:%S");
  if (rule == "minutely") return format_time(local, "%Y-%m-%d %H:%M");
  if (rule == "hourly") return format_time(local, "%Y-%m-%d %H");
  if (rule == "daily") return format_time(local, "%Y-%m-%d");
  // %V needs %G beside it; with %Y, one ISO week spanning New Year would split into two keys.
  if (rule == "weekly") return format_time(local, "%G-%V");
  if (rule == "monthly") return format_time(local, "%Y-%m");
  if (rule == "quarterly_13weekly") {
    const auto [year, week] = iso_year_week(local);
    // Week 13 gives 12 / 13 + 1 = 1 and week 14 gives 2. Week 53 would give 5, hence the separate
    // case that puts everything from week 40 on into quarter 4.
    const int quarter = week >= 40 ? 4 : (week - 1) / 13 + 1;
    return std::to_string(year) + "-Q" + std::to_string(quarter);
  }
  if (rule == "quarterly_3monthly") {
    return std::to_string(local.year) + "-Q" + std::to_string((local.month - 1) / 3 + 1);
  }
  if (rule == "yearly") return format_time(local, "%Y");
  throw std::invalid_argument("unknown pruning rule: " + std::string(rule));
}

long long interval(std::string_view text) {
  static constexpr std::pair<char, long long> units[] = {{'H', 1}, {'d', 24}, {'w', 168}, {'m', 744}, {'y', 8760}};
  const std::string unit = text.empty() ? std::string() : std::string(1, text.back());
  long long multiplier = 0;
  for (const auto& [c, hours] : units) {
    if (!text.empty() && text.back() == c) multiplier = hours;
  }
  // Empty text also ends here, because no unit matched, so the size() - 1 below cannot wrap
  // around.
  if (multiplier == 0) {
    throw ArgumentTypeError("Unexpected interval time unit \"" + unit +
                            "\": expected one of ['H', 'd', 'w', 'm', 'y']");
  }
  const std::string_view number = text.substr(0, text.size() - 1);
  const auto bad_number = [&] {
    return ArgumentTypeError("Unexpected interval number \"" + std::string(number) +
                             "\": expected an integer greater than 0");
  };
  // Hours are later turned into seconds: the product must stay well inside
  // the range of a time value.
  constexpr long long max_hours = std::numeric_limits<std::int64_t>::max() / 3600 / 4;
  // Eighteen digits always fit in a long long, so the accumulation below cannot overflow.
  if (number.empty() || number.size() > 18) throw bad_number();
  long long value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') throw bad_number();
    value = value * 10 + (c - '0');
  }
  // Dividing the limit instead of multiplying the value keeps the check itself from overflowing.
  // "2w" passes and returns 2 * 168 = 336.
  if (value <= 0 || value > max_hours / multiplier) throw bad_number();
  return value * multiplier;
}

std::vector<ArchiveInfo> prune_within(const std::vector<ArchiveInfo>& archives, long long hours,
                                      KeptBecause& kept_because, const Instant& now) {
  const Instant cutoff{now.sec - hours * 3600, now.nsec};
  std::vector<ArchiveInfo> kept;
  for (const ArchiveInfo& a : newest_first(archives)) {
    // The comparison is strict: an archive that started exactly at the cutoff is not kept.
    if (a.ts > cutoff) {
      kept.push_back(a);
      kept_because[a.id] = {"within", static_cast<long long>(kept.size())};
    }
  }
  return kept;
}

std::vector<ArchiveInfo> prune_split(const std::vector<ArchiveInfo>& archives, std::string_view rule, long long n,
                                     KeptBecause& kept_because) {
  std::vector<ArchiveInfo> kept;
  if (n == 0) return kept;
  std::optional<std::string> last_period;
  const ArchiveInfo* last_visited = nullptr;
  const std::vector<ArchiveInfo> sorted = newest_first(archives);
  for (const ArchiveInfo& a : sorted) {
    // Points into sorted, which outlives the loop. Unless the loop breaks early, this ends up at
    // the oldest archive.
    last_visited = &a;
    std::string period = prune_period_key(rule, a.ts);
    if (period == last_period) continue;
    // Set before the check for archives already kept, so such an archive still uses up its period.
    // If daily already kept the newest archive of March, monthly keeps nothing for March and moves
    // on to February.
    last_period = std::move(period);
    if (kept_because.count(a.id)) continue;
    kept.push_back(a);
    kept_because[a.id] = {std::string(rule), static_cast<long long>(kept.size())};
    // A negative n never equals the size, so the walk covers the whole list.
    if (static_cast<long long>(kept.size()) == n) break;
  }
  // Fewer periods than asked for: the oldest archive is kept as well, so
  // that a young repository does not lose its first backup.
  if (last_visited && n > 0 && static_cast<long long>(kept.size()) < n && !kept_because.count(last_visited->id)) {
    kept.push_back(*last_visited);
    kept_because[last_visited->id] = {std::string(rule) + "[oldest]", static_cast<long long>(kept.size())};
  }
  return kept;
}

bool is_checkpoint_name(std::string_view name) {
  static constexpr std::string_view suffix = ".checkpoint";
  if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  // ".checkpoint." followed by one or more digits.
  std::size_t end = name.size();
  std::size_t digits = end;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (digits == end) return false;
  const std::string_view head = name.substr(0, digits);
  // For "a.checkpoint.12" the head is "a.checkpoint."; the suffix must sit just before its final
  // dot. The size test comes first so that the subtraction cannot wrap.
  return head.size() > suffix.size() && head.back() == '.' &&
         head.substr(head.size() - suffix.size() - 1, suffix.size()) == suffix;
}

bool PruneRules::any() const {
  if (within_hours) return true;
  // Negative counts mean no limit, so they also count as an active rule.
  return std::any_of(counts.begin(), counts.end(), [](long long c) { return c != 0; });
}

PruneDecision decide_prune(const std::vector<ArchiveInfo>& archives, const PruneRules& rules, const Instant& now) {
  PruneDecision d;
  std::vector<ArchiveInfo> candidates;
  // These pointers refer to elements of the caller's list, which stays unchanged during the call.
  std::vector<const ArchiveInfo*> checkpoints;
  for (const ArchiveInfo& a : archives) {
    if (is_checkpoint_name(a.name))
      checkpoints.push_back(&a);
    else
      candidates.push_back(a);
  }
  // A checkpoint newer than every complete archive is the only copy of the
  // most recent data: it stays until a complete archive supersedes it.
  if (!archives.empty() && is_checkpoint_name(archives.front().name)) d.kept_checkpoints.insert(archives.front().id);
  // Runs before the counting rules, so archives inside the interval do not use up their counts.
  if (rules.within_hours) prune_within(candidates, *rules.within_hours, d.kept_because, now);
  for (std::size_t i = 0; i < PRUNING_RULES.size(); ++i) {
    if (rules.counts[i] != 0) prune_split(candidates, PRUNING_RULES[i], rules.counts[i], d.kept_because);
  }
  // With no rule active the map stays empty and every candidate is marked for deletion.
  for (const ArchiveInfo& a : candidates)
    if (!d.kept_because.count(a.id)) d.to_delete.insert(a.id);
  for (const ArchiveInfo* a : checkpoints)
    if (!d.kept_checkpoints.count(a->id)) d.to_delete.insert(a->id);
  return d;
}

}  // namespace vorn
