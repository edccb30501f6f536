// A stand-in for the user's browser, started by the application as its
// opener (VELMORA_OPENER). It records every address it is given and, unless
// told only to record, behaves as a browser on the sign-in address: it opens
// a silent pre-connection to the loopback callback port first (as browsers
// do), then follows the address through the sign-in service's redirect with
// curl and keeps the page the callback answered (and curl's trace).
//
//   test_support::BrowserOpener browser;       // sets VELMORA_OPENER
//   ... run the sign-in ...
//   browser.wait_done(); browser.page();
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace test_support {

class BrowserOpener {
 public:
  explicit BrowserOpener(bool follow = true) {
    const auto script = dir_.path() / "browser";
    std::ofstream(script) << R"SH(#!/bin/bash
# Like a real browser, the page is loaded by a process that outlives the
# program that asked for it.
if [ -z "$BROWSER_DETACHED" ]; then
  BROWSER_DETACHED=1 setsid "$0" "$@" </dev/null >/dev/null 2>&1 &
  exit 0
fi
dir="$(dirname "$0")"
printf '%s\n' "$1" >> "$dir/opened"
[ -e "$dir/record-only" ] && exit 0
port=$(printf '%s' "$1" | sed -n 's/.*redirect_uri=http%3A%2F%2F[^&]*%3A\([0-9]*\).*/\1/p')
if [ -n "$port" ]; then
  ( exec 3<>"/dev/tcp/127.0.0.1/$port" && sleep 3 ) 2>/dev/null &
  sleep 0.3
fi
curl -s -S -v -L --max-time 60 -o "$dir/page" --stderr "$dir/trace" "$1"
)SH";
    ::chmod(script.c_str(), 0755);
    if (!follow) std::ofstream(dir_.path() / "record-only");
    const char* old = ::getenv("VELMORA_OPENER");
    if (old) saved_ = old;
    ::setenv("VELMORA_OPENER", script.c_str(), 1);
  }
  ~BrowserOpener() {
    if (saved_)
      ::setenv("VELMORA_OPENER", saved_->c_str(), 1);
    else
      ::unsetenv("VELMORA_OPENER");
  }
  BrowserOpener(const BrowserOpener&) = delete;
  BrowserOpener& operator=(const BrowserOpener&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string script() const { return (dir_.path() / "browser").string(); }
  // The addresses it was given, one per start.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "opened");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits until the page the sign-in address led to has arrived whole. (A
  // program run under a supervisor may see its stray descendants killed as
  // soon as it ends, so the page, not the script's end, is what counts.)
  bool wait_done(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return eventually([&] { return page().find("</html>") != std::string::npos; }, limit);
  }
  std::string page() const { return read_file(dir_.path() / "page"); }

 private:
  TempDir dir_{"velmora-browser"};
  std::optional<std::string> saved_;
};

}  // namespace test_support
