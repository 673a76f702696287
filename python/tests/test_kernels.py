"""Every kernel of the manifest, called through the package, against its
arithmetic in numpy (references.py), bit for bit; where a slot's NaN bits
are open, a NaN where the reference has one."""
import numpy as np
import pytest

from references import REFERENCES, k

F = np.float32
SPECIAL_BITS = [
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000,  # 0, -0, 1, -1, inf, -inf
    0x7FC00000, 0xFFC00001, 0x7F800001, 0x00000001, 0x807FFFFF, 0x00800000,  # NaNs, subnormals, min normal
    0x7F7FFFFF, 0xFF7FFFFF, 0x3F7FFFFF, 0xBF7FFFFF, 0xBF800001, 0x40400000,  # extremes, around 1, -1, 3
    0x4EFFFFFF, 0x4F000000, 0xCF000000, 0xCF000001, 0x3F000000, 0x41A00000,  # around 2^31, 0.5, 20
]
SPECIAL_INTS = [0, 1, -1, 20, -20, 19, 21, 2**24 + 3, 2**24 + 5, 2**31 - 1, -(2**31), 2**31 - 64,
                2**31 - 65, 2**31 - 128]


def floats(rng, shape):
    """Mostly ordinary values of both signs over many magnitudes; some special
    values and some random bit patterns (NaNs, infinities, subnormals)."""
    n = int(np.prod(shape))
    values = (rng.standard_normal(n) * 2.0 ** rng.integers(-20, 21, n)).astype(F)
    pick = rng.random(n)
    specials = np.array(SPECIAL_BITS, np.uint32)[rng.integers(0, len(SPECIAL_BITS), n)].view(F)
    values = np.where(pick < 0.12, specials, values)
    raw = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32).view(F)
    return np.where(pick > 0.9, raw, values).reshape(shape)


def ints(rng, shape):
    n = int(np.prod(shape))
    raw = rng.integers(-(2**31), 2**31, n, dtype=np.int64)
    specials = np.array(SPECIAL_INTS, np.int64)[rng.integers(0, len(SPECIAL_INTS), n)]
    small = rng.integers(-100, 101, n)
    pick = rng.random(n)
    return np.where(pick < 0.3, specials, np.where(pick < 0.6, small, raw)).astype(np.int32).reshape(shape)


def adam_scalars(rng):
    """Hyper-parameters as a trainer sets them, so that the update is not all NaN."""
    step = int(rng.integers(1, 1000))
    beta1, beta2 = F(rng.choice([0.9, 0.8, 0.5])), F(rng.choice([0.999, 0.99]))
    return {"beta1": beta1, "beta2": beta2, "beta1_power": F(beta1**step), "beta2_power": F(beta2**step),
            "learning_rate": F(10.0 ** rng.uniform(-4, -1)), "epsilon": F(10.0 ** rng.uniform(-8, -5))}


def inputs(pack, name, rng, trial):
    """Random arrays for every given slot of a kernel."""
    given = {}
    for s in pack.describe(name).slots:
        if s.role == "output":
            continue
        if s.type == "float32":
            given[s.name] = floats(rng, s.shape)
        elif s.type == "int32":
            given[s.name] = ints(rng, s.shape)
        elif s.type == "bool":
            given[s.name] = rng.integers(0, 256, s.shape).astype(np.uint8) * (rng.random(s.shape) < 0.5)
            given[s.name] = given[s.name].astype(np.uint8)
        else:  # any32: raw words, half the trials as float32 (NaN payloads kept)
            words = rng.integers(0, 2**32, s.shape, dtype=np.uint64).astype(np.uint32)
            given[s.name] = words.view(F) if trial % 2 else words
    if name.startswith("momentstep") and trial % 4:
        given.update({key: np.array(v) for key, v in adam_scalars(rng).items()})
    return given


def same(slot, got, want):
    """Bit for bit; an open slot accepts any NaN where the reference has one."""
    want = np.asarray(want)
    assert got.shape == slot.shape, f"{slot.name}: shape {got.shape}"
    if slot.type == "bool":
        assert got.dtype == np.bool_
        return np.array_equal(got.view(np.uint8), want.astype(np.uint8))
    g = np.ascontiguousarray(got).view(np.uint32).reshape(-1)
    w = np.ascontiguousarray(want.astype(got.dtype)).view(np.uint32).reshape(-1)
    if slot.nan_bits == "open":
        nan = np.isnan(want.astype(F).reshape(-1))
        return np.array_equal(g[~nan], w[~nan]) and bool(np.isnan(got.reshape(-1)[nan]).all())
    return np.array_equal(g, w)


def check(pack, name, given):
    """Calls the kernel on copies of `given` and compares every written slot."""
    info = pack.describe(name)
    args = {key: np.array(v, copy=True) for key, v in given.items()}
    result = pack.call(name, **args)
    with np.errstate(all="ignore"):
        want = REFERENCES[name](**{key: np.array(v, copy=True) for key, v in given.items()})
    outputs = [s for s in info.slots if s.role == "output"]
    got = {}
    if len(outputs) == 1:
        got[outputs[0].name] = result
    elif outputs:
        assert result._fields == tuple(s.name for s in outputs)
        got.update(zip(result._fields, result))
    else:
        assert result is None
    got.update({s.name: args[s.name] for s in info.slots if s.role == "in-place"})
    for s in info.slots:
        if s.role == "output" or s.role == "in-place":
            ok = same(s, got[s.name], want[s.name])
            assert ok, f"{name}: {s.name} differs for {given}:\n got {got[s.name]!r}\nwant {want[s.name]!r}"
        else:
            assert np.asarray(args[s.name]).tobytes() == np.asarray(given[s.name]).tobytes(), f"{name}: {s.name} changed"


