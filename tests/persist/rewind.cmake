# The rewind ring tests take real rollback blobs of the synthetic cartridge.
frame_use_cartridge(test_persist_rewind_test)
