"""What a call accepts and what it refuses: every refusal names the slot,
comes before the kernel runs, and leaves every array as it was."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import kernelpack

F = np.float32


def aligned(shape, dtype=F, offset=0, fill=0):
    """An array starting `offset` bytes past a 16-byte boundary."""
    n = int(np.prod(shape)) * np.dtype(dtype).itemsize
    raw = np.zeros(n + 32, np.uint8)
    start = (-raw.ctypes.data) % 16 + offset
    a = raw[start:start + n].view(dtype).reshape(shape)
    a[...] = fill
    return a


def adam():
    """momentstep_40's slots; a call that runs changes param, moment1 and moment2."""
    return {"param": aligned(40, fill=1), "moment1": aligned(40), "moment2": aligned(40),
            "beta1_power": F(0.9), "beta2_power": F(0.999), "learning_rate": F(0.01), "beta1": F(0.9),
            "beta2": F(0.999), "epsilon": F(1e-7), "grad": aligned(40, fill=0.5)}


def edit(**changes):
    def make():
        slots = adam()
        for key, value in changes.items():
            if value is None:
                del slots[key]
            else:
                slots[key] = value(slots) if callable(value) else value
        return slots
    return make


def overlapping(slots):
    slots["moment1"] = slots["param"]
    return slots["param"]


def readonly(slots):
    a = slots["moment1"]
    a.flags.writeable = False
    return a


def shifted_into(slots):
    """moment2 four bytes into param: they share 36 elements."""
    raw = np.zeros(41 * 4 + 32, np.uint8)
    start = (-raw.ctypes.data) % 16
    slots["param"] = raw[start:start + 160].view(F)
    return raw[start + 16:start + 176].view(F)


BAD = [  # (what, slots, error, words the message holds)
    ("missing slot", edit(grad=None), TypeError, ["grad"]),
    ("unknown slot", edit(gradient=aligned(40)), TypeError, ["gradient"]),
    ("output given", edit(dst=aligned(40)), TypeError, ["dst"]),
    ("wrong dtype", edit(grad=np.zeros(40)), TypeError, ["grad", "float64", "float32"]),
    ("int for float", edit(grad=np.zeros(40, np.int32)), TypeError, ["grad", "int32", "float32"]),
    ("big-endian", edit(grad=np.zeros(40, ">f4")), TypeError, ["grad", "float32"]),
    ("wrong shape", edit(grad=aligned((4, 10))), ValueError, ["grad", "(4, 10)", "(40,)"]),
    ("wrong count", edit(grad=aligned(41)), ValueError, ["grad", "(41,)", "(40,)"]),
    ("scalar of two", edit(epsilon=np.zeros(2, F)), ValueError, ["epsilon", "(2,)"]),
    ("list", edit(grad=[0.0] * 40), TypeError, ["grad", "list"]),
    ("None", edit(beta1=None), TypeError, ["beta1"]),
    ("string scalar", edit(beta1="0.9"), TypeError, ["beta1", "str"]),
    ("bool for float", edit(beta1=True), TypeError, ["beta1", "bool"]),
    ("float out of range", edit(beta1=1e39), ValueError, ["beta1", "float32"]),
    ("in-place scalar", edit(param=1.0), TypeError, ["param", "writable"]),
    ("in-place numpy scalar", edit(param=F(1)), TypeError, ["param"]),
    ("in-place dtype", edit(moment2=aligned(40, np.int32)), TypeError, ["moment2", "float32"]),
    ("in-place non-contiguous", edit(param=lambda s: aligned(80)[::2]), ValueError, ["param", "contiguous"]),
    ("in-place read-only", edit(moment1=readonly), ValueError, ["moment1", "read-only"]),
    ("in-place unaligned", edit(moment2=aligned(40, offset=4)), ValueError, ["moment2", "16-byte"]),
    ("in-place twice", edit(moment1=overlapping), ValueError, ["moment1", "param", "overlap"]),
    ("in-place overlaps", edit(moment2=shifted_into), ValueError, ["param", "moment2", "overlap"]),
    ("in-place is an input", edit(grad=lambda s: s["moment1"]), ValueError, ["grad", "moment1"]),
]


