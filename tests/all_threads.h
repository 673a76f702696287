// Runs one piece of work on every hardware thread at once, for the sweeps
// over all inputs: each thread takes chunks of the inputs itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kp::test {

// Calls work() on each hardware thread (at least one), waits for all, and
// records the wall-clock seconds and the thread count as test properties.
template <class Work>
void on_all_threads(Work work) {
  const auto start = std::chrono::steady_clock::now();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  testing::Test::RecordProperty("seconds", std::to_string(took.count()));
  testing::Test::RecordProperty("threads", std::to_string(threads));
}

}  // namespace kp::test
