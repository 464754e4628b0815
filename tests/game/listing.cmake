# Listing of the translated game code: the listing library, the game_listing
# tool (assembles every function's instruction comments with binutils for
# m68k, prints the listing, the address fit and the extents table) and its
# tests.
add_library(game_listing_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listing_fit.cpp)
target_link_libraries(game_listing_lib PUBLIC genesis)

add_executable(game_listing ${CMAKE_CURRENT_LIST_DIR}/game_listing.cpp)
target_link_libraries(game_listing PRIVATE game_listing_lib)
target_compile_definitions(game_listing PRIVATE GENESIS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

add_test(NAME game.listing_assembles COMMAND game_listing --root ${CMAKE_SOURCE_DIR})
add_test(NAME game.listing_fit COMMAND game_listing --root ${CMAKE_SOURCE_DIR}
  --fit ${CMAKE_SOURCE_DIR}/tests/game/routine_addresses.txt
  --contradictions ${CMAKE_SOURCE_DIR}/tests/game/routine_contradictions.txt)
add_test(NAME game.listing_extents COMMAND game_listing --root ${CMAKE_SOURCE_DIR} --check-extents)
set_tests_properties(game.listing_assembles game.listing_fit game.listing_extents PROPERTIES TIMEOUT 120)

# The unit test of the reader and the fit checker links the library too.
target_link_libraries(test_game_listing_test PRIVATE game_listing_lib)
