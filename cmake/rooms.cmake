# Helpers shared by every room's CMakeLists.txt.

# Warnings are errors in our own code (third-party headers come in as SYSTEM).
function(qvx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()

# qvx_room(NAME [DEPS target...]): one static library per room, built from every
# .cpp file in src/NAME, with src/ as the include root ("base/log.hpp").
function(qvx_room name)
  cmake_parse_arguments(R "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qvx_${name} STATIC ${sources})
  target_include_directories(qvx_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qvx_${name} PUBLIC ${R_DEPS} PRIVATE ${R_PRIVATE_DEPS})
  qvx_warnings(qvx_${name})
endfunction()

# qvx_test(NAME SOURCES... [LIBS target...] [LABELS label...] [TIMEOUT s]):
# one GoogleTest program, run by CTest as one test.
function(qvx_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qvx_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  qvx_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QVX_SOURCE_DIR=${CMAKE_SOURCE_DIR};QVX_BINARY_DIR=${CMAKE_BINARY_DIR}"
    LABELS "${T_LABELS}")
endfunction()