@pytest.mark.parametrize("what,make,error,words", BAD, ids=[b[0] for b in BAD])
def test_refused_before_the_call(pack, what, make, error, words):
    slots = make()
    before = {key: np.asarray(v).tobytes() for key, v in slots.items()}
    with pytest.raises(error) as refusal:
        pack.momentstep_40(**slots)
    message = str(refusal.value)
    for word in words:
        assert word in message, f"{what}: {message!r} does not name {word!r}"
    assert {key: np.asarray(v).tobytes() for key, v in slots.items()} == before


OTHER_BAD = [  # (kernel, slots, error, words)
    ("invert_1", {"x": np.int32(1)}, TypeError, ["x", "bool or uint8"]),
    ("invert_1", {"x": 1}, TypeError, ["x", "int"]),
    ("inci_1", {"x": 2**31}, ValueError, ["x", "int32"]),
    ("inci_1", {"x": 1.0}, TypeError, ["x", "float"]),
    ("copy_144", {"src": np.zeros(144)}, TypeError, ["src", "4-byte"]),
    ("copy_144", {"src": np.zeros(144, "U1")}, TypeError, ["src", "4-byte"]),
    ("copy_1", {"src": 7}, TypeError, ["src"]),
    ("one_1", {"y": np.zeros((), np.int32)}, TypeError, ["y"]),
]


@pytest.mark.parametrize("name,slots,error,words", OTHER_BAD, ids=[b[0] for b in OTHER_BAD])
def test_refused_types(pack, name, slots, error, words):
    with pytest.raises(error) as refusal:
        pack.call(name, **slots)
    for word in words:
        assert word in str(refusal.value)


def test_unaligned_strided_and_shared_inputs_are_copied(pack):
    x = (np.arange(40, dtype=F) - 20) / 8
    wide = aligned(80, offset=4)
    wide[::2] = x
    want = pack.dot_40(lhs=x, rhs=x.copy())
    assert pack.dot_40(lhs=wide[::2], rhs=aligned(40, offset=4, fill=x)).tobytes() == want.tobytes()
    assert pack.dot_40(lhs=x, rhs=x).tobytes() == want.tobytes()  # one array in two input slots
    assert pack.dot_40(lhs=x, rhs=x).shape == ()


def test_in_place_arrays_updated(pack):
    slots = adam()
    ids = {key: id(slots[key]) for key in ("param", "moment1", "moment2")}
    assert pack.momentstep_40(**slots) is None
    assert {key: id(slots[key]) for key in ids} == ids
    assert (slots["param"] < 1).all() and (slots["moment1"] > 0).all() and (slots["moment2"] > 0).all()
    one = {key: np.array(v if np.ndim(v) == 0 else v[0], F) for key, v in adam().items()}
    pack.momentstep_1(**one)
    assert one["param"].tobytes() == slots["param"][:1].tobytes()


def test_one_element_inputs_take_scalars(pack):
    forms = [1.5, np.float32(1.5), np.array(1.5, F), 3 / 2]
    for a in forms:
        assert pack.plus_1(a=a, b=0.25).tobytes() == np.array(1.75, F).tobytes()
    assert pack.copy_1(src=np.array([7], np.int32)).dtype == np.int32
    assert pack.copy_1(src=np.int32(7)).shape == (1,)
    assert pack.invert_1(x=np.uint8(2)) == np.bool_(False) and pack.invert_1(x=False)
    assert pack.period20_1(x=40).dtype == np.bool_


def test_any32_keeps_the_type_and_the_bits(pack):
    words = np.arange(0x7FC00001, 0x7FC00001 + 144, dtype=np.uint32).view(F)  # NaN payloads
    out = pack.copy_144(src=words)
    assert out.dtype == F and out.shape == (144, 1)
    assert out.tobytes() == words.tobytes()
    y = pack.pick_1(a=1.0, b=2.0, if_less=np.int32(-5), if_not_less=np.int32(9))
    assert y.dtype == np.int32 and y == -5
    assert pack.pick_1(a=1.0, b=2.0, if_less=F(1), if_not_less=np.int32(9)).dtype == np.uint32


