/*
 * Carries one job to a running window over loopback TCP and prints what comes back. submit_gui_job
 * takes port and token from the bridge file, connects, checks who holds the listening socket, and
 * only then sends token and request as one line; it reads up to the first line feed and parses
 * that. Its failures end in nullopt, so a refused connection and a reply that never came look the
 * same to the caller. print_gui_job_result turns a delivered result into output and an exit code.
 */
#include "app_core/cli_mode/bridge_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "app_core/cli_mode/answers.h"
#include "app_core/cli_mode/input_words.h"
#include "app_core/cli_mode/printers.h"
#include "platform/loopback.h"
#include "records/nesting.h"
#include "text/utf8.h"

namespace app_core::cli_mode {

namespace {

using Clock = std::chrono::steady_clock;
// Also bounds the buffer that read_bridge_file sizes from the file's reported length.
constexpr std::size_t kMaxBridgeFileBytes = 4096;

// Closes the descriptor at scope end.
struct Fd {
  // Negative means nothing to close, which is what a failed open or socket leaves here.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Time left as a poll timeout: never negative, which poll would take as no limit, and at most 60 s
// so it fits an int. Callers loop and ask again, so a 360 s wait is spent in slices. Zero means
// the deadline has passed.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

BridgeClientOptions BridgeClientOptions::from_env() {
  BridgeClientOptions options;
  options.reply_timeout = millis_from_env("VELMORA_CLI_BRIDGE_WAIT_MS", options.reply_timeout);
  options.max_reply_bytes = static_cast<std::size_t>(max_answer_bytes());
  return options;
}

std::optional<cli_bridge::CliBridgeFile> read_bridge_file(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a link as the last path component; O_NONBLOCK keeps opening a FIFO from
  // waiting for a writer, so the type check below is reached.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return std::nullopt;
  // Asked of the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::nullopt;
  // A file another user could have written (or left on a reused port) must
  // not receive our link and its token.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600 ||
      info.st_size > static_cast<off_t>(kMaxBridgeFileBytes)) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  // A file that shrank after fstat ends the loop early, and the text is cut to the bytes really
  // read.
  while (got < text.size()) {
    ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  auto parsed = cli_bridge::parse_cli_bridge_file(text);
  if (!parsed || parsed->port == 0) return std::nullopt;
  return *parsed;
}

std::optional<cli_bridge::CliJobResult> submit_gui_job(const std::filesystem::path& bridge_file,
                                                       cli_bridge::CliJobRequest request,
                                                       const BridgeClientOptions& options, std::string* passed_over) {
  auto file = read_bridge_file(bridge_file);
  if (!file) return std::nullopt;
  // Non-blocking, so that the waits for connecting, writing and reading are all bounded by poll
  // timeouts.
  Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(file->port);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{sock.fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(options.connect_timeout.count())) <= 0) return std::nullopt;
    // POLLOUT only says that the attempt has ended; SO_ERROR tells whether it ended in a
    // connection.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  }
  // A file a dead window left names a port anyone may have taken since: the
  // token and the link go only to a listener of this user's.
  if (platform::loopback_listener_owner(AF_INET, file->port) != platform::LoopbackOwner::Own) {
    if (passed_over)
      *passed_over = "the bridge port 127.0.0.1:" + std::to_string(file->port) +
                     " is not held by this user (a window that ended without removing its file?)";
    return std::nullopt;
  }

  // Replaces whatever token the caller put in; request is our own copy.
  request.token = file->token;
  const std::string line = cli_bridge::serialize_cli_job_request(request) + "\n";
  // The request is small; a window that does not take it within the connect
  // limit's order of magnitude is not answering.
  const auto write_deadline = Clock::now() + std::chrono::seconds(10);
  // send may take only part of the line, so rest keeps what is still to go.
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::send(sock.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The write deadline is looked at only when the socket takes no more. The poll's own result
      // is not needed, because the next send shows whether there is room or an error.
      int wait = remaining_ms(write_deadline);
      if (wait == 0) return std::nullopt;
      pollfd p{sock.fd, POLLOUT, 0};
      (void)::poll(&p, 1, wait);
      continue;
    }
    return std::nullopt;
  }

  const auto deadline = Clock::now() + options.reply_timeout;
  std::string reply;
  char buffer[8192];
  for (;;) {
    int wait = remaining_ms(deadline);
    if (wait == 0) return std::nullopt;
    pollfd p{sock.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    // One slice ran out or a signal came: back to the deadline check, which alone decides when to
    // give up.
    if (ready <= 0) continue;
    ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    // The window closed the connection. Text that came without a line feed is still tried as a
    // reply, and the parser decides whether it is whole.
    if (n == 0) {
      if (reply.empty()) return std::nullopt;
      break;
    }
    std::string_view got(buffer, static_cast<std::size_t>(n));
    auto feed = got.find('\n');
    if (feed != std::string_view::npos) got = got.substr(0, feed);
    // Checked before appending, so reply never grows past the limit. With a limit of 10, 8 bytes
    // held and 3 new ones give 11 and the reply is refused. The line feed and anything after it do
    // not count.
    if (reply.size() + got.size() > options.max_reply_bytes) return std::nullopt;
    reply.append(got);
    if (feed != std::string_view::npos) break;
  }
  // Must come before the parser, which would otherwise meet the deep nesting itself.
  if (records::nesting_fault(reply)) return std::nullopt;
  auto result = cli_bridge::parse_cli_job_result(text::utf8::trim(reply));
  if (!result) return std::nullopt;
  return *result;
}

// The first case that fits decides: a failed job, the raw body for json, a refusing body,
// subtitles, the summary, then a summary taken from the body. With json set but no body, the
// result is printed as plain text by the later cases.
int print_gui_job_result(const cli_bridge::CliJobResult& result, bool subtitle, bool json, Console& console) {
  if (!result.ok) {
    console.err << "Error: " << error_excerpt(result.error.value_or("task failed")) << "\n";
    if (result.needs_auth.value_or(false)) console.err << kAuthorizeTip;
    return 1;
  }
  const auto body = [&]() -> std::optional<nlohmann::ordered_json> {
    if (!result.json_body || result.json_body->is_null()) return std::nullopt;
    return result.json_body->get();
  }();
  // A body that says it failed is a failure, whatever else the result says.
  if (json && body) {
    write_pretty_json(console.out, *body);
    return refusal_exit_code(*body, console.err);
  }
  // A refusing body ends it here unless there is a summary to show and no subtitles were asked
  // for; then the summary is printed below and the body still sets the exit code.
  if (body && refusal_message(*body) && (subtitle || !result.summary)) return refusal_exit_code(*body, console.err);
  if (subtitle) {
    if (!result.subtitles) {
      console.err << "No subtitles in GUI result.\n";
      return 1;
    }
    // A list that is present but empty prints nothing and counts as success.
    for (const auto& cue : *result.subtitles) console.out << shown(cue.text) << "\n";
    return 0;
  }
  if (result.summary) {
    console.out << shown(*result.summary) << "\n";
    return body ? refusal_exit_code(*body, console.err) : 0;
  }
  if (body) return print_summary_json(*body, console);
  console.err << "GUI task completed but returned no summary.\n";
  return 1;
}

}  // namespace app_core::cli_mode
