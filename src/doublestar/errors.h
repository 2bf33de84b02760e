#pragma once
// The matcher's named errors; test with err.is(ErrBadPattern).
#include "base/error.h"

namespace qn::doublestar {

extern const Error ErrBadPattern;      // "syntax error in pattern"
extern const Error ErrTooManyMatches;  // "doublestar: too many matches, list truncated"
extern const Error ErrStopped;         // "doublestar: walk stopped (the collection was interrupted)"

}  // namespace qn::doublestar
