# The archive password is a build setting: 40 bytes read from the file named by
# QN_ARCHIVE_PASSWORD_FILE. It is written into a generated header XOR-masked with
# a per-configure random mask so the plain text never appears in the binary.
function(qn_generate_password_header out)
  if(NOT QN_ARCHIVE_PASSWORD_FILE)
    message(FATAL_ERROR "QN_ARCHIVE_PASSWORD_FILE is not set: the archive password is a build "
      "setting (a file of exactly 40 bytes). Test builds may use tests/data/test-archive-password.")
  endif()
  if(NOT EXISTS "${QN_ARCHIVE_PASSWORD_FILE}")
    message(FATAL_ERROR "QN_ARCHIVE_PASSWORD_FILE ${QN_ARCHIVE_PASSWORD_FILE} does not exist")
  endif()
  file(READ "${QN_ARCHIVE_PASSWORD_FILE}" hex HEX)
  string(LENGTH "${hex}" n)
  if(NOT n EQUAL 80)
    math(EXPR bytes "${n} / 2")
    message(FATAL_ERROR "archive password file holds ${bytes} bytes; it must hold exactly 40 "
      "(no trailing newline)")
  endif()
  set(masked "")
  set(mask "")
  foreach(i RANGE 0 39)
    math(EXPR off "${i} * 2")
    string(SUBSTRING "${hex}" ${off} 2 b)
    string(RANDOM LENGTH 2 ALPHABET "0123456789abcdef" m)
    math(EXPR mb "0x${m}")
    math(EXPR pb "0x${b}")
    math(EXPR x "${pb} ^ ${mb}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND masked "${x},")
    string(APPEND mask "0x${m},")
  endforeach()
  file(CONFIGURE OUTPUT "${out}" CONTENT
"// Generated at configure time; do not edit.
#pragma once
#include <cstdint>
namespace qn::build {
inline constexpr std::uint8_t kPasswordMasked[40] = {${masked}};
inline constexpr std::uint8_t kPasswordMask[40] = {${mask}};
}
" @ONLY)
endfunction()
