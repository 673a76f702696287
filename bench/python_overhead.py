#!/usr/bin/env python3
"""What a call through the Python package costs beside the C host.

    PYTHONPATH=build/python python3 -B bench/python_overhead.py [KERNELPACK_BENCH]

Times, per call (the fastest of several repetitions, one thread):
the C host's call of incf_1 (kernelpack_bench, when its path is given:
the entry called in a loop on a built argument array), the same entry
called from Python through ctypes on a built argument array (the floor of
any Python call), and pack.incf_1 with a 0-d float32 array and with a
Python float; then dot_40 and momentstep_40 through the package. The goal
for a one-element kernel is under 3 us a call. Prints one line each.
"""
import ctypes
import json
import os
import subprocess
import sys
import timeit

import numpy as np

import kernelpack


def per_call(stmt, env, number=20000, repeat=7):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number


def c_host(bench):
    out = subprocess.run([bench, "--benchmark_filter=^incf_1/kernel/1$", "--benchmark_format=json",
                          "--benchmark_repetitions=5"], capture_output=True, text=True, check=True)
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    return min(b["real_time"] for b in runs) * {"ns": 1e-9, "us": 1e-6}[runs[0]["time_unit"]]


def main(argv):
    pack = kernelpack.Pack()
    x = np.array(1.5, np.float32)
    y = np.empty((), np.float32)
    entry = ctypes.CDLL(os.path.join(pack.dir, "incf_1.so")).incf_1_kernel
    entry.restype, entry.argtypes = ctypes.c_int32, [ctypes.c_void_p]
    args = (ctypes.c_void_p * 3)(None, x.ctypes.data, y.ctypes.data)
    v40 = np.linspace(-1, 1, 40, dtype=np.float32)
    adam = {"param": v40.copy(), "moment1": np.zeros(40, np.float32), "moment2": np.zeros(40, np.float32),
            "beta1_power": 0.9, "beta2_power": 0.999, "learning_rate": 0.001, "beta1": 0.9,
            "beta2": 0.999, "epsilon": 1e-8, "grad": v40}
    env = {"pack": pack, "x": x, "entry": entry, "args": args, "v": v40, "adam": adam}
    rows = []
    if len(argv) > 1:
        rows.append(("C host, incf_1 (kernelpack_bench)", c_host(argv[1])))
    rows += [
        ("ctypes, incf_1 on a built argument array", per_call("entry(args)", env)),
        ("pack.incf_1(x=<0-d float32 array>)", per_call("pack.incf_1(x=x)", env)),
        ("pack.incf_1(x=1.5)", per_call("pack.incf_1(x=1.5)", env)),
        ("pack.dot_40(lhs=v, rhs=v)", per_call("pack.dot_40(lhs=v, rhs=v)", env)),
        ("pack.momentstep_40(**adam)", per_call("pack.momentstep_40(**adam)", env, number=5000)),
    ]
    for what, seconds in rows:
        print(f"{seconds * 1e6:8.3f} us  {what}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
