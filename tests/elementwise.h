// A property of the element-wise vector kernels (no element's result
// depends on another's): permuting the elements of every vector slot alike
// permutes every written vector slot alike, bit for bit, except that a NaN
// may be any NaN where the kernel leaves NaN bits open (which operand's NaN
// an addition or product passes on may differ from block to block).
// One-element slots (shift, the Adam scalars) are shared by all elements and
// stay as they are.
#pragma once

#include <algorithm>
#include <numeric>

#include "support.h"

namespace kp::test {

inline void expect_permutes_alike(std::string_view name, bits::Rng& rng, double special_rate) {
  const catalog::Kernel& k = kernel(name);
  const kernel_entry run = entry(name);
  ASSERT_NE(run, nullptr);
  std::size_t n = 0;
  for (const catalog::Slot& s : k.slots) n = std::max<std::size_t>(n, s.count);
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);

  host::Frame plain(k), permuted(k);
  checker::fill_random(plain, rng, special_rate);
  permuted.copy_inputs_from(plain);
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (k.slot(slot).count != n || !k.slot(slot).read()) continue;
    for (std::size_t i = 0; i < n; ++i) permuted.set(slot, perm[i], plain.get(slot, i));
  }
  const std::string inputs = checker::describe_inputs(plain);
  ASSERT_EQ(plain.call(run), 0);
  ASSERT_EQ(permuted.call(run), 0);
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (k.slot(slot).count != n || !k.slot(slot).written()) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const auto miss = bits::compare(k, slot, i, plain.get(slot, i), permuted.get(slot, perm[i]));
      ASSERT_FALSE(miss) << name << " " << miss->text << " (moved to " << perm[i] << ")"
                         << "\ninputs:\n"
                         << inputs;
    }
  }
}

}  // namespace kp::test
