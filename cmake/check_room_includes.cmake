# Fails when a room includes a room it does not depend on.
# cmake -DQVX_ROOM_RULES=<file> -DQVX_SOURCE_DIR=<dir> -P check_room_includes.cmake
# The rules file (written when the build is configured) sets QVX_ROOMS, the rooms in build
# order, and per room QVX_ROOM_DIR_<room> (its folder) and QVX_ROOM_USES_<room> (the rooms it
# names as dependencies). Any "room/..." or <room/...> include of another room that is not
# among them is reported with its file and line.
cmake_minimum_required(VERSION 3.25)
if(NOT QVX_ROOM_RULES OR NOT EXISTS "${QVX_ROOM_RULES}")
  message(FATAL_ERROR "check_room_includes: QVX_ROOM_RULES names no rules file")
endif()
include("${QVX_ROOM_RULES}")

set(include_regex "^[ \t]*#[ \t]*include[ \t]*[\"<]([A-Za-z0-9_]+)/[^\">]*[\">]")
set(problems 0)
foreach(room ${QVX_ROOMS})
  set(dir "${QVX_ROOM_DIR_${room}}")
  file(GLOB_RECURSE files "${dir}/*.cpp" "${dir}/*.hpp" "${dir}/*.h")
  list(SORT files)
  foreach(file ${files})
    file(STRINGS "${file}" includes REGEX "${include_regex}")
    foreach(line ${includes})
      string(REGEX MATCH "${include_regex}" directive "${line}")
      set(other "${CMAKE_MATCH_1}")
      if(other STREQUAL room OR NOT other IN_LIST QVX_ROOMS OR other IN_LIST QVX_ROOM_USES_${room})
        continue()
      endif()
      # The line number, for the reader and for editors that jump to it.
      file(READ "${file}" text)
      string(FIND "${text}" "${line}" at)
      string(SUBSTRING "${text}" 0 ${at} before)
      string(REGEX MATCHALL "\n" breaks "${before}")
      list(LENGTH breaks number)
      math(EXPR number "${number} + 1")
      file(RELATIVE_PATH shown "${QVX_SOURCE_DIR}" "${file}")
      string(STRIP "${line}" line)
      message("${shown}:${number}: ${line}: room ${room} does not depend on room ${other}")
      math(EXPR problems "${problems} + 1")
    endforeach()
  endforeach()
endforeach()
if(problems GREATER 0)
  message(FATAL_ERROR "${problems} include(s) of a room not among the including room's "
    "dependencies. A room may include only itself and the rooms named in its DEPS "
    "(src/<room>/CMakeLists.txt), and those only lower ones (docs/architecture.md).")
endif()
