#include "hashindex.h"
#include <gtest/gtest.h>
TEST(HashIndexSmoke, Basic) {
  vorn::NSIndex idx;
  std::string k(32, 'a');
  idx.set(k, {1, 2});
  EXPECT_EQ(idx.get(k).offset, 2u);
}
