// Headless Chromium opening a page of the test's own: the page comes from a
// small server on 127.0.0.1 (its own origin), calls `report(text)` when it
// has its answer, and the helper returns that text. A script the server
// holds back until the report keeps the page loading meanwhile, since
// `--dump-dom` ends the browser once the page has loaded.
// Link cpp-httplib (pkg-config "cpp-httplib") next to `test_support`.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "support/generated_media.h"

namespace test_support {

inline bool chromium_present() { return std::filesystem::exists("/usr/bin/chromium"); }

struct PageReport {
  std::string state;  // what the page reported; empty when it never did
  std::string dom;    // the page as Chromium left it
};

// `body` is HTML placed in the page after the `report` function is defined.
inline PageReport report_from_page(const std::string& body, const std::filesystem::path& profile_dir,
                                   std::chrono::seconds limit = std::chrono::seconds(40)) {
  const std::string page = R"(<!DOCTYPE html><html><head><title>page</title></head><body>
<pre id="result">WAITING</pre>
<script>
const report = (text) => {
  document.getElementById("result").textContent = text;
  fetch("/report?state=" + encodeURIComponent(text));
};
</script>
)" + body + R"(
<script src="/hold"></script></body></html>)";
  std::mutex mutex;
  std::condition_variable reported;
  PageReport out;
  httplib::Server pages;
  pages.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  pages.Get("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    out.state = req.get_param_value("state");
    reported.notify_all();
    res.set_content("", "text/plain");
  });
  pages.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    reported.wait_for(lock, limit, [&] { return !out.state.empty(); });
    res.set_content("", "text/javascript");
  });
  const int port = pages.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { pages.listen_after_bind(); });
  // Chromium opens the sound server even muted; the test main points it at
  // none.
  out.dom = command_output("timeout " + std::to_string(limit.count() + 20) +
                           " /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
                           "--no-first-run --mute-audio --user-data-dir='" +
                           profile_dir.string() + "' --dump-dom 'http://127.0.0.1:" + std::to_string(port) +
                           "/' 2>/dev/null");
  pages.stop();
  serving.join();
  std::lock_guard lock(mutex);
  return out;
}

}  // namespace test_support
