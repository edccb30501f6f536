// System calls made without the C library, for the code that runs in a
// process sharing our memory: a child between its start and exec, and the
// supervisor of a child (process.cpp). Such a process also shares the
// thread-local storage of the thread that created it, so a library wrapper
// would write that thread's errno, and a sanitizer's interceptor would use
// that thread's state. These answer the result or -errno and touch nothing
// but their registers.
//
// Private to the platform library.
#pragma once

#include <sys/syscall.h>

// Code that runs in such a process: no sanitizer instrumentation (it would
// keep state per thread, or take a fake stack for locals).
#define VELMORA_SHARED_MEMORY_CODE __attribute__((no_sanitize("address", "undefined", "thread")))

#if !defined(__x86_64__) && !defined(__aarch64__)
#include <unistd.h>

#include <cerrno>
#endif

namespace platform::raw {

VELMORA_SHARED_MEMORY_CODE inline long call(long n, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0,
                                            long a5 = 0, long a6 = 0) {
#if defined(__x86_64__)
  register long r10 __asm__("r10") = a4;
  register long r8 __asm__("r8") = a5;
  register long r9 __asm__("r9") = a6;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a1;
  register long x1 __asm__("x1") = a2;
  register long x2 __asm__("x2") = a3;
  register long x3 __asm__("x3") = a4;
  register long x4 __asm__("x4") = a5;
  register long x5 __asm__("x5") = a6;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory", "cc");
  return x0;
#else
  // Elsewhere the library's wrapper, which sets errno on failure.
  long ret = ::syscall(n, a1, a2, a3, a4, a5, a6);
  return ret < 0 ? -errno : ret;
#endif
}

template <class... A>
VELMORA_SHARED_MEMORY_CODE inline long sys(long n, A... args) {
  return call(n, ((long)args)...);
}

}  // namespace platform::raw