def test_every_kernel_has_a_reference(pack):
    assert sorted(pack.kernels()) == sorted(REFERENCES)


@pytest.mark.parametrize("name", sorted(REFERENCES))
def test_random_inputs(pack, name):
    rng = np.random.default_rng(sum(name.encode()))
    scalar = all(s.count == 1 for s in pack.describe(name).slots)
    for trial in range(300 if scalar else 40):
        check(pack, name, inputs(pack, name, rng, trial))


@pytest.mark.parametrize("name", sorted(REFERENCES))
def test_special_values_in_every_input(pack, name):
    """Each special value (or integer) in each input slot in turn, the others random."""
    rng = np.random.default_rng(7)
    for s in pack.describe(name).slots:
        if s.role == "output" or s.type not in ("float32", "int32"):
            continue
        table = SPECIAL_BITS if s.type == "float32" else SPECIAL_INTS
        for value in table:
            given = inputs(pack, name, rng, 1)
            v = np.array(value, np.uint32).view(F) if s.type == "float32" else np.int32(value)
            given[s.name] = np.full(s.shape, v)
            check(pack, name, given)


def f(bits):
    return np.array(bits, np.uint32).view(F)


# Cases where the definition's rules show: (kernel, slots, expected outputs).
CASES = [
    # The sentinel: target 1.0 whatever scaled is; a NaN base is never the sentinel.
    ("gapsq_32a", {"base": f(0xBF800000), "scaled": f(0x7FC00000), "estimate": f(0x40000000), "weight": f(0x3F800000)},
     {"gap_sq": f(0x3F800000), "weighted_gap": f(0x3F800000)}),
    ("gapsq_32b", {"base": f(0xBF800000), "scaled": f(0xFF800000), "estimate": f(0x3F800000), "weight": f(0xBF800000)},
     {"gap_sq": f(0x00000000), "weighted_gap": f(0x80000000)}),
    # Two roundings: 5/8 * 0.9 rounds to 9/16, + -1/2 gives 1/16 = estimate.
    ("gapsq_32a", {"base": f(0xBF000000), "scaled": f(0x3F200000), "estimate": f(0x3D800000), "weight": f(0x3F800000)},
     {"gap_sq": f(0x00000000), "weighted_gap": f(0x00000000)}),
    ("ftoi_1", {"x": f(0x4F000000)}, {"y": np.int32(-(2**31))}),
    ("ftoi_1", {"x": f(0xCF000000)}, {"y": np.int32(-(2**31))}),
    ("ftoi_1", {"x": f(0x4EFFFFFF)}, {"y": np.int32(2147483520)}),
    ("ftoi_1", {"x": f(0xBFF00000)}, {"y": np.int32(-1)}),
    ("roundtrip_1", {"x": np.int32(2**31 - 64)}, {"y_float": f(0x4F000000), "y_int": np.int32(-(2**31))}),
    ("period20_1", {"x": np.int32(-20)}, {"y": np.bool_(True)}),
    ("period20_1", {"x": np.int32(2**31 - 65)}, {"y": np.bool_(True)}),
    ("period20_1", {"x": np.int32(2**31 - 1)}, {"y": np.bool_(False)}),
    ("inci_1", {"x": np.int32(2**31 - 1)}, {"y": np.int32(-(2**31))}),
    ("pick_1", {"a": f(0x7FC00000), "b": f(0x3F800000), "if_less": np.int32(1), "if_not_less": np.int32(2)},
     {"y": np.int32(2)}),
    ("pick_1", {"a": f(0x80000000), "b": f(0x00000000), "if_less": np.int32(1), "if_not_less": np.int32(2)},
     {"y": np.int32(2)}),
    ("invert_1", {"x": np.uint8(2)}, {"y": np.bool_(False)}),
    ("unitfold_1", {"values": f(0x80000000)}, {"sums": f(0x00000000)}),
    ("zerominus_1", {"x": f(0x00000000)}, {"y": f(0x00000000)}),
    ("one_1", {}, {"y": np.int32(1)}),
]


@pytest.mark.parametrize("name,given,expected", CASES, ids=[c[0] for c in CASES])
def test_defined_cases(pack, name, given, expected):
    info = pack.describe(name)
    shaped = {s.name: np.broadcast_to(given[s.name], s.shape).copy() for s in info.slots if s.name in given}
    result = pack.call(name, **shaped)
    outputs = [s for s in info.slots if s.role == "output"]
    got = {outputs[0].name: result} if len(outputs) == 1 else result._asdict()
    for s in outputs:
        want = np.broadcast_to(np.asarray(expected[s.name]), s.shape)
        assert same(s, got[s.name], want), f"{name}: {s.name} is {got[s.name]!r}, expected {want!r}"
    check(pack, name, shaped)


def test_rows_of_nan_and_infinity_keep_their_bits(pack):
    m = floats(np.random.default_rng(3), (32, 40))
    m[0] = k(0xFF800000)  # -inf everywhere: the start value -3.4e38 wins
    m[1] = np.array(0x7FC01234, np.uint32).view(F)  # NaN: M(r, NaN) takes the NaN
    m[2, ::4] = np.array(0x7FC00005, np.uint32).view(F)
    row_max = pack.rowpeak_32x40(matrix=m)
    assert row_max[0].view(np.uint32) == 0xFF7FFFFF
    check(pack, "rowpeak_32x40", {"matrix": m})
