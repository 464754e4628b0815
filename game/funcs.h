// Declarations of every translated function of the game, one per row name
// of the function table (several rows may share one function).
#pragma once

// Low ROM: interrupt, trap and restart stubs, the per-frame list routine.
void func_000003();
void func_000200();
void func_00020a();
void func_00020e();
void func_000218();
void func_000222();
void func_000258();
void func_000358();
void func_0004a8();

// Sound-driver interface.
void func_000eb8();
void func_000ef6();
void func_000f10();
void func_000f24();
void func_000f2e();
void func_000f6c();
void func_000f94();
void func_000fca();
void func_000fdc();
void func_000fe8();
void func_000ff6();
void func_000ff8();
void func_001002();
void func_001004();
void func_001016();
void func_001052();
void func_001056();
void func_001058();
void func_001064();
void func_001068();
void func_001074();
void func_001078();
void func_001082();
void func_001086();
void func_001090();
void func_001094();

// Stray odd entry.
void func_020017();

// The shared empty function (rows whose translation is empty).
void func_04d20f();

// Game code block 1.
void func_04f7ec();
void func_04f806();
void func_04f8d8();
void func_04f91a();
void func_04f944();
void func_04f95c();
void func_04f980();
void func_04f988();
void func_04fa40();
void func_04fc96();
void func_04fd64();
void func_04fdd6();
void func_04fe28();
void func_04ff4a();
void func_0500da();
void func_050200();
void func_050240();
void func_0503f6();
void func_050496();
void func_050608();
void func_050790();
void func_050802();
void func_050846();
void func_0508c8();
void func_050952();
void func_0509fa();
void func_05136c();
void func_051374();

// Part two of the game code.
void func_052fae();
void func_053276();
void func_053322();
void func_0536ce();
void func_053700();
void func_053ff8();
void func_054134();
void func_05418e();
void func_05430c();
void func_0543f4();
void func_054458();
void func_054478();
void func_054560();
void func_054b4e();
void func_054d8c();
void func_054e32();
void func_054e7c();
void func_054eb4();
void func_054f64();
void func_054f7a();
void func_05604c();
void func_0561ac();
void func_0566f4();
void func_05678a();
void func_05681c();
void func_056824();
void func_0568a8();
void func_056b0e();
void func_056b1e();
void func_056b2c();
void func_056b3a();
void func_056b48();
void func_056b56();
void func_056e0e();
void func_05ec9e();
void func_05ed22();
void func_05ef98();
void func_05f26a();
void func_05f682();
void func_061d44();
void func_067fa4();
void func_068078();
void func_068096();
void func_0680b0();
void func_068298();
void func_0682a2();
void func_06864e();
void func_069928();
void func_069e98();
void func_06a336();
void func_06a6c8();
void func_092805();
void func_0ed6fc();
void func_0f00be();
void func_0f00e4();
void func_17b83e();
