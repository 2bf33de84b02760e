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
python3 gdb libdeflate-dev"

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
