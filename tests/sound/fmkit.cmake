# FM kit: the reference comparison tool and its test over the shared cases.
add_executable(fmkit_fm_compare ${CMAKE_CURRENT_LIST_DIR}/fm_compare.cpp)
set_target_properties(fmkit_fm_compare PROPERTIES OUTPUT_NAME fm_compare)
target_link_libraries(fmkit_fm_compare PRIVATE genesis)
target_compile_definitions(fmkit_fm_compare PRIVATE
  GENESIS_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/../shared/testdata")
add_test(NAME fmkit_fm_compare COMMAND fmkit_fm_compare ${CMAKE_SOURCE_DIR}/../shared/testdata/fm)
set_tests_properties(fmkit_fm_compare PROPERTIES TIMEOUT 600)
