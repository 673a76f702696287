#!/usr/bin/env python3
"""Turns one benchmark run (Google Benchmark JSON) and one callgrind profile
(callgrind_annotate --show=Ir,Dr,Dw, inclusive and each entry's own) into
the benchmark table: ns and cycles per call, the bound of each kernel's
defined order on the machine that ran it, kernel/bound, kernel/touch and
kernel/peer with their spread over passes, the price of each fixed work
order, instructions, loads and stores per call, and the goals.

  report.py --json run.json --callgrind inclusive.txt --callgrind-self self.txt
            [--machine machine.json] [--markdown docs/benchmarks.md]
            [--chart-data ratios.dat]
"""
import argparse
import collections
import json
import math
import re
import statistics
import sys

# Kernels that compute each output element from the same element of their
# inputs, and the copies: each should run within 1.10 x its touch bound,
# where its bound allows that.
ELEMENTWISE = {"rowshift_32x40", "rowshift_1x40", "unitfold_128", "unitfold_40",
               "gapsq_32a", "gapsq_32b", "centerscale_40", "copy_144", "copy_32"}
GOALS = {"geomean kernel/peer": 0.90, "geomean kernel/touch": 1.35,
         "element-wise and copy kernel/touch": 1.10}
# Kernels further than this from their bound are listed (not a goal).
FAR_FROM_BOUND = 1.10

# The divider's instructions per call in each kernel's defined order (the
# rest of the pack has none): momentstep_40 takes a square root and a
# division per vector block (10) and one scalar pair for its step factor,
# momentstep_1 two scalar pairs, lnscore_1 one division (-1/x).
DIVIDER = {"momentstep_40": {"sqrtps": 10, "divps": 10, "sqrtss": 1, "divss": 1},
           "momentstep_1": {"sqrtss": 2, "divss": 2},
           "lnscore_1": {"divss": 1}}
# The maths-library call of each kernel that makes one, probed alone.
MATHS = {"lnscore_1": "logf", "decay_1": "expf", "period20_1": "fmodf"}
# Probe for each counted resource: loads (Dr), stores (Dw), instructions
# (Ir, at the rate of nops).
RESOURCES = (("loads", "Dr", "load"), ("stores", "Dw", "store"), ("dispatch", "Ir", "nop"))


def geomean(xs):
    xs = [x for x in xs if x > 0]
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")


