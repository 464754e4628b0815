# The interpreter's speed tool and the instruction-mix routine it runs: the
# routine is assembled from tests/fixtures/m68k_mix.s into a raw image for
# $FF1000; the smoke test runs the tool on it with a short loop count and
# checks the shape of its line (not the speed), run as a routine and stepped.
set(M68K_MIX_SRC ${CMAKE_SOURCE_DIR}/tests/fixtures/m68k_mix.s)
set(M68K_MIX_DIR ${CMAKE_BINARY_DIR}/fixtures)
set(M68K_MIX_BIN ${M68K_MIX_DIR}/m68k_mix.bin)
file(MAKE_DIRECTORY ${M68K_MIX_DIR})

add_custom_command(
  OUTPUT ${M68K_MIX_BIN}
  COMMAND ${CART_M68K_AS} -m68000 -o ${M68K_MIX_DIR}/m68k_mix.o ${M68K_MIX_SRC}
  COMMAND ${CART_M68K_LD} -e bench -Ttext=0xFF1000 -o ${M68K_MIX_DIR}/m68k_mix.elf ${M68K_MIX_DIR}/m68k_mix.o
  COMMAND ${CART_M68K_OBJCOPY} -O binary ${M68K_MIX_DIR}/m68k_mix.elf ${M68K_MIX_BIN}
  DEPENDS ${M68K_MIX_SRC}
  COMMENT "Assembling the interpreter's instruction-mix routine"
  VERBATIM)
add_custom_target(m68k_mix_image ALL DEPENDS ${M68K_MIX_BIN})

add_executable(m68k_bench_image ${CMAKE_CURRENT_LIST_DIR}/m68k_bench_image.cpp)
target_link_libraries(m68k_bench_image PRIVATE genesis)
add_dependencies(m68k_bench_image m68k_mix_image)

add_test(NAME core.m68k_bench_image COMMAND m68k_bench_image ${M68K_MIX_BIN} 20)
set_tests_properties(core.m68k_bench_image PROPERTIES
  PASS_REGULAR_EXPRESSION "^[0-9]+ instructions, [0-9]+\\.[0-9][0-9][0-9] s, [0-9]+\\.[0-9] MIPS\n$")

add_test(NAME core.m68k_bench_image_step COMMAND m68k_bench_image --step ${M68K_MIX_BIN} 20)
set_tests_properties(core.m68k_bench_image_step PROPERTIES
  PASS_REGULAR_EXPRESSION "^[0-9]+ instructions, [0-9]+\\.[0-9][0-9][0-9] s, [0-9]+\\.[0-9] MIPS\n$")
