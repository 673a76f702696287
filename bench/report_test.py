#!/usr/bin/env python3
"""What the benchmark table rests on in report.py: reading callgrind's
counts, the bound of a kernel's order and what sets it, and which goals a
kernel is held to."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402  (bench/report.py, beside this file)


def run_json(entries):
    """A Google Benchmark JSON file: entries are (name, ns, ops or None)."""
    benchmarks = []
    for name, ns, ops in entries:
        b = {"name": name, "run_type": "iteration", "real_time": ns, "time_unit": "ns"}
        if ops is not None:
            b["ops"] = ops
        benchmarks.append(b)
    f = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump({"context": {}, "benchmarks": benchmarks}, f)
    f.close()
    return f.name


def text_file(text):
    f = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
    f.write(text)
    f.close()
    return f.name


# One pass at 1 GHz (1024 cycles of the chain in 1024 ns): a load costs 0.5
# cycles, a store 1, an instruction 0.25, sqrtps 5, divps 3, expf 10.
PROBES = [("machine/clock/1", 1024, 1024), ("machine/load/1", 512, 1024),
          ("machine/store/1", 1024, 1024), ("machine/nop/1", 256, 1024),
          ("machine/sqrtps/1", 2560, 512), ("machine/divps/1", 1536, 512),
          ("machine/sqrtss/1", 2560, 512), ("machine/divss/1", 1536, 512),
          ("machine/expf/1", 10, 1)]


class Counts(unittest.TestCase):
    def test_reads_counts_shares_and_dots(self):
        path = text_file(
            "Ir Dr Dw file:function\n"
            " 2,242,000 ( 8.16%)  1,554,000 (12.22%)   559,000 (14.41%)  ???:colsum_32x128_kernel [x.so]\n"
            "     4,000 ( 0.01%)      2,000 ( 0.02%)          .           ???:one_1_touch [t.so]\n"
            "     5,000 ( 0.01%)      2,000 ( 0.02%)      1,000 ( 0.03%)  ???:one_1_touch [other.so]\n"
            "  1,000 summary line that names no entry\n")
        counts = report.load_counts(path, 1000)
        self.assertEqual(counts["colsum_32x128"]["kernel"], {"Ir": 2242, "Dr": 1554, "Dw": 559})
        # Two lines for one entry: the larger count stands.
        self.assertEqual(counts["one_1"]["touch"], {"Ir": 5, "Dr": 2, "Dw": 1})
        self.assertNotIn("summary", counts)


class Bound(unittest.TestCase):
    def test_the_largest_resource_sets_the_bound(self):
        times, _, _ = report.load_times(run_json(PROBES + [
            ("colsum_32x128/kernel/1", 900, None), ("colsum_32x128/touch/1", 400, None),
            ("gapsq_32a/kernel/1", 30, None), ("gapsq_32a/touch/1", 20, None),
            ("momentstep_40/kernel/1", 90, None), ("momentstep_40/touch/1", 30, None),
            ("decay_1/kernel/1", 12, None), ("decay_1/touch/1", 9, None),
            ("copy_1/kernel/1", 9, None), ("copy_1/touch/1", 9, None)]))
        counts = {
            "colsum_32x128": {"kernel": {"Ir": 2242, "Dr": 1554, "Dw": 559}},
            "gapsq_32a": {"kernel": {"Ir": 139, "Dr": 42, "Dw": 16}},
            "momentstep_40": {"kernel": {"Ir": 262, "Dr": 58, "Dw": 30}},
            "decay_1": {"kernel": {"Ir": 14, "Dr": 3, "Dw": 1}},
            "copy_1": {"kernel": {"Ir": 6, "Dr": 2, "Dw": 1}},
        }
        bound = lambda k: report.bound(times, counts, counts, k)[1]
        self.assertEqual(bound("colsum_32x128"), (777, "loads 1554"))
        self.assertEqual(bound("gapsq_32a"), (34.75, "dispatch 139"))
        # The four divider instructions share one unit: their cycles add.
        self.assertEqual(bound("momentstep_40"),
                         (10 * 5 + 10 * 3 + 5 + 3, "divider 10 sqrtps + 10 divps + 1 sqrtss + 1 divss"))
        self.assertEqual(bound("decay_1"), (10, "expf"))
        self.assertEqual(bound("copy_1"), (9, "touch"))

    def test_a_goal_the_bound_rules_out_is_not_set(self):
        # gapsq_32a's bound is 1.5 x touch: the element-wise goal of 1.10 x
        # touch is not set for it; copy_32 is held to it and misses it.
        times, order, _ = report.load_times(run_json(PROBES + [
            ("gapsq_32a/kernel/1", 31, None), ("gapsq_32a/touch/1", 20, None),
            ("copy_32/kernel/1", 12, None), ("copy_32/touch/1", 10, None)]))
        counts = {"gapsq_32a": {"kernel": {"Ir": 120, "Dr": 42, "Dw": 16}},
                  "copy_32": {"kernel": {"Ir": 20, "Dr": 10, "Dw": 8}}}
        lines, _, _, kb = report.build(times, order, counts, counts, {})
        goal = next(line for line in lines if line.startswith("- element-wise"))
        self.assertIn("**missed**: `copy_32` 1.20", goal)
        self.assertIn("not set for `gapsq_32a` (bound 1.50 × touch)", goal)
        self.assertNotIn("`gapsq_32a` 1.55", goal)
        self.assertAlmostEqual(kb["gapsq_32a"], 31 / 30)


if __name__ == "__main__":
    unittest.main()
