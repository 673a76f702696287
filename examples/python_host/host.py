#!/usr/bin/env python3
"""A host in Python: the installed kernelpack package and numpy.

    host.py [KERNEL_DIR]

Opens the installed kernels (or those of KERNEL_DIR), calls a few of them
with numpy arrays, and checks each result bit for bit against the same
arithmetic done here in numpy float32; then takes ten Adam steps in place.
Prints one line per kernel; exits 0 when all match, 1 when one does not.
"""
import sys

import numpy as np

import kernelpack

F = np.float32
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
    mag = rng.integers(0, 4096, size=shape).astype(F) / F(4096)
    return (mag * F(2.0) ** rng.integers(0, 8, size=shape).astype(F)
            * rng.choice(np.array([-1, 1], dtype=F), size=shape)).astype(F)


def main(argv):
    pack = kernelpack.Pack(argv[1] if len(argv) > 1 else None)
    print(f"kernels in {pack.dir}")
    rng = np.random.default_rng(20)

    out_grad = samples(rng, (32, 40))
    s = F(0) + out_grad[0]  # +0.0 plus row 0, then the rows in order
    for r in range(1, 32):
        s = s + out_grad[r]
    check("colsum_32x40", pack.colsum_32x40(out_grad=out_grad), s)

    lhs, rhs = samples(rng, 40), samples(rng, 40)
    lanes = np.zeros(4, F)
    for block in (lhs * rhs).reshape(-1, 4):  # lane j adds elements j, j + 4, ... in order
        lanes = lanes + block
    t = F(0)
    for lane in lanes:  # then +0.0 + lane 0 + lane 1 + lane 2 + lane 3
        t = F(t + lane)
    check("dot_40", pack.dot_40(lhs=lhs, rhs=rhs), t)

    values = samples(rng, (40, 1))
    values[:2] = F(-0.0)  # -0.0 comes out as +0.0
    check("unitfold_40", pack.unitfold_40(values=values), F(0) + values.reshape(40))

    words = rng.integers(0, 2**32, size=144, dtype=np.uint64).astype(np.uint32)
    check("copy_144", pack.copy_144(src=words), words.reshape(144, 1))

    # Adam in place: param and the moments are updated in the arrays given.
    param, m, v = samples(rng, 40), np.zeros(40, F), np.zeros(40, F)
    before = float(np.sum(param * param))
    for step in range(1, 11):  # the loss sum(param^2), its gradient 2 param
        pack.momentstep_40(param=param, moment1=m, moment2=v, beta1_power=F(0.9**step),
                           beta2_power=F(0.999**step), learning_rate=0.01, beta1=0.9, beta2=0.999,
                           epsilon=1e-7, grad=F(2) * param)
    after = float(np.sum(param * param))
    print(f"momentstep_40: 10 steps in place, sum of squares {before:.4g} -> {after:.4g}")
    if not after < before:
        print("momentstep_40: the steps did not descend")
        return 1
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    with np.errstate(over="ignore", invalid="ignore"):
        sys.exit(main(sys.argv))
