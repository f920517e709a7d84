# Helpers shared by every room's CMakeLists.txt.

# Warnings are errors in our own code (third-party headers come in as SYSTEM).
function(qvx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()

# Room libraries compile in batches of sources: the shared headers are parsed once a batch,
# which more than halves a cold build (24 sources a batch take a fifth less processor time than
# 12 and still leave work for two cores). Helpers private to a file must therefore have names of
# their own within their room's namespace.
option(QVX_UNITY_BUILD "Compile room libraries in batches" ON)
set(QVX_UNITY_BATCH 24 CACHE STRING "Sources per batch (0: a room in one batch)")
function(qvx_batched target)
  if(QVX_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QVX_UNITY_BATCH})
  endif()
endfunction()

# Where the tests are built, the rooms are shared libraries: each test program linking its own
# copy of every room it uses made the sanitizer build about 14 GB. Elsewhere (the program alone,
# scripts/run.sh; the benchmarks, which measure the program as shipped) they link statically.
if(QVX_BUILD_TESTS AND NOT QVX_BUILD_BENCH)
  set(qvx_shared_rooms_default ON)
else()
  set(qvx_shared_rooms_default OFF)
endif()
option(QVX_SHARED_ROOMS "Build the room libraries as shared libraries" ${qvx_shared_rooms_default})
if(QVX_SHARED_ROOMS)
  set(QVX_ROOM_LIBRARY_TYPE SHARED)
else()
  set(QVX_ROOM_LIBRARY_TYPE STATIC)
endif()

# qvx_room(NAME [DEPS target...]): one library per room (static or shared, see above), built
# from every .cpp file in src/NAME, with src/ as the include root ("base/log.hpp").
function(qvx_room name)
  cmake_parse_arguments(R "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()  # an empty room has no library yet
  endif()
  add_library(qvx_${name} ${QVX_ROOM_LIBRARY_TYPE} ${sources})
  target_include_directories(qvx_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  # Lower rooms that do not exist yet are skipped, so rooms can land in any order.
  set(deps "")
  foreach(d ${R_DEPS})
    if(NOT d MATCHES "^qvx_" OR TARGET ${d})
      list(APPEND deps ${d})
    endif()
  endforeach()
  target_link_libraries(qvx_${name} PUBLIC ${deps} PRIVATE ${R_PRIVATE_DEPS})
  qvx_warnings(qvx_${name})
  qvx_batched(qvx_${name})
endfunction()

# Compile and link settings shared by every test program.
function(qvx_test_settings target)
  target_link_libraries(${target} PRIVATE qvx_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  qvx_warnings(${target})
  # Test code waits on peers, not on the processor: unoptimised, it compiles in half the time.
  target_compile_options(${target} PRIVATE -O0)
  # glib's flags (gmime) define _LARGEFILE64_SOURCE and add -pthread; every test program takes
  # them, so that the one precompiled header fits them all.
  target_compile_definitions(${target} PRIVATE _LARGEFILE64_SOURCE)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# The headers every test program parses (gtest, nlohmann/json, the standard library), compiled
# once. A precompiled header is only used with the flags it was built with, so this target takes
# the same settings as every test program; a test whose libraries bring a define of their own
# stops with "...gch: not used because X is defined": add X to qvx_test_settings.
option(QVX_TEST_PCH "Share one precompiled header among the test programs" ON)
# Called once, by tests/CMakeLists.txt, before the first test program.
function(qvx_test_pch)
  if(NOT QVX_TEST_PCH OR TARGET qvx_test_pch)
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/qvx_test_pch.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// Compiles the shared test header.\n")
  add_library(qvx_test_pch OBJECT ${stub})
  target_link_libraries(qvx_test_pch PRIVATE nlohmann_json::nlohmann_json)
  qvx_test_settings(qvx_test_pch)
  target_precompile_headers(qvx_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/pch.hpp)
endfunction()

# qvx_test(NAME SOURCES... [LIBS target...] [LABELS label...] [TIMEOUT s]):
# one GoogleTest program, run by CTest as one test.
function(qvx_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  qvx_test_settings(${name})
  if(TARGET qvx_test_pch)
    target_precompile_headers(${name} REUSE_FROM qvx_test_pch)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QVX_SOURCE_DIR=${CMAKE_SOURCE_DIR};QVX_BINARY_DIR=${CMAKE_BINARY_DIR}"
    LABELS "${T_LABELS}")
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt (tests and benchmarks
# are grouped in one sub-folder per concern).
function(qvx_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir ${children})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
