"""kernelpack: the pack's kernels called from Python, numpy in and out.

    >>> import numpy as np, kernelpack
    >>> pack = kernelpack.Pack()              # the installed kernels
    >>> pack.plus_1(a=1.5, b=2.25)
    array(3.75, dtype=float32)

Each kernel is a method named after it, generated from the manifest
(kernels.json): its input and in-place slots are keyword arguments, numpy
arrays of the slot's shape and element type (float32, int32, bool or uint8
for bool, any 4-byte type for the copies' any32; a one-element input also
takes a 0-d array or a Python scalar). It returns its output, or a named
tuple of its outputs in slot order; in-place slots (the Adam kernels'
parameter and moments) are updated in the arrays given. Inputs that are not
aligned or not contiguous are copied into aligned buffers; in-place arrays
must be aligned where the slot is, C-contiguous and writable. A call that
breaks the contract is refused with TypeError or ValueError, naming the
slot, before the kernel runs. Calls release the GIL.

pack.kernels(), pack.describe(name), pack.verify() and pack.prove() (the
installed kpack), and `python3 -m kernelpack list|describe|call|verify|prove`.
"""
from ._install import VERSION as __version__
from ._pack import CheckResult, KernelInfo, Pack, SlotInfo, default_kernel_dir, kpack_path, manifest_path

__all__ = ["Pack", "KernelInfo", "SlotInfo", "CheckResult", "default_kernel_dir", "kpack_path",
           "manifest_path", "__version__"]