def test_outputs_are_named_and_aligned(pack):
    v = np.linspace(-2, 2, 32, dtype=F)
    out = pack.gapsq_32b(scaled=v, weight=v, estimate=v, base=v)
    assert out._fields == ("weighted_gap", "gap_sq")
    for a in out:
        assert a.ctypes.data % 16 == 0 and a.shape == (32,) and a.flags.writeable
    other = pack.gapsq_32a(base=v, scaled=v, estimate=v, weight=v)
    assert all(x.tobytes() == y.tobytes() for x, y in zip(out, other))


def test_describe_and_kernels(pack):
    names = pack.kernels()
    assert names[0] == "colsum_32x40" and len(names) == len(set(names))
    info = pack.describe("momentstep_40")
    assert [s.role for s in info.slots[:4]] == ["in-place"] * 3 + ["input"]
    assert info.slots[0].alignment == 16 and info.slots[0].shape == (40,) and info.slots[0].nan_bits == "open"
    assert pack.describe("lnscore_1").imports == "logf"
    assert "NaN bits" in str(info) and "param" in str(info)
    assert "momentstep_40" in pack.momentstep_40.__doc__ and "in place" in pack.momentstep_40.__doc__
    with pytest.raises(ValueError, match="no kernel 'nope'"):
        pack.describe("nope")


def test_folders(tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError, match="no kernel folder"):
        kernelpack.Pack(tmp_path / "none")
    empty = kernelpack.Pack(tmp_path)
    with pytest.raises(OSError, match="plus_1: cannot load"):
        empty.plus_1(a=1.0, b=2.0)
    monkeypatch.setenv("KERNELPACK_KERNEL_DIR", str(tmp_path))
    assert kernelpack.Pack().dir == str(tmp_path)
    monkeypatch.setattr(kernelpack._pack._api, "MANIFEST_SHA256", "0" * 64)
    with pytest.raises(RuntimeError, match="not the manifest"):
        kernelpack.Pack()


def test_threads_share_a_pack():
    pack = kernelpack.Pack()  # libraries loaded by whichever thread calls first
    results, errors = [], []

    def work(i):
        try:
            results.append(pack.incf_1(x=float(i)) == F(i + 1))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and all(results) and len(results) == 16


def test_kpack_checks_the_folder(pack):
    result = pack.verify(["plus_1", "copy_1"], "--trials", "50")
    assert result.passed and result.status == 0 and "2 passed" in result.output
    assert pack.prove("plus_1").passed
    with pytest.raises(ValueError, match="no kernel"):
        pack.verify(["plus_1; rm -rf /"])
    with pytest.raises(TypeError):
        pack.prove(None, 5)


def run_cli(*args):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-m", "kernelpack", *args], capture_output=True, text=True,
                          env=env, timeout=120, check=False)


def test_command_line():
    listed = run_cli("list")
    assert listed.returncode == 0 and listed.stdout.startswith("kernel ")
    assert "momentstep_40    ~param[40]" in listed.stdout
    called = run_cli("call", "plus_1", "a=1.5", "b=2")
    assert called.returncode == 0 and called.stdout == "y = 3.5  (bits 0x40600000)\n"
    filled = run_cli("call", "dot_40", "lhs=0.5", "rhs=2")
    assert filled.returncode == 0 and filled.stdout.startswith("dot = 40.0")
    for bad in (["call", "plus_1", "a=1"], ["call", "plus_1", "a=x", "b=1"], ["call", "nope"],
                ["call", "dot_40", "lhs=1,2", "rhs=1"], ["call", "inci_1", "x=2147483648"],
                ["call", "plus_1", "a=\x1b[2J", "b=1"], ["call", "\x1b]0;x\x07"], ["describe", "\x1b[1m"]):
        r = run_cli(*bad)
        assert r.returncode == 1 and r.stdout == "" and r.stderr.count("\n") == 1, (bad, r.stderr)
        assert r.stderr.startswith("kernelpack: ") and "\x1b" not in r.stderr and "\x07" not in r.stderr
    verified = run_cli("verify", "one_1")
    assert verified.returncode == 0 and "1 passed" in verified.stdout
