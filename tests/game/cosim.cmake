# Co-simulation of the translated game code against the Tier-3 interpreter,
# and the check of its reference cycle charges against the 68000 vectors.
add_executable(cosim_timing_vectors
  ${CMAKE_CURRENT_LIST_DIR}/cosim_timing_vectors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cosim_timing.cpp)
target_link_libraries(cosim_timing_vectors PRIVATE genesis)
test_data_use(cosim_timing_vectors)
add_test(NAME game.cosim_timing COMMAND cosim_timing_vectors ${GENESIS_TESTDATA_DIR}/m68000)

add_executable(game_cosim
  ${CMAKE_CURRENT_LIST_DIR}/cosim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cosim_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cosim_jobs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cosim_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cosim_timing.cpp)
target_link_libraries(game_cosim PRIVATE game_listing_lib)
target_compile_definitions(game_cosim PRIVATE GENESIS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The translated functions' known differences are listed in cosim_known.txt;
# any other difference, and a listed one that is gone, fails the test. The
# sanitizer build runs fewer states.
if(GENESIS_SANITIZE)
  set(COSIM_STATES 60)
else()
  set(COSIM_STATES 200)
endif()
add_test(NAME game.cosim COMMAND game_cosim --root ${CMAKE_SOURCE_DIR} --states ${COSIM_STATES}
  --known ${CMAKE_CURRENT_LIST_DIR}/cosim_known.txt)
# A malformed known list stops the run before anything is run, each faulty
# line named.
add_test(NAME game.cosim_known_list_is_strict COMMAND game_cosim --root ${CMAKE_SOURCE_DIR} --states 1
  --func func_000ef6 --known ${CMAKE_CURRENT_LIST_DIR}/cosim_known_malformed.txt)
set_tests_properties(game.cosim_known_list_is_strict PROPERTIES PASS_REGULAR_EXPRESSION
  ":3: the entry gives no reason.*:4: the name is func_.*:5: a line is.*:7: a repeated entry.*:8: a second 'states' line.*:9: the address is.*:10: the kind is.*:12: a repeated entry.*:14: a repeated entry")
# A fault planted in the native side must show in every state. The read
# fault runs on func_04f7ec, whose one read is its CLR.B $FF348A: without it
# the CLR is a plain write.
foreach(kind cycles registers write)
  add_test(NAME game.cosim_negative_${kind} COMMAND game_cosim --root ${CMAKE_SOURCE_DIR} --states 100
    --func func_000ef6 --negative-control ${kind})
endforeach()
add_test(NAME game.cosim_negative_read COMMAND game_cosim --root ${CMAKE_SOURCE_DIR} --states 100
  --func func_04f7ec --negative-control read)
# The end fault runs on func_092805 with the known list: its last
# instruction's known charge and X flag are passed over, and the comparison
# must still reach the registers the run ends with.
add_test(NAME game.cosim_negative_end COMMAND game_cosim --root ${CMAKE_SOURCE_DIR} --states 100
  --func func_092805 --known ${CMAKE_CURRENT_LIST_DIR}/cosim_known.txt --negative-control end)
set_tests_properties(game.cosim PROPERTIES TIMEOUT 300)
