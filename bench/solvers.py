#!/usr/bin/env python3
"""kpack prove's solvers, measured: per kernel, the time and peak memory
each solver took on its queries, and the whole check's wall time, from one
`kpack prove --solvers z3,cvc5 --json` run (pinned to two CPUs when
`taskset` is there). Prints a Markdown table.

    bench/solvers.py KPACK KERNEL_DIR
"""
import json
import shutil
import subprocess
import sys
import time


def main():
    kpack, folder = sys.argv[1], sys.argv[2]
    cmd = [kpack, "prove", "--json", "--solvers", "z3,cvc5", "--dir", folder]
    if shutil.which("taskset"):
        cmd = ["taskset", "-c", "0,1"] + cmd
    start = time.monotonic()
    out = subprocess.run(cmd, capture_output=True, text=True, check=False).stdout
    wall = time.monotonic() - start
    rows = json.loads(out)["kernels"]
    print("| kernel | verdict | z3 | z3 ms | z3 MiB | z3 cuts | cvc5 | cvc5 ms | cvc5 MiB | cvc5 cuts |")
    print("|---|---|---|---:|---:|---:|---|---:|---:|---:|")
    for r in rows:
        f = r.get("solver_figures", {})
        cells = [r["kernel"], r["verdict"]]
        for s in ("z3", "cvc5"):
            g = f.get(s, {})
            cells += [r["solvers"][s], "%.0f" % g.get("ms", 0), "%.0f" % (g.get("peak_kib", 0) / 1024),
                      str(g.get("cuts", 0))]
        print("| " + " | ".join(cells) + " |")
    proven = sum(r["verdict"] == "proven" for r in rows)
    print("\nwhole pack: %d of %d proven, %.1f s wall" % (proven, len(rows), wall))


if __name__ == "__main__":
    main()
