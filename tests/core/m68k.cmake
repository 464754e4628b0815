# Single-instruction vector runner of the 68000 decoder and interpreter: the
# library's own interpreter, over a flat 16 MiB memory behind the bus's test
# hooks.
add_executable(m68k_vectors ${CMAKE_CURRENT_LIST_DIR}/m68k_vectors.cpp)
target_link_libraries(m68k_vectors PRIVATE genesis)
test_data_use(m68k_vectors)
add_test(NAME core.m68k_vectors COMMAND m68k_vectors ${GENESIS_TESTDATA_DIR}/m68000)
