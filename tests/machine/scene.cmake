# The scene cartridges (tests/fixtures/scene.inc): one of each kind of frame
# the runner's cost is measured on beside busy.bin, each a 2 MiB image that
# runs from reset in the interpreter with a game's main loop:
#   dac.bin          the Z80 streams DAC samples at about 12 kHz
#   dma.bin          32 columns, the window plane, 5 KiB of DMA a frame
#   cpu.bin          game logic: MOVEM, ADDX/SUBX, shifts and bit operations
#                    on memory, a jump table
#   column.bin       80 sprites, line scroll, 2-cell column vertical scroll,
#                    shadow/highlight
#   fullscroll.bin   the same with full-screen vertical scroll
#   psg.bin          about 775 PSG writes a frame from the Z80
#   music.bin        a Z80 music driver: about 740 FM port writes a frame
# scripts/scene_cost.sh counts their host instructions, bench_frame times
# them, and scene_test checks that each does its work the same way every run.
# `scene_use_cartridges(target)` makes a target wait for them and hands it
# their folder (GENESIS_SCENE_DIR).
include(${CMAKE_SOURCE_DIR}/tests/fixtures/cartridge.cmake)
set(SCENE_DIR ${CMAKE_BINARY_DIR}/fixtures CACHE INTERNAL "")
set(scene_src ${CMAKE_SOURCE_DIR}/tests/fixtures)
fixture_cartridge(${SCENE_DIR}/dac.bin ${scene_src}/dac.s ${scene_src}/dac_z80.s TARGET scene_dac PAD 0x200000)
fixture_cartridge(${SCENE_DIR}/dma.bin ${scene_src}/dma.s ${scene_src}/idle_z80.s TARGET scene_dma PAD 0x200000)
fixture_cartridge(${SCENE_DIR}/cpu.bin ${scene_src}/cpu.s ${scene_src}/idle_z80.s TARGET scene_cpu PAD 0x200000)
fixture_cartridge(${SCENE_DIR}/column.bin ${scene_src}/scroll.s ${scene_src}/idle_z80.s TARGET scene_column
                  PAD 0x200000 DEFS COLUMN=1)
fixture_cartridge(${SCENE_DIR}/fullscroll.bin ${scene_src}/scroll.s ${scene_src}/idle_z80.s TARGET scene_fullscroll
                  PAD 0x200000 DEFS COLUMN=0)
fixture_cartridge(${SCENE_DIR}/psg.bin ${scene_src}/psg.s ${scene_src}/psg_z80.s TARGET scene_psg PAD 0x200000)
fixture_cartridge(${SCENE_DIR}/music.bin ${scene_src}/music.s ${scene_src}/music_z80.s TARGET scene_music PAD 0x200000)
set(SCENE_TARGETS scene_dac scene_dma scene_cpu scene_column scene_fullscroll scene_psg scene_music CACHE INTERNAL "")

function(scene_use_cartridges target)
  add_dependencies(${target} ${SCENE_TARGETS})
  target_compile_definitions(${target} PRIVATE GENESIS_SCENE_DIR="${SCENE_DIR}")
endfunction()

if(TARGET genesis_runner)
  add_dependencies(genesis_runner ${SCENE_TARGETS})
endif()

# The test loads them with the synthetic cartridge's loader (cart_harness.h).
scene_use_cartridges(test_machine_scene_test)
frame_use_cartridge(test_machine_scene_test)
