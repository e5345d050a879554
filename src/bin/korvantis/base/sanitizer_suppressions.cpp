// Sanitizer builds only: EFL keeps some of its own allocations (main loop and connection
// objects) until the process ends; they are not leaks of ours.
#define KV_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

KV_SANITIZER_HOOK const char *__lsan_default_suppressions()
{
   return "leak:libecore.so\n"
          "leak:libecore_con.so\n"
          "leak:libeo.so\n"
          "leak:libefl.so\n";
}

KV_SANITIZER_HOOK const char *__lsan_default_options()
{
   return "print_suppressions=0";
}
