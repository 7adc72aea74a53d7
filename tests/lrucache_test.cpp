/*
 * Fixes the behaviour of the LRU cache: which entry is evicted, which calls refresh an entry, and
 * when the dispose action runs. The fixture's caches append each disposed value to one list, so
 * tests can compare the order of removals. Iteration goes from least to most recently used, and
 * the tests read the recency order from it.
 */
#include "lrucache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vorn {
namespace {

// Records every disposed value, in order.
class LRUCacheTest : public ::testing::Test {
 protected:
  std::vector<std::string> disposed;
  // The action captures this, so a cache must not outlive the fixture. Caches local to a test body
  // are destroyed while the list still exists.
  LRUCache<int, std::string> make(std::size_t capacity) {
    return LRUCache<int, std::string>(capacity, [this](std::string& v) { disposed.push_back(v); });
  }
  static std::vector<int> keys(const LRUCache<int, std::string>& c) {
    std::vector<int> out;
    for (const auto& [k, v] : c) out.push_back(k);
    return out;
  }
};

TEST_F(LRUCacheTest, EvictsLeastRecentlyUsedAndDisposesIt) {
  auto c = make(2);
  c.insert(1, "one");
  c.insert(2, "two");
  ASSERT_NE(c.find(1), nullptr);  // 1 becomes most recent
  c.insert(3, "three");          // evicts 2
  EXPECT_EQ(disposed, std::vector<std::string>{"two"});
  EXPECT_FALSE(c.contains(2));
  EXPECT_EQ(keys(c), (std::vector<int>{1, 3}));
  EXPECT_EQ(c.size(), 2u);
}

TEST_F(LRUCacheTest, InsertingPresentKeyIsProgrammingError) {
  auto c = make(2);
  c.insert(1, "one");
  EXPECT_THROW(c.insert(1, "uno"), std::logic_error);
  EXPECT_EQ(c.get(1), "one");
  EXPECT_TRUE(disposed.empty());
}

TEST_F(LRUCacheTest, UpdReplacesWithoutReorderingOrDisposing) {
  auto c = make(2);
  c.insert(1, "one");
  c.insert(2, "two");
  // The new value takes over the old position in the order, so key 1 stays first in line for
  // eviction. A key that is not present throws instead of being added.
  c.upd(1, "uno");
  EXPECT_TRUE(disposed.empty());
  EXPECT_EQ(keys(c), (std::vector<int>{1, 2}));
  c.insert(3, "three");  // 1 is still the least recently used
  EXPECT_EQ(disposed, std::vector<std::string>{"uno"});
  EXPECT_THROW(c.upd(42, "x"), std::logic_error);
}

TEST_F(LRUCacheTest, ContainsDoesNotReorderButGetDoes) {
  auto c = make(3);
  c.insert(1, "one");
  c.insert(2, "two");
  EXPECT_TRUE(c.contains(1));
  EXPECT_EQ(keys(c), (std::vector<int>{1, 2}));
  EXPECT_EQ(c.get(1), "one");
  EXPECT_EQ(keys(c), (std::vector<int>{2, 1}));
  EXPECT_THROW(c.get(5), std::out_of_range);
  EXPECT_EQ(c.find(5), nullptr);
}

TEST_F(LRUCacheTest, EveryRemovalDisposes) {
  {
    auto c = make(5);
    for (int i = 1; i <= 4; ++i) c.insert(i, std::to_string(i));
    EXPECT_TRUE(c.erase(2));
    EXPECT_FALSE(c.erase(2));
    EXPECT_EQ(disposed, std::vector<std::string>{"2"});
    c.clear();
    // Key 2 went earlier through erase; clear then disposes of 1, 3 and 4, from least to most
    // recently used.
    EXPECT_EQ(disposed, (std::vector<std::string>{"2", "1", "3", "4"}));
    EXPECT_TRUE(c.empty());
    c.insert(9, "9");
  }
  // Destruction disposes of what is left.
  EXPECT_EQ(disposed.back(), "9");
  EXPECT_EQ(disposed.size(), 5u);
}

TEST_F(LRUCacheTest, ZeroCapacityIsRefused) {
  EXPECT_THROW(make(0), std::invalid_argument);
}

TEST(LRUCache, WorksWithMoveOnlyValuesAndNoDisposeAction) {
  LRUCache<std::string, std::unique_ptr<int>> c(1);
  c.insert("a", std::make_unique<int>(1));
  c.insert("b", std::make_unique<int>(2));
  EXPECT_FALSE(c.contains("a"));
  EXPECT_EQ(*c.get("b"), 2);
}

TEST(LRUCache, DisposeThatThrowsLeavesCacheConsistent) {
  LRUCache<int, int> c(1, [](int&) { throw std::runtime_error("close failed"); });
  c.insert(1, 1);
  EXPECT_THROW(c.insert(2, 2), std::runtime_error);
  // Key 1 has left the cache although its action threw, and key 2 was not added, hence size 0. The
  // cache must still accept entries afterwards.
  EXPECT_EQ(c.size(), 0u);
  c.insert(3, 3);
  EXPECT_EQ(c.get(3), 3);
}

}  // namespace
}  // namespace vorn
