/*
 * Pins the application's settings to literal values, so a changed setting fails here until its
 * expected value is changed too. Endpoints go into build_config, and the resulting Config is read
 * directly or its security part is passed on to csp_header_value and serve_page. A plain
 * Endpoints{} supplies the built-in endpoints; one test sets variables and goes through
 * Endpoints::from_environment instead. The environment is shared by the whole process, so a test
 * that changes it must clear it before the next one runs.
 */
#include "app_context/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <sstream>

#include "app_context/page_protocol.h"
#include "image_fixture.h"

using namespace app_context;

namespace {

// Splits on runs of whitespace, so repeated blanks give no empty entries: "'self' blob:" becomes
// two sources, and empty text an empty list.
std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string s; in >> s;) out.push_back(s);
  return out;
}

// Sets an environment variable for one scope. The destructor removes the name and does not bring
// back an earlier value, so an inner object for a name already set leaves it unset when its scope
// ends.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~EnvVar() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
};

}  // namespace

TEST(Config, IdentityWindowAndBuildSettings) {
  Config c = build_config(Endpoints{});
  EXPECT_EQ(c.product_name, "Velmora");
  EXPECT_EQ(c.main_binary_name, "Velmora");
  EXPECT_EQ(c.version, "4.843.0");
  EXPECT_EQ(c.identifier, "co.velmora.desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Velmora · AI 影音笔记伙伴");
  EXPECT_EQ(w.width, 1440.0);
  EXPECT_EQ(w.height, 960.0);
  EXPECT_TRUE(w.create && w.maximized && w.use_https_scheme && w.resizable && w.visible);
  EXPECT_FALSE(w.center || w.fullscreen || w.always_on_top || w.skip_taskbar || w.incognito);
  EXPECT_EQ(w.additional_browser_args.size(), 77u);
  EXPECT_EQ(w.scroll_bar_style, "default");
  EXPECT_EQ(c.build.dev_url, "http://localhost:3000/");
  EXPECT_EQ(c.bundle.icons.size(), 5u);
  EXPECT_EQ(c.bundle.external_bin,
            (std::vector<std::string>{"./bin/ffmpeg", "./bin/ffprobe", "./bin/llama-server"}));
  EXPECT_EQ(c.security.asset_scope_allow, std::vector<std::string>{"**"});
  EXPECT_TRUE(c.security.asset_scope_deny.empty());
  EXPECT_FALSE(c.security.has_dev_csp);
}

TEST(Config, ContentSecurityPolicyAndHeaders) {
  Config c = build_config(Endpoints{});
  const auto& csp = c.security.csp;
  ASSERT_EQ(csp.size(), 9u);
  auto connect = split(csp.at("connect-src"));
  auto def = split(csp.at("default-src"));
  EXPECT_EQ(connect.size(), 18u);
  EXPECT_EQ(def.size(), 17u);
  EXPECT_EQ(connect.front(), "ipc:");
  EXPECT_EQ(connect[6], "https://*.velmora.app");
  EXPECT_EQ(connect.back(), "wss://*");
  EXPECT_EQ(def[8], "https://asset.localhost");
  EXPECT_EQ(csp.at("worker-src"), "'self' blob:");
  EXPECT_EQ(csp.at("frame-src"), "*");
  EXPECT_EQ(split(csp.at("media-src")).size(), 9u);

  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Cross-Origin-Embedder-Policy", "credentialless"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "cross-origin"},
      {"Permissions-Policy", "fullscreen=*, autoplay=*, picture-in-picture=*, microphone=*"}};
  EXPECT_EQ(c.security.headers, headers);
}

