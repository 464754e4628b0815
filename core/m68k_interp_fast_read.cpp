// Tier-3 interpreter: the handler tables of the operations with a source
// operand (ADD SUB AND OR CMP to Dn, ADDA SUBA CMPA, TST, CMPI), by size and
// source class, and of CMPM by size.
#include "core/m68k_interp_fast.h"

#include "core/m68k_interp_fast_alu.h"
#include "core/m68k_interp_fast_extended.h"

namespace m68k_interp_detail {

M68K_SRC_TABLE(add_d_table, alu_to_d, OP_ADD, SC, S);
M68K_SRC_TABLE(sub_d_table, alu_to_d, OP_SUB, SC, S);
M68K_SRC_TABLE(and_d_table, alu_to_d, OP_AND, SC, S);
M68K_SRC_TABLE(or_d_table, alu_to_d, OP_OR, SC, S);
M68K_SRC_TABLE(cmp_d_table, alu_to_d, OP_CMP, SC, S);
M68K_SRC_TABLE(adda_table, alu_a, OP_ADD, SC, S);
M68K_SRC_TABLE(suba_table, alu_a, OP_SUB, SC, S);
M68K_SRC_TABLE(cmpa_table, alu_a, OP_CMP, SC, S);
M68K_SRC_TABLE(tst_table, tst, SC, S);
M68K_SRC_TABLE(cmpi_table, cmpi, SC, S);

const arr<H, 3> cmpm_table = {&t_cmpm<M68K_SZ_B>, &t_cmpm<M68K_SZ_W>, &t_cmpm<M68K_SZ_L>};

}  // namespace m68k_interp_detail
