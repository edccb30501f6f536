// The menu label table and the menu language.
//
// The labels of the menu bar and the tray menu come from one table of texts
// in 17 locales (menu_i18n.json, compiled in), parsed once on first use.
// Lookups take the locale's text, else the English text, else empty text;
// helpers fill the "{}" placeholder and add keyboard mnemonics ("&" before the
// access letter). Any language tag or locale name maps to one of the codes.
// All functions are safe to call from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

namespace app_core::menu {

inline constexpr std::array<std::string_view, 17> kMenuLocales = {
    "en", "zh", "zh-TW", "ja", "ko", "de", "fr", "it", "pl", "id", "es", "pt", "tr", "hi", "ru", "th", "vi"};

using MenuTexts = std::unordered_map<std::string, std::string>;
using MenuI18nTable = std::unordered_map<std::string, MenuTexts>;

// The parsed table, built once per process; a table that does not parse
// stops the program ("menu_i18n.json is valid JSON").
const MenuI18nTable& menu_i18n_table();
// The embedded JSON text (generated from menu_i18n.json).
std::string_view menu_i18n_json();

// The texts of one locale and the English texts; either may be absent.
struct MenuTextTables {
  const MenuTexts* locale = nullptr;
  const MenuTexts* english = nullptr;
};

// Looked up by exact code ("zh-tw" finds nothing).
MenuTextTables menu_locale_tables(std::string_view locale);
// The locale's text when it holds the key, else the English text, else "".
std::string_view menu_text(const MenuTextTables& tables, std::string_view key);
// `menu_text` with every "{}" replaced by `arg`.
std::string menu_text_with_arg(const MenuTextTables& tables, std::string_view key, std::string_view arg);
// `insert_menu_mnemonic` of the text, followed by "...".
std::string menu_text_with_mnemonic(const MenuTextTables& tables, std::string_view key, char32_t letter);
// "&" before the first character equal to `letter` (ASCII letters compared
// without case), else the label followed by "(&<LETTER>)".
std::string insert_menu_mnemonic(std::string_view label, char32_t letter);
// Every "{}" replaced by `arg`, scanning left to right without overlap.
std::string replace_placeholder(std::string_view text, std::string_view arg);

// One of `kMenuLocales` for any text: trimmed, "_" to "-", ASCII lower case;
// the part before the first "-", "." or "@" decides; Chinese goes to "zh-TW"
// for Hant/TW/HK/MO, "in" counts as "id"; anything else is "en".
std::string_view normalize_menu_locale(std::string_view text);
// The user's display language as the system reports it: on Linux the first
// set one of LC_ALL, LC_MESSAGES and LANG; empty when none is set.
std::string system_locale_name();
// `normalize_menu_locale` of `system_locale_name`; "en" when there is none.
std::string_view current_menu_locale();

}  // namespace app_core::menu
