#!/usr/bin/env python3
"""Turns one benchmark run (Google Benchmark JSON) and one callgrind profile
(callgrind_annotate --inclusive=yes) into the benchmark table: ns per call,
kernel/touch and kernel/peer with their spread over passes, the price of
each fixed work order, instructions per call, and the goals.

  report.py --json run.json --callgrind inclusive.txt --callgrind-self self.txt
            [--markdown docs/benchmarks.md] [--chart-data ratios.dat]
"""
import argparse
import collections
import json
import math
import re
import statistics
import sys

# Kernels that compute each output element from the same element of their
# inputs, and the copies: each should run within 1.10 x its touch bound.
ELEMENTWISE = {"rowshift_32x40", "rowshift_1x40", "unitfold_128", "unitfold_40",
               "gapsq_32a", "gapsq_32b", "centerscale_40", "copy_144", "copy_32"}
GOALS = {"geomean kernel/peer": 0.90, "geomean kernel/touch": 1.35,
         "element-wise and copy kernel/touch": 1.10, "one-element Ir above touch": 2,
         "momentstep_40 kernel/touch": 2.6}


def geomean(xs):
    xs = [x for x in xs if x > 0]
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")


def load_times(path):
    """{kernel: {variant: {pass: ns}}} and the kernels in run order."""
    with open(path) as f:
        run = json.load(f)
    times = collections.defaultdict(lambda: collections.defaultdict(dict))
    order = []
    for b in run["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        kernel, variant, p = b["name"].split("/")[:3]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        # Several repetitions in a pass: the fastest, as preemption and
        # other jobs only ever add time.
        t = b["real_time"] * scale
        times[kernel][variant][int(p)] = min(t, times[kernel][variant].get(int(p), t))
        if kernel not in order:
            order.append(kernel)
    return times, order, run.get("context", {})


def load_counts(path, calls):
    """{kernel: {variant: instructions per call}} from callgrind_annotate."""
    counts = collections.defaultdict(dict)
    pattern = re.compile(r"^\s*([\d,]+)\s.*:(\w+?)_(kernel|touch|peer|alt)\b")
    with open(path) as f:
        for line in f:
            m = pattern.match(line)
            if not m:
                continue
            ir = int(m.group(1).replace(",", "")) / calls
            kernel, variant = m.group(2), m.group(3)
            counts[kernel][variant] = max(ir, counts[kernel].get(variant, 0))
    return counts


def ratio(times, kernel, num, den):
    """Per-pass ratios num/den: (median, min, max) or None."""
    a, b = times[kernel].get(num), times[kernel].get(den)
    if not a or not b:
        return None
    r = [a[p] / b[p] for p in a if p in b]
    return statistics.median(r), min(r), max(r)


def fmt_ratio(r):
    return "–" if r is None else f"{r[0]:.2f} ({r[1]:.2f}–{r[2]:.2f})"


def fmt_ns(times, kernel, variant):
    t = times[kernel].get(variant)
    return "–" if not t else f"{statistics.median(t.values()):.1f}"


def fmt_ir(counts, kernel, variant):
    ir = counts.get(kernel, {}).get(variant)
    return "–" if ir is None else f"{ir:.0f}" if ir >= 100 else f"{ir:.1f}"


def build(times, order, counts, own, context):
    lines = []
    out = lines.append
    passes = max((len(v) for k in times.values() for v in k.values()), default=0)
    out(f"{len(order)} kernels, {passes} passes; a pass takes the fastest of its repetitions; "
        "ns/call is the median over the passes, a ratio the median of the per-pass ratios with "
        "their range; instructions per call (Ir) are callgrind's.")
    if context:
        out(f"Machine: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
            f"load average {', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}.")
    out("")
    out("| kernel | ns/call | touch ns | peer ns | kernel/touch | kernel/peer | Ir kernel | Ir touch | Ir peer |")
    out("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    kt, kp = {}, {}
    for k in order:
        rt, rp = ratio(times, k, "kernel", "touch"), ratio(times, k, "kernel", "peer")
        if rt:
            kt[k] = rt[0]
        if rp:
            kp[k] = rp[0]
        out(f"| `{k}` | {fmt_ns(times, k, 'kernel')} | {fmt_ns(times, k, 'touch')} | "
            f"{fmt_ns(times, k, 'peer')} | {fmt_ratio(rt)} | {fmt_ratio(rp)} | "
            f"{fmt_ir(counts, k, 'kernel')} | {fmt_ir(counts, k, 'touch')} | {fmt_ir(counts, k, 'peer')} |")
    out("")

    alts = [k for k in order if times[k].get("alt")]
    if alts:
        out("Price of the fixed work orders (alt: the fastest schedule found with the same bits, "
            "not shipped):")
        out("")
        out("| kernel | ns/call | alt ns | kernel/alt | alt/touch | Ir kernel | Ir alt |")
        out("|---|---:|---:|---:|---:|---:|---:|")
        for k in alts:
            out(f"| `{k}` | {fmt_ns(times, k, 'kernel')} | {fmt_ns(times, k, 'alt')} | "
                f"{fmt_ratio(ratio(times, k, 'kernel', 'alt'))} | "
                f"{fmt_ratio(ratio(times, k, 'alt', 'touch'))} | "
                f"{fmt_ir(counts, k, 'kernel')} | {fmt_ir(counts, k, 'alt')} |")
        out("")

    out("Goals (measured, not asserted):")
    out("")
    gp, gt = geomean(kp.values()), geomean(kt.values())
    verdict = lambda ok: "met" if ok else "**missed**"
    out(f"- pack geomean kernel/peer {gp:.2f} (goal ≤ {GOALS['geomean kernel/peer']:.2f}): "
        f"{verdict(gp <= GOALS['geomean kernel/peer'])}")
    out(f"- pack geomean kernel/touch {gt:.2f} (goal ≤ {GOALS['geomean kernel/touch']:.2f}): "
        f"{verdict(gt <= GOALS['geomean kernel/touch'])}")
    ew = {k: kt[k] for k in order if k in ELEMENTWISE and k in kt}
    over = [f"`{k}` {v:.2f}" for k, v in ew.items() if v > GOALS["element-wise and copy kernel/touch"]]
    out(f"- element-wise and copy kernels ≤ 1.10 × touch ({len(ew)} present): "
        + (verdict(False) + ": " + ", ".join(over) if over else "met")
        + (f" (highest `{max(ew, key=ew.get)}` {max(ew.values()):.2f})" if ew else ""))
    ones = [k for k in order if k.endswith("_1")]
    far, maths = [], []
    for k in ones:
        c, o = counts.get(k, {}), own.get(k, {})
        if "kernel" not in c or "touch" not in c:
            continue
        # A kernel that calls the maths library is held to its own code;
        # the call's share is shown beside it.
        called = c["kernel"] - o.get("kernel", c["kernel"])
        mine = o.get("kernel", c["kernel"])
        if called > 0:
            maths.append(f"`{k}` {mine - c['touch']:+.0f} own, {called:.0f} in the maths library")
        if mine - c["touch"] > 2:
            far.append(f"`{k}` {mine - c['touch']:+.0f}")
    out(f"- one-element kernels within 2 instructions per call of touch ({len(ones)} present): "
        + (verdict(False) + ": " + ", ".join(far) if far else "met")
        + (" (" + "; ".join(maths) + ")" if maths else ""))
    if "momentstep_40" in kt:
        v = kt["momentstep_40"]
        out(f"- `momentstep_40` kernel/touch {v:.2f} (goal ≤ 2.6): {verdict(v <= 2.6)}")
    return lines, kt, kp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--json", required=True)
    ap.add_argument("--callgrind", help="callgrind_annotate --inclusive=yes output")
    ap.add_argument("--callgrind-self", help="callgrind_annotate output (each function's own)")
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--markdown", help="file whose table region is replaced")
    ap.add_argument("--chart-data", help="writes kernel, kernel/touch, kernel/peer per line")
    a = ap.parse_args()

    times, order, context = load_times(a.json)
    counts = load_counts(a.callgrind, a.calls) if a.callgrind else {}
    own = load_counts(a.callgrind_self, a.calls) if a.callgrind_self else counts
    lines, kt, kp = build(times, order, counts, own, context)
    text = "\n".join(lines)
    print(text)

    if a.chart_data:
        with open(a.chart_data, "w") as f:
            for k in order:
                f.write(f"{k} {kt.get(k, float('nan')):.4f} {kp.get(k, float('nan')):.4f}\n")
    if a.markdown:
        begin, end = "<!-- table:begin -->", "<!-- table:end -->"
        with open(a.markdown) as f:
            doc = f.read()
        if begin not in doc or end not in doc:
            sys.exit(f"{a.markdown} has no {begin} ... {end} region")
        head, rest = doc.split(begin, 1)
        _, tail = rest.split(end, 1)
        with open(a.markdown, "w") as f:
            f.write(head + begin + "\n" + text + "\n" + end + tail)


if __name__ == "__main__":
    main()
