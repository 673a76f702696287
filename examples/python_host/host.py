#!/usr/bin/env python3
"""A host in Python: ctypes and numpy, nothing of the pack but its manifest.

    host.py MANIFEST PLUGIN_DIR

Reads the installed manifest (share/kernelpack/kernels.json), loads a few
kernels from PLUGIN_DIR, lays out one buffer per slot as the manifest
describes it (element type, count, 16-byte alignment), builds the argument
array, calls, and checks each result bit for bit against the same arithmetic
done here in numpy float32. Prints one line per kernel; exits 0 when all
match, 1 when one does not, 2 when the manifest or a library is unusable.
"""
import ctypes
import json
import sys

import numpy as np

DTYPES = {"float32": np.float32, "int32": np.int32, "bool": np.uint8, "any32": np.uint32}
SUPPORTED_FORMAT = ("kernelpack-manifest", 1)


def aligned_empty(count, dtype, alignment):
    """An array of `count` elements whose data starts on `alignment` bytes."""
    itemsize = np.dtype(dtype).itemsize
    raw = np.empty(count * itemsize + alignment, dtype=np.uint8)
    start = (-raw.ctypes.data) % alignment
    return raw[start:start + count * itemsize].view(dtype)


class Kernel:
    def __init__(self, manifest, plugin_dir, name):
        matches = [k for k in manifest["kernels"] if k["name"] == name]
        if len(matches) != 1:
            raise SystemExit(f"{name}: not in the manifest")
        self.desc = matches[0]
        library = ctypes.CDLL(f"{plugin_dir}/{self.desc['library']}")
        self.entry = getattr(library, self.desc["entry"])
        self.entry.restype = ctypes.c_int32
        self.entry.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        self._library = library  # kept loaded while the entry is in use

    def buffers(self):
        """One buffer per slot by name, shaped and aligned as described; outputs
        start as junk (0xA5 bytes) so an element left unwritten shows."""
        out = {}
        for s in self.desc["slots"]:
            a = aligned_empty(s["count"], DTYPES[s["type"]], s["alignment"])
            assert a.nbytes == s["bytes"]
            a.view(np.uint8)[:] = 0xA5
            out[s["name"]] = a.reshape(s["shape"])
        return out

    def __call__(self, buffers):
        slots = self.desc["slots"]
        args = (ctypes.c_void_p * (self.desc["arity"] + 1))()
        args[0] = None  # the context slot: never read
        for s in slots:
            a = buffers[s["name"]]
            if a.ctypes.data % s["alignment"] != 0 or a.nbytes < s["bytes"]:
                raise ValueError(f"{self.desc['name']}: slot {s['name']} breaks the contract")
            args[s["slot"]] = a.ctypes.data
        status = self.entry(args)
        if status != 0:
            raise RuntimeError(f"{self.desc['name']} returned {status}")


failures = 0


def check(name, got, want):
    global failures
    got_bits = np.ascontiguousarray(got).view(np.uint32).ravel()
    want_bits = np.ascontiguousarray(want, dtype=got.dtype).view(np.uint32).ravel()
    bad = np.nonzero(got_bits != want_bits)[0]
    if bad.size:
        i = bad[0]
        print(f"{name}: element {i} is 0x{got_bits[i]:08X}, expected 0x{want_bits[i]:08X}")
        failures += 1
    else:
        print(f"{name}: {got_bits.size} elements match")


def samples(rng, shape):
    """Both signs and magnitudes from 2^-12 to 2^7, exact in float32."""
    mag = rng.integers(0, 4096, size=shape).astype(np.float32) / np.float32(4096)
    return (mag * np.float32(2.0) ** rng.integers(0, 8, size=shape).astype(np.float32)
            * rng.choice(np.array([-1, 1], dtype=np.float32), size=shape)).astype(np.float32)


def colsum(k, rng):
    b = k.buffers()
    b["out_grad"][...] = samples(rng, b["out_grad"].shape)
    k(b)
    x = b["out_grad"]
    s = np.float32(0) + x[0]  # +0.0 plus row 0, then the rows in order
    for r in range(1, x.shape[0]):
        s = s + x[r]
    check(k.desc["name"], b["bias_grad"], s)


def dot(k, rng):
    b = k.buffers()
    b["lhs"][...] = samples(rng, b["lhs"].shape)
    b["rhs"][...] = samples(rng, b["rhs"].shape)
    k(b)
    p = (b["lhs"] * b["rhs"]).reshape(-1, 4)  # each product rounded
    lanes = np.zeros(4, dtype=np.float32)
    for block in p:  # lane j adds elements j, j + 4, ... in order
        lanes = lanes + block
    t = np.float32(0)
    for s in lanes:  # then +0.0 + lane 0 + lane 1 + lane 2 + lane 3
        t = np.float32(t + s)
    check(k.desc["name"], b["dot"], t)


def unitfold(k, rng):
    b = k.buffers()
    v = samples(rng, b["values"].shape)
    v.ravel()[:2] = np.float32(-0.0)  # -0.0 comes out as +0.0
    b["values"][...] = v
    k(b)
    check(k.desc["name"], b["sums"], np.float32(0) + b["values"].reshape(b["sums"].shape))


def copy(k, rng):
    b = k.buffers()
    b["src"][...] = rng.integers(0, 2**32, size=b["src"].shape, dtype=np.uint64).astype(np.uint32)
    k(b)
    check(k.desc["name"], b["dst"], b["src"].reshape(b["dst"].shape))


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        manifest = json.load(f)
    if (manifest.get("format"), manifest.get("version")) != SUPPORTED_FORMAT:
        print(f"{argv[1]}: not a kernelpack manifest of version {SUPPORTED_FORMAT[1]}",
              file=sys.stderr)
        return 2
    rng = np.random.default_rng(20)
    for name, run in [("colsum_32x40", colsum), ("colsum_32x128", colsum), ("dot_40", dot),
                      ("unitfold_40", unitfold), ("unitfold_1", unitfold), ("copy_144", copy)]:
        run(Kernel(manifest, argv[2], name), rng)
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    with np.errstate(over="ignore", invalid="ignore"):
        sys.exit(main(sys.argv))
