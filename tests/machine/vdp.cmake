# The VDP scene picture tool: renders a fixture scene to a PNG for a person to
# look at. The test only checks that it runs and writes its file.
add_executable(vdp_scene_png ${CMAKE_CURRENT_LIST_DIR}/vdp_scene_png.cpp)
target_link_libraries(vdp_scene_png PRIVATE genesis)
add_test(NAME machine.vdp_scene_png_writes
         COMMAND vdp_scene_png ${CMAKE_CURRENT_BINARY_DIR}/vdp_scene.png 24)
