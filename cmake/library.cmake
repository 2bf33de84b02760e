# The built-in artifact library: tools/defgen checks library/*.yaml and writes the
# definitions as C++ data compiled into qn_core. defgen runs on the build machine, so a
# cross build compiles it separately with the host compiler.

set(QN_DEFGEN_DIR ${CMAKE_CURRENT_LIST_DIR}/../tools/defgen)
get_filename_component(QN_DEFGEN_DIR ${QN_DEFGEN_DIR} ABSOLUTE)
get_filename_component(QN_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(GLOB QN_LIBRARY_FILES CONFIGURE_DEPENDS ${QN_SOURCE_ROOT}/library/*.yaml)

if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  find_program(QN_HOST_CXX NAMES g++ c++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  file(GLOB QN_DEFGEN_SOURCES CONFIGURE_DEPENDS ${QN_DEFGEN_DIR}/*)
  set(QN_DEFGEN_BIN ${CMAKE_BINARY_DIR}/defgen-host)
  set(QN_DEFGEN ${QN_DEFGEN_BIN}/defgen)
  ExternalProject_Add(qn_defgen_host
    SOURCE_DIR ${QN_DEFGEN_DIR}
    BINARY_DIR ${QN_DEFGEN_BIN}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${QN_HOST_CXX}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${QN_DEFGEN})
  set(QN_DEFGEN_DEPENDS qn_defgen_host ${QN_DEFGEN})
else()
  add_subdirectory(${QN_DEFGEN_DIR} ${CMAKE_BINARY_DIR}/defgen)
  set(QN_DEFGEN $<TARGET_FILE:qn_defgen>)
  set(QN_DEFGEN_DEPENDS qn_defgen)
endif()

set(QN_LIBRARY_CPP ${CMAKE_BINARY_DIR}/generated/artifacts/builtin_library_data.cpp)
add_custom_command(
  OUTPUT ${QN_LIBRARY_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/artifacts
  COMMAND ${QN_DEFGEN} --out ${QN_LIBRARY_CPP} library
  WORKING_DIRECTORY ${QN_SOURCE_ROOT}
  DEPENDS ${QN_DEFGEN_DEPENDS} ${QN_LIBRARY_FILES}
  COMMENT "Checking library/*.yaml and generating the built-in artifact library"
  VERBATIM)
target_sources(qn_core PRIVATE ${QN_LIBRARY_CPP})

if(QN_TESTS AND NOT CMAKE_CROSSCOMPILING)  # host tool: its tests run once, in the native build
  enable_testing()
  # The real library must pass every check.
  add_test(NAME defgen.library COMMAND ${QN_DEFGEN} library WORKING_DIRECTORY ${QN_SOURCE_ROOT})
  # Each bad fixture names the messages it must produce; defgen must also fail on it.
  file(GLOB QN_DEFGEN_BAD CONFIGURE_DEPENDS ${QN_SOURCE_ROOT}/tests/defgen/bad/*.yaml)
  foreach(f ${QN_DEFGEN_BAD})
    get_filename_component(n ${f} NAME_WE)
    add_test(NAME defgen.bad.${n}
      COMMAND ${CMAKE_COMMAND} -DDEFGEN=${QN_DEFGEN} -DFIXTURE=${f}
        -P ${QN_SOURCE_ROOT}/tests/defgen/expect_errors.cmake)
  endforeach()
  # A good fixture passes, and its generated C++ must hold what the YAML says.
  add_test(NAME defgen.good
    COMMAND ${CMAKE_COMMAND} -DDEFGEN=${QN_DEFGEN} -DDIR=${QN_SOURCE_ROOT}/tests/defgen/good
      -DOUT=${CMAKE_BINARY_DIR}/defgen-good.cpp
      -P ${QN_SOURCE_ROOT}/tests/defgen/expect_good.cmake)
endif()
