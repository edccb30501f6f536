// The label table, the locale normalisation and the label forms.
#include "app_core/menu/menu_i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "app_core/menu/menu_actions.h"

using namespace app_core::menu;

namespace {

TEST(MenuI18nTable, EveryLocaleHoldsTheSameKeysWithPlaceholdersOnlyWhereExpected) {
  const auto& table = menu_i18n_table();
  ASSERT_EQ(table.size(), kMenuLocales.size());
  const auto& en = table.at("en");
  ASSERT_EQ(en.size(), 56u);
  const std::set<std::string> with_placeholder = {"about", "hide_app", "quit_app"};
  for (auto code : kMenuLocales) {
    SCOPED_TRACE(std::string(code));
    auto it = table.find(std::string(code));
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second.size(), 56u);
    for (const auto& [key, english] : en) {
      auto text = it->second.find(key);
      ASSERT_NE(text, it->second.end()) << key;
      std::size_t count = 0;
      for (auto pos = text->second.find("{}"); pos != std::string::npos; pos = text->second.find("{}", pos + 2))
        ++count;
      EXPECT_EQ(count, with_placeholder.count(key)) << key << ": " << text->second;
      EXPECT_EQ(text->second.find('&'), std::string::npos) << key;
      EXPECT_FALSE(text->second.empty()) << key;
    }
  }
  EXPECT_EQ(en.at("open_folder"), "Watch Folder");
  EXPECT_EQ(en.at("audio_extract"), "Speech to Text");
  EXPECT_EQ(en.at("maximize"), "Zoom");
  EXPECT_EQ(table.at("zh").at("menu_file"), "文件");
  EXPECT_EQ(table.at("zh-TW").at("menu_file"), "檔案");
  EXPECT_EQ(table.at("ja").at("about"), "{} について");
}

TEST(MenuI18nTable, ConcurrentFirstUseSeesOneTable) {
  std::vector<const MenuI18nTable*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &menu_i18n_table(); });
  for (auto& t : threads) t.join();
  for (auto* t : seen) EXPECT_EQ(t, seen[0]);
}

TEST(MenuLocale, NormalisationTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-US", "en"},       {"EN_us", "en"},        {"  en \t", "en"},      {"pt-BR", "pt"},
      {"de_DE.UTF-8", "de"}, {"fr_FR.UTF-8", "fr"},  {"in-ID", "id"},        {"in", "id"},
      {"zh-CN", "zh"},       {"zh-Hans-CN", "zh"},   {"zh_CN.UTF-8", "zh"},  {"zh-SG", "zh"},
      {"ZH", "zh"},          {"zh", "zh"},           {"zh-TW", "zh-TW"},     {"zh_TW", "zh-TW"},
      {"zh-Hant", "zh-TW"},  {"zh-Hant-CN", "zh-TW"}, {"zh-HK", "zh-TW"},    {"zh_HK", "zh-TW"},
      {"zh-MO", "zh-TW"},    {"zh.tw", "zh"},        {"fil-PH", "en"},       {"nb-NO", "en"},
      {"C", "en"},           {"POSIX", "en"},        {"", "en"},             {"xx", "en"},
      {"klingon", "en"},     {"ja_JP.eucJP", "ja"},  {"sr_RS@latin", "en"},  {"ru_RU@euro", "ru"},
      {"\u3000vi-VN\u00A0", "vi"}, {"zh-TW", "zh-TW"}, {"ko", "ko"},         {"hi_IN", "hi"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_menu_locale(in), out) << '"' << in << '"';
  for (auto code : kMenuLocales) EXPECT_EQ(normalize_menu_locale(code), code);
}

