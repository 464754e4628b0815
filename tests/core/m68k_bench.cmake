# The interpreter's speed tool and the 68000 routines it runs: each routine is
# assembled from tests/fixtures/<name>.s into a raw image for $FF1000 (the
# instruction mix m68k_mix, and three loops each heavy in one kind: memory
# compares m68k_cmp, checksums m68k_crc, multiplies and divides m68k_muldiv).
# The smoke tests run the tool on each with a short loop count and check the
# shape of its line (not the speed); the mix also runs stepped.
set(M68K_BENCH_DIR ${CMAKE_BINARY_DIR}/fixtures)
file(MAKE_DIRECTORY ${M68K_BENCH_DIR})

add_executable(m68k_bench_image ${CMAKE_CURRENT_LIST_DIR}/m68k_bench_image.cpp)
target_link_libraries(m68k_bench_image PRIVATE genesis)

set(M68K_BENCH_LINE "^[0-9]+ instructions, [0-9]+\\.[0-9][0-9][0-9] s, [0-9]+\\.[0-9] MIPS\n$")

# Assembles tests/fixtures/<name>.s into fixtures/<name>.bin and adds the
# smoke test <test> running it.
function(m68k_bench_routine name test comment)
  set(src ${CMAKE_SOURCE_DIR}/tests/fixtures/${name}.s)
  set(bin ${M68K_BENCH_DIR}/${name}.bin)
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${CART_M68K_AS} -m68000 -o ${M68K_BENCH_DIR}/${name}.o ${src}
    COMMAND ${CART_M68K_LD} -e bench -Ttext=0xFF1000 -o ${M68K_BENCH_DIR}/${name}.elf ${M68K_BENCH_DIR}/${name}.o
    COMMAND ${CART_M68K_OBJCOPY} -O binary ${M68K_BENCH_DIR}/${name}.elf ${bin}
    DEPENDS ${src}
    COMMENT "Assembling the interpreter's ${comment}"
    VERBATIM)
  add_custom_target(${name}_image ALL DEPENDS ${bin})
  add_dependencies(m68k_bench_image ${name}_image)
  add_test(NAME ${test} COMMAND m68k_bench_image ${bin} 20)
  set_tests_properties(${test} PROPERTIES PASS_REGULAR_EXPRESSION "${M68K_BENCH_LINE}")
endfunction()

m68k_bench_routine(m68k_mix core.m68k_bench_image "instruction-mix routine")
m68k_bench_routine(m68k_cmp core.m68k_bench_cmp "memory-compare routine")
m68k_bench_routine(m68k_crc core.m68k_bench_crc "checksum routine")
m68k_bench_routine(m68k_muldiv core.m68k_bench_muldiv "multiply-and-divide routine")

add_test(NAME core.m68k_bench_image_step COMMAND m68k_bench_image --step ${M68K_BENCH_DIR}/m68k_mix.bin 20)
set_tests_properties(core.m68k_bench_image_step PROPERTIES PASS_REGULAR_EXPRESSION "${M68K_BENCH_LINE}")
