// LRUCache: a bounded map that remembers the order of use.
//
// Used for cached segment read handles, the hashes of all-zero runs and the
// caches of the mounted file-system view. Values are often resources (open
// file descriptors), so every way a value leaves the cache (eviction on
// insert, erase, clear, destruction of the cache) hands it to the dispose
// action exactly once; `upd` replaces a value without disposing the old one,
// because callers use it to refresh bookkeeping around the same resource.
//
// All operations are O(1) on average. Not thread-safe (the program is
// single-threaded).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace vorn {

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class LRUCache {
 public:
  using Dispose = std::function<void(V&)>;
  // Entries in order of use: front is the least recently used.
  using Entries = std::list<std::pair<const K, V>>;
  using const_iterator = typename Entries::const_iterator;

  // `capacity` must be at least 1 (std::invalid_argument otherwise).
  // `dispose` may be empty (values are then just destroyed).
  explicit LRUCache(std::size_t capacity, Dispose dispose = {})
      : capacity_(capacity), dispose_(std::move(dispose)) {
    if (capacity_ == 0) throw std::invalid_argument("LRUCache capacity must be at least 1");
  }

  // Disposes of every value still held.
  ~LRUCache() {
    try {
      clear();
    } catch (...) {
      // A destructor must not throw; the remaining values are destroyed
      // without their dispose action.
    }
  }

  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // Adds a new entry as the most recently used one and returns its value.
  // At capacity, the least recently used entry is removed and disposed of
  // first. A key that is already present is a programming error
  // (std::logic_error; nothing changes). If the dispose action of the evicted
  // entry throws, the evicted entry is gone, the new one is not inserted and
  // the exception propagates.
  V& insert(const K& key, V value) {
    if (index_.find(key) != index_.end()) throw std::logic_error("LRUCache: key is already present");
    if (entries_.size() >= capacity_) remove(entries_.begin());
    entries_.emplace_back(key, std::move(value));
    auto it = std::prev(entries_.end());
    try {
      index_.emplace(key, it);
    } catch (...) {
      entries_.pop_back();
      throw;
    }
    return it->second;
  }

  // The value for `key`, which becomes the most recently used entry, or
  // nullptr when absent. The pointer stays valid until the entry is removed.
  V* find(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.end(), entries_, found->second);
    return &found->second->second;
  }

  // Like find(), but a missing key throws std::out_of_range.
  V& get(const K& key) {
    V* value = find(key);
    if (value == nullptr) throw std::out_of_range("LRUCache: key not found");
    return *value;
  }

  // Membership test; does not change the order of use.
  bool contains(const K& key) const { return index_.find(key) != index_.end(); }

  // Replaces the value of a present key without changing the order of use and
  // without disposing of the old value. A missing key is a programming error
  // (std::logic_error).
  void upd(const K& key, V value) {
    auto found = index_.find(key);
    if (found == index_.end()) throw std::logic_error("LRUCache: upd of a key that is not present");
    found->second->second = std::move(value);
  }

  // Removes the entry and disposes of its value. Returns false when absent.
  bool erase(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    remove(found->second);
    return true;
  }

  // Removes every entry, least recently used first, disposing of each value.
  // If a dispose action throws, the entries not yet handled stay cached and
  // the exception propagates.
  void clear() {
    while (!entries_.empty()) remove(entries_.begin());
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t capacity() const { return capacity_; }

  // Iteration from least to most recently used; does not change the order.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  using iterator = typename Entries::iterator;

  // Unlinks the entry first so that the cache is consistent even when the
  // dispose action throws or re-enters the cache.
  void remove(iterator it) {
    index_.erase(it->first);
    Entries removed;
    removed.splice(removed.end(), entries_, it);
    if (dispose_) dispose_(removed.front().second);
  }

  std::size_t capacity_;
  Dispose dispose_;
  Entries entries_;
  std::unordered_map<K, iterator, Hash, KeyEqual> index_;
};

}  // namespace vorn