def load_times(path):
    """{kernel: {variant: {pass: ns}}} and the kernels in run order; the
    machine probes under "machine", in ns per operation."""
    with open(path) as f:
        run = json.load(f)
    times = collections.defaultdict(lambda: collections.defaultdict(dict))
    order = []
    ops = {}
    for b in run["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        kernel, variant, p = b["name"].split("/")[:3]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        # Several repetitions in a pass: the fastest, as preemption and
        # other jobs only ever add time.
        t = b["real_time"] * scale
        if kernel == "machine":
            # A probe: time per operation.
            ops[variant] = b.get("ops", 1)
            t /= ops[variant]
        times[kernel][variant][int(p)] = min(t, times[kernel][variant].get(int(p), t))
        if kernel not in order and kernel != "machine":
            order.append(kernel)
    return times, order, run.get("context", {})


def load_counts(path, calls):
    """{kernel: {variant: {"Ir": n, "Dr": n, "Dw": n}}} per call, from
    callgrind_annotate --show=Ir,Dr,Dw."""
    counts = collections.defaultdict(dict)
    entry = re.compile(r"^\s*(\d.*?)\s+\S*:(\w+?)_(kernel|touch|peer|alt)\b")
    with open(path) as f:
        for line in f:
            m = entry.match(line)
            if not m:
                continue
            # "2,242,000 ( 8.16%)  1,554,000 (12.22%)  ." : counts, their
            # shares, "." for none.
            fields = re.sub(r"\([^)]*\)", " ", m.group(1)).split()
            n = [0.0 if x == "." else int(x.replace(",", "")) / calls for x in fields[:3]]
            n += [0.0] * (3 - len(n))
            kernel, variant = m.group(2), m.group(3)
            old = counts[kernel].get(variant)
            if old is None or n[0] > old["Ir"]:
                counts[kernel][variant] = dict(zip(("Ir", "Dr", "Dw"), n))
    return counts


def cycles_per_ns(times):
    """Per pass, the clock from the chain of dependent additions."""
    return {p: 1.0 / t for p, t in times.get("machine", {}).get("clock", {}).items()}


def probe_cycles(times):
    """{probe: cycles per operation}: the fastest pass of each probe, in
    cycles of that pass's clock (a rate in cycles does not drift with the
    clock, and other jobs only ever add time)."""
    m, clock = times.get("machine", {}), cycles_per_ns(times)
    return {probe: min(t * clock[p] for p, t in per.items() if p in clock)
            for probe, per in m.items() if probe != "clock" and any(p in clock for p in per)}


def bound(times, counts, own, kernel):
    """Per pass, the bound of the kernel's defined order in ns and what sets
    it: the largest of its touch entry (the call, the argument array and the
    kernel's bytes), its loads, stores and instructions at this machine's
    rates, its divider instructions and its maths call. {pass: (ns, what)}."""
    rate, clock = probe_cycles(times), cycles_per_ns(times)
    c = own.get(kernel, {}).get("kernel") or counts.get(kernel, {}).get("kernel")
    parts = []  # (cycles, what)
    for what, event, probe in RESOURCES:
        if c and probe in rate:
            parts.append((c[event] * rate[probe], f"{what} {c[event]:.0f}"))
    div = DIVIDER.get(kernel, {})
    if div and all(op in rate for op in div):
        parts.append((sum(n * rate[op] for op, n in div.items()),
                      "divider " + " + ".join(f"{n} {op}" for op, n in div.items())))
    call = MATHS.get(kernel)
    if call in rate:
        parts.append((rate[call], call))
    out = {}
    for p, touch in times[kernel].get("touch", {}).items():
        out[p] = max([(touch, "touch")] + [(n / clock[p], w) for n, w in parts if p in clock])
    return out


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
    ir = counts.get(kernel, {}).get(variant, {}).get("Ir")
    return "–" if ir is None else f"{ir:.0f}" if ir >= 100 else f"{ir:.1f}"


def spread(xs, digits=2):
    xs = list(xs)
    return f"{statistics.median(xs):.{digits}f} ({min(xs):.{digits}f}–{max(xs):.{digits}f})"


def machine_lines(times, context, machine):
    """Where and how the figures were made, and the machine's rates."""
    lines = []
    m = times.get("machine", {})
    clock = cycles_per_ns(times)
    cpu = machine.get("cpu") or context.get("host_name", "?")
    cpus = machine.get("cpus") or context.get("num_cpus", "?")
    text = f"Machine: {cpu}, {cpus} CPUs"
    if machine.get("pinned"):
        text += f", the benchmark pinned to CPU {machine['pinned']}"
    if machine.get("load_before") or context.get("load_avg"):
        before = machine.get("load_before") or ", ".join(f"{x:.2f}" for x in context["load_avg"])
        text += f"; load average {before} before the run"
        if machine.get("load_after"):
            text += f", {machine['load_after']} after"
    lines.append(text + ".")
    if clock:
        lines.append(f"Clock while running (a chain of dependent additions): {spread(clock.values())} GHz.")
    rate = probe_cycles(times)
    rates = [f"{what} {rate[probe]:.2f}" for probe, what in (
        ("load", "a 16-byte load"), ("store", "a 16-byte store"), ("nop", "an instruction (nop)"),
        ("sqrtps", "`sqrtps`"), ("divps", "`divps`"), ("sqrtss", "`sqrtss`"), ("divss", "`divss`"))
        if probe in rate]
    if rates:
        lines.append("Cycles per operation at full throughput, the fastest pass: " + ", ".join(rates) + ".")
    calls = [f"`{c}` {rate[c]:.0f}" for c in ("logf", "expf", "fmodf") if c in rate]
    if calls:
        lines.append("Cycles per maths call alone, with the kernel's argument: " + ", ".join(calls) + ".")
    if machine.get("command"):
        lines.append(f"Made by `{machine['command']}`" + (f" on {machine['date']}" if machine.get("date") else "") + ".")
    return lines


def build(times, order, counts, own, context, machine=None):
    lines = []
    out = lines.append
    passes = max((len(v) for k in times.values() for v in k.values()), default=0)
    clock = cycles_per_ns(times)
    out(f"{len(order)} kernels, {passes} passes; a pass takes the fastest of its repetitions; "
        "ns/call is the median over the passes, a ratio the median of the per-pass ratios with "
        "their range; instructions per call (Ir) are callgrind's, the kernel's own.")
    lines.extend(machine_lines(times, context, machine or {}))
    out("")
    out("| kernel | ns/call | cycles | bound: what sets it | bound cycles | kernel/bound | "
        "kernel/touch | kernel/peer | Ir kernel | Ir touch | Ir peer |")
    out("|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    kt, kp, kb, bt = {}, {}, {}, {}
    for k in order:
        rt, rp = ratio(times, k, "kernel", "touch"), ratio(times, k, "kernel", "peer")
        if rt:
            kt[k] = rt[0]
        if rp:
            kp[k] = rp[0]
        b = bound(times, counts, own, k)
        kern = times[k].get("kernel", {})
        rb = [kern[p] / b[p][0] for p in b if p in kern]
        cyc = [kern[p] * clock[p] for p in kern if p in clock]
        bcyc = [b[p][0] * clock[p] for p in b if p in clock]
        what = collections.Counter(w for _, w in b.values()).most_common(1)[0][0] if b else "–"
        if rb:
            kb[k] = statistics.median(rb)
            bt[k] = statistics.median(b[p][0] / times[k]["touch"][p] for p in b)
        cycles = f"{statistics.median(cyc):.0f}" if cyc else "–"
        bound_cycles = f"{statistics.median(bcyc):.0f}" if bcyc else "–"
        rb = (statistics.median(rb), min(rb), max(rb)) if rb else None
        out(f"| `{k}` | {fmt_ns(times, k, 'kernel')} | {cycles} | {what} | {bound_cycles} | "
            f"{fmt_ratio(rb)} | {fmt_ratio(rt)} | {fmt_ratio(rp)} | "
            f"{fmt_ir(own, k, 'kernel')} | {fmt_ir(counts, k, 'touch')} | {fmt_ir(counts, k, 'peer')} |")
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

    out("Goals (measured, not asserted; a goal that a kernel's own bound rules out is not set for it):")
    out("")
    verdict = lambda ok: "met" if ok else "**missed**"
    gp, gt, gb = geomean(kp.values()), geomean(kt.values()), geomean(bt.values())
    out(f"- pack geomean kernel/peer {gp:.2f} (goal ≤ {GOALS['geomean kernel/peer']:.2f}): "
        f"{verdict(gp <= GOALS['geomean kernel/peer'])}")
    goal = GOALS["geomean kernel/touch"]
    if bt and gb > goal:
        out(f"- pack geomean kernel/touch {gt:.2f}: no goal of ≤ {goal:.2f}, the bounds' own geomean "
            f"is {gb:.2f} × touch")
    else:
        out(f"- pack geomean kernel/touch {gt:.2f} (goal ≤ {goal:.2f}; the bounds allow {gb:.2f}): "
            f"{verdict(gt <= goal)}")
    goal = GOALS["element-wise and copy kernel/touch"]
    ew = {k: kt[k] for k in order if k in ELEMENTWISE and k in kt}
    ruled = {k: bt[k] for k in ew if bt.get(k, 0) > goal}
    held = {k: v for k, v in ew.items() if k not in ruled}
    over = [f"`{k}` {v:.2f}" for k, v in held.items() if v > goal]
    out(f"- element-wise and copy kernels ≤ {goal:.2f} × touch ({len(held)} held to it): "
        + (verdict(False) + ": " + ", ".join(over) if over else "met")
        + (f" (highest `{max(held, key=held.get)}` {max(held.values()):.2f})" if held else "")
        + ("; not set for " + ", ".join(f"`{k}` (bound {v:.2f} × touch)" for k, v in ruled.items())
           if ruled else ""))
    far = FAR_FROM_BOUND
    over = [f"`{k}` {v:.2f}" for k, v in kb.items() if v > far]
    if over:
        out("")
        out(f"More than {far:.2f} × their bound (not a goal: where the bound leaves out a cost of the "
            "defined order, or where time goes that the order does not need): " + ", ".join(over) + ".")
    maths = []
    for k in order:
        c, o = counts.get(k, {}).get("kernel"), own.get(k, {}).get("kernel")
        if c and o and c["Ir"] > o["Ir"]:
            maths.append(f"`{k}` {o['Ir']:.0f} own, {c['Ir'] - o['Ir']:.0f} in the maths library")
    if maths:
        out("")
        out("Instructions per call of the kernels that call the maths library: " + "; ".join(maths) + ".")
    return lines, kt, kp, kb


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--json", required=True)
    ap.add_argument("--callgrind", help="callgrind_annotate --inclusive=yes --show=Ir,Dr,Dw output")
    ap.add_argument("--callgrind-self", help="callgrind_annotate --show=Ir,Dr,Dw output (each function's own)")
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--machine", help="JSON: cpu, cpus, pinned, load_before, load_after, command, date")
    ap.add_argument("--markdown", help="file whose table region is replaced")
    ap.add_argument("--chart-data", help="writes kernel, kernel/touch, kernel/peer, kernel/bound per line")
    a = ap.parse_args()

    times, order, context = load_times(a.json)
    counts = load_counts(a.callgrind, a.calls) if a.callgrind else {}
    own = load_counts(a.callgrind_self, a.calls) if a.callgrind_self else counts
    machine = {}
    if a.machine:
        with open(a.machine) as f:
            machine = json.load(f)
    lines, kt, kp, kb = build(times, order, counts, own, context, machine)
    text = "\n".join(lines)
    print(text)

    if a.chart_data:
        with open(a.chart_data, "w") as f:
            for k in order:
                f.write(f"{k} {kt.get(k, float('nan')):.4f} {kp.get(k, float('nan')):.4f} "
                        f"{kb.get(k, float('nan')):.4f}\n")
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
