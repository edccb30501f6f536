// The dispatch under load: 200 commands blocked in a system call hold their
// threads, 100 video streams wait for a paused player, and a cheap command
// still answers at once.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app_core/lib/command_binding.h"
#include "app_core/lib/dispatch.h"
#include "app_core/managed_states.h"
#include "app_core/net/video_proxy_scheme.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using app_core_test::eventually;
using app_core_test::Headless;

// The read end of a pipe whose writer stays silent until the test ends: a
// command body reading it blocks in the kernel like one waiting on a child,
// a disk or a host.
int g_blocking_fd = -1;
std::atomic<int> g_blocked{0};

void wait_on_pipe() {
  ++g_blocked;
  char byte;
  while (::read(g_blocking_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  --g_blocked;
}

constexpr app_core::dispatch::Command kBlockingTable[] = {
    app_core::dispatch::command<&wait_on_pipe>("wait_on_pipe", app_core::dispatch::Kind::Async, "test"),
};

// Serves a 4 MiB body to as many clients as ask at once.
class MediaHost {
 public:
  MediaHost() : body_(4u << 20, 'm') {
    server_.new_task_queue = [] { return new httplib::ThreadPool(160); };
    server_.Get("/media", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "video/mp4");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~MediaHost() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/media"; }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Starvation, ACheapCommandAnswersWhileBlockingWorkHoldsItsThreadsAndStreamsArePaused) {
  Headless h;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  g_blocking_fd = fds[0];

  // 200 commands blocked in read(2).
  constexpr int kBlocking = 200;
  std::atomic<int> blocked_replies{0};
  for (int i = 0; i < kBlocking; ++i) {
    shell::InvokeMessage message;
    message.command = "wait_on_pipe";
    shell::Resolver resolver([&](shell::InvokeReply) { ++blocked_replies; });
    ASSERT_TRUE(app_core::dispatch::dispatch(kBlockingTable, h.app(), message, resolver));
  }
  ASSERT_TRUE(eventually([&] { return g_blocked.load() == kBlocking; })) << g_blocked.load();

  // 100 proxied streams whose player read nothing after the answer.
  MediaHost host;
  auto map = std::make_shared<app_core::ProxyUrlMap>();
  h.app().register_scheme("videoproxy", app_core::videoproxy_protocol_closure(map));
  map->write([&](auto& m) { m["paused"] = host.url(); });
  constexpr int kStreams = 100;
  std::vector<shell::SchemeResponse> paused;
  std::vector<runtime::OneShot<shell::SchemeResponse>> pending;
  for (int i = 0; i < kStreams; ++i) {
    shell::SchemeRequest request;
    request.uri = "videoproxy://localhost/paused";
    pending.push_back(h.app().dispatch_scheme_request("videoproxy", std::move(request)));
  }
  for (auto& p : pending) {
    auto answer = p.wait_for(60s);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    ASSERT_TRUE(static_cast<bool>(answer->stream));
    paused.push_back(std::move(*answer));  // held, never read
  }

  // The cheap command through the application's own dispatcher answers
  // while all of that is still held (a starved one would wait for the
  // release below, which only comes after it). How fast it answers is the
  // held-work dispatch benchmark's business.
  auto handler = app_core::dispatch::make_invoke_handler({});
  for (int round = 0; round < 5; ++round) {
    runtime::OneShot<shell::InvokeReply> reply;
    shell::InvokeMessage message;
    message.command = "get_cache_folder_path";
    ASSERT_TRUE(handler(h.app(), message, shell::Resolver([reply](shell::InvokeReply r) mutable { reply.set(r); })));
    auto answer = reply.wait_for(60s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->has_value());
  }
  EXPECT_EQ(g_blocked.load(), kBlocking);  // still all held

  // Release everything: the pipe's writer goes, the players go.
  ::close(fds[1]);
  EXPECT_TRUE(eventually([&] { return blocked_replies.load() == kBlocking; }));
  paused.clear();
  ::close(fds[0]);
}

}  // namespace
