// Tier-3 interpreter: the handler tables of MOVE and MOVEA, by size and
// addressing-mode classes.
#include "core/m68k_interp_fast.h"

namespace m68k_interp_detail {

template <u32 SC, i32 S, u32... DI> constexpr arr<H, 8> move_row(std::integer_sequence<u32, DI...>) {
  return {&threaded_quick < h_move<SC, DI, S>, &q_move<SC, DI, S>, in_memory(SC) || in_memory(dst_classes[DI]) > ...};
}
template <i32 S, u32... SC> constexpr arr<arr<H, 8>, C_COUNT> move_size(std::integer_sequence<u32, SC...>) {
  return {move_row<SC, S>(seq_dst{})...};
}
const move_handlers move_table = {move_size<0>(seq_src{}), move_size<1>(seq_src{}), move_size<2>(seq_src{})};

M68K_SRC_TABLE(movea_table, movea, SC, S);

}  // namespace m68k_interp_detail
