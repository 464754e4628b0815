# Single-instruction vector runner of the 68000 decoder and interpreter. It
# compiles the interpreter a second time over a flat 16 MiB memory (the
# M68K_FLAT_BUS seam of core/m68k_interp_bus.h), so it needs nothing of the
# bus or the machine.
add_executable(m68k_vectors
  ${CMAKE_CURRENT_LIST_DIR}/m68k_vectors.cpp
  ${CMAKE_SOURCE_DIR}/core/m68k_decode.cpp
  ${CMAKE_SOURCE_DIR}/core/m68k_interp_chain.cpp
  ${CMAKE_SOURCE_DIR}/core/m68k_interp_exec.cpp
  ${CMAKE_SOURCE_DIR}/core/m68k_interp_fast.cpp
  ${CMAKE_SOURCE_DIR}/core/m68k_interp_fast_modify.cpp
  ${CMAKE_SOURCE_DIR}/core/m68k_interp_fast_move.cpp
  ${CMAKE_SOURCE_DIR}/core/m68k_interp_fast_read.cpp
  ${CMAKE_SOURCE_DIR}/core/m68k_interp_flags.cpp)
target_include_directories(m68k_vectors PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(m68k_vectors PRIVATE M68K_FLAT_BUS=1)
test_data_use(m68k_vectors)
add_test(NAME core.m68k_vectors COMMAND m68k_vectors ${GENESIS_TESTDATA_DIR}/m68000)
