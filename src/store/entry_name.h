#pragma once
// The rule every collected entry name obeys before it enters the archive: each name
// extracts to a path inside the folder it is extracted into, with any extractor, on
// Windows as elsewhere. Names come from outside text (file paths, parameter values), so
// a name that breaks the rule is refused, never rewritten: a rewritten name could land
// on another entry's name and would no longer say where the content came from.
//
//   check_entry_name("files/h/C/Windows/a.txt")   -> ok
//   check_entry_name("files/h/C/../../x")         -> error naming the entry and the rule
#include <string_view>

#include "base/error.h"

namespace qn::store {

// The identity of every refusal below, for callers that tell it from other store errors.
const Error& err_entry_name_refused();

// Checks a name in "/" form (after slash_name). Refused: an empty name; a leading "/"
// (absolute); a NUL byte; an empty element ("a//b", a trailing "/"); an element "." or
// "..", or made only of dots and spaces (Windows trims trailing dots and spaces, so
// ".. " becomes ".."); a ":" anywhere (Windows reads "C:x" as a path on drive C and
// "f:s" as stream s of file f).
Status check_entry_name(std::string_view name);

}  // namespace qn::store
