"""python3 -m kernelpack list|describe|call|verify|prove

    list                      the kernels and their slots
    describe NAME             one kernel's slots: roles, types, shapes, NaN rules
    call NAME SLOT=V[,V...]   calls a kernel and prints its outputs; a slot
                              takes one value (filling it) or one per element
    verify [NAME...]          the installed kpack verify on the kernels
    prove [NAME...]           the installed kpack prove on the kernels

--dir FOLDER (before the command) opens another folder of kernels.
Exit status: 0 on success, 1 when a check or a call fails, 2 on a usage
error.
"""
from __future__ import annotations

import argparse
import sys

import numpy as np

from ._pack import Pack

_PARSE = {"float32": np.float32, "int32": np.int32, "bool": np.bool_, "any32": np.uint32}


def _value(text: str, type_: str):
    if type_ == "bool":
        if text not in ("0", "1", "true", "false"):
            raise ValueError(f"{text!r} is not a bool (0, 1, true, false)")
        return text in ("1", "true")
    if type_ == "float32":
        return float(text)
    return int(text, 0)


def _slot_array(slot, text: str) -> np.ndarray:
    values = [_value(v, slot.type) for v in text.split(",")]
    if len(values) == 1:
        values = values * slot.count
    if len(values) != slot.count:
        raise ValueError(f"{slot.name} takes 1 or {slot.count} values, not {len(values)}")
    dtype = _PARSE[slot.type]
    if slot.type == "int32" or slot.type == "any32":
        limits = np.iinfo(dtype)
        for v in values:
            if not limits.min <= v <= limits.max:
                raise ValueError(f"{slot.name}: {v} is outside {np.dtype(dtype).name}")
    with np.errstate(over="ignore"):
        return np.array(values, dtype).reshape(slot.shape)


def _show(name: str, a: np.ndarray) -> str:
    text = str(a[()]) if a.ndim == 0 else np.array2string(a, threshold=16)
    if a.dtype == np.float32:
        bits = " ".join(f"0x{b:08X}" for b in a.reshape(-1).view(np.uint32)[:8])
        more = " ..." if a.size > 8 else ""
        return f"{name} = {text}  (bits {bits}{more})"
    return f"{name} = {text}"


def _call(pack: Pack, name: str, assignments: list[str]) -> int:
    info = pack.describe(name)
    slots = {s.name: s for s in info.slots if s.role != "output"}
    given = {}
    for item in assignments:
        key, sep, text = item.partition("=")
        if not sep or key not in slots:
            raise ValueError(f"{item!r}: expected SLOT=VALUES, SLOT one of "
                             f"{', '.join(slots) or '(none)'}")
        given[key] = _slot_array(slots[key], text)
    missing = [s for s in slots if s not in given]
    if missing:
        raise ValueError(f"{name}: no value for {', '.join(missing)}")
    result = pack.call(name, **given)
    outputs = [s.name for s in info.slots if s.role == "output"]
    values = [result] if len(outputs) == 1 else list(result or ())
    for out, value in zip(outputs, values):
        print(_show(out, value))
    for s in info.slots:
        if s.role == "in-place":
            print(_show(s.name, given[s.name]))
    return 0


def _list(pack: Pack) -> int:
    print(f"{'kernel':<16} slots (input, in-place ~, output ->)")
    for name in pack.kernels():
        parts = []
        for s in pack.describe(name).slots:
            mark = {"input": "", "in-place": "~", "output": "-> "}[s.role]
            shape = "x".join(map(str, s.shape))
            parts.append(f"{mark}{s.name}" + (f"[{shape}]" if shape else ""))
        print(f"{name:<16} {' '.join(parts)}")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m kernelpack",
                                     description="The pack's kernels, from Python.")
    parser.add_argument("--dir", help="folder of kernel libraries (default: the installed ones)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    commands.add_parser("list", help="the kernels and their slots")
    describe = commands.add_parser("describe", help="one kernel's slots")
    describe.add_argument("name")
    call = commands.add_parser("call", help="call a kernel, print its outputs")
    call.add_argument("name")
    call.add_argument("slots", nargs="*", metavar="SLOT=VALUES")
    for check in ("verify", "prove"):
        c = commands.add_parser(check, help=f"kpack {check} on the kernels")
        c.add_argument("names", nargs="*", metavar="NAME")
    args = parser.parse_args(argv)
    try:
        pack = Pack(args.dir)
        if args.command == "list":
            return _list(pack)
        if args.command == "describe":
            print(pack.describe(args.name))
            return 0
        if args.command == "call":
            return _call(pack, args.name, args.slots)
        result = getattr(pack, args.command)(args.names or None)
        sys.stdout.write(result.output)
        return 0 if result.passed else 1
    except (TypeError, ValueError, OSError, RuntimeError) as e:
        print(f"kernelpack: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
