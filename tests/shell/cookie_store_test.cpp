// A web view's cookie store on the headless back end, owner windows and the
// handlers of one window's events.
#include <gtest/gtest.h>

#include "test_support.h"

using shell_test::HeadlessFixture;

namespace {

class CookieStoreTest : public ::testing::Test, public HeadlessFixture {};

TEST_F(CookieStoreTest, ReadsForAnAddressMatchHostPathAndSecureFlag) {
  ASSERT_TRUE(headless.app().create_window("login", shell::WindowConfig{}));
  auto window = *headless.app().window("login");
  EXPECT_TRUE(window.cookies()->empty());
  // The fields are name, value and domain, then optionally path and the secure flag. A domain with
  // a leading dot covers its subdomains too, one without it a single host.
  headless.set_cookies("login", {{"wide", "1", ".example.com"},
                                 {"host", "2", "www.example.com"},
                                 {"secure", "3", ".example.com", "/", true},
                                 {"deep", "4", ".example.com", "/account"},
                                 {"other", "5", ".notexample.com"}});
  EXPECT_EQ(window.cookies()->size(), 5u);
  const struct {
    std::string url;
    std::vector<std::string> names;
  } cases[] = {
      {"https://www.example.com/", {"wide", "host", "secure"}},
      {"http://www.example.com/", {"wide", "host"}},
      {"https://example.com/account/settings", {"wide", "secure", "deep"}},
      {"https://sub.www.example.com:8443/x?y", {"wide", "secure"}},
      {"https://EXAMPLE.com", {"wide", "secure"}},
      {"https://evil-example.com/", {}},
  };
  for (const auto& c : cases) {
    auto got = window.cookies_for_url(c.url);
    ASSERT_TRUE(got) << c.url;
    std::vector<std::string> names;
    for (const auto& cookie : *got) names.push_back(cookie.name);
    // Names are compared in order, so matches must come back in the order of the store.
    EXPECT_EQ(names, c.names) << c.url;
  }
  EXPECT_FALSE(window.cookies_for_url("about:blank"));
  headless.inject_failure("login", "cookies", "store busy");
  EXPECT_EQ(window.cookies().error(), "store busy");
  EXPECT_TRUE(window.cookies_for_url("https://example.com/"));
  // A window object can be made for a label that is not open; the error appears when it is used.
  EXPECT_FALSE(shell::Window(headless.app(), "gone").cookies());
}

TEST_F(CookieStoreTest, OwnersMustBeOpenAndWindowHandlersEndWithTheWindow) {
  ASSERT_TRUE(headless.start());
  shell::WindowConfig owned;
  owned.parent = "main";
  // The parent is looked up at creation. The same configuration succeeds below once main is open.
  auto refused = headless.app().create_window("child", owned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "parent window `main` not found");
  ASSERT_TRUE(headless.app().create_window("main", shell::WindowConfig{}));
  ASSERT_TRUE(headless.app().create_window("child", owned));

  std::vector<shell::WindowEvent::Kind> seen;
  headless.app().on_window_event("child", [&](const shell::WindowEvent& e) { seen.push_back(e.kind); });
  headless.user_close("child");
  headless.pump();
  EXPECT_FALSE(headless.app().window("child"));
  ASSERT_FALSE(seen.empty());
  // Destroyed has to be the last event, so a handler can treat it as the end.
  EXPECT_EQ(seen.back(), shell::WindowEvent::Kind::Destroyed);
  // A new window under the same label starts without the old handlers.
  const auto before = seen.size();
  ASSERT_TRUE(headless.app().create_window("child", owned));
  headless.user_close("child");
  headless.pump();
  EXPECT_EQ(seen.size(), before);
}

}  // namespace
