# The domain rooms, lowest first. Each is a library of its own whose dependencies are declared
# in src/<room>/CMakeLists.txt; a room may use only the layers and the domain rooms before it
# in this list, and the build enforces it (see qvx_room in cmake/rooms.cmake and
# docs/architecture.md for why this order).
set(QVX_DOMAIN_ROOMS session keys sync reading actions setup sending relay contacts)
foreach(room ${QVX_DOMAIN_ROOMS})
  add_subdirectory(${CMAKE_SOURCE_DIR}/src/${room})
endforeach()

# All nine at once, for the program's wiring and for tests that span rooms.
add_library(qvx_domain INTERFACE)
foreach(room ${QVX_DOMAIN_ROOMS})
  if(TARGET qvx_${room})
    target_link_libraries(qvx_domain INTERFACE qvx_${room})
  endif()
endforeach()
