// The context wired into the shell stand-in: plug-in calls pass the
// permission check, pages come from the embedded table with the headers.
#include "app_context/shell_hook.h"

#include <gtest/gtest.h>

#include "app_context/context.h"
#include "image_fixture.h"
#include "shell/headless.h"
#include "temp_dir.h"

using namespace app_context;

namespace {

// Holds a three-file image, the context built from it and a headless app. The constructor fills
// ctx first, because both the permission check and the page handler are made from its parts.
struct Wired {
  // As the first member it is destroyed last, so the folder outlives the app whose paths lie under
  // it.
  app_context_test::TempDir home;
  std::unique_ptr<shell::HeadlessApp> headless;
  Context ctx;

  Wired() {
    auto img = app_context_test::make_image(
        {{"/index.html", "<html>main</html>"}, {"/user/login.html", "login"}, {"/app.js", "js"}});
    // img ends with the constructor. Without this second owner the table's buffer would go with
    // it.
    image_ = img.bytes;
    ctx = std::move(*build_context(std::move(img.assets), Endpoints{}));
    headless = std::make_unique<shell::HeadlessApp>(shell::AppConfig{},
                                                    shell::Paths::under(home.path()));
    const shell::App& app = headless->app();
    for (const char* name : {"fs", "window", "llm"}) {
      shell::Plugin p;
      p.name = name;
      p.invoke = [](const shell::App&, shell::InvokeMessage m, shell::Resolver r) {
        r.resolve("ran " + m.command);
        return true;
      };
      EXPECT_TRUE(app.add_plugin(std::move(p)));
    }
    app.set_permission_check(make_permission_check(ctx.permissions));
    app.register_scheme("velmora", make_page_protocol_handler(ctx.assets, ctx.config.security));
  }

  shell::InvokeReply call(const std::string& wire, const std::string& window,
                          const std::string& origin) {
    // The wire text supplies the plug-in and command; window and origin are set separately, so
    // each case can vary them freely.
    auto m = shell::InvokeMessage::from_wire(wire);
    m.window = window;
    m.origin = origin;
    return headless->app().invoke(std::move(m)).wait();
  }

 private:
  std::shared_ptr<std::string> image_;  // the table points into it
};

}  // namespace

TEST(ShellHook, PluginCallsPassThePermissionCheck) {
  Wired w;
  // The refused rows differ from allowed ones in the window, the command or the origin. For
  // example, show passes from main-4 but not from login-youtube, and read_file passes from main
  // with an empty origin but not from a foreign site or a local port.
  struct Case {
    const char* wire;
    const char* window;
    const char* origin;
    const char* reply;  // "ran <command>" or the rejection
  } cases[] = {
      {"plugin:fs|read_file", "main", "", "ran read_file"},
      {"plugin:fs|read_file", "capsule-2", "velmora://localhost/index.html", "ran read_file"},
      {"plugin:window|show", "main-4", "", "ran show"},
      {"plugin:llm|llm_status", "main", "https://velmora.app/chat", "ran llm_status"},
      {"plugin:window|show", "login-youtube", "", "Command plugin:window|show not allowed by ACL"},
      {"plugin:window|minimize", "main", "", "Command plugin:window|minimize not allowed by ACL"},
      {"plugin:fs|read_file", "main", "https://evil.example/",
       "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:fs|read_file", "main", "http://127.0.0.1:9999/",
       "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:fs|rename", "main", "", "Command plugin:fs|rename not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto reply = w.call(c.wire, c.window, c.origin);
    // Reply and rejection both become plain text, so one comparison covers either outcome.
    std::string got = reply ? reply->value().get<std::string>() : reply.error();
    EXPECT_EQ(got, c.reply) << c.wire << " " << c.window << " " << c.origin;
  }
}

TEST(ShellHook, PagesAreServedWithTheHeaders) {
  Wired w;
  const shell::App& app = w.headless->app();
  auto get = [&](const std::string& uri, const std::string& method = "GET") {
    shell::SchemeRequest req;
    req.uri = uri;
    req.method = method;
    return app.dispatch_scheme_request("velmora", std::move(req)).wait();
  };
  auto header = [](const shell::SchemeResponse& r, const std::string& name) -> std::string {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    // The marker sets a header that was not sent apart from one sent with an empty value.
    return "(absent)";
  };
  auto main = get("velmora://localhost/");
  EXPECT_EQ(main.status, 200);
  EXPECT_EQ(main.body, "<html>main</html>");
  EXPECT_EQ(header(main, "Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(header(main, "Permissions-Policy"),
            "fullscreen=*, autoplay=*, picture-in-picture=*, microphone=*");
  // Expected from the same configuration the handler was given, so a change of policy needs no
  // edit here. The script below gets no such header.
  EXPECT_EQ(header(main, "Content-Security-Policy"), csp_header_value(w.ctx.config.security));
  // The query is dropped and .html is added, which leads to /user/login.html.
  EXPECT_EQ(get("velmora://localhost/user/login?next=1").body, "login");
  auto js = get("velmora://localhost/app.js");
  EXPECT_EQ(header(js, "Content-Type"), "text/javascript");
  EXPECT_EQ(header(js, "Content-Security-Policy"), "(absent)");
  EXPECT_EQ(header(js, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  // HEAD gives the status of GET without the body, while DELETE is turned away with 405.
  auto head = get("velmora://localhost/app.js", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(get("velmora://localhost/app.js", "DELETE").status, 405);
  EXPECT_EQ(page_request_path("velmora://localhost"), "/");
  // The path keeps its query, fragment and percent escapes: %20 is not decoded at this step. A
  // missing path becomes a single slash, also in front of a query.
  EXPECT_EQ(page_request_path("https://velmora.localhost/a%20b?x#y"), "/a%20b?x#y");
  EXPECT_EQ(page_request_path("velmora://localhost?x"), "/?x");
}

TEST(ShellHook, NotFoundWithoutAMainPage) {
  auto img = app_context_test::make_image({{"/app.js", "js"}});
  // The copied table still points into img.bytes, so img has to live until the last request is
  // answered.
  auto assets = std::make_shared<const EmbeddedAssets>(img.assets);
  app_context_test::TempDir home;
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(home.path()));
  headless.app().register_scheme("velmora", make_page_protocol_handler(assets, build_config(Endpoints{}).security));
  shell::SchemeRequest req;
  req.uri = "velmora://localhost/missing";
  auto r = headless.app().dispatch_scheme_request("velmora", std::move(req)).wait();
  // With no /index.html in the table, an unknown path ends in 404, and the body names the path.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "asset not found: /missing");
}
