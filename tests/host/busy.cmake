# The busy benchmark cartridge (tests/fixtures/busy.s with its Z80 program
# busy_z80.s), assembled into a 2 MiB ROM image that runs from reset in the
# interpreter; scripts/busy_cost.sh measures the runner's cost per frame on
# it. The run below checks that the scene and the sound are really there: a
# screenshot and a WAV capture of a short headless run, read by busy_check.
include(${CMAKE_SOURCE_DIR}/tests/fixtures/cartridge.cmake)
set(BUSY_BIN ${CMAKE_BINARY_DIR}/fixtures/busy.bin CACHE INTERNAL "")
fixture_cartridge(${BUSY_BIN} ${CMAKE_SOURCE_DIR}/tests/fixtures/busy.s ${CMAKE_SOURCE_DIR}/tests/fixtures/busy_z80.s
                  TARGET busy_cartridge PAD 0x200000)

add_executable(busy_check ${CMAKE_CURRENT_LIST_DIR}/busy_check.cpp)
target_link_libraries(busy_check PRIVATE genesis)

if(TARGET genesis_runner)
  add_dependencies(genesis_runner busy_cartridge)
  entry_run(busy_scene 0 "--max-frames|40|--turbo|--wav|busy.wav|--input-script|script.txt|rom.bin"
    "\\[FORCE_INTERP\\] driving from reset PC \\$000300\n.*\\[SCREENSHOT\\] wrote [^\n]*/busy\\.png\n.*\\[DONE\\] 40 frames completed\n"
    CART ${BUSY_BIN}
    ENV "GENESIS_FORCE_INTERP=1"
    SCRIPT "WAIT 30|SCREENSHOT busy.png"
    PNG "busy.png|320|224"
    CHECK "$<TARGET_FILE:busy_check>|busy.png|busy.wav")
endif()