// Parses the header text back and compares it with the map it came from. Comparing maps ignores
// the order of directives, but each source list is one string, so the order of sources counts.
TEST(Config, PolicyTextHoldsEveryDirectiveWithSourcesInOrder) {
  Config c = build_config(Endpoints{});
  std::string text = csp_header_value(c.security);
  std::map<std::string, std::string> parsed;
  std::size_t start = 0;
  while (start < text.size()) {
    // For "a b; c d" the first pass finds the separator at 3, stores b under a and moves start to
    // 5. The last part has no separator, so start becomes the text's length and the loop ends.
    auto end = text.find("; ", start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto blank = part.find(' ');
    parsed[part.substr(0, blank)] = part.substr(blank + 1);
    start = end == std::string::npos ? text.size() : end + 2;
  }
  EXPECT_EQ(parsed, c.security.csp);
}

TEST(Config, ServedPagesCarryHeadersAndPolicy) {
  auto img = app_context_test::make_image(
      {{"/index.html", "<html>main</html>"}, {"/app.js", "run()"}, {"/font.WOFF2", "f"}});
  Config c = build_config(Endpoints{});
  // No asset has this key, so the main page answers, with its own key and type.
  auto page = serve_page(img.assets, c.security, "/missing/route");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->body, "<html>main</html>");
  EXPECT_EQ(page->mime_type, "text/html");
  // Content-Type first, then the 7 configured headers in their order, then the policy: 1 + 7 + 1 =
  // 9.
  ASSERT_EQ(page->headers.size(), 9u);
  EXPECT_EQ(page->headers.front(), (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(page->headers[i + 1], c.security.headers[i]);
  EXPECT_EQ(page->headers.back().first, "Content-Security-Policy");
  EXPECT_EQ(page->headers.back().second, csp_header_value(c.security));

  auto script = serve_page(img.assets, c.security, "/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_EQ(script->headers.size(), 8u);  // no policy on scripts
  // The key keeps its upper-case extension and the type is still found, so the extension is
  // matched without regard to case.
  EXPECT_EQ(serve_page(img.assets, c.security, "/font.WOFF2")->mime_type, "font/woff2");

  // Without /index.html there is no page to fall back to, and the error names the requested path.
  auto none = app_context_test::make_image({{"/app.js", "x"}});
  auto missing = serve_page(none.assets, c.security, "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "asset not found: /nothing");
}

TEST(Config, PluginSettings) {
  Config c = build_config(Endpoints{});
  ASSERT_EQ(c.plugins.size(), 4u);
  const auto& cli = c.plugins.at("cli");
  // Keys in byte order, as the shell's plug-in reads them.
  const std::string want =
            R"J({"args":[{"description":"URL or file path to summarize (positional argument)","index":1,"name":"input","required":false,"takesValue":true},)J"
            R"J({"description":"Open and summarize a video/audio URL","name":"url","short":"u","takesValue":true},)J"
            R"J({"description":"Open and summarize a local file","name":"file","short":"f","takesValue":true}],)J"
            R"J("description":"Velmora Desktop - AI Video/Audio Summary Assistant",)J"
            R"J("subcommands":{"summarize":{"args":[{"description":"URL or file path to summarize","index":1,"name":"input","required":true,"takesValue":true}],"description":"Summarize a video or audio"}}})J";
  EXPECT_EQ(cli.dump(), want);
  EXPECT_EQ(c.plugins.at("deep-link")["desktop"]["schemes"],
            nlohmann::json::array({"velmora-desktop", "velm"}));
  EXPECT_EQ(c.plugins.at("deep-link")["mobile"].size(), 2u);
  EXPECT_EQ(c.plugins.at("oauth")["schemes"], nlohmann::json::array({"http", "https"}));
  EXPECT_EQ(c.plugins.at("oauth")["domains"].size(), 1u);
  const auto& updater = c.plugins.at("updater");
  ASSERT_EQ(updater["endpoints"].size(), 2u);
  for (const auto& e : updater["endpoints"]) {
    std::string url = e.get<std::string>();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_TRUE(url.ends_with("/desktop-releases/latest.json")) << url;
  }
  EXPECT_EQ(updater["windows"]["installMode"], "passive");
  // The key is a minisign public-key file: comment line, then "RW" + key.
  std::string b64 = updater["pubkey"].get<std::string>();
  // 152 base64 characters are 38 groups of 4 and decode to 38 * 3 = 114 bytes, which fit the
  // 120-byte buffer.
  ASSERT_EQ(b64.size(), 152u);
  std::string decoded(120, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), 152);
  ASSERT_GT(n, 0);
  // EVP_DecodeBlock counts '=' padding as zero bytes in its result, so n can lie past the real
  // end. Cutting at the first zero byte drops these; otherwise the check of the last character
  // could see a zero.
  decoded.resize(decoded.find('\0') == std::string::npos ? n : decoded.find('\0'));
  EXPECT_EQ(decoded.rfind("untrusted comment: minisign public key ", 0), 0u);
  auto nl = decoded.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(decoded.substr(nl + 1, 2), "RW");
  EXPECT_EQ(decoded.back(), '\n');
}

TEST(Config, EndpointOverridesFromTheEnvironment) {
  // The variables must be set before from_environment reads them. The list is split at the comma,
  // and plain http is accepted.
  EnvVar a("VELMORA_UPDATER_ENDPOINTS",
           "http://127.0.0.1:8123/desktop-releases/latest.json,http://127.0.0.1:8124/x.json");
  EnvVar b("VELMORA_WEB_DOMAIN", "127.0.0.1");
  EnvVar d("VELMORA_WEB_DOMAIN_2", "*");         // not a host: ignored
  EnvVar f("VELMORA_DEV_URL", "javascript:1");  // not http(s): ignored
  Endpoints e = Endpoints::from_environment();
  EXPECT_EQ(e.updater_endpoints,
            (std::vector<std::string>{"http://127.0.0.1:8123/desktop-releases/latest.json",
                                      "http://127.0.0.1:8124/x.json"}));
  EXPECT_EQ(e.main_web_domain, "127.0.0.1");
  EXPECT_EQ(e.second_web_domain, Endpoints{}.second_web_domain);
  EXPECT_EQ(e.development_url, Endpoints{}.development_url);
  Config c = build_config(e);
  EXPECT_EQ(c.plugins.at("updater")["endpoints"][0], "http://127.0.0.1:8123/desktop-releases/latest.json");
  {
    // One refused entry discards the whole list: the file: URL brings back the default endpoints,
    // not a list holding just the https one.
    EnvVar bad("VELMORA_UPDATER_ENDPOINTS", "https://ok.example/x.json,file:///etc/passwd");
    EXPECT_EQ(Endpoints::from_environment().updater_endpoints, Endpoints{}.updater_endpoints);
  }
}

TEST(Config, VersionParsing) {
  SemVer v;
  ASSERT_TRUE(parse_semver("4.843.0", v));
  EXPECT_EQ(v.major, 4u);
  EXPECT_EQ(v.minor, 843u);
  EXPECT_EQ(v.patch, 0u);
  // The whole text must be three plain numbers: a wrong count of parts, a leading zero, a letter,
  // a trailing blank and a sign are each refused.
  for (const char* bad : {"", "4", "4.843", "4.843.0.1", "04.1.1", "4.x.0", "4.843.0 ", "-1.0.0"})
    EXPECT_FALSE(parse_semver(bad, v)) << bad;
}
