# libdeflate 1.14 from the source of Debian's package (Debian has no mingw build of it),
# with quarrion's change (third_party/libdeflate/continued.patch). scripts/bootstrap.sh
# unpacks and patches it into a folder named after the patch's digest, so a changed patch
# never builds against a stale tree.
function(qn_add_libdeflate root)
  set(patch ${root}/third_party/libdeflate/continued.patch)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch})
  file(SHA256 ${patch} digest)
  string(SUBSTRING ${digest} 0 12 digest)
  set(dir ${root}/build/deps/libdeflate-1.14-${digest})
  if(NOT EXISTS ${dir}/libdeflate.h)
    message(FATAL_ERROR "libdeflate's patched source is not in ${dir}: run scripts/bootstrap.sh")
  endif()
  # The decompressor is for the benchmarks; a program that does not call it links none of it.
  add_library(qn_libdeflate STATIC
    ${dir}/lib/deflate_compress.c ${dir}/lib/deflate_decompress.c ${dir}/lib/utils.c
    ${dir}/lib/x86/cpu_features.c ${dir}/lib/arm/cpu_features.c)
  set_target_properties(qn_libdeflate PROPERTIES C_STANDARD 99 C_EXTENSIONS ON POSITION_INDEPENDENT_CODE ON)
  target_compile_options(qn_libdeflate PRIVATE -O2)
  target_include_directories(qn_libdeflate SYSTEM PUBLIC ${dir})
endfunction()
