# A listening aid: renders a PSG tone and an FM note through the mixer into a
# WAV file. The CTest case only checks that both chips were heard.
add_executable(sound_render_wav ${CMAKE_CURRENT_LIST_DIR}/render_wav.cpp)
target_link_libraries(sound_render_wav PRIVATE genesis)
add_test(NAME sound.render_wav_hears_both_chips
         COMMAND sound_render_wav ${CMAKE_CURRENT_BINARY_DIR}/sound_render_wav_check.wav)
