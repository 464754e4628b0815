# The synthetic test cartridge (68000 program with an embedded Z80 program),
# assembled from tests/fixtures/ for the frame-loop, session and machine-state
# tests and for bench_frame.
include(${CMAKE_SOURCE_DIR}/tests/fixtures/cartridge.cmake)

# Cache entries, so the deferred call below sees them from the top directory.
set(FRAME_FIXTURE_SRC ${CMAKE_SOURCE_DIR}/tests/fixtures CACHE INTERNAL "")
set(FRAME_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures CACHE INTERNAL "")
set(FRAME_CART_BIN ${FRAME_FIXTURE_DIR}/cart.bin CACHE INTERNAL "")
fixture_cartridge(${FRAME_CART_BIN} ${FRAME_FIXTURE_SRC}/cart.s ${FRAME_FIXTURE_SRC}/z80.s TARGET frame_cartridge)

function(frame_use_cartridge target)
  if(TARGET ${target})
    add_dependencies(${target} frame_cartridge)
    target_compile_definitions(${target} PRIVATE
      GENESIS_CART_PATH="${FRAME_CART_BIN}"
      GENESIS_FIXTURE_DIR="${FRAME_FIXTURE_SRC}")
  endif()
endfunction()

foreach(t test_machine_machine_test test_machine_session_test test_machine_machine_state_test)
  frame_use_cartridge(${t})
endforeach()

# The child of the machine-state test's two-process check: a fresh process
# that runs the cartridge and writes its digest and rollback section. (The
# fuzz build reads this file for the cartridge alone.)
if(TARGET test_machine_machine_state_test)
  add_executable(machine_state_child ${CMAKE_CURRENT_LIST_DIR}/machine_state_child.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../sanitizer_options.cpp)
  target_link_libraries(machine_state_child PRIVATE genesis)
  frame_use_cartridge(machine_state_child)
  add_dependencies(test_machine_machine_state_test machine_state_child)
  target_compile_definitions(test_machine_machine_state_test PRIVATE
    GENESIS_STATE_CHILD="$<TARGET_FILE:machine_state_child>")
endif()

# The benchmark programs are defined after the tests; attach the cartridge to
# bench_frame once the whole project has been read.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL frame_use_cartridge bench_frame)
