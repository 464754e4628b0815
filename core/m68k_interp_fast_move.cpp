// Tier-3 interpreter: the handler tables of MOVE, MOVEA and MOVEM, by size
// and addressing-mode classes.
#include "core/m68k_interp_fast.h"

#include "core/m68k_interp_fast_move.h"

namespace m68k_interp_detail {

// Builds one source class's row of eight destination handlers, each pairing plain h_move with
// quick q_move; the last template argument is whether either operand class is in memory.
template <u32 SC, i32 S, u32... DI> constexpr arr<H, 8> move_row(std::integer_sequence<u32, DI...>) {
  return {&threaded_quick < h_move<SC, DI, S>, &q_move<SC, DI, S>, in_memory(SC) || in_memory(dst_classes[DI]) > ...};
}
template <i32 S, u32... SC> constexpr arr<arr<H, 8>, C_COUNT> move_size(std::integer_sequence<u32, SC...>) {
  return {move_row<SC, S>(seq_dst{})...};
}
// Indexed by size (0 to 2), then source class, then destination index.
const move_handlers move_table = {move_size<0>(seq_src{}), move_size<1>(seq_src{}), move_size<2>(seq_src{})};

M68K_SRC_TABLE(movea_table, movea, SC, S);

// Stores accept (An), -(An) and the classes from C_D16 to C_ABSL; loads take (An)+ instead of
// -(An) and also the classes up to C_PCX.
constexpr bool movem_stores(u32 c) { return c == C_IND || c == C_PRE || (c >= C_D16 && c <= C_ABSL); }
constexpr bool movem_loads(u32 c) { return c == C_IND || c == C_POST || (c >= C_D16 && c <= C_PCX); }
// A class outside its direction's set gets nullptr, leaving that table slot empty.
template <bool LOAD, i32 S, u32 C> constexpr H movem_handler() {
  if constexpr (LOAD && movem_loads(C)) return &threaded_quick<h_movem_load<C, S>, &q_movem_load<C, S>, true>;
  else if constexpr (!LOAD && movem_stores(C)) return &threaded_quick<h_movem_store<C, S>, &q_movem_store<C, S>, true>;
  else return nullptr;
}
template <bool LOAD, i32 S, u32... C> constexpr arr<H, C_COUNT> movem_row(std::integer_sequence<u32, C...>) {
  return {movem_handler<LOAD, S, C>()...};
}
// Indexed by direction (0 store, 1 load), then size (word, long), then class.
const movem_handlers movem_table = {
    arr<arr<H, C_COUNT>, 2>{movem_row<false, M68K_SZ_W>(seq_src{}), movem_row<false, M68K_SZ_L>(seq_src{})},
    arr<arr<H, C_COUNT>, 2>{movem_row<true, M68K_SZ_W>(seq_src{}), movem_row<true, M68K_SZ_L>(seq_src{})}};

}  // namespace m68k_interp_detail
