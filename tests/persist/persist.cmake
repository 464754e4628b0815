# The save-state tests run the synthetic test cartridge.
foreach(t test_persist_state_file_test test_persist_host_save_test)
  frame_use_cartridge(${t})
endforeach()
