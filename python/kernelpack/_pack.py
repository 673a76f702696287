"""Pack: the kernels of one folder, called with numpy arrays.

Every check of a call's arguments is made before the kernel runs, and a
refused call changes no array: the kernel sees only buffers that keep the
contract (element type, element count, 16-byte alignment where the slot
has it, no overlap), and in-place arrays are the caller's own memory.
"""
from __future__ import annotations

import ctypes
import dataclasses
import hashlib
import json
import math
import os
import subprocess
import threading
import typing

import numpy as np

from . import _api, _install

_HERE = os.path.dirname(os.path.abspath(__file__))
_MANIFEST_FORMAT = ("kernelpack-manifest", 1)
_INT32 = (-(2**31), 2**31 - 1)
_F32_OVERFLOW = 2.0**128 * (1 - 2.0**-25)  # the least double that rounds to float32 infinity


def _installed(relative: str) -> str:
    return os.path.normpath(os.path.join(_HERE, relative))


def default_kernel_dir() -> str:
    """KERNELPACK_KERNEL_DIR when set, else the kernels installed with this package."""
    return os.environ.get("KERNELPACK_KERNEL_DIR") or _installed(_install.KERNEL_DIR)


def manifest_path() -> str:
    """The manifest (kernels.json) installed with this package."""
    return _installed(_install.MANIFEST)


def kpack_path() -> str:
    """The kpack installed with this package."""
    return _installed(_install.KPACK)


@dataclasses.dataclass(frozen=True)
class SlotInfo:
    """One slot of a kernel, as the manifest gives it."""

    slot: int
    name: str
    role: str  # "input", "output" or "in-place"
    type: str  # "float32", "int32", "bool" or "any32"
    shape: tuple[int, ...]
    count: int
    alignment: int  # 16, or 1 for a slot read one element at a time
    nan_bits: str | None  # "exact", "open", or None for inputs and non-float outputs


@dataclasses.dataclass(frozen=True)
class KernelInfo:
    """A kernel: its library, entry, maths import and slots."""

    name: str
    library: str
    entry: str
    imports: str | None
    slots: tuple[SlotInfo, ...]

    def __str__(self) -> str:
        lines = [f"{self.name}: {self.library}, entry {self.entry}"
                 + (f", calls {self.imports}" if self.imports else "")]
        lines.append("  slot  name            role      type     shape     align  NaN bits")
        for s in self.slots:
            shape = "x".join(map(str, s.shape)) or "scalar"
            lines.append(f"  {s.slot:>4}  {s.name:<15} {s.role:<9} {s.type:<8} {shape:<9} "
                         f"{s.alignment:>5}  {s.nan_bits or '-'}")
        return "\n".join(lines)


class CheckResult(typing.NamedTuple):
    """What kpack said: passed is True when it exited 0."""

    passed: bool
    status: int
    output: str


def _address(a: np.ndarray) -> int:
    """The address of a C-contiguous array's first byte (from_buffer is the
    fast way for a writable array; a read-only one goes through .ctypes)."""
    try:
        return ctypes.addressof(ctypes.c_char.from_buffer(a))
    except (TypeError, ValueError):
        return a.ctypes.data


def _aligned_empty(shape: tuple[int, ...], dtype: np.dtype, alignment: int) -> tuple[np.ndarray, int]:
    """A new C-contiguous array starting on `alignment` bytes, and its address."""
    a = np.empty(shape, dtype)
    address = _address(a)
    if address % alignment == 0:
        return a, address
    raw = np.empty(a.nbytes + alignment, np.uint8)
    start = (-raw.ctypes.data) % alignment
    a = raw[start:start + a.nbytes].view(dtype).reshape(shape)
    return a, _address(a)


