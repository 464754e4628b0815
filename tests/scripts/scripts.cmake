# The project's scripts, run with stub tools.
add_test(NAME scripts.test_sh_stages
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_sh_stages.sh ${CMAKE_SOURCE_DIR}/scripts/test.sh)
