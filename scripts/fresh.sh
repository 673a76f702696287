#!/usr/bin/env bash
# The pack on a new machine: a fresh Debian 12 (debootstrap, minbase) in a
# chroot, the committed tree cloned into it, then as a new user would:
# scripts/build.sh, scripts/package.sh --install (every package, the Python
# one included, installed there), and the installed kpack verify, kpack
# prove and one Python call. Each script installs what it needs itself; the
# base system has nothing but Debian's required packages.
#
#   scripts/fresh.sh          as root; run by CI
#
#   KERNELPACK_FRESH_CACHE   folder of the base system's tarball, kept
#                            between runs (default /var/cache/kernelpack-fresh;
#                            outside the clone); delete it for a new base
#   KERNELPACK_FRESH_MIRROR  the Debian mirror (default http://deb.debian.org/debian)
#   KEEP=1                   leave the chroot in place (its path is printed)
#
# Only the commit at HEAD goes in, not the working copy's changes. The
# chroot gets /proc and /dev (the checker's box needs both: seccomp, memfd,
# /proc/self) and the host's resolv.conf; every mount is undone however the
# script ends. The chroot's own log of each stage is in the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "fresh.sh: needs root (debootstrap, chroot, mount)" >&2; exit 2; }
source scripts/deps.sh
kernelpack_install_deps fresh

cache=${KERNELPACK_FRESH_CACHE:-/var/cache/kernelpack-fresh}
mirror=${KERNELPACK_FRESH_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
base="$cache/debian-$suite-minbase.tar"
commit=$(git rev-parse HEAD)
work=$(mktemp -d /var/tmp/kernelpack-fresh.XXXXXX)
root="$work/root"
mounts=()
child=""

cleanup() {
  local status=$? m
  # A stage still running (interrupted): its whole session, then the mounts.
  if [ -n "$child" ]; then
    kill -TERM -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m=${mounts[i]}
    umount -l "$m" 2>/dev/null || echo "fresh.sh: could not unmount $m" >&2
  done
  if [ -n "${KEEP:-}" ]; then
    echo "fresh.sh: the chroot is left in $root"
  elif awk -v w="$work/" 'index($5, w) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "fresh.sh: something is still mounted under $work; not removed" >&2
  else
    rm -rf "$work"
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

timed() {
  local start=$SECONDS what=$1
  shift
  echo "== $what"
  "$@"
  echo "== $what: $((SECONDS - start)) s"
}

# The base system: made once, then unpacked from the cache.
make_base() {
  mkdir -p "$cache"
  local tmp="$work/base"
  debootstrap --variant=minbase "$suite" "$tmp" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; echo "fresh.sh: debootstrap failed ($work/debootstrap.log)" >&2; exit 1; }
  tar -C "$tmp" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$tmp"
}
[ -f "$base" ] || timed "debootstrap $suite (cached as $base)" make_base
mkdir "$root"
tar -C "$root" -xf "$base"

# The tree as committed, cloned (the clone has its .git: package.sh and
# repro.sh copy the files git tracks).
mkdir -p "$root/src"
git clone -q --no-checkout "$(git rev-parse --show-toplevel)" "$root/src/kernelpack"
git -C "$root/src/kernelpack" checkout -q "$commit"
echo "tree: $commit"

cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc" && mounts+=("$root/proc")
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounts+=("$root/dev")

in_root() {
  local log="$work/$1.log"
  shift
  # In a session of its own, waited for (a signal to this script is then
  # handled at once, and cleanup stops the whole stage).
  setsid chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 /bin/bash -c "set -eo pipefail; cd /src/kernelpack; $*" >"$log" 2>&1 &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "fresh.sh: failed in the chroot: $* (log: $log)" >&2
    exit 1
  fi
  tail -n 3 "$log"
}
timed "scripts/build.sh" in_root build ./scripts/build.sh
timed "scripts/package.sh --install" in_root package ./scripts/package.sh --install
timed "installed kpack and Python package" in_root installed '
  kpack verify | tail -n 1 && kpack prove | tail -n 1 &&
  PYTHONDONTWRITEBYTECODE=1 python3 -c "
import kernelpack
pack = kernelpack.Pack()
y = pack.plus_1(a=1.5, b=2.25)
assert y == 3.75 and pack.dir.startswith(\"/usr/lib/\"), (y, pack.dir)
print(\"python3: plus_1(a=1.5, b=2.25) =\", y, \"from\", pack.dir)
"'
echo "fresh Debian $suite: build.sh and package.sh ran, the installed packages verify, prove and call"
