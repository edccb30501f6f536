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
// keep state per thread, or take a fake stack for locals), and no stack
// protector (its canary lives in the creating thread's storage, which may be
// gone by then).
#if defined(__has_attribute) && __has_attribute(no_stack_protector)
#define VELMORA_NO_STACK_PROTECTOR __attribute__((no_stack_protector))
#else
#define VELMORA_NO_STACK_PROTECTOR
#endif
#define VELMORA_SHARED_MEMORY_CODE \
  __attribute__((no_sanitize("address", "undefined", "thread"))) VELMORA_NO_STACK_PROTECTOR

#if !defined(__x86_64__)
#include <sched.h>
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

// clone(flags) with the new process on `stack_top` (16-byte aligned), where
// it runs fn(arg) and exits with its result. Answers the new pid or -errno.
// `parent_tid` and `child_tid` are the words of CLONE_PARENT_SETTID and
// CLONE_CHILD_SETTID / CLONE_CHILD_CLEARTID. No thread-local storage is
// touched on either side, failure included.
VELMORA_SHARED_MEMORY_CODE inline long clone_on_stack(unsigned long flags, char* stack_top, int (*fn)(void*),
                                                      void* arg, int* parent_tid = nullptr,
                                                      int* child_tid = nullptr) {
#if defined(__x86_64__)
  register int* r10 __asm__("r10") = child_tid;
  register long r8 __asm__("r8") = 0;    // tls
  register void* r12 __asm__("r12") = reinterpret_cast<void*>(fn);
  register void* r13 __asm__("r13") = arg;
  long ret;
  __asm__ volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The new process, on its own stack: fn(arg), then exit_group.
      "xor %%ebp, %%ebp\n\t"
      "mov %%r13, %%rdi\n\t"
      "call *%%r12\n\t"
      "mov %%eax, %%edi\n\t"
      "mov $231, %%eax\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "=a"(ret)
      : "a"(static_cast<long>(SYS_clone)), "D"(flags), "S"(stack_top), "d"(parent_tid), "r"(r10), "r"(r8), "r"(r12),
        "r"(r13)
      : "rcx", "r11", "memory", "cc");
  return ret;
#else
  // Elsewhere the library's clone, which writes errno on failure.
  long ret = ::clone(fn, stack_top, static_cast<int>(flags), arg, parent_tid, nullptr, child_tid);
  return ret < 0 ? -errno : ret;
#endif
}

}  // namespace platform::raw
