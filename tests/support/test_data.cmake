# The reference data the tests and benchmarks read (CPU vectors, the Z80
# exercisers, FM renders). Each set is tests/data/<set>/<set>.tar.xz, with
# its origin and licence beside it; the build unpacks it into testdata/<set>/
# of the build tree (target test_data). `test_data_use(target)` makes a
# target wait for the unpacking and hands it the folder
# (GENESIS_TESTDATA_DIR).
set(GENESIS_TESTDATA_DIR ${CMAKE_BINARY_DIR}/testdata CACHE INTERNAL "")
set(test_data_stamps "")
foreach(set m68000 z80 z80-exercisers fm fm-random)
  set(archive ${CMAKE_SOURCE_DIR}/tests/data/${set}/${set}.tar.xz)
  if(NOT EXISTS ${archive})
    message(FATAL_ERROR "test data set ${set} missing: tests/data/${set}/${set}.tar.xz belongs to the repository "
                        "(restore it with: git checkout HEAD -- tests/data/${set})")
  endif()
  set(dir ${GENESIS_TESTDATA_DIR}/${set})
  add_custom_command(
    OUTPUT ${dir}.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E chdir ${dir} ${CMAKE_COMMAND} -E tar xf ${archive}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}.stamp
    DEPENDS ${archive}
    COMMENT "Unpacking the test data set ${set}"
    VERBATIM)
  list(APPEND test_data_stamps ${dir}.stamp)
endforeach()
add_custom_target(test_data ALL DEPENDS ${test_data_stamps})

function(test_data_use target)
  add_dependencies(${target} test_data)
  target_compile_definitions(${target} PRIVATE GENESIS_TESTDATA_DIR="${GENESIS_TESTDATA_DIR}")
endfunction()
