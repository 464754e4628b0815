# The synthetic test cartridge (68000 program with an embedded Z80 program,
# assembled from tests/fixtures/) that the frame-loop, session, state,
# rollback and front-end tests, bench_frame and the fuzz programs run.
# `frame_use_cartridge(target)` makes a target wait for it and hands it the
# image's path (GENESIS_CART_PATH) and the fixture folder
# (GENESIS_FIXTURE_DIR).
include(${CMAKE_SOURCE_DIR}/tests/fixtures/cartridge.cmake)

set(FRAME_FIXTURE_SRC ${CMAKE_SOURCE_DIR}/tests/fixtures CACHE INTERNAL "")
set(FRAME_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures CACHE INTERNAL "")
set(FRAME_CART_BIN ${FRAME_FIXTURE_DIR}/cart.bin CACHE INTERNAL "")
fixture_cartridge(${FRAME_CART_BIN} ${FRAME_FIXTURE_SRC}/cart.s ${FRAME_FIXTURE_SRC}/z80.s TARGET frame_cartridge)

function(frame_use_cartridge target)
  add_dependencies(${target} frame_cartridge)
  target_compile_definitions(${target} PRIVATE
    GENESIS_CART_PATH="${FRAME_CART_BIN}"
    GENESIS_FIXTURE_DIR="${FRAME_FIXTURE_SRC}")
endfunction()
