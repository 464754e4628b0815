# The frame-history tests capture frames of the synthetic test cartridge,
# assembled by tests/machine/frame.cmake, which is read after this file.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL frame_use_cartridge test_diag_frame_ring_test)
