"""Every kernel's arithmetic in numpy float32, step by step in the defined
order (each numpy operation on float32 rounds once; no fused multiply-add).
The maths functions are the system maths library's own (ctypes), as the
kernels call them. Each reference takes the kernel's given slots by name
and returns its outputs and in-place slots by name."""
import ctypes

import numpy as np

F = np.float32
_libm = ctypes.CDLL("libm.so.6")
for _name in ("expf", "logf", "fmodf"):
    getattr(_libm, _name).restype = ctypes.c_float
_libm.expf.argtypes = _libm.logf.argtypes = [ctypes.c_float]
_libm.fmodf.argtypes = [ctypes.c_float, ctypes.c_float]


def k(bits):
    """A float32 constant by its bits."""
    return np.array(bits, np.uint32).view(F)[()]


def libm(name, *args):
    """The maths function on float32 values, bits in and out unchanged."""
    return F(getattr(_libm, name)(*(float(a) for a in args)))


ZERO, ONE, MINUS_ONE = k(0x00000000), k(0x3F800000), k(0xBF800000)
LOWEST = k(0xFF7FFFFF)  # -3.40282347e+38


def max_step(r, x):
    """r if r > x (ordered), else x: the chosen operand's bits unchanged."""
    return np.where(r > x, r, x)


def to_int(x):
    """Truncation toward zero; NaN, infinities and values out of range give -2^31."""
    x = np.asarray(x, F)
    ok = np.isfinite(x) & (x >= F(-2.0**31)) & (x < F(2.0**31))
    return np.where(ok, np.trunc(np.where(ok, x, ZERO)).astype(np.float64), -(2.0**31)).astype(np.int32)


def colsum(out_grad):
    s = ZERO + out_grad[0]
    for r in range(1, out_grad.shape[0]):
        s = s + out_grad[r]
    return {"bias_grad": s}


def rowshift(rows, bias):
    return {"shifted": rows + bias}


def unitfold(values, n):
    return {"sums": (ZERO + values).reshape(n) if n > 1 else (ZERO + values).reshape(())}


def dot_40(lhs, rhs):
    p = (lhs * rhs).reshape(10, 4)
    lanes = np.zeros(4, F)
    for block in p:  # lane j adds elements j, j + 4, ... in order
        lanes = lanes + block
    t = ZERO
    for s in lanes:
        t = F(t + s)
    return {"dot": np.array(t)}


def rowpeak_32x40(matrix):
    m = np.full((32, 4), LOWEST, F)
    for block in matrix.reshape(32, 10, 4).transpose(1, 0, 2):  # columns j, j + 4, ...
        m = max_step(m, block)
    t = np.full(32, LOWEST, F)
    for j in range(4):
        t = max_step(t, m[:, j])
    return {"row_max": t}


def gapsq_32(base, scaled, estimate, weight):
    candidate = scaled * k(0x3F666666)  # 0.9f
    candidate = candidate + base
    target = np.where(base == MINUS_ONE, ONE, candidate)
    gap = estimate - target
    return {"weighted_gap": gap * weight, "gap_sq": gap * gap}


def centerscale_40(shift, multiplier, source):
    return {"result": (source - F(shift)) * multiplier}


def scalar_gap(scaled, base, estimate):
    target = F(scaled) * k(0x3F666666)
    target = target + F(base)
    return target - F(estimate)


def lnscore_1(log_arg, scaled, base, estimate):
    gap = scalar_gap(scaled, base, estimate)
    neg_recip = MINUS_ONE / F(log_arg)
    return {"recip_term": neg_recip * gap, "log_term": libm("logf", log_arg) * gap}


def gapsq_1(estimate, base, scaled):
    gap = scalar_gap(scaled, base, estimate)
    return {"neg_double_gap": ZERO - (gap + gap), "gap_sq": gap * gap}


def momentstep(param, moment1, moment2, beta1_power, beta2_power, learning_rate, beta1, beta2,
               epsilon, grad):
    beta1, beta2, epsilon = F(beta1), F(beta2), F(epsilon)
    one_minus_beta1 = ONE - beta1
    one_minus_beta2 = ONE - beta2
    root = np.sqrt(ONE - F(beta2_power))
    correction = root / (ONE - F(beta1_power))
    step_size = correction * F(learning_rate)
    m = one_minus_beta1 * grad + beta1 * moment1
    square = grad * grad
    v = beta2 * moment2 + square * one_minus_beta2
    denominator = np.sqrt(v) + epsilon
    update = (step_size / denominator) * m
    return {"param": param - update, "moment1": m, "moment2": v}


def copy(src, shape):
    return {"dst": np.asarray(src).reshape(shape).copy()}


def period20_1(x):
    f = np.asarray(x, np.int32).astype(F)[()]
    return {"y": np.array(libm("fmodf", f, k(0x41A00000)) == ZERO)}


def pick_1(a, b, if_less, if_not_less):
    return {"y": np.asarray(if_less if F(a) < F(b) else if_not_less).copy()}


def roundtrip_1(x):
    f = np.asarray(x, np.int32).astype(F)
    return {"y_float": f, "y_int": to_int(f)}


REFERENCES = {
    "colsum_32x40": colsum,
    "colsum_32x128": colsum,
    "rowshift_32x40": rowshift,
    "rowshift_1x40": rowshift,
    "unitfold_128": lambda values: unitfold(values, 128),
    "unitfold_40": lambda values: unitfold(values, 40),
    "unitfold_1": lambda values: {"sums": (ZERO + np.asarray(values, F)).reshape(())},
    "dot_40": dot_40,
    "rowpeak_32x40": rowpeak_32x40,
    "gapsq_32a": gapsq_32,
    "gapsq_32b": gapsq_32,
    "centerscale_40": centerscale_40,
    "lnscore_1": lnscore_1,
    "gapsq_1": gapsq_1,
    "momentstep_40": momentstep,
    "momentstep_1": momentstep,
    "copy_144": lambda src: copy(src, (144, 1)),
    "copy_32": lambda src: copy(src, (32, 1)),
    "copy_1": lambda src: copy(src, (1,)),
    "decay_1": lambda x: {"y": libm("expf", -F(x)) * k(0x3F599999) + k(0x3D4CCCCD)},
    "scale_1": lambda x: {"y": F(x) * k(0x3F7FBE77)},
    "incf_1": lambda x: {"y": F(x) + ONE},
    "plus_1": lambda a, b: {"y": F(b) + F(a)},
    "zerominus_1": lambda x: {"y": ZERO - F(x)},
    "inci_1": lambda x: {"y": (np.asarray(x, np.int32).astype(np.int64) + 1).astype(np.uint32).view(np.int32)},
    "period20_1": period20_1,
    "pick_1": pick_1,
    "roundtrip_1": roundtrip_1,
    "below3_1": lambda x: {"y": np.array(F(x) < k(0x40400000))},
    "itof_1": lambda x: {"y": np.asarray(x, np.int32).astype(F)},
    "ftoi_1": lambda x: {"y": to_int(x)},
    "invert_1": lambda x: {"y": np.array(np.asarray(x).astype(np.uint8) == 0)},
    "one_1": lambda: {"y": np.array(1, np.int32)},
}
