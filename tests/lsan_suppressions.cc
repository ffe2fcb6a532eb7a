// Linked into the test and fuzz programs of the sanitizer builds. LLVM's OpenMP runtime keeps the
// structures of worker threads it let go when a team shrank until the process ends, which
// LeakSanitizer reports as leaks of libomp; they are not this project's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libomp.so\n"; }
