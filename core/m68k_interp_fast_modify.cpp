// Tier-3 interpreter: the handler tables of the read-modify-writes of a
// destination (ADD SUB AND OR EOR to memory, the immediate operations, ADDQ
// SUBQ, CLR), by size and destination class.
#include "core/m68k_interp_fast.h"

namespace m68k_interp_detail {

M68K_DST_TABLE(add_ea_table, alu_to_ea, OP_ADD, DI, S);
M68K_DST_TABLE(sub_ea_table, alu_to_ea, OP_SUB, DI, S);
M68K_DST_TABLE(and_ea_table, alu_to_ea, OP_AND, DI, S);
M68K_DST_TABLE(or_ea_table, alu_to_ea, OP_OR, DI, S);
M68K_DST_TABLE(eor_ea_table, alu_to_ea, OP_EOR, DI, S);
M68K_DST_TABLE(ori_table, imm_to_ea, OP_OR, DI, S);
M68K_DST_TABLE(andi_table, imm_to_ea, OP_AND, DI, S);
M68K_DST_TABLE(eori_table, imm_to_ea, OP_EOR, DI, S);
M68K_DST_TABLE(addi_table, imm_to_ea, OP_ADD, DI, S);
M68K_DST_TABLE(subi_table, imm_to_ea, OP_SUB, DI, S);
M68K_DST_TABLE(addq_table, quick, true, DI, S);
M68K_DST_TABLE(subq_table, quick, false, DI, S);
M68K_DST_TABLE(clr_table, clr, DI, S);

}  // namespace m68k_interp_detail