class _Slot:
    """A slot's checks, made once per Pack from the manifest."""

    def __init__(self, kernel: str, info: SlotInfo):
        self.kernel, self.info = kernel, info
        self.name, self.index, self.role = info.name, info.slot, info.role
        self.shape, self.alignment = info.shape, info.alignment
        self.one = info.count == 1
        self.dtype = {"float32": np.dtype(np.float32), "int32": np.dtype(np.int32),
                      "bool": np.dtype(np.bool_), "any32": np.dtype(np.uint32)}[info.type]
        self.accepted = {self.dtype}
        if info.type == "bool":
            self.accepted.add(np.dtype(np.uint8))
        self.expected = {"float32": "float32", "int32": "int32", "bool": "bool or uint8",
                         "any32": "a 4-byte type (int, uint or float)"}[info.type]

    def where(self) -> str:
        return f"{self.kernel}: {self.name} (slot {self.index}, {self.role})"

    def dtype_ok(self, dtype: np.dtype) -> bool:
        if dtype in self.accepted:
            return True
        return self.info.type == "any32" and dtype.itemsize == 4 and dtype.kind in "iuf"

    def check_array(self, a: np.ndarray) -> None:
        if not self.dtype_ok(a.dtype):
            raise TypeError(f"{self.where()}: element type {a.dtype}, expected {self.expected}")
        if a.shape != self.shape and not (self.one and a.shape in ((), (1,) * len(self.shape))):
            want = f"shape {self.shape}" + (" or ()" if self.one and self.shape else "")
            raise ValueError(f"{self.where()}: shape {a.shape}, expected {want}")

    def scalar(self, value: object) -> np.ndarray:
        """A Python scalar for a one-element input, as an array of the slot's type."""
        t = self.info.type
        if t == "bool" and isinstance(value, bool):
            return np.array(value, np.bool_)
        if t == "int32" and isinstance(value, int) and not isinstance(value, bool):
            if not _INT32[0] <= value <= _INT32[1]:
                raise ValueError(f"{self.where()}: {value} is outside int32")
            return np.array(value, np.int32)
        if t == "float32" and isinstance(value, (int, float)) and not isinstance(value, bool):
            try:
                f = float(value)
            except OverflowError:
                f = _F32_OVERFLOW
            if abs(f) >= _F32_OVERFLOW and not math.isinf(f):
                raise ValueError(f"{self.where()}: {value} is outside float32")
            return np.array(f, np.float32)
        raise TypeError(f"{self.where()}: {type(value).__name__}, expected a numpy array of "
                        f"{self.expected}" + (f" or a Python {_PY_SCALAR[t]}" if t in _PY_SCALAR else ""))

    def input(self, value: object) -> tuple[np.ndarray, int]:
        """The buffer the kernel reads: the array itself or an aligned copy."""
        if not isinstance(value, np.ndarray):
            if isinstance(value, np.generic):
                value = np.asarray(value)
            elif self.one:
                value = self.scalar(value)
            else:
                raise TypeError(f"{self.where()}: {type(value).__name__}, expected a numpy array "
                                f"of {self.expected} and shape {self.shape}")
        self.check_array(value)
        if value.flags.c_contiguous:
            address = _address(value)
            if address % self.alignment == 0:
                return value, address
        return self.copy(value)

    def copy(self, value: np.ndarray) -> tuple[np.ndarray, int]:
        buffer, address = _aligned_empty(value.shape, value.dtype, self.alignment)
        buffer[...] = value
        return buffer, address

    def in_place(self, value: object) -> tuple[np.ndarray, int]:
        """The caller's own array, which the kernel updates."""
        if not isinstance(value, np.ndarray):
            raise TypeError(f"{self.where()}: {type(value).__name__}, expected a writable numpy "
                            f"array of {self.expected} (updated in place)")
        self.check_array(value)
        if not value.flags.c_contiguous:
            raise ValueError(f"{self.where()}: not C-contiguous; an in-place array must be")
        if not value.flags.writeable:
            raise ValueError(f"{self.where()}: read-only; an in-place array must be writable")
        address = _address(value)
        if address % self.alignment != 0:
            raise ValueError(f"{self.where()}: starts at {address:#x}, not on a "
                             f"{self.alignment}-byte boundary")
        return value, address


