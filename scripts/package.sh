#!/usr/bin/env bash
# Builds the Debian packages from a clean copy of the tree (the files git
# tracks, as they are now) with dpkg-buildpackage, checks them with
# lintian, and leaves the .deb files in one folder:
#
#   scripts/package.sh [--install] [folder]     default: build-packages
#
#   kernelpack-kernels    the kernel libraries (plug-ins)
#   libkernelpack-host0   the host library's runtime
#   libkernelpack-dev     headers, link name, CMake package, .pc files, manifest
#   libkernelpack-trust0  the trust component's runtime (loads only proven kernels)
#   libkernelpack-trust-dev  its header, link name, CMake targets, .pc file
#   kpack                 kpack and its manual page
#   kernelpack-doc        the documentation and the example hosts
#   python3-kernelpack    the Python package
#
# Install them with `apt-get install ./build-packages/*.deb`. The build runs
# the built kpack verify and kpack prove on the built kernels
# (DEB_BUILD_OPTIONS=nocheck leaves that out). Then the packages are checked
# as a user meets them: apt-get resolves their dependencies, and the
# installed kpack verifies and proves the installed kernels, the installed
# Python package calls one, the C example host and the trusted host build
# from the installed documentation against the installed headers and
# libraries and run, and every document the manual page names is installed
# under that name. With --install they are installed on this
# machine (apt-get install, needs root) and left installed; without, apt-get
# only simulates the install and the packages are unpacked into a throwaway
# folder, where kpack finds the kernels beside itself as installed.
# JOBS sets the build's parallelism (default: the CPUs this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kernelpack_install_deps build package

install=0
if [ "${1:-}" = "--install" ]; then install=1; shift; fi
out=$(realpath -m "${1:-build-packages}")
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A clean tree: what git tracks, with the working copy's changes.
mkdir "$work/kernelpack"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$work/kernelpack"

log="$work/build.log"
echo "building the packages in $work/kernelpack (log: $out/build.log)"
mkdir -p "$out"
if ! (cd "$work/kernelpack" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
      dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
  cp "$log" "$out/build.log"
  tail -n 30 "$log" >&2
  echo "package.sh: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
fi
cp "$log" "$out/build.log"
rm -f "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
mv "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out/"

# lintian: no error and no warning (the overrides in debian/ each say why).
changes=$(ls "$out"/*.changes)
if ! lintian --fail-on error,warning --allow-root "$changes" >"$out/lintian.log" 2>&1; then
  cat "$out/lintian.log" >&2
  echo "package.sh: lintian found errors or warnings (above; $out/lintian.log)" >&2
  exit 1
fi
echo "packages in $out:"
(cd "$out" && ls -1 *.deb | sed 's/^/  /')
echo "lintian: no error, no warning ($out/lintian.log)"

# The packages as a user meets them.
debs=("$out"/kernelpack-kernels_*.deb "$out"/libkernelpack-host0_*.deb "$out"/libkernelpack-dev_*.deb
      "$out"/libkernelpack-trust0_*.deb "$out"/libkernelpack-trust-dev_*.deb
      "$out"/kpack_*.deb "$out"/kernelpack-doc_*.deb "$out"/python3-kernelpack_*.deb)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ "$install" = 1 ]; then
  echo "installing the packages (log: $out/install.log)"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${debs[@]}" >"$out/install.log" 2>&1 \
    || { cat "$out/install.log" >&2; exit 1; }
  root=""
else
  apt-get install -s "${debs[@]}" >"$out/install.log" 2>&1 || { cat "$out/install.log" >&2; exit 1; }
  root="$work/root"
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
  echo "dependencies resolve (apt-get install -s); unpacked into $root"
fi
kpack="$root/usr/bin/kpack"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
"$kpack" verify >"$out/verify.txt" || { cat "$out/verify.txt"; exit 1; }
grep -q "kernels in $root/usr/lib/$multiarch/kernelpack:" "$out/verify.txt"
grep -q "golden vectors from $root/usr/share/kernelpack/pack.golden" "$out/verify.txt"
tail -n 1 "$out/verify.txt"
"$kpack" prove >"$out/prove.txt" || { cat "$out/prove.txt"; exit 1; }
tail -n 1 "$out/prove.txt"
# The C example host, from the installed documentation, on the installed
# headers and kernels.
examples="$root/usr/share/doc/kernelpack/examples"
cmake -S "$examples/c_host" -B "$work/c_host" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/c_host.log" 2>&1 \
  && cmake --build "$work/c_host" >>"$work/c_host.log" 2>&1 \
  && "$work/c_host/kernelpack_c_host" "$root/usr/lib/$multiarch/kernelpack" >>"$work/c_host.log" 2>&1 \
  || { cat "$work/c_host.log" >&2; echo "package.sh: the installed C example host fails" >&2; exit 1; }
# The trusted host: the installed kernels proven and loaded through the
# installed trust component.
cmake -S "$examples/trusted_host" -B "$work/trusted_host" -DCMAKE_PREFIX_PATH="$root/usr" \
    >"$work/trusted_host.log" 2>&1 \
  && cmake --build "$work/trusted_host" >>"$work/trusted_host.log" 2>&1 \
  && "$work/trusted_host/kernelpack_trusted_host" "$root/usr/lib/$multiarch/kernelpack" \
    >>"$work/trusted_host.log" 2>&1 \
  || { cat "$work/trusted_host.log" >&2; echo "package.sh: the installed trusted host fails" >&2; exit 1; }
# The installed trust library exports the kp::trust API alone.
sh trust/tests/exports.sh "$root/usr/lib/$multiarch/libkernelpack_trust.so.0" \
  || { echo "package.sh: the installed trust library exports more than its API" >&2; exit 1; }
# The Python package, with the system's python3 (the one the package is for).
PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import kernelpack
pack = kernelpack.Pack()
y = pack.plus_1(a=1.5, b=2.25)
assert y == 3.75, y
print(f"python3: kernelpack.Pack().plus_1(a=1.5, b=2.25) = {y} from {pack.dir}")
' | tee "$out/python.txt"
grep -q " from $root/usr/lib/$multiarch/kernelpack\$" "$out/python.txt"
# The documents by the names the installed manual page gives them.
doc="$root/usr/share/doc/kernelpack"
names=$(zcat "$root/usr/share/man/man1/kpack.1.gz" | grep -o '\(README\|docs/[a-z_]*\)\.md' | sort -u)
[ -n "$names" ] || { echo "package.sh: the manual page names no document" >&2; exit 1; }
for name in $names LICENSE contract.h examples/c_host/main.c examples/python_host/host.py; do
  [ -f "$doc/$name" ] || { echo "package.sh: $doc/$name, named by the manual page or the README, is not installed" >&2; exit 1; }
done
echo "the installed kpack verifies and proves the installed kernels; the installed Python package, C example host and trusted host run; the documents keep their names"
