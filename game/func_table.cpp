// The function table: every translated 68000 entry address with its
// function, strictly ascending (the core bisects it). Rows whose function
// is not translated yet hold null and behave as dispatch misses.
#include "core/dispatch.h"
#include "game/funcs.h"

// Any new row must go at its ascending place. Several addresses share one function: 0x00020A and
// 0x00020C both run func_00020a, and 0x0CDAF4 runs func_04d20f. Six rows (0x054560, 0x056822,
// 0x059A48, 0x066B28, 0x066C62 and 0x068296) all run func_054560. Rows 87 to 90 and row 92 hold
// null, so calls to 0x0561AC, 0x0566F4, 0x05678A, 0x05681C and 0x056824 are dispatch misses. Odd
// addresses such as 0x000003, 0x020017, 0x04D20F and 0x092805 also have rows.
const func_table_row func_table[FUNC_TABLE_ROWS] = {
    {0x000003, func_000003},  // 0
    {0x000200, func_000200},  // 1
    {0x00020A, func_00020a},  // 2
    {0x00020C, func_00020a},  // 3
    {0x00020E, func_00020e},  // 4
    {0x000218, func_000218},  // 5
    {0x000222, func_000222},  // 6
    {0x000258, func_000258},  // 7
    {0x000358, func_000358},  // 8
    {0x0004A8, func_0004a8},  // 9
    {0x000EB8, func_000eb8},  // 10
    {0x000EF6, func_000ef6},  // 11
    {0x000F10, func_000f10},  // 12
    {0x000F24, func_000f24},  // 13
    {0x000F2E, func_000f2e},  // 14
    {0x000F6C, func_000f6c},  // 15
    {0x000F94, func_000f94},  // 16
    {0x000FCA, func_000fca},  // 17
    {0x000FDC, func_000fdc},  // 18
    {0x000FE8, func_000fe8},  // 19
    {0x000FF6, func_000ff6},  // 20
    {0x000FF8, func_000ff8},  // 21
    {0x001002, func_001002},  // 22
    {0x001004, func_001004},  // 23
    {0x001016, func_001016},  // 24
    {0x001052, func_001052},  // 25
    {0x001056, func_001056},  // 26
    {0x001058, func_001058},  // 27
    {0x001064, func_001064},  // 28
    {0x001068, func_001068},  // 29
    {0x001074, func_001074},  // 30
    {0x001078, func_001078},  // 31
    {0x001082, func_001082},  // 32
    {0x001086, func_001086},  // 33
    {0x001090, func_001090},  // 34
    {0x001094, func_001094},  // 35
    {0x020017, func_020017},  // 36
    {0x04D20F, func_04d20f},  // 37
    {0x04F7EC, func_04f7ec},  // 38
    {0x04F806, func_04f806},  // 39
    {0x04F8D8, func_04f8d8},  // 40
    {0x04F91A, func_04f91a},  // 41
    {0x04F944, func_04f944},  // 42
    {0x04F95C, func_04f95c},  // 43
    {0x04F980, func_04f980},  // 44
    {0x04F988, func_04f988},  // 45
    {0x04FA40, func_04fa40},  // 46
    {0x04FC96, func_04fc96},  // 47
    {0x04FD64, func_04fd64},  // 48
    {0x04FDD6, func_04fdd6},  // 49
    {0x04FE28, func_04fe28},  // 50
    {0x04FF4A, func_04ff4a},  // 51
    {0x0500DA, func_0500da},  // 52
    {0x050200, func_050200},  // 53
    {0x050240, func_050240},  // 54
    {0x0503F6, func_0503f6},  // 55
    {0x050496, func_050496},  // 56
    {0x050608, func_050608},  // 57
    {0x050790, func_050790},  // 58
    {0x050802, func_050802},  // 59
    {0x050846, func_050846},  // 60
    {0x0508C8, func_0508c8},  // 61
    {0x050952, func_050952},  // 62
    {0x0509FA, func_0509fa},  // 63
    {0x05136C, func_05136c},  // 64
    {0x051374, func_051374},  // 65
    {0x052FAE, func_052fae},  // 66
    {0x053276, func_053276},  // 67
    {0x053322, func_053322},  // 68
    {0x0536CE, func_0536ce},  // 69
    {0x053700, func_053700},  // 70
    {0x053FF8, func_053ff8},  // 71
    {0x054134, func_054134},  // 72
    {0x05418E, func_05418e},  // 73
    {0x05430C, func_05430c},  // 74
    {0x0543F4, func_0543f4},  // 75
    {0x054458, func_054458},  // 76
    {0x054478, func_054478},  // 77
    {0x054560, func_054560},  // 78
    {0x054B4E, func_054b4e},  // 79
    {0x054D8C, func_054d8c},  // 80
    {0x054E32, func_054e32},  // 81
    {0x054E7C, func_054e7c},  // 82
    {0x054EB4, func_054eb4},  // 83
    {0x054F64, func_054f64},  // 84
    {0x054F7A, func_054f7a},  // 85
    {0x05604C, func_05604c},  // 86
    {0x0561AC, nullptr /* func_0561ac */},  // 87
    {0x0566F4, nullptr /* func_0566f4 */},  // 88
    {0x05678A, nullptr /* func_05678a */},  // 89
    {0x05681C, nullptr /* func_05681c */},  // 90
    {0x056822, func_054560},  // 91
    {0x056824, nullptr /* func_056824 */},  // 92
    {0x0568A8, func_0568a8},  // 93
    {0x056B0E, func_056b0e},  // 94
    {0x056B1E, func_056b1e},  // 95
    {0x056B2C, func_056b2c},  // 96
    {0x056B3A, func_056b3a},  // 97
    {0x056B48, func_056b48},  // 98
    {0x056B56, func_056b56},  // 99
    {0x056E0E, func_056e0e},  // 100
    {0x059A48, func_054560},  // 101
    {0x05EC9E, func_05ec9e},  // 102
    {0x05ED22, func_05ed22},  // 103
    {0x05EF98, func_05ef98},  // 104
    {0x05F26A, func_05f26a},  // 105
    {0x05F682, func_05f682},  // 106
    {0x061D44, func_061d44},  // 107
    {0x066B28, func_054560},  // 108
    {0x066C62, func_054560},  // 109
    {0x067FA4, func_067fa4},  // 110
    {0x068078, func_068078},  // 111
    {0x068096, func_068096},  // 112
    {0x0680B0, func_0680b0},  // 113
    {0x068296, func_054560},  // 114
    {0x068298, func_068298},  // 115
    {0x0682A2, func_0682a2},  // 116
    {0x06864E, func_06864e},  // 117
    {0x069928, func_069928},  // 118
    {0x069E98, func_069e98},  // 119
    {0x06A336, func_06a336},  // 120
    {0x06A6C8, func_06a6c8},  // 121
    {0x092805, func_092805},  // 122
    {0x0CDAF4, func_04d20f},  // 123
    {0x0ED6FC, func_0ed6fc},  // 124
    {0x0F00BE, func_0f00be},  // 125
    {0x0F00E4, func_0f00e4},  // 126
    {0x17B83E, func_17b83e},  // 127
};
