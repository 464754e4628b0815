# The frame-history tests capture frames of the synthetic test cartridge.
frame_use_cartridge(test_diag_frame_ring_test)
