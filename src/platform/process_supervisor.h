// Internal to the process layer: the supervisor process that children who
// must die with us are started through, what we and it say to each other,
// and its entry. Its code is in process_supervisor.cpp; our side of it in
// process_supervisor_link.h.
//
// The supervisor: the Linux stand-in for a job object that kills everything
// in it when it closes.
//
// Children that must die with us are started by one small supervisor process,
// forked from the spawner thread at the first such start and kept for as long
// as we live. It is a child subreaper, so every descendant of its children
// that loses its parent (a shell's `sleep 1000 &` once the shell has gone, a
// daemon that forks twice, one that calls setsid) becomes its child instead
// of init's. It holds one end of a socket whose other end only we have: when
// we end, in any way, SIGKILL included, the socket reaches its end (and the
// parent-death signal arrives), and the supervisor kills every tree it
// started, round after round until none is left, then exits.
//
// Requests go to it over that socket, one datagram each: start a child (the
// child's descriptors travel with it; the program, arguments, environment and
// folder lie in a memory area we share with it since its fork), kill a tree,
// let a tree go (the Process was dropped), detach a child. Everything it has
// to tell about one child goes on a pipe of that child's own, whose read end
// only we hold: started (with the pid) or failed, exited (with the status),
// released (the tree is gone and the child reaped). A pipe keeps what was
// written until it is read, so no report can be missed by a waiter that comes
// late, and its end tells that the supervisor is gone.
//
// The supervisor leaves a child unreaped until the Process lets it go: the
// child's pid, which is its group id, can then never be reused while we may
// still signal the group. Which processes belong to a tree: the child's group
// and session, whatever descends from them, and an adopted process that is in
// neither (it left them and lost its parent) belongs to one of the trees that
// ran when it was found, so it is killed once none of those runs any more.
//
// Forked from a threaded program, the supervisor runs system calls only: no
// allocation, no lock, no library state.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>

#include "platform/process_spawn.h"

namespace platform::detail {

enum class Report : int { Started = 1, Failed = 2, Exited = 3, Released = 4 };
struct ReportMessage {
  Report kind;
  int a;  // Started: pid; Failed: stage; Exited: code (-1 when signalled)
  int b;  // Failed: errno; Exited: signal
};

enum class Request : int { Start = 1, KillTree = 2, Release = 3, Detach = 4 };
struct RequestMessage {
  Request kind;
  pid_t pid;  // the child the request is about (none for Start)
};
constexpr int kStartFds = 5;  // stdin, stdout, stderr, the report pipe, what is run
// and, when the start area names its number, the descriptor handed on.
constexpr int kMostStartFds = kStartFds + 1;

// What a start request carries in the memory shared with the supervisor: the
// pointers point into the same area, which lies at the same address in both
// processes.
struct StartArea {
  const char* program;
  const char* exec_name;  // see ChildPlan
  bool exec_script;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // none: ours, whatever it is by now
  int handed_as;            // the handed descriptor's number in the child; -1: none came
  rlimit files;             // our open-file limit
};
constexpr std::size_t kStartAreaSize = 64u << 20;  // beyond what execve takes

// The supervisor's life, in the process just forked from the spawner thread
// (every signal blocked): `socket_fd` is its end of the request socket,
// `parent` is us, `start_area` the memory shared with us. Never returns.
[[noreturn, gnu::visibility("hidden")]] VELMORA_CHILD_CODE void supervisor_main(int socket_fd, pid_t parent,
                                                                                char* start_area);

}  // namespace platform::detail
