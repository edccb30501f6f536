// The asset protocol: local files within the scope, never the web views'
// own data, never by a detour through ".." or a link.
#include "app_core/media_server/asset_scheme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/oneshot.h"
#include "shell/app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using app_core::media_server::AssetScope;

// A pattern has to match the whole path, so "/data/cookies" refuses "/data/cookies-old". Only "**"
// crosses a slash: "*" and "?" stop there, which is why "/data/?.png" refuses "/data//.png".
TEST(AssetScheme, PathGlobs) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"**", "/any/where/at/all", true},
      {"/data/**", "/data/a/b.png", true},
      {"/data/**", "/database", false},
      {"/data/*", "/data/a.png", true},
      {"/data/*", "/data/a/b.png", false},
      {"/data/?.png", "/data/a.png", true},
      {"/data/?.png", "/data//.png", false},
      {"/data/cookies", "/data/cookies", true},
      {"/data/cookies", "/data/cookies-old", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_core::media_server::path_glob_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

std::string asset_uri(const std::string& path) {
  std::string out = "asset://localhost/";
  // Unsigned, because std::isalnum is undefined for negative values and "%02X" would print a
  // sign-extended byte with too many digits.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Runs the handler directly, with no application behind it. The responder holds a copy of the
// one-shot that shares its slot with `out`, so an answer given on another thread still arrives
// here.
shell::SchemeResponse fetch(const shell::SchemeHandler& handler, const std::string& uri,
                            std::optional<std::string> range = std::nullopt) {
  shell::SchemeRequest request;
  request.uri = uri;
  if (range) request.headers.push_back({"Range", *range});
  runtime::OneShot<shell::SchemeResponse> out;
  handler(shell::App(nullptr), request, shell::SchemeResponder([out](shell::SchemeResponse r) mutable { out.set(std::move(r)); }));
  return *out.wait_for(std::chrono::seconds(30));
}

TEST(AssetScheme, ServesTheScopeAndNeverTheWebViewsData) {
  test_support::TempDir dir;
  auto pictures = dir.path() / "pictures";
  auto webdata = dir.path() / "data" / "webview";
  fs::create_directories(pictures);
  fs::create_directories(webdata);
  std::ofstream(pictures / "cover art.png") << "PNGDATA0123456789";
  // Bytes no path holds: the refusal names the path, which may hold any word.
  const std::string kept = "SQLite format 3\x01sid=7f3e9a";
  std::ofstream(webdata / "cookies.sqlite") << kept;
  // The link's own path is allowed and only its target is denied, so a check on the requested name
  // alone would let it through.
  fs::create_symlink(webdata / "cookies.sqlite", pictures / "innocent.png");
  AssetScope scope;
  // "**" allows every path, so the refusals below hold only if deny wins over allow.
  scope.allow = {"**"};
  scope.deny = {webdata.string(), webdata.string() + "/**"};
  auto handler = app_core::media_server::asset_protocol_closure(scope, {"velmora://localhost"});

  auto ok = fetch(handler, asset_uri((pictures / "cover art.png").string()));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.read_all(), "PNGDATA0123456789");
  // Both ends of a range are inclusive: bytes 3 to 6 of "PNGDATA..." are "DATA".
  auto part = fetch(handler, asset_uri((pictures / "cover art.png").string()), "bytes=3-6");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.read_all(), "DATA");

  struct Case {
    const char* name;
    std::string uri;
  };
  // Joining paths with `/` does not normalise them, so the ".." reaches the handler. The NUL case
  // decodes to "/tmp/a", a zero byte and "b", which a C file call would cut to "/tmp/a".
  for (const Case& c : {
           Case{"the data folder itself", asset_uri((webdata / "cookies.sqlite").string())},
           Case{"through ..", asset_uri((pictures / ".." / "data" / "webview" / "cookies.sqlite").string())},
           Case{"through a link", asset_uri((pictures / "innocent.png").string())},
           Case{"a NUL", "asset://localhost/%2Ftmp%2Fa%00b"},
       }) {
    auto r = fetch(handler, c.uri);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.read_all().find(kept), std::string::npos) << c.name;
  }
  // Outside an explicit scope.
  AssetScope narrow;
  narrow.allow = {(dir.path() / "elsewhere").string() + "/**"};
  EXPECT_EQ(fetch(app_core::media_server::asset_protocol_closure(narrow, {}),
                  asset_uri((pictures / "cover art.png").string()))
                .status,
            403);
  // A folder, or nothing there: no file to serve.
  EXPECT_NE(fetch(handler, asset_uri(pictures.string())).status, 200);
  // Only success is ruled out; the exact status is left open.
  EXPECT_NE(fetch(handler, asset_uri((pictures / "missing.png").string())).status, 200);
}

}  // namespace
