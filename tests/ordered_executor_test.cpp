// Jobs spread over threads come back in submission order, with their
// exceptions at their own place, also when the owner helps out or leaves
// early.
#include "helpers/ordered_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

TEST(OrderedExecutor, ResultsAndErrorsComeBackInSubmissionOrder) {
  for (std::size_t threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(threads);
    OrderedExecutor<std::string> ex(threads);
    EXPECT_EQ(ex.threads(), threads);
    std::vector<std::atomic<int>> used(threads + 1);
    // Uneven job lengths make later jobs finish first.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 40; ++i) {
        ex.submit([i, &used](std::size_t t) -> std::string {
          ++used.at(t);
          std::this_thread::sleep_for(std::chrono::microseconds((40 - i) % 7 * 200));
          if (i % 13 == 5) throw std::runtime_error("job " + std::to_string(i));
          return "result " + std::to_string(i);
        });
      }
      EXPECT_EQ(ex.pending(), 40u);
      for (int i = 0; i < 40; ++i) {
        if (i % 13 == 5) {
          try {
            ex.next();
            ADD_FAILURE() << "no error from job " << i;
          } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "job " + std::to_string(i));
          }
        } else {
          EXPECT_EQ(ex.next(), "result " + std::to_string(i));
        }
      }
      EXPECT_EQ(ex.pending(), 0u);
    }
    int total = 0;
    for (auto& u : used) total += u.load();
    EXPECT_EQ(total, 120);
  }
}

TEST(OrderedExecutor, NextWithNothingPendingIsAProgrammingError) {
  OrderedExecutor<int> ex(1);
  EXPECT_THROW(ex.next(), std::logic_error);
}

TEST(OrderedExecutor, DestructionWaitsForRunningJobsAndDropsTheRest) {
  std::atomic<int> finished{0};
  std::atomic<int> started{0};
  {
    OrderedExecutor<int> ex(2);
    for (int i = 0; i < 50; ++i) {
      ex.submit([&](std::size_t) {
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++finished;
        return 0;
      });
    }
    EXPECT_EQ(ex.next(), 0);
  }
  // Every job that started also finished before the executor was gone.
  EXPECT_EQ(finished.load(), started.load());
  EXPECT_LT(started.load(), 50);
}

}  // namespace
}  // namespace vorn
