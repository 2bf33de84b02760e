#pragma once
// Version-4 UUIDs from the cryptographic random source, and the record ids built on them.
//
//   new_uuid()               -> "1b4e28ba-2fa1-41d2-883f-0016d3cca427"
//   new_record_id("file")    -> "file--1b4e28ba-2fa1-41d2-883f-0016d3cca427"
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qn {

// Lower-case hyphenated random version-4 UUID.
std::string new_uuid();

// The UUID text of 16 bytes after setting the version (4) and variant (10xx) bits.
std::string uuid_v4_from(std::array<std::uint8_t, 16> bytes);

// "<type>--<uuid>", the id of a record ("file", "directory", "windows-registry-key", "process").
std::string new_record_id(std::string_view type);

}  // namespace qn
