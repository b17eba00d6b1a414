# Compile flags of the fuzz build (FERROWIRE_FUZZ=ON): every library gets
# libFuzzer's coverage instrumentation; the targets themselves link
# -fsanitize=fuzzer (tests/fuzz/CMakeLists.txt). Sanitizers come from
# FERROWIRE_SANITIZE as in any other build.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FERROWIRE_FUZZ needs clang: configure with CXX=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)

