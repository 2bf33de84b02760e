#pragma once
// libntfs-3g's public headers, in one place. They expect the configure results of the
// library's own build; CMakeLists.txt passes the ones that hold on Linux.
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/index.h>
#include <ntfs-3g/mft.h>
#include <ntfs-3g/reparse.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/logging.h>
}
// support.h defines these as macros, which breaks std::min and std::max.
#undef min
#undef max
