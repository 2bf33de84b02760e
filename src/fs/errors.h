#pragma once
// The refusals of the checked view, as named errors callers test with Error::is().
#include "base/error.h"

namespace qn::fs {

// No-follow opens and the view.
const Error& errNotOnLocalVolume();  // also the device allowlist refusal
const Error& errNoFollowUnavailable();
const Error& errReparseOnTheWay();
const Error& errWow64Redirection();
const Error& errEntryNotFound();
const Error& errNoFinalPath();
const Error& errNetworkShare();
const Error& errOddName();
// Link targets.
const Error& errNotALink();
const Error& errTargetMissing();
const Error& errUncheckable();
const Error& errRawDevice();

// A copy of a named error (same text and identity) to return.
inline Error err(const Error& named) { return named; }

}  // namespace qn::fs
