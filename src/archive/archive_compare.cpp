/*
 * Produces the differences of two archives lazily: each call to `next` advances a small state
 * machine until a result is ready. The walk joins the two item streams by path; items without a
 * partner wait in `Orphans` and finally come out as added or removed against a deleted
 * placeholder. Every candidate goes through `pair`, which compares it or defers it while a
 * hard-link master is unknown. The stream filters gather the masters as a side effect of reading,
 * so deferred pairs are settled only after both streams have ended.
 */
#include "archive/archive_compare.h"

#include <deque>
#include <list>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "archive/archive_reader.h"
#include "archive/download_pipeline.h"
#include "chunker.h"

namespace vorn {

namespace {

// A deleted placeholder is neither slave nor master, so the absent side of an added or removed
// path never makes a pair wait.
bool is_slave(const Item& item) {
  return !item.is_deleted() && item.contains("mode") && hardlinkable(item.mode()) && item.contains("source");
}

bool is_master(const Item& item) {
  return !item.is_deleted() && item.contains("mode") && hardlinkable(item.mode()) && !item.contains("source") &&
         item.is_hardlink_master();
}

// Items waiting for the other side, by path, in the order they were met.
class Orphans {
 public:
  void put(Item item) {
    std::string path = item.path();
    order_.push_back(std::move(item));
    // List iterators survive insertions and the removal of other elements, so the index can point
    // straight into the list.
    by_path_[std::move(path)] = std::prev(order_.end());
  }
  std::optional<Item> take(const std::string& path) {
    const auto it = by_path_.find(path);
    if (it == by_path_.end()) return std::nullopt;
    Item item = std::move(*it->second);
    order_.erase(it->second);
    by_path_.erase(it);
    return item;
  }
  std::optional<Item> pop_front() {
    if (order_.empty()) return std::nullopt;
    return take(order_.front().path());
  }

 private:
  std::list<Item> order_;
  std::unordered_map<std::string, std::list<Item>::iterator> by_path_;
};

// One archive being read: its items, its pipeline for data, and the
// hard-link masters it has shown so far (selected or not).
struct Side {
  Side(Archive& archive, PatternMatcher& matcher) : pipeline(pipeline_of(archive)) {
    // The filter sees every item in stream order before the matcher
    // decides, so a slave finds its master even when the master itself
    // is not selected.
    items = iter_items(archive, [this, &matcher](const Item& item) {
      // This runs inside `items->next()`, so `masters` fills as the walk advances. The lambda
      // captures `this`, so a Side must stay at its address.
      if (is_master(item)) masters.insert_or_assign(item.path(), item);
      return matcher.match(item.path()).value_or(false);
    });
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  std::optional<Item> next() {
    // The walk keeps asking the shorter side until the longer one is done; the flag keeps an
    // exhausted stream from being read again.
    if (ended) return std::nullopt;
    std::optional<Item> item = items->next();
    if (!item) ended = true;
    return item;
  }

  // The master a slave stands for, null while it has not been seen.
  const Item* master_of(const Item& item) const {
    if (!is_slave(item)) return nullptr;
    const auto it = masters.find(item.source());
    return it == masters.end() ? nullptr : &it->second;
  }
  bool unresolved(const Item& item) const { return is_slave(item) && !master_of(item); }

  DownloadPipeline pipeline;
  std::unique_ptr<ItemStream> items;
  bool ended = false;
  // Map nodes do not move, so pointers from `master_of` stay valid as more masters arrive.
  std::map<std::string, Item> masters;
};

// The data of an item's chunks, fetched on first use. The item and
// pipeline must outlive the source.
ItemDiff::ChunkSource chunk_source(DownloadPipeline& pipeline, const Item& item) {
  if (item.is_deleted() || !item.contains("chunks")) return [] { return std::optional<std::string>(); };
  // The shared holder gives all copies of the returned function one stream and one reading
  // position; it stays empty until the first call.
  auto stream = std::make_shared<std::unique_ptr<ChunkDataStream>>();
  return [&pipeline, &item, stream]() -> std::optional<std::string> {
    if (!*stream) *stream = pipeline.fetch_many(item.chunks());
    return (*stream)->next();
  };
}

class Comparison final : public ArchiveComparison {
 public:
  Comparison(PrintWarning print_warning, Archive& archive1, Archive& archive2, PatternMatcher& matcher,
             ItemDiff::Options options)
      : print_warning_(std::move(print_warning)), side1_(archive1, matcher), side2_(archive2, matcher),
        options_(options) {}