_PY_SCALAR = {"float32": "float", "int32": "int", "bool": "bool"}


class _Kernel:
    """A kernel's call plan: its slots' checks, its library loaded at first use."""

    def __init__(self, info: KernelInfo, arity: int):
        self.info = info
        slots = [_Slot(info.name, s) for s in info.slots]
        self.given = [s for s in slots if s.role != "output"]
        self.outputs = [s for s in slots if s.role == "output"]
        self.args_type = ctypes.c_void_p * (arity + 1)
        self.entry = None
        self.tuple = _api.OUTPUT_TUPLES.get(info.name)

    def load(self, folder: str, lock: threading.Lock):
        with lock:
            if self.entry is None:
                path = os.path.join(folder, self.info.library)
                try:
                    library = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
                    entry = getattr(library, self.info.entry)
                except (OSError, AttributeError) as e:
                    raise OSError(f"{self.info.name}: cannot load {path}: {e}") from None
                entry.restype = ctypes.c_int32
                entry.argtypes = [ctypes.c_void_p]
                self.library, self.entry = library, entry
        return self.entry


def _overlaps(buffers: list[tuple[_Slot, np.ndarray, int]]) -> None:
    """Refuses in-place arrays that share memory with another buffer; an input
    that shares memory with another input is read from a copy."""
    spans = sorted(((address, address + a.nbytes, i) for i, (_, a, address) in enumerate(buffers)))
    reach, holder = -1, -1
    for lo, hi, i in spans:
        if lo < reach:
            first, second = buffers[holder][0], buffers[i][0]
            if "in-place" in (first.role, second.role):
                raise ValueError(f"{second.where()}: shares memory with {first.name}; the arrays "
                                 f"of one call must not overlap")
            slot, a, _ = buffers[i]
            buffers[i] = (slot, *slot.copy(a))
            continue
        if hi > reach:
            reach, holder = hi, i


def _any32_dtype(buffers: list[tuple[_Slot, np.ndarray, int]]) -> np.dtype:
    """An any32 output has the element type of the any32 inputs when they share one."""
    types = {a.dtype for s, a, _ in buffers if s.info.type == "any32"}
    return types.pop() if len(types) == 1 else np.dtype(np.uint32)


