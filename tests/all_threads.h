// Runs one piece of work on every CPU this process may use at once, for the
// sweeps over all inputs: each thread takes chunks of the inputs itself.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kp::test {

// The threads a sweep runs: the CPUs this process may run on (its
// affinity, as taskset or a container sets it; not the machine's count),
// or $KERNELPACK_TEST_THREADS when that is a positive number and fewer (ctest
// sets it to the slots it gives the sweep, see the top CMakeLists.txt);
// at least one.
inline unsigned test_threads() {
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cpus = static_cast<unsigned>(CPU_COUNT(&set));
  }
  if (const char* env = std::getenv("KERNELPACK_TEST_THREADS"); env != nullptr) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && n > 0 && n < cpus) return static_cast<unsigned>(n);
  }
  return cpus;
}

// The inputs [begin, end) of a sweep over [0, total) that this process
// takes: all of them, or shard i of n when $KERNELPACK_TEST_SHARD is "i/n"
// (0 <= i < n <= 1024), so that ctest may run one long sweep as n tests
// of one core each, beside the others. A malformed value fails the test.
struct Span {
  std::uint64_t begin, end;
};
inline Span shard_of(std::uint64_t total) {
  const char* env = std::getenv("KERNELPACK_TEST_SHARD");
  if (env == nullptr) return {0, total};
  char* end = nullptr;
  const unsigned long i = std::strtoul(env, &end, 10);
  unsigned long n = 0;
  if (end != env && *end == '/') {
    const char* rest = end + 1;
    n = std::strtoul(rest, &end, 10);
    if (end == rest || *end != '\0') n = 0;
  }
  if (n == 0 || n > 1024 || i >= n) {
    ADD_FAILURE() << "KERNELPACK_TEST_SHARD=\"" << env << "\": expected i/n with 0 <= i < n <= 1024";
    return {0, 0};
  }
  // total * i / n without overflow: total is at most 2^32.
  return {total / n * i + total % n * i / n, total / n * (i + 1) + total % n * (i + 1) / n};
}

// Calls work() on test_threads() threads, waits for all, and
// records the wall-clock seconds and the thread count as test properties.
template <class Work>
void on_all_threads(Work work) {
  const auto start = std::chrono::steady_clock::now();
  const unsigned threads = test_threads();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  testing::Test::RecordProperty("seconds", std::to_string(took.count()));
  testing::Test::RecordProperty("threads", std::to_string(threads));
}

}  // namespace kp::test