  std::optional<std::pair<std::string, ItemDiff>> next() override {
    // A step may yield nothing, for instance when both items become orphans or a deferred pair is
    // skipped.
    while (ready_.empty()) {
      switch (phase_) {
        case Phase::Walk: walk_step(); break;
        case Phase::Added:
          // Both streams have ended by now, so a slave still without its master goes to
          // `deferred_` and ends in a warning; Deferred must therefore come after Added and
          // Removed.
          if (std::optional<Item> item = orphans2_.pop_front()) {
            const std::string path = item->path();
            pair(Item::create_deleted(path), std::move(*item));
          } else {
            phase_ = Phase::Removed;
          }
          break;
        case Phase::Removed:
          if (std::optional<Item> item = orphans1_.pop_front()) {
            const std::string path = item->path();
            pair(std::move(*item), Item::create_deleted(path));
          } else {
            phase_ = Phase::Deferred;
          }
          break;
        case Phase::Deferred:
          if (deferred_.empty()) return std::nullopt;
          finish_deferred(std::move(deferred_.front()));
          deferred_.pop_front();
          break;
      }
    }
    std::pair<std::string, ItemDiff> result = std::move(ready_.front());
    ready_.pop_front();
    return result;
  }

 private:
  enum class Phase { Walk, Added, Removed, Deferred };

  // With a, b, c on side 1 and a, c on side 2, step one pairs a; step two leaves b and c as
  // orphans; step three gets c from side 1 alone, which takes the waiting c. Only b remains, later
  // reported as removed.
  void walk_step() {
    std::optional<Item> item1 = side1_.next();
    std::optional<Item> item2 = side2_.next();
    if (!item1 && !item2) {
      phase_ = Phase::Added;
      return;
    }
    if (item1 && item2 && item1->path() == item2->path()) {
      pair(std::move(*item1), std::move(*item2));
      return;
    }
    if (item1) {
      if (std::optional<Item> other = orphans2_.take(item1->path()))
        pair(std::move(*item1), std::move(*other));
      else
        orphans1_.put(std::move(*item1));
    }
    if (item2) {
      if (std::optional<Item> other = orphans1_.take(item2->path()))
        pair(std::move(*other), std::move(*item2));
      else
        orphans2_.put(std::move(*item2));
    }
  }

  void pair(Item item1, Item item2) {
    // The master may still turn up later in its stream. Comparing now would diff the slave as it
    // stands instead of its master's content.
    if (side1_.unresolved(item1) || side2_.unresolved(item2)) {
      deferred_.emplace_back(std::move(item1), std::move(item2));
      return;
    }
    compare(item1, item2);
  }

  void finish_deferred(std::pair<Item, Item> items) {
    const bool missing1 = side1_.unresolved(items.first);
    const bool missing2 = side2_.unresolved(items.second);
    if (!missing1 && !missing2) {
      compare(items.first, items.second);
      return;
    }
    for (const Item* item : {missing1 ? &items.first : nullptr, missing2 ? &items.second : nullptr})
      if (item)
        print_warning_("cannot find hardlink source for " + item->path() + " (" + item->source() +
                       "), skipping compare.");
  }

  void compare(const Item& item1, const Item& item2) {
    const Item* master1 = side1_.master_of(item1);
    const Item* master2 = side2_.master_of(item2);
    // The content comes from the masters, but the result keeps the pair's own path. item1 carries
    // it even for added paths, since the placeholder was created with it.
    const Item& content1 = master1 ? *master1 : item1;
    const Item& content2 = master2 ? *master2 : item2;
    ItemDiff diff(content1, content2, chunk_source(side1_.pipeline, content1), chunk_source(side2_.pipeline, content2),
                  options_);
    ready_.emplace_back(item1.path(), std::move(diff));
  }

  PrintWarning print_warning_;
  Side side1_;
  Side side2_;
  ItemDiff::Options options_;
  Phase phase_ = Phase::Walk;
  Orphans orphans1_;
  Orphans orphans2_;
  std::deque<std::pair<Item, Item>> deferred_;
  // One walk step can complete two pairs: with a, b against b, a, the second step matches both
  // orphans.
  std::deque<std::pair<std::string, ItemDiff>> ready_;
};

std::optional<ChunkerParams> stored_chunker_params(const Archive& archive) {
  const msgpack::Value* stored = archive.metadata().find("chunker_params");
  if (!stored) return std::nullopt;
  try {
    return normalize_chunker_params(*stored);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace

std::unique_ptr<ArchiveComparison> compare_archives_iter(ArchiveComparison::PrintWarning print_warning,
                                                         Archive& archive1, Archive& archive2,
                                                         PatternMatcher& matcher, ItemDiff::Options options) {
  return std::make_unique<Comparison>(std::move(print_warning), archive1, archive2, matcher, options);
}

ChunkerParamsComparison compare_chunker_params(const Archive& archive1, const Archive& archive2) {
  const std::optional<ChunkerParams> p1 = stored_chunker_params(archive1);
  const std::optional<ChunkerParams> p2 = stored_chunker_params(archive2);
  // Two archives that both lack parameters are Unknown, not Same.
  if (!p1 || !p2) return ChunkerParamsComparison::Unknown;
  return *p1 == *p2 ? ChunkerParamsComparison::Same : ChunkerParamsComparison::Different;
}

}  // namespace vorn
