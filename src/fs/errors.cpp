/*
 * Defines the named refusals, one function for each, so that callers can compare an error with a
 * fixed instance instead of with loose text.
 */
#include "fs/errors.h"

namespace qn::fs {

// The function-local static is built once, on first call and thread-safely, and lives until exit,
// so the returned reference stays valid and each call gives the same instance.
#define QN_FS_ERROR(fn, text)               \
    const Error& fn() {                     \
        static const Error e = Error::named(text); \
        return e;                           \
    }

// The link rules also search for this text inside longer messages, so an error that quotes this
// one has to carry its text whole.
QN_FS_ERROR(errNotOnLocalVolume,
            "its device is not on the allowlist of the opens that follow no link (disk volumes, WinFsp / Dokan "
            "volumes): not opened (issue #122)")
QN_FS_ERROR(errNoFollowUnavailable, "NtCreateFile is not available")
QN_FS_ERROR(errReparseOnTheWay, "a symbolic link or junction is on the way: not followed by the open (issue #122)")
QN_FS_ERROR(errWow64Redirection,
            "WOW64's file system redirection could not be turned off for the checks and opens of this 32 bit "
            "collector: not opened (issue #122)")
QN_FS_ERROR(errEntryNotFound, "no such entry in its directory")
QN_FS_ERROR(errNoFinalPath, "GetFinalPathNameByHandleW is not available")
QN_FS_ERROR(errNetworkShare, "resolves to a network share (UNC): shares are not read (issue #102)")
QN_FS_ERROR(errOddName,
            "a name Windows would change (a trailing dot or space, or a device name): not read in this edition "
            "(issue #122)")
QN_FS_ERROR(errNotALink, "not a symbolic link or junction")
QN_FS_ERROR(errTargetMissing, "it does not exist (a broken link)")
QN_FS_ERROR(errUncheckable, "it is not a path that can be checked without opening it")
QN_FS_ERROR(errRawDevice, "it is a raw volume or disk device, which is not opened (the review of #116)")

#undef QN_FS_ERROR

}  // namespace qn::fs
