#!/bin/sh
# Installs, by Debian package name, everything the builds and tests need.
# Idempotent: packages already present are not fetched again.
set -eu

PKGS="cmake ninja-build g++ make pkg-config
mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64
libz-mingw-w64-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
wine64 wine
zlib1g-dev libgcrypt20-dev libyaml-cpp-dev
googletest libgtest-dev libgmock-dev
clang-19 libclang-rt-19-dev
p7zip-full libarchive-tools
ntfs-3g ntfs-3g-dev libfsntfs-utils sleuthkit
python3 gdb patch"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "bootstrap: installing:$missing"
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# libdeflate, the writer's deflate: the source of Debian's package (Debian builds none for
# mingw) with quarrion's change, built by CMake for every preset. The tarball is kept in
# build/deps and checked, before every use, against the SHA-256 in Debian's signed .dsc of
# libdeflate 1.14-1. The patched tree's folder is named after the patch's digest, as
# cmake/libdeflate.cmake expects.
LIBDEFLATE=libdeflate-1.14
LIBDEFLATE_TAR=libdeflate_1.14.orig.tar.gz
LIBDEFLATE_SHA256=89e7df898c37c3427b0f39aadcf733731321a278771d20fc553f92da8d4808ac
LIBDEFLATE_URL=http://deb.debian.org/debian/pool/main/libd/libdeflate/$LIBDEFLATE_TAR
root="$(cd "$(dirname "$0")/.." && pwd)"
deps="$root/build/deps"
patch_file="$root/third_party/libdeflate/continued.patch"
tree="$deps/$LIBDEFLATE-$(sha256sum "$patch_file" | cut -c1-12)"
if [ ! -f "$tree/libdeflate.h" ]; then
    mkdir -p "$deps"
    tar_file="$deps/$LIBDEFLATE_TAR"
    if [ ! -f "$tar_file" ] || [ "$(sha256sum "$tar_file" | cut -d' ' -f1)" != "$LIBDEFLATE_SHA256" ]; then
        echo "bootstrap: fetching $LIBDEFLATE (Debian source package)"
        tmp="$deps/.$LIBDEFLATE_TAR.$$"
        python3 - "$LIBDEFLATE_URL" "$tmp" <<'PY'
import sys, urllib.request
url, out = sys.argv[1], sys.argv[2]
with urllib.request.urlopen(url, timeout=120) as r, open(out, "wb") as f:
    while True:
        b = r.read(1 << 16)
        if not b:
            break
        f.write(b)
PY
        mv "$tmp" "$tar_file"
    fi
    got=$(sha256sum "$tar_file" | cut -d' ' -f1)
    if [ "$got" != "$LIBDEFLATE_SHA256" ]; then
        rm -f "$tar_file"
        echo "bootstrap: $LIBDEFLATE_TAR has SHA-256 $got, not $LIBDEFLATE_SHA256: not used" >&2
        exit 1
    fi
    unpack="$deps/.unpack.$$"
    rm -rf "$unpack"
    mkdir -p "$unpack"
    tar -xzf "$tar_file" -C "$unpack" --no-same-owner
    if ! patch -s -p1 -d "$unpack/$LIBDEFLATE" < "$patch_file"; then
        rm -rf "$unpack"
        echo "bootstrap: $patch_file does not apply to $LIBDEFLATE" >&2
        exit 1
    fi
    rm -rf "$tree"
    mv "$unpack/$LIBDEFLATE" "$tree"
    rm -rf "$unpack"
fi
