// Allocations that libraries keep out of our reach, for the binaries that meet them:
// - libx265 3.5 keeps a few of its own past encoder close;
// - Qt's result object of a host-name lookup still running when the process ends (a slow
//   ".local" name can take seconds): an aborted lookup cannot stop getaddrinfo, and the result
//   is delivered to a thread that has ended by then.
// The name is the sanitizer runtime's own hook, reserved or not.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n"
           "leak:QHostInfo::lookupHost\n";
}
