# FM kit: the reference comparison tool and its tests over the reference cases:
# fm/ (one feature at a time) and fm-random/ (random patches). Besides the
# pass criteria, each run pins how many cases our model renders bit for bit.
add_executable(fmkit_fm_compare ${CMAKE_CURRENT_LIST_DIR}/fm_compare.cpp)
set_target_properties(fmkit_fm_compare PROPERTIES OUTPUT_NAME fm_compare)
target_link_libraries(fmkit_fm_compare PRIVATE genesis)
test_data_use(fmkit_fm_compare)
add_test(NAME sound.fmkit_fm_compare
         COMMAND fmkit_fm_compare ${GENESIS_TESTDATA_DIR}/fm --min-exact 38)
set_tests_properties(sound.fmkit_fm_compare PROPERTIES TIMEOUT 600)
add_test(NAME sound.fmkit_fm_compare_random
         COMMAND fmkit_fm_compare ${GENESIS_TESTDATA_DIR}/fm-random --min-exact 46)
set_tests_properties(sound.fmkit_fm_compare_random PROPERTIES TIMEOUT 600)
