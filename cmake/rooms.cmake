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

# qvx_room(NAME [DEPS target...] [PRIVATE_DEPS target...]): one library per room (static or
# shared, see above), built from every .cpp file in src/NAME, with src/ as the include root
# ("base/log.hpp"). Rooms are added lowest first; DEPS names the rooms below it that it uses
# (each one it includes, not only the nearest) and its third-party libraries. The build holds
# a room to that list:
# - a room may name only rooms added before it, so no dependency runs up the order;
# - a shared room links with every symbol resolved, so a call into a room it does not name
#   fails the link;
# - qvx_room_includes reads every #include of a room's files and fails on a room it does not
#   name (cmake/check_room_includes.cmake), which also covers the static builds.
define_property(GLOBAL PROPERTY QVX_ROOMS BRIEF_DOCS "Rooms in build order")
function(qvx_room name)
  cmake_parse_arguments(R "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()  # an empty room has no library yet
  endif()
  set(used_rooms "")
  foreach(d ${R_DEPS} ${R_PRIVATE_DEPS})
    if(d MATCHES "^qvx_(.+)$")
      if(NOT TARGET ${d})
        message(FATAL_ERROR "room ${name} depends on ${d}, which is not below it: a room may use "
          "only rooms added before it (see docs/architecture.md)")
      endif()
      list(APPEND used_rooms ${CMAKE_MATCH_1})
    endif()
  endforeach()
  add_library(qvx_${name} ${QVX_ROOM_LIBRARY_TYPE} ${sources})
  target_include_directories(qvx_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qvx_${name} PUBLIC ${R_DEPS} PRIVATE ${R_PRIVATE_DEPS})
  if(QVX_SHARED_ROOMS)
    target_link_options(qvx_${name} PRIVATE LINKER:--no-undefined)
  endif()
  qvx_warnings(qvx_${name})
  qvx_batched(qvx_${name})
  set_property(GLOBAL APPEND PROPERTY QVX_ROOMS ${name})
  set_property(GLOBAL PROPERTY QVX_ROOM_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY QVX_ROOM_USES_${name} ${used_rooms})
  add_dependencies(qvx_${name} qvx_room_includes)
endfunction()

# Called once, after the last room: writes what each room may include and adds
# qvx_room_includes, which every room library waits for and which checks them all again
# whenever one of their files changes.
function(qvx_room_include_check)
  get_property(rooms GLOBAL PROPERTY QVX_ROOMS)
  string(JOIN " " shown_rooms ${rooms})
  set(rules "set(QVX_ROOMS ${shown_rooms})\n")
  set(files "")
  foreach(room ${rooms})
    get_property(dir GLOBAL PROPERTY QVX_ROOM_DIR_${room})
    get_property(uses GLOBAL PROPERTY QVX_ROOM_USES_${room})
    string(JOIN " " uses ${uses})
    string(APPEND rules "set(QVX_ROOM_DIR_${room} \"${dir}\")\nset(QVX_ROOM_USES_${room} ${uses})\n")
    file(GLOB_RECURSE room_files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp ${dir}/*.h)
    list(APPEND files ${room_files})
  endforeach()
  set(rules_file ${CMAKE_BINARY_DIR}/room_rules.cmake)
  # Rewritten only when it changes, so an unchanged tree is not checked again.
  set(old_rules "")
  if(EXISTS ${rules_file})
    file(READ ${rules_file} old_rules)
  endif()
  if(NOT old_rules STREQUAL rules)
    file(WRITE ${rules_file} "${rules}")
  endif()
  set(stamp ${CMAKE_BINARY_DIR}/room_includes.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DQVX_ROOM_RULES=${rules_file} -DQVX_SOURCE_DIR=${CMAKE_SOURCE_DIR}
      -P ${CMAKE_SOURCE_DIR}/cmake/check_room_includes.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files} ${rules_file} ${CMAKE_SOURCE_DIR}/cmake/check_room_includes.cmake
    COMMENT "Checking which rooms each room includes"
    VERBATIM)
  add_custom_target(qvx_room_includes ALL DEPENDS ${stamp})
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
