# The rollback tests run the synthetic test cartridge.
foreach(t test_persist_rb_blob_test test_persist_rb_digest_test test_persist_rb_selftest_test
          test_persist_rb_probe_test)
  frame_use_cartridge(${t})
endforeach()
