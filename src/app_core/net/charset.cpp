/*
 * Turns the bytes of a response body into UTF-8 text. A byte-order mark decides first, then the
 * charset parameter of the Content-Type, which is looked up in a table of web labels to find an
 * ICU converter. ICU decodes to UTF-16, which is then written out as UTF-8. When the label leads
 * to no converter, the body is read as UTF-8 with bad sequences replaced.
 */
#include "app_core/net/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "text/utf8.h"
#include "text/ascii.h"
#include "text/trim.h"

namespace app_core::net {
namespace {


// WHATWG labels whose decoder differs from the name ICU gives the label.
const char* icu_name_for_label(const std::string& label) {
  struct Alias {
    const char* label;
    const char* icu;
  };
  // Labels are in lower case and compared exactly, so the caller must lower-case first, as
  // charset_of does. Several map to a wider encoding: "iso-8859-1" goes to windows-1252, where
  // byte 0x80 is the euro sign and not a control character.
  static constexpr Alias kAliases[] = {
      {"utf-8", "UTF-8"},           {"utf8", "UTF-8"},           {"unicode-1-1-utf-8", "UTF-8"},
      {"utf-16le", "UTF-16LE"},     {"utf-16", "UTF-16LE"},      {"unicode", "UTF-16LE"},
      {"ucs-2", "UTF-16LE"},        {"utf-16be", "UTF-16BE"},    {"unicodefffe", "UTF-16BE"},
      {"us-ascii", "windows-1252"}, {"ascii", "windows-1252"},   {"iso-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},   {"l1", "windows-1252"},      {"iso8859-1", "windows-1252"},
      {"cp1252", "windows-1252"},   {"windows-1252", "windows-1252"},
      {"gbk", "GB18030"},           {"gb2312", "GB18030"},       {"x-gbk", "GB18030"},
      {"chinese", "GB18030"},       {"csgb2312", "GB18030"},     {"gb_2312-80", "GB18030"},
      {"gb18030", "GB18030"},       {"big5", "Big5-HKSCS"},      {"big5-hkscs", "Big5-HKSCS"},
      {"x-x-big5", "Big5-HKSCS"},   {"shift_jis", "windows-31j"}, {"sjis", "windows-31j"},
      {"windows-31j", "windows-31j"}, {"x-sjis", "windows-31j"}, {"euc-jp", "EUC-JP"},
      {"euc-kr", "windows-949"},    {"ks_c_5601-1987", "windows-949"}, {"iso-2022-jp", "ISO-2022-JP"},
      {"koi8-r", "KOI8-R"},         {"koi8-u", "KOI8-U"},        {"windows-1251", "windows-1251"},
      {"cp1251", "windows-1251"},   {"iso-8859-2", "ISO-8859-2"}, {"iso-8859-5", "ISO-8859-5"},
      {"iso-8859-15", "ISO-8859-15"}, {"windows-1250", "windows-1250"}, {"windows-1256", "windows-1256"},
      {"windows-874", "windows-874"}, {"tis-620", "windows-874"},
  };
  for (const auto& a : kAliases)
    if (label == a.label) return a.icu;
  return nullptr;
}

struct ConverterFree {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes with ICU; none when ICU has no converter for the name.
std::optional<std::string> icu_decode(std::string_view bytes, const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterFree> conv(ucnv_open(name, &status));
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // ICU calls return at once when status already holds a failure, so it is cleared before each
  // one; a failure to set the substitute therefore does not stop the decoding.
  status = U_ZERO_ERROR;
  static const UChar kReplacement[] = {0xFFFD};
  ucnv_setSubstString(conv.get(), kReplacement, 1, &status);
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // To UTF-16 then UTF-8 (replacement for unpaired surrogates).
  std::u16string wide;
  wide.resize(bytes.size() * 2 + 16);
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  std::size_t used = 0;
  for (;;) {
    UChar* dst = reinterpret_cast<UChar*>(wide.data()) + used;
    UChar* dst_end = reinterpret_cast<UChar*>(wide.data()) + wide.size();
    status = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &dst, dst_end, &src, src_end, nullptr, true, &status);
    used = static_cast<std::size_t>(dst - reinterpret_cast<UChar*>(wide.data()));
    // ICU has moved src past what it converted, so after growing the buffer the loop resumes at
    // used. dst is worked out anew each turn because resizing may move the storage.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      wide.resize(wide.size() * 2);
      continue;
    }
    break;
  }
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  out.reserve(used);
  for (std::size_t i = 0; i < used; ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < used && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    text::utf8::append(out, c);
  }
  return out;
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  // Starts at the first semicolon, so the media type itself is not taken for a parameter.
  std::size_t i = content_type.find(';');
  while (i != std::string_view::npos) {
    std::size_t next = content_type.find(';', i + 1);
    std::string_view param =
        content_type.substr(i + 1, next == std::string_view::npos ? std::string_view::npos : next - i - 1);
    auto eq = param.find('=');
    if (eq != std::string_view::npos && text::ascii_lower(text::trim(param.substr(0, eq))) == "charset") {
      std::string value = text::ascii_lower(text::trim(param.substr(eq + 1)));
      // For Charset="GBK" the value is already in lower case and loses its quotes here, giving
      // gbk. The size test keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // An empty charset ends the search; a later charset parameter is not consulted.
      if (value.empty()) return std::nullopt;
      return value;
    }
    i = next;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // A body shorter than the mark compares unequal, since substr stops at the body's end.
  auto starts = [&](std::string_view bom) { return body.substr(0, bom.size()) == bom; };
  if (starts("\xEF\xBB\xBF")) return text::utf8::lossy(body.substr(3));
  if (starts("\xFF\xFE")) return icu_decode(body.substr(2), "UTF-16LE").value_or(std::string());
  if (starts("\xFE\xFF")) return icu_decode(body.substr(2), "UTF-16BE").value_or(std::string());
  if (content_type) {
    if (auto label = charset_of(*content_type)) {
      const char* name = icu_name_for_label(*label);
      // An unknown label, or a name ICU cannot open, falls through to the UTF-8 reading below and
      // is not an error.
      if (name && std::string_view(name) != "UTF-8")
        if (auto text = icu_decode(body, name)) return *text;
    }
  }
  return text::utf8::lossy(body);
}

}  // namespace app_core::net
