# Compile flags of the fuzz build (FERROWIRE_FUZZ=ON): every library gets
# libFuzzer's coverage instrumentation; the targets themselves link
# -fsanitize=fuzzer (tests/fuzz/CMakeLists.txt). Sanitizers come from
# FERROWIRE_SANITIZE as in any other build.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FERROWIRE_FUZZ needs clang: configure with CXX=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)

# clang 14 with libstdc++ 12 sees an empty <expected>; give it a patched copy
# of the installed header, made at configure time.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles([[
#include <expected>
#include <string>
std::expected<std::string, std::string> f() { return std::string("x"); }
int main() { return static_cast<int>(f()->size()) - 1; }
]] FERROWIRE_STD_EXPECTED_WORKS)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT FERROWIRE_STD_EXPECTED_WORKS)
  file(WRITE ${CMAKE_BINARY_DIR}/expected-probe.cpp "#include <expected>\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -std=c++2b -E -H ${CMAKE_BINARY_DIR}/expected-probe.cpp
                  OUTPUT_QUIET ERROR_VARIABLE probe)
  string(REGEX MATCH "\\. ([^\n]*/expected)\n" _ "${probe}")
  set(std_expected "${CMAKE_MATCH_1}")
  if(NOT std_expected)
    message(FATAL_ERROR "cannot find the standard library's <expected>")
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/expected-shim)
  execute_process(COMMAND sed -E -f ${CMAKE_CURRENT_LIST_DIR}/expected_shim.sed ${std_expected}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/expected-shim/expected RESULT_VARIABLE sed_rc)
  if(NOT sed_rc EQUAL 0)
    message(FATAL_ERROR "cannot patch ${std_expected}")
  endif()
  message(STATUS "Fuzz build: using a patched copy of ${std_expected}")
  include_directories(BEFORE SYSTEM ${CMAKE_BINARY_DIR}/expected-shim)
endif()
