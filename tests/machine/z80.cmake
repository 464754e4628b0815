# Z80 core: the single-instruction vector runner and the CP/M exerciser runner.
add_executable(z80_vectors ${CMAKE_CURRENT_LIST_DIR}/z80_vectors.cpp)
target_link_libraries(z80_vectors PRIVATE genesis)
test_data_use(z80_vectors)
add_test(NAME machine.z80_vectors COMMAND z80_vectors ${GENESIS_TESTDATA_DIR}/z80)
set_tests_properties(machine.z80_vectors PROPERTIES TIMEOUT 300)

add_executable(z80_exerciser ${CMAKE_CURRENT_LIST_DIR}/z80_exerciser.cpp)
target_link_libraries(z80_exerciser PRIVATE genesis)
test_data_use(z80_exerciser)
foreach(program zexdoc zexall)
  add_test(NAME machine.z80_exerciser_${program}
           COMMAND z80_exerciser ${GENESIS_TESTDATA_DIR}/z80-exercisers/${program}.com)
  set_tests_properties(machine.z80_exerciser_${program} PROPERTIES LABELS slow TIMEOUT 3600)
endforeach()
