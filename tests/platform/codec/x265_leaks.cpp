// libx265 3.5 keeps a few of its own allocations past encoder close; they are not ours to free.
// The name is the sanitizer runtime's own hook, reserved or not.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
