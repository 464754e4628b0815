# The menu tests save and load slots of the synthetic test cartridge.
frame_use_cartridge(test_persist_overlay_test)