TEST(MenuLocale, SystemLocaleFollowsPosixPrecedence) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, "en"},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", "de"},
      {nullptr, nullptr, "ja_JP.UTF-8", "de_DE.UTF-8", "ja"},
      {nullptr, "zh_TW.UTF-8", "ja_JP.UTF-8", "de_DE.UTF-8", "zh-TW"},
      {nullptr, "", "", "es_ES", "es"},  // empty values count as unset
      {nullptr, nullptr, nullptr, "C.UTF-8", "en"},
      // The user's ordered list of display languages comes first.
      {"fr_FR:de", "zh_TW.UTF-8", nullptr, "de_DE.UTF-8", "fr"},
      {":ja:de", nullptr, nullptr, "de_DE.UTF-8", "ja"},
      {"", nullptr, nullptr, "de_DE.UTF-8", "de"},
      {":::", nullptr, nullptr, "es_ES", "es"},
  };
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(current_menu_locale(), c.expected) << (c.lang ? c.lang : "(none)");
  }
  ::unsetenv("LANGUAGE");
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  EXPECT_EQ(feedback_url(), kChineseFeedbackUrl);
  ::setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(feedback_url(), kFeatureRequestsUrl);
}

TEST(MenuLabels, MnemonicPlacementAndSuffix) {
  const std::tuple<const char*, char32_t, const char*> cases[] = {
      {"File", 'F', "&File"},
      {"Open File", 'O', "&Open File"},
      {"Switch Route", 'R', "Switch &Route"},
      {"Exit", 'X', "E&xit"},
      {"Zoom Out", 'O', "Z&oom Out"},  // only the first match
      {"Settings", 'P', "Settings(&P)"},
      {"Datei", 'f', "Datei(&F)"},
      {"文件", 'F', "文件(&F)"},
      {"A&B", 'B', "A&&B"},  // an existing "&" is copied
      {"Datei", '7', "Datei(&7)"},
      {"Datei", U'é', "Datei(&é)"},
      {"Édition", U'É', "&Édition"},
      {"", 'F', "(&F)"},
  };
  for (auto [label, letter, expected] : cases) EXPECT_EQ(insert_menu_mnemonic(label, letter), expected) << label;
}

TEST(MenuLabels, LookupsFallBackToEnglishThenEmpty) {
  auto zh = menu_locale_tables("zh");
  EXPECT_EQ(menu_text(zh, "menu_file"), "文件");
  EXPECT_EQ(menu_text_with_mnemonic(zh, "open_file", 'O'), "打开文件(&O)...");
  auto lower = menu_locale_tables("zh-tw");  // codes are looked up exactly
  EXPECT_EQ(lower.locale, nullptr);
  EXPECT_EQ(menu_text(lower, "menu_file"), "File");
  EXPECT_EQ(menu_text(zh, "no_such_key"), "");
  EXPECT_EQ(menu_text_with_mnemonic(zh, "no_such_key", 'F'), "(&F)...");
  EXPECT_EQ(menu_text_with_arg(menu_locale_tables("ja"), "about", "Velmora"), "Velmora について");
  EXPECT_EQ(replace_placeholder("{}-{}", "x"), "x-x");
  EXPECT_EQ(replace_placeholder("{{}}", "x"), "{x}");
  EXPECT_EQ(replace_placeholder("none", "x"), "none");

  // A locale map that lacks a key falls back by presence, not by content.
  MenuTexts partial = {{"menu_file", ""}};
  MenuTextTables tables{&partial, menu_locale_tables("en").english};
  EXPECT_EQ(menu_text(tables, "menu_file"), "");
  EXPECT_EQ(menu_text(tables, "menu_edit"), "Edit");
}

TEST(MenuActions, FeedbackFormFollowsTheCulture) {
  const std::pair<const char*, bool> cases[] = {
      {"zh-TW", true}, {"zh-HK", true}, {"zh_CN.UTF-8", true}, {"", false}, {"en-US", false}, {"ZH-CN", false}};
  for (auto [culture, chinese] : cases) {
    EXPECT_EQ(feedback_url_for_culture(culture), chinese ? kChineseFeedbackUrl : kFeatureRequestsUrl) << culture;
  }
}

}  // namespace
