# Critical errors name where they were thrown. Each program is linked with a wrapper of the
# C++ runtime's throw entry (src/sys/throw_capture.cpp), and after the link
# scripts/throw-sites appends the table of call sites in our own code (function, file, line)
# that the program reads back when it reports one.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(tool OBJDUMP NM ADDR2LINE OBJCOPY)
  if(NOT CMAKE_${tool})
    message(FATAL_ERROR "throw sites: binutils ${tool} not found")
  endif()
endforeach()

# The table is read from line tables and inline information. A build type without debug
# information gets the minimal level for that, taken out of the program again after the link.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _qn_build_type)
if(NOT " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_qn_build_type}} " MATCHES " -g")
  add_compile_options(-g1)
  set(QN_SITES_STRIP --objcopy ${CMAKE_OBJCOPY} --strip-debug)
else()
  set(QN_SITES_STRIP)
endif()

if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_qn_sym_prefix "_")  # i686 Windows symbols carry a leading underscore
else()
  set(_qn_sym_prefix "")
endif()

function(qn_throw_sites target)
  # -u: the wrapper must be linked even when only the runtime's own objects throw.
  target_link_options(${target} PRIVATE -Wl,--wrap=__cxa_throw -Wl,-u,${_qn_sym_prefix}__wrap___cxa_throw)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/throw-sites
      --objdump ${CMAKE_OBJDUMP} --nm ${CMAKE_NM} --addr2line ${CMAKE_ADDR2LINE} ${QN_SITES_STRIP}
      --own ${CMAKE_SOURCE_DIR}/src --own ${CMAKE_SOURCE_DIR}/tests $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
