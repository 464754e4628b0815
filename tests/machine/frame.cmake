# The frame-loop, session and machine-state tests run the synthetic test
# cartridge (tests/support/cartridge.cmake).
foreach(t test_machine_machine_test test_machine_session_test test_machine_machine_state_test)
  frame_use_cartridge(${t})
endforeach()

# The child of the machine-state test's two-process check: a fresh process
# that runs the cartridge and writes its digest and rollback section.
add_executable(machine_state_child ${CMAKE_CURRENT_LIST_DIR}/machine_state_child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/sanitizer_options.cpp)
target_link_libraries(machine_state_child PRIVATE genesis genesis_test_support)
frame_use_cartridge(machine_state_child)
add_dependencies(test_machine_machine_state_test machine_state_child)
target_compile_definitions(test_machine_machine_state_test PRIVATE
  GENESIS_STATE_CHILD="$<TARGET_FILE:machine_state_child>")
