// Sanitizer defaults for every test program. Death tests end their child
// processes through exit(), where the leak checker would report what the test
// framework itself still holds and change the exit code under test; the game
// fiber's stack switches also rule out the fake stacks of use-after-return
// detection.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_leaks=0:detect_stack_use_after_return=0"; }
#endif
