# The synthetic test cartridge (68000 program with an embedded Z80 program),
# assembled from tests/fixtures/ for the frame-loop, session and machine-state
# tests and for bench_frame.
find_program(FRAME_M68K_AS m68k-linux-gnu-as REQUIRED)
find_program(FRAME_M68K_LD m68k-linux-gnu-ld REQUIRED)
find_program(FRAME_M68K_OBJCOPY m68k-linux-gnu-objcopy REQUIRED)
find_program(FRAME_Z80_AS z80-unknown-coff-as REQUIRED)
find_program(FRAME_Z80_OBJCOPY z80-unknown-coff-objcopy REQUIRED)

# Cache entries, so the deferred call below sees them from the top directory.
set(FRAME_FIXTURE_SRC ${CMAKE_SOURCE_DIR}/tests/fixtures CACHE INTERNAL "")
set(FRAME_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures CACHE INTERNAL "")
set(FRAME_CART_BIN ${FRAME_FIXTURE_DIR}/cart.bin CACHE INTERNAL "")
file(MAKE_DIRECTORY ${FRAME_FIXTURE_DIR})

add_custom_command(
  OUTPUT ${FRAME_FIXTURE_DIR}/z80.bin
  COMMAND ${FRAME_Z80_AS} -o ${FRAME_FIXTURE_DIR}/z80.o ${FRAME_FIXTURE_SRC}/z80.s
  COMMAND ${FRAME_Z80_OBJCOPY} -O binary ${FRAME_FIXTURE_DIR}/z80.o ${FRAME_FIXTURE_DIR}/z80.bin
  DEPENDS ${FRAME_FIXTURE_SRC}/z80.s
  COMMENT "Assembling the test cartridge's Z80 program"
  VERBATIM)

add_custom_command(
  OUTPUT ${FRAME_CART_BIN}
  COMMAND ${FRAME_M68K_AS} -m68000 -I ${FRAME_FIXTURE_DIR} -o ${FRAME_FIXTURE_DIR}/cart.o ${FRAME_FIXTURE_SRC}/cart.s
  COMMAND ${FRAME_M68K_LD} -e 0 -Ttext=0 -o ${FRAME_FIXTURE_DIR}/cart.elf ${FRAME_FIXTURE_DIR}/cart.o
  COMMAND ${FRAME_M68K_OBJCOPY} -O binary ${FRAME_FIXTURE_DIR}/cart.elf ${FRAME_CART_BIN}
  DEPENDS ${FRAME_FIXTURE_SRC}/cart.s ${FRAME_FIXTURE_DIR}/z80.bin
  COMMENT "Assembling the synthetic test cartridge"
  VERBATIM)

add_custom_target(frame_cartridge ALL DEPENDS ${FRAME_CART_BIN})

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
# that runs the cartridge and writes its digest and rollback section.
add_executable(machine_state_child ${CMAKE_CURRENT_LIST_DIR}/machine_state_child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../sanitizer_options.cpp)
target_link_libraries(machine_state_child PRIVATE genesis)
frame_use_cartridge(machine_state_child)
add_dependencies(test_machine_machine_state_test machine_state_child)
target_compile_definitions(test_machine_machine_state_test PRIVATE
  GENESIS_STATE_CHILD="$<TARGET_FILE:machine_state_child>")

# The benchmark programs are defined after the tests; attach the cartridge to
# bench_frame once the whole project has been read.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL frame_use_cartridge bench_frame)
