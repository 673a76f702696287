#!/bin/sh
# The trust library exports the kp::trust API and nothing else: not the
# prover, the loader view or the text escaping it is made of, nor the
# standard library's templates they instantiate.
# Usage: exports.sh <libkernelpack_trust.so>
set -eu
lib=$1
symbols=$(nm -D --defined-only "$lib" | c++filt | cut -d' ' -f3-)
[ -n "$symbols" ] || { echo "exports.sh: $lib exports nothing" >&2; exit 1; }
echo "$symbols" | grep -q '^kp::trust::Library::open(' || { echo "exports.sh: no kp::trust::Library::open" >&2; exit 1; }
others=$(echo "$symbols" | grep -v -E '^((typeinfo|typeinfo name|vtable) for )?kp::trust::' || true)
if [ -n "$others" ]; then
  echo "exports.sh: $lib exports more than the kp::trust API:" >&2
  echo "$others" | head -20 >&2
  exit 1
fi
echo "$(echo "$symbols" | wc -l) symbols, all of kp::trust"
