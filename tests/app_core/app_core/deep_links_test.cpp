/*
 * Checks how links and command-line words become events for the interface. The parsers are tested
 * first on plain lists; the remaining tests use Running, a headless instance with both a
 * second-instance handler and a deep-link listener, so one launch can come in along two paths. The
 * expected lists name the events in order, and show that an ordinary link may arrive from both
 * paths while a sign-in callback must arrive once. Where no content window is open, a test waits
 * for window creation before it reads the events.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app_core/content_windows.h"
#include "app_core/deep_links.h"
#include "app_core/managed_states.h"
#include "support.h"

namespace {

using namespace app_core;
using app_core_test::Headless;
using app_core_test::LogCapture;

TEST(DeepLinks, LinkTests) {
  // The bare name of a scheme counts as a link, as does the scheme with "://" and nothing after
  // it. A single colon is not enough, a longer word such as velmx does not match, and capitals are
  // refused.
  for (const char* yes : {"velmora-desktop://x", "velm://summarize?x=1", "kovix", "marbleo://", "quintex"})
    EXPECT_TRUE(is_app_deep_link(yes)) << yes;
  for (const char* no : {"://x", "https://x", "Velm://x", "", "velmora-desktop:x", "velmx"})
    EXPECT_FALSE(is_app_deep_link(no)) << no;

  for (const char* yes : {"velmora-desktop://oauth/callback?code=1", "quintex:///oauth/callback/",
                          "kovix://oauth/callback#x", "marbleo://oauth/callback"})
    EXPECT_TRUE(is_oauth_landing_link(yes)) << yes;
  for (const char* no : {"velm://oauth/callback?code=1", "velmora-desktop://oauth/callbacks", "oauth/callback",
                         "velmora-desktop://x/oauth/callback", "VELMORA-DESKTOP://oauth/callback"})
    EXPECT_FALSE(is_oauth_landing_link(no)) << no;

  // One of code, error or ticket must appear as a whole parameter name after the question mark, in
  // lower case; its value may be empty. xcode does not count as code, and state alone is no
  // result.
  for (const char* yes : {"x?code=", "x?a=1&error=denied", "x?ticket=t#f", "x?state=1&code=abc"})
    EXPECT_TRUE(is_oauth_callback_query(yes)) << yes;
  for (const char* no : {"x?xcode=1", "x", "x?Code=1", "code=1", "x?state=1"})
    EXPECT_FALSE(is_oauth_callback_query(no)) << no;

  // Only the scheme is put in lower case: the capital in Sum stays. Blanks around the URL are
  // trimmed, a blank inside makes it invalid.
  EXPECT_EQ(parse_absolute_url("VELM://Sum?x=1"), "velm://Sum?x=1");
  EXPECT_EQ(parse_absolute_url("  velm://x \n"), "velm://x");
  for (const char* bad : {"no scheme", "1x://a", "velm://a b", ":x", ""}) EXPECT_FALSE(parse_absolute_url(bad)) << bad;
}

TEST(DeepLinks, GuiArgsReadTheSimpleWay) {
  // The first word is the program and is skipped. in.mp4 becomes the input, later is dropped
  // because the input is already set, -x is unknown and ignored, and summarize takes the word
  // after it.
  auto a = parse_gui_args({"velmora", "-u", "https://v/1", "--file", "/a.mp4", "in.mp4", "later", "-x", "summarize",
                           "text", "--url", "https://v/2", "-f"});
  EXPECT_EQ(a.url, "https://v/2");  // a later value replaces an earlier one
  EXPECT_EQ(a.file, "/a.mp4");      // the trailing -f has no value: ignored
  EXPECT_EQ(a.input, "in.mp4");
  EXPECT_EQ(a.summarize, "text");
  EXPECT_TRUE(parse_gui_args({"velmora"}).empty());
  EXPECT_TRUE(parse_gui_args({}).empty());

  using Args = cli::CliArgs;
  // An option takes the next word whatever it looks like, so -f followed by -x gives the file
  // "-x". Option names are case-sensitive: --URL is unknown, which leaves A to become the input.
  const std::pair<std::vector<std::string>, Args> cases[] = {
      {{"app", "-u", "A", "-u", "B"}, Args{.url = "B"}},
      {{"app", "X", "Y"}, Args{.input = "X"}},
      {{"app", "--verbose", "X"}, Args{.input = "X"}},  // an unknown option takes no value
      {{"app", "-u"}, Args{}},
      {{"app", "summarize", "X"}, Args{.summarize = "X"}},
      {{"app", "-f", "-x"}, Args{.file = "-x"}},
      {{"app", "-u", "A", "B", "-f", "C"}, Args{.url = "A", .file = "C", .input = "B"}},
      {{"app", "--URL", "A"}, Args{.input = "A"}},
  };
  for (const auto& [words, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    // The JSON text covers the unset fields too, so a value that lands in the wrong field is
    // noticed.
    EXPECT_EQ(records::to_json(parse_gui_args(words)), records::to_json(expected));
  }
}

// A running instance with one content window and the deep-link listener.
struct Running : Headless {
  // Static because it is called to build the base class, before any member of Running exists.
  static shell::AppConfig config() {
    shell::AppConfig c;
    // Just these two schemes are known to the deep-link plug-in. A kovix link therefore comes in
    // through the second-instance handler alone.
    c.deep_link_schemes = {"velmora-desktop", "velm"};
    return c;
  }
  Running() : Headless(config()) {
    // Both receivers are registered before the start, so nothing raised afterwards can miss them.
    app().on_second_instance(on_second_instance);
    listen_for_deep_links(app());
    // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(headless.start());
  }
  void second_launch(std::vector<std::string> args) {
    // Adds the program's path, which argument parsing skips; without it the first real word would
    // be lost.
    args.insert(args.begin(), "/usr/bin/velmora");
    headless.simulate_second_instance(std::move(args), "/home/u");
    // Lets the queued work run, so a test can read the events as soon as this returns.
    headless.pump();
  }
  // Joins the event's name and its payload as JSON, which is why text payloads appear in quotes in
  // the expected lists.
  std::vector<std::string> emitted() const {
    std::vector<std::string> out;
    for (auto& e : headless.events()) out.push_back(e.event + " " + e.payload.dump());
    return out;
  }
};

using Emitted = std::vector<std::string>;

TEST(DeepLinks, SecondLaunchWithoutArgumentsRevealsOnly) {
  Running r;
  // Hidden and minimised at once, so the reveal has to undo both and then set the focus.
  auto main = r.window("main", false);
  ASSERT_TRUE(main.minimize());
  r.second_launch({});
  EXPECT_TRUE(r.emitted().empty());
  EXPECT_TRUE(*main.is_visible());
  EXPECT_FALSE(*main.is_minimized());
  EXPECT_TRUE(*main.is_focused());
}

TEST(DeepLinks, SecondLaunchWithUrlSendsCliArgs) {
  Running r;
  r.window("main");
  r.second_launch({"--url", "https://v.example/watch?v=1"});
  EXPECT_EQ(r.emitted(), (Emitted{
                             "cli-args {\"url\":\"https://v.example/watch?v=1\",\"file\":null,\"input\":null,"
                             "\"summarize\":null}"}));
}

TEST(DeepLinks, AppLinkArrivesFromBothPaths) {
  Running r;
  r.window("main");
  r.second_launch({"velm://summarize?x=1"});
  // The second-instance handler and the deep-link listener each pass the link on; ordinary links
  // are not reduced to one event.
  EXPECT_EQ(r.emitted(), (Emitted{"deep-link-url \"velm://summarize?x=1\"", "deep-link-url \"velm://summarize?x=1\""}));
}

TEST(DeepLinks, ALinkWithNoContentWindowOpenOpensOneAndReachesIt) {
  Running r;
  r.window("velm-pet");
  r.second_launch({"velm://open/note?id=7"});
  ASSERT_TRUE(app_core::wait_for_content_window_creations(std::chrono::seconds(30)));
  r.headless.pump();
  auto labels = r.app().window_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "main-2"), 1) << "one window, not one per path";
  EXPECT_EQ(labels.size(), 2u);
  auto e = r.emitted();
  // Asks for at least one delivery and leaves the exact number open, since two paths carry the
  // link.
  EXPECT_GE(std::count(e.begin(), e.end(), "deep-link-url \"velm://open/note?id=7\""), 1);
}

TEST(DeepLinks, SignInCallbackDeliveredOnceAndNotLogged) {
  // Created before the instance, so the log of its start is captured too.
  LogCapture log;
  Running r;
  r.window("main");
  r.second_launch({"velmora-desktop://oauth/callback?code=SECRETCODE1&state=S7"});
  // Both paths see this link as well, but a code is good for one sign-in, so the second sighting
  // must be recognised and dropped.
  EXPECT_EQ(r.emitted(), (Emitted{"oauth-callback \"velmora-desktop://oauth/callback?code=SECRETCODE1&state=S7\""}));
  EXPECT_FALSE(log.contains("SECRETCODE1")) << log.text();
  EXPECT_FALSE(log.contains("S7")) << log.text();
  EXPECT_TRUE(log.contains("code=[redacted]"));

  // The same sign-in with a blank after it (the deep-link event trims it)
  // is still one callback.
  r.headless.clear_events();
  // One path sees the text with the blank and the other without it, so comparing the raw texts
  // would count two callbacks.
  r.second_launch({"velmora-desktop://oauth/callback?code=TRIMMED "});
  EXPECT_EQ(r.emitted().size(), 1u);

  // A different sign-in is a new callback.
  r.headless.clear_events();
  r.second_launch({"velmora-desktop://oauth/callback?code=OTHER"});
  EXPECT_EQ(r.emitted().size(), 1u);
}

TEST(DeepLinks, LandingWithoutResultEmitsNothing) {
  Running r;
  r.window("main");
  // The link has the landing form but carries no code, error or ticket. It uses up the whole
  // launch: even the --url beside it sends no cli-args.
  r.second_launch({"velmora-desktop://oauth/callback?state=1", "--url", "https://x"});
  EXPECT_TRUE(r.emitted().empty());
}

TEST(DeepLinks, VelmSchemeIsNoLandingLink) {
  Running r;
  r.window("main");
  r.second_launch({"velm://oauth/callback?code=abc"});
  auto e = r.emitted();
  // Despite its code this link is treated as an ordinary one and arrives twice, not once as a
  // sign-in would.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], "deep-link-url \"velm://oauth/callback?code=abc\"");
}

TEST(DeepLinks, SecondLaunchWithoutContentWindowStartsOneAndHandsItTheRequest) {
  LogCapture log;
  Running r;
  r.window("velm-pet");
  r.second_launch({"--url", "https://x"});
  ASSERT_TRUE(wait_for_content_window_creations(std::chrono::seconds(30)));
  EXPECT_TRUE(r.app().window("main-2"));
  // The request is held until main-2 exists and then delivered once; the pet window is no receiver
  // for it.
  EXPECT_EQ(r.emitted(),
            (Emitted{"cli-args {\"url\":\"https://x\",\"file\":null,\"input\":null,\"summarize\":null}"}));
  EXPECT_TRUE(log.contains("[SingleInstance] No content window available"));
}

TEST(DeepLinks, DeepLinkEventPayloads) {
  Running r;
  r.window("main");
  // Raises the plug-in's event directly, so only the listener is at work and each accepted link
  // gives one event.
  auto raise = [&](const nlohmann::ordered_json& payload) { r.app().emit_app_event(shell::kDeepLinkEvent, payload); };
  raise("velm://not-an-array");
  // One bad element spoils the whole list: the valid link in front of it is not sent either.
  raise(nlohmann::ordered_json::array({"velm://ok", 3}));
  raise(nlohmann::ordered_json::array({"velm://ok", "not a url"}));
  raise(nlohmann::ordered_json::array());
  EXPECT_TRUE(r.emitted().empty());

  // Of several valid links the first alone is used, with its scheme in lower case and the rest
  // unchanged.
  raise(nlohmann::ordered_json::array({"VELM://First", "velm://second"}));
  EXPECT_EQ(r.emitted(), (Emitted{"deep-link-url \"velm://First\""}));

  r.headless.clear_events();
  raise(nlohmann::ordered_json::array({"quintex://oauth/callback?error=denied"}));
  raise(nlohmann::ordered_json::array({"quintex://oauth/callback"}));
  EXPECT_EQ(r.emitted(), (Emitted{"oauth-callback \"quintex://oauth/callback?error=denied\""}));
}

TEST(DeepLinks, ADeepLinkWithNoContentWindowOpensOneAndReachesIt) {
  Running r;
  r.window("velm-pet");
  r.app().emit_app_event(shell::kDeepLinkEvent, nlohmann::ordered_json::array({"velm://x"}));
  // Raised without waiting for the window the first link asked for, so both must be kept and
  // handed over in order.
  r.app().emit_app_event(shell::kDeepLinkEvent, nlohmann::ordered_json::array({"velm://y"}));
  ASSERT_TRUE(app_core::wait_for_content_window_creations(std::chrono::seconds(30)));
  EXPECT_EQ(r.emitted(), (Emitted{"deep-link-url \"velm://x\"", "deep-link-url \"velm://y\""}));
  EXPECT_EQ(r.app().window_labels().size(), 2u) << "one new window for both links";
}

TEST(DeepLinks, OddSchemesOnASecondLaunch) {
  struct Case {
    std::string arg;
    Emitted expected;
  };
  // Builds the expected event through the JSON library, so special characters in the text are
  // escaped as in the real payload.
  const auto input = [](const std::string& text) {
    return "cli-args {\"url\":null,\"file\":null,\"input\":" + nlohmann::json(text).dump() + ",\"summarize\":null}";
  };
  // Where both paths react, the deep-link event stands before cli-args. The last entry begins with
  // a dash and is read as an unknown option, so it gives no event.
  const Case cases[] = {
      // Not ours: an ordinary input for the interface, never a link event.
      {"javascript:alert(1)", {input("javascript:alert(1)")}},
      {"file:///etc/passwd", {input("file:///etc/passwd")}},
      {"https://velmora-desktop.example/oauth/callback?code=1", {input("https://velmora-desktop.example/oauth/callback?code=1")}},
      // Our scheme in capitals: the deep-link plug-in reads schemes without
      // case, the link tests do not.
      {"VELM://x", {"deep-link-url \"velm://x\"", input("VELM://x")}},
      // A link with a line feed is no URL for the deep-link plug-in.
      {"velm://a\nb", {"deep-link-url \"velm://a\\nb\""}},
      // "velm:" without "//" is a URL of a configured scheme, but no
      // application link.
      {"velm:x", {"deep-link-url \"velm:x\"", input("velm:x")}},
      // A landing link of a brand whose scheme is not configured here.
      {"kovix://oauth/callback?code=K1", {"oauth-callback \"kovix://oauth/callback?code=K1\""}},
      {"-velm://x", {}},
  };
  for (const auto& c : cases) {
    // A fresh instance for each case keeps events and windows of one link out of the next
    // comparison.
    Running r;
    r.window("main");
    r.second_launch({c.arg});
    EXPECT_EQ(r.emitted(), c.expected) << c.arg;
    EXPECT_EQ(r.app().window_labels().size(), 1u) << c.arg;
  }
}

}  // namespace