class Pack(_api.Kernels):
    """The kernels of one folder, called with numpy arrays.

    Pack() opens the kernels installed with this package, or the folder in
    KERNELPACK_KERNEL_DIR; Pack(dir) opens another folder of kernel
    libraries of the same manifest. pack.NAME(**slots) calls a kernel: its
    input and in-place slots by name, its outputs returned (one array, or
    a named tuple in slot order). Libraries are loaded at their first call,
    by the platform's loader: their start-up code runs then, so check a
    folder you did not build with pack.verify() and pack.prove() first
    (kpack runs and reads them without loading them here).
    """

    def __init__(self, dir: str | os.PathLike[str] | None = None):
        self.dir = os.path.abspath(os.fspath(dir) if dir is not None else default_kernel_dir())
        if not os.path.isdir(self.dir):
            raise FileNotFoundError(f"no kernel folder {self.dir}")
        self.manifest = manifest_path()
        try:
            with open(self.manifest, "rb") as f:
                raw = f.read()
        except OSError as e:
            raise FileNotFoundError(f"cannot read the manifest {self.manifest}: {e.strerror}") from None
        if hashlib.sha256(raw).hexdigest() != _api.MANIFEST_SHA256:
            raise RuntimeError(f"{self.manifest} is not the manifest this kernelpack module was "
                               f"made from: install both from one build")
        data = json.loads(raw)
        if (data.get("format"), data.get("version")) != _MANIFEST_FORMAT:
            raise RuntimeError(f"{self.manifest}: not a kernelpack manifest of version 1")
        self._lock = threading.Lock()
        self._kernels: dict[str, _Kernel] = {}
        for k in data["kernels"]:
            slots = tuple(SlotInfo(s["slot"], s["name"], s["role"], s["type"], tuple(s["shape"]),
                                   s["count"], s["alignment"], s["nan_bits"]) for s in k["slots"])
            imports = k["import"]["symbol"] if k["import"] else None
            info = KernelInfo(k["name"], k["library"], k["entry"], imports, slots)
            self._kernels[k["name"]] = _Kernel(info, k["arity"])

    def __repr__(self) -> str:
        return f"kernelpack.Pack({self.dir!r})"

    def kernels(self) -> list[str]:
        """The kernels' names, in catalog order."""
        return list(self._kernels)

    def describe(self, name: str) -> KernelInfo:
        """A kernel's library, entry and slots (roles, types, shapes, alignment, NaN rules)."""
        return self._kernel(name).info

    def _kernel(self, name: str) -> _Kernel:
        try:
            return self._kernels[name]
        except KeyError:
            raise ValueError(f"no kernel {name!r} in the pack") from None

    def call(self, name: str, **slots: typing.Any) -> typing.Any:
        """Calls a kernel by name: pack.call("dot_40", lhs=a, rhs=b) is pack.dot_40(lhs=a, rhs=b)."""
        k = self._kernel(name)
        names = {s.name for s in k.given}
        for key in slots:
            if key not in names:
                role = "an output, returned" if key in {s.name for s in k.outputs} else "no slot"
                raise TypeError(f"{name}: {key} is {role}; its slots to give are "
                                f"{', '.join(s.name for s in k.given) or 'none'}")
        for s in k.given:
            if s.name not in slots:
                raise TypeError(f"{name}: missing slot {s.name} ({s.role}, {s.info.type})")
        return self._call(name, slots)

    def _call(self, name: str, given: dict[str, typing.Any]) -> typing.Any:
        k = self._kernels[name]
        buffers = [(s, *(s.in_place(given[s.name]) if s.role == "in-place" else s.input(given[s.name])))
                   for s in k.given]
        if len(buffers) > 1:
            _overlaps(buffers)
        entry = k.entry or k.load(self.dir, self._lock)
        args = k.args_type()
        for slot, _, address in buffers:
            args[slot.index] = address
        results = []
        for s in k.outputs:
            dtype = s.dtype
            if s.info.type == "any32":
                dtype = _any32_dtype(buffers)
            out, args[s.index] = _aligned_empty(s.shape, dtype, s.alignment)
            results.append(out)
        status = entry(args)  # ctypes releases the GIL for the call
        if status != 0:
            raise RuntimeError(f"{name} returned {status}, not 0")
        if not results:
            return None
        if len(results) == 1:
            return results[0]
        return k.tuple(*results)

    def _kpack(self, command: str, only: typing.Iterable[str] | None, extra: tuple[str, ...]):
        kpack = kpack_path()
        if not os.path.isfile(kpack):
            raise FileNotFoundError(f"kpack is not installed beside this package (no {kpack})")
        args = [kpack, command, "--dir", self.dir]
        if only is not None:
            names = [only] if isinstance(only, str) else list(only)
            for n in names:
                self._kernel(n)
            args += ["--only", ",".join(names)]
        for a in extra:
            if not isinstance(a, str):
                raise TypeError(f"kpack arguments are strings, not {type(a).__name__}")
        run = subprocess.run(args + list(extra), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, check=False)
        return CheckResult(run.returncode == 0, run.returncode, run.stdout.decode("utf-8", "replace"))

    def verify(self, only: typing.Iterable[str] | None = None, *extra: str) -> CheckResult:
        """Runs the installed `kpack verify` on this folder (its kernels run boxed)."""
        return self._kpack("verify", only, extra)

    def prove(self, only: typing.Iterable[str] | None = None, *extra: str) -> CheckResult:
        """Runs the installed `kpack prove` on this folder (reads the machine code)."""
        return self._kpack("prove", only, extra)
