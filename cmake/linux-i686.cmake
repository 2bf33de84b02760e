# 32-bit (i386) Linux build on an x86-64 Debian host: the host compilers with -m32
# (g++-multilib), the third-party libraries (zlib, libgcrypt, libgpg-error, and GoogleTest
# for the configure step) from the i386 Debian packages unpacked into a private sysroot,
# since their -dev packages cannot sit beside the amd64 ones. The programs run under
# qemu-i386 (bench/collector/heap-bench-32.sh prepares the sysroot and runs the bench).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(QN_LINUX32_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/linux32-sysroot" CACHE PATH
    "folder the i386 .debs of zlib1g(-dev), libgcrypt20(-dev), libgpg-error0/-dev, libgtest-dev, libgmock-dev are unpacked into")
get_filename_component(QN_LINUX32_SYSROOT "${QN_LINUX32_SYSROOT}" ABSOLUTE)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# -malign-double: 8-byte members (int64_t, double) 8-aligned in structures, as on 32-bit
# Windows (the product), not 4-aligned as in the i386 System V ABI; the collector's packed
# records assert their Windows size. No structure of the system libraries with such members
# crosses the collector bench's calls into them.
set(CMAKE_C_FLAGS_INIT "-m32 -malign-double")
set(CMAKE_CXX_FLAGS_INIT "-m32 -malign-double")
# DT_RPATH rather than DT_RUNPATH: it also finds the libraries' own dependencies
# (libgcrypt's libgpg-error) in the sysroot.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -Wl,--disable-new-dtags")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32 -Wl,--disable-new-dtags")

# The sysroot's headers before the host's (gpg-error.h is per architecture).
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      ${QN_LINUX32_SYSROOT}/usr/include/i386-linux-gnu ${QN_LINUX32_SYSROOT}/usr/include)
endforeach()

set(CMAKE_FIND_ROOT_PATH ${QN_LINUX32_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The i386 loader and libstdc++ come from the host's multilib packages (/lib32, /usr/lib32);
# the sysroot's shared libraries are found through the programs' RPATH.
set(CMAKE_BUILD_RPATH
    ${QN_LINUX32_SYSROOT}/usr/lib/i386-linux-gnu ${QN_LINUX32_SYSROOT}/lib/i386-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
