/*
 * Turns the embedded JSON labels into ready menu text and picks the menu language from the
 * environment. The JSON becomes one read-only table on first use, and lookups hand out pointers
 * and views into it. A caller takes a locale code, gets that locale's texts together with the
 * English ones, and then asks for a key, optionally with an argument or an access letter worked
 * in.
 */
#include "app_core/menu/menu_i18n.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "text/utf8.h"

namespace app_core::menu {
namespace {

char32_t ascii_fold(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

MenuI18nTable parse_table() {
  MenuI18nTable table;
  try {
    auto json = nlohmann::json::parse(menu_i18n_json());
    if (!json.is_object()) throw std::runtime_error("not an object");
    for (auto& [locale, texts] : json.items()) {
      if (!texts.is_object()) throw std::runtime_error("not an object");
      auto& map = table[locale];
      // A text that is not a string throws here and ends in the abort below, just like malformed
      // JSON.
      for (auto& [key, text] : texts.items()) map.emplace(key, text.get<std::string>());
    }
  } catch (const std::exception&) {
    std::fputs("menu_i18n.json is valid JSON\n", stderr);
    std::abort();  // a defect of the build, never of the user's data
  }
  return table;
}

}  // namespace

const MenuI18nTable& menu_i18n_table() {
  static const MenuI18nTable table = parse_table();  // thread-safe one-time init
  return table;
}

MenuTextTables menu_locale_tables(std::string_view locale) {
  const auto& table = menu_i18n_table();
  MenuTextTables tables;
  if (table.empty()) return tables;
  if (auto it = table.find(std::string(locale)); it != table.end()) tables.locale = &it->second;
  if (auto it = table.find("en"); it != table.end()) tables.english = &it->second;
  return tables;
}

// The view points into the texts map and stays valid as long as that map does; for maps from
// menu_locale_tables that is until the process exits.
std::string_view menu_text(const MenuTextTables& tables, std::string_view key) {
  std::string k(key);
  for (const MenuTexts* texts : {tables.locale, tables.english}) {
    if (!texts) continue;
    if (auto it = texts->find(k); it != texts->end()) return it->second;
  }
  return {};
}

std::string replace_placeholder(std::string_view text, std::string_view arg) {
  std::string out;
  out.reserve(text.size() + arg.size());
  std::size_t pos = 0;
  // The scan continues behind each placeholder of the source text, so a "{}" inside arg is not
  // expanded again. "{} of {}" with "3" gives "3 of 3".
  while (true) {
    auto found = text.find("{}", pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append(arg);
    pos = found + 2;
  }
  out.append(text.substr(pos));
  return out;
}

std::string menu_text_with_arg(const MenuTextTables& tables, std::string_view key, std::string_view arg) {
  return replace_placeholder(menu_text(tables, key), arg);
}

std::string insert_menu_mnemonic(std::string_view label, char32_t letter) {
  const char32_t wanted = ascii_fold(letter);
  for (std::size_t i = 0; i < label.size();) {
    std::size_t start = i;
    // decode moves i past the character it reads, so start keeps the byte position where the
    // ampersand belongs: "Open File" with 'f' gives "Open &File".
    if (ascii_fold(text::utf8::decode(label, i)) == wanted) {
      std::string out(label.substr(0, start));
      out += '&';
      out.append(label.substr(start));
      return out;
    }
  }
  // A label without the letter gets it appended: "Datei" with 'x' becomes "Datei(&X)", and an
  // empty label becomes "(&X)".
  std::string out(label);
  out += "(&";
  text::utf8::append(out, (letter >= 'a' && letter <= 'z') ? letter - ('a' - 'A') : letter);
  out += ')';
  return out;
}

std::string menu_text_with_mnemonic(const MenuTextTables& tables, std::string_view key, char32_t letter) {
  return insert_menu_mnemonic(menu_text(tables, key), letter) + "...";
}

std::string_view normalize_menu_locale(std::string_view text) {
  std::string norm(text::utf8::trim(text));
  for (auto& c : norm) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  std::string_view base(norm);
  base = base.substr(0, base.find_first_of("-.@"));
  if (base == "zh") {
    // "zh_HK.UTF-8" has become "zh-hk.utf-8" by now and matches "-hk"; "zh-cn" matches none of the
    // marks and stays "zh".
    for (const char* mark : {"hant", "-tw", "-hk", "-mo"}) {
      if (norm.find(mark) != std::string::npos) return "zh-TW";
    }
    return "zh";
  }
  if (base == "in") base = "id";
  for (auto code : kMenuLocales) {
    // Returns the constant's view and not base, which may point into the local norm and would
    // dangle after the return.
    if (code == base) return code;
  }
  return "en";
}

std::string system_locale_name() {
  // The user's ordered list of display languages first (its first entry),
  // then the POSIX precedence for the language of messages.
  if (const char* languages = std::getenv("LANGUAGE"); languages && *languages) {
    std::string_view list(languages);
    while (!list.empty()) {
      auto colon = list.find(':');
      auto first = list.substr(0, colon);
      // Blank entries are passed over, so ":de:en" gives "de".
      if (!text::utf8::trim(first).empty()) return std::string(first);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return value;
  }
  return {};
}

std::string_view current_menu_locale() {
  auto name = system_locale_name();
  if (name.empty()) return "en";
  return normalize_menu_locale(name);
}

}  // namespace app_core::menu
