#!/usr/bin/env bash
# The collector heap bench (qn_collector_heap_bench) built as a 32-bit i386 Linux program and
# run under qemu-i386 user-mode emulation: what a collection keeps per collected file, its
# peak and the pattern expansion's peak, in the 32-bit layout of the same code. It measures
# the collector core over in-memory fake files with the product's store and log sink, not
# the Windows OS layer. Run under emulation, its times mean nothing; its heap counts are
# exact (the program counts its own allocations), but its "peak RSS" line is the qemu
# process's, the emulator included. 8-byte members are aligned as on 32-bit Windows
# (-malign-double, see cmake/linux-i686.cmake), not as in the i386 System V ABI.
#
# Needs the Debian packages qemu-user, g++-multilib, cmake, ninja-build, file, and the i386
# architecture (dpkg --add-architecture i386 && apt-get update) so that apt-get download can
# fetch the i386 zlib1g, zlib1g-dev, libgcrypt20, libgcrypt20-dev, libgpg-error0,
# libgpg-error-dev, libgtest-dev, libgmock-dev: their -dev packages conflict with the amd64
# ones the native build uses, so they are unpacked into build/linux32-sysroot instead.
#
#   bench/collector/heap-bench-32.sh --files 200000 --bytes 64 [--no-log] [--out f.zip]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
sysroot=$root/build/linux32-sysroot
build=$root/build/linux32
bin=$build/bench/collector/qn_collector_heap_bench

if [[ ! -e $sysroot/usr/lib/i386-linux-gnu/libgcrypt.so ]]; then
  mkdir -p "$sysroot/.debs"
  (cd "$sysroot/.debs" && apt-get download zlib1g:i386 zlib1g-dev:i386 libgcrypt20:i386 \
    libgcrypt20-dev:i386 libgpg-error0:i386 libgpg-error-dev:i386 libgtest-dev:i386 libgmock-dev:i386)
  for deb in "$sysroot"/.debs/*.deb; do dpkg -x "$deb" "$sysroot"; done
  # Absolute links (libz.so -> /lib/i386-linux-gnu/...) must point inside the sysroot.
  find "$sysroot" -type l -lname '/*' | while read -r l; do ln -sfn "$sysroot$(readlink "$l")" "$l"; done
fi
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/linux-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_TESTS=ON  # the bench is added with the tests
fi
cmake --build "$build" --target qn_collector_heap_bench -- -j4 >&2
kind=$(file -L "$bin")
[[ $kind == *"ELF 32-bit"*"Intel 80386"* ]] || { echo "not a 32-bit i386 program: $kind" >&2; exit 1; }
exec qemu-i386 "$bin" "$@"
