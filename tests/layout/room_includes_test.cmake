# Runs cmake/check_room_includes.cmake over fixture/ twice: with "lower" depending on nothing
# its include of "upper" must fail the check and be named with its file and line; declared as
# a dependency the same include passes, and so do the room's own, system and third-party
# includes.
cmake_minimum_required(VERSION 3.25)
set(fixture "${CMAKE_CURRENT_LIST_DIR}/fixture")
set(check "${QVX_SOURCE_DIR}/cmake/check_room_includes.cmake")

function(run_check name lower_uses)
  set(rules "${WORK_DIR}/${name}_rules.cmake")
  file(WRITE "${rules}" "set(QVX_ROOMS lower upper)
set(QVX_ROOM_DIR_lower \"${fixture}/lower\")
set(QVX_ROOM_USES_lower ${lower_uses})
set(QVX_ROOM_DIR_upper \"${fixture}/upper\")
set(QVX_ROOM_USES_upper lower)
")
  execute_process(COMMAND ${CMAKE_COMMAND} -DQVX_ROOM_RULES=${rules} -DQVX_SOURCE_DIR=${fixture}
    -P ${check} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}${err}" PARENT_SCOPE)
endfunction()

run_check(undeclared "")
if(rc EQUAL 0)
  message(FATAL_ERROR "an undeclared upward include passed the check:\n${out}")
endif()
string(FIND "${out}" "lower/reaches_up.cpp:3: #  include <upper/up.hpp>: room lower does not depend on room upper" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the check failed without naming the file, line and include:\n${out}")
endif()
string(REGEX MATCHALL "does not depend on" reports "${out}")
list(LENGTH reports count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one report, got ${count}:\n${out}")
endif()

run_check(declared "upper")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "declared and non-room includes failed the check:\n${out}")
endif()
