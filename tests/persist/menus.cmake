# The menu tests save and load slots of the synthetic test cartridge.
if(COMMAND frame_use_cartridge)
  frame_use_cartridge(test_persist_overlay_test)
endif()
