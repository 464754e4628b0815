# The project's scripts, run with stub tools.
add_test(NAME scripts.test_sh_stages
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_sh_stages.sh ${CMAKE_SOURCE_DIR}/scripts/test.sh)
# The cost scripts' check that a profile names the program's functions; it
# reads profiles with valgrind's annotators.
genesis_require_program(SCRIPTS_CALLGRIND_ANNOTATE callgrind_annotate valgrind)
genesis_require_program(SCRIPTS_CG_ANNOTATE cg_annotate valgrind)
add_test(NAME scripts.cost_profile_names COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cost_profile_names.sh)
