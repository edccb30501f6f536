#include "app_core/deep_links.h"

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app_core/content_windows.h"
#include "app_core/feature_rules.h"
#include "app_core/managed_states.h"
#include "records/record.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "shell/event.h"
#include "text/lines.h"

namespace app_core {
namespace {

constexpr std::string_view kTarget = "app_core";
constexpr std::string_view kAcceptedSchemes[] = {"velmora-desktop", "quintex", "kovix", "marbleo"};
constexpr std::string_view kCallbackPath = "oauth/callback";
// A second report of the same sign-in link within this time is the same
// sign-in reaching us twice (deep-link plug-in and second launch).
constexpr auto kOAuthRepeatWindow = std::chrono::seconds(30);

// Sign-in links delivered lately; a managed state of the application,
// registered with the deep-link listener.
struct DeliveredSignIns {
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> seen;
};

std::string lower_scheme(std::string_view link) {
  std::string out(link);
  auto colon = out.find(':');
  for (std::size_t i = 0; i < colon && i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// False when the same sign-in link was delivered within the repeat window.
bool first_delivery_of_callback(const shell::App& app, std::string_view link) {
  auto delivered = app.try_state<DeliveredSignIns>();
  if (!delivered) return true;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(delivered->mutex);
  auto& seen = delivered->seen;
  for (auto it = seen.begin(); it != seen.end();)
    it = now - it->second > kOAuthRepeatWindow ? seen.erase(it) : std::next(it);
  // Both paths must name the same sign-in alike: the deep-link event carries
  // the parsed form (blanks around it trimmed, scheme in lower case), a
  // second launch the argument as it was given.
  return seen.emplace(parse_absolute_url(link).value_or(lower_scheme(link)), now).second;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += logging::quoted(rules::redact_for_log(items[i]));
  }
  return out + "]";
}

std::string debug_option(const std::optional<std::string>& v) {
  return v ? "Some(" + logging::quoted(rules::redact_for_log(*v)) + ")" : "None";
}

records::Json cli_args_payload(const cli::CliArgs& args) {
  records::Json out = records::Json::object();
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    out[key] = v ? records::Json(*v) : records::Json(nullptr);
  };
  put("url", args.url);
  put("file", args.file);
  put("input", args.input);
  put("summarize", args.summarize);
  return out;
}

void emit_logged(const shell::Window& window, const char* event, const records::Json& payload) {
  if (auto sent = window.emit(event, payload); !sent)
    logging::error(kTarget, "[SingleInstance] Failed to emit {}: {}", event, sent.error());
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

bool is_app_deep_link_scheme(std::string_view scheme) {
  for (auto s : kAcceptedSchemes)
    if (scheme == s) return true;
  return false;
}

bool is_app_deep_link(std::string_view text) {
  auto sep = text.find("://");
  if (sep == 0) return false;
  auto scheme = text.substr(0, sep);  // all of it when there is no "://"
  return is_app_deep_link_scheme(scheme) || scheme == "velm";
}

bool is_oauth_landing_link(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || !is_app_deep_link_scheme(text.substr(0, sep))) return false;
  auto rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest == kCallbackPath;
}

bool is_oauth_callback_query(std::string_view text) {
  auto q = text.find('?');
  if (q == std::string_view::npos) return false;
  for (auto field : text::split_fields(text.substr(q + 1), '&')) {
    if (field.rfind("code=", 0) == 0 || field.rfind("error=", 0) == 0 || field.rfind("ticket=", 0) == 0) return true;
  }
  return false;
}

std::optional<std::string> parse_absolute_url(std::string_view text) {
  // Leading and trailing blanks and control characters are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return std::nullopt;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  return lower_scheme(text);
}

void on_second_instance(const shell::App& app, const std::vector<std::string>& args, const std::string&) {
  logging::info(kTarget, "[SingleInstance] New instance attempted with args: {}", debug_list(args));
  auto window = reveal_or_recreate_content_window(app);
  if (window)
    logging::info(kTarget, "[SingleInstance] Content window `{}` focused", window->label());
  else
    logging::error(kTarget, "[SingleInstance] No content window available");
  // With none open, one is being created: what this launch brings waits for it.
  auto send = [&](const char* event, records::Json payload) {
    if (window)
      emit_logged(*window, event, payload);
    else
      hold_for_content_window(app, event, std::move(payload));
  };

  for (const auto& arg : args) {
    if (is_oauth_landing_link(arg)) {
      if (!is_oauth_callback_query(arg)) {
        logging::info(kTarget, "[SingleInstance] OAuth landing page returned to app: {}", rules::redact_for_log(arg));
        return;
      }
      logging::info(kTarget, "[SingleInstance] Found OAuth callback URL: {}", rules::redact_for_log(arg));
      if (first_delivery_of_callback(app, arg)) send("oauth-callback", records::Json(arg));
      return;
    }
    if (is_app_deep_link(arg)) {
      logging::info(kTarget, "[SingleInstance] Found deep link URL: {}", rules::redact_for_log(arg));
      send("deep-link-url", records::Json(arg));
      return;
    }
  }

  auto parsed = parse_gui_args(args);
  if (parsed.empty()) return;
  logging::info(kTarget, "[SingleInstance] CLI args: url={}, file={}, input={}, summarize={}", debug_option(parsed.url),
                debug_option(parsed.file), debug_option(parsed.input), debug_option(parsed.summarize));
  send("cli-args", cli_args_payload(parsed));
}

void on_deep_link(const shell::App& app, const shell::Event& event) {
  const auto& payload = event.payload;
  if (!payload.is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : payload) {
    if (!item.is_string()) return;
    auto url = parse_absolute_url(item.template get<std::string>());
    if (!url) return;
    links.push_back(std::move(*url));
  }
  logging::info(kTarget, "Received deep link URLs: {}", debug_list(links));
  if (links.empty()) return;
  const std::string& link = links.front();
  if (is_oauth_landing_link(link)) {
    if (!is_oauth_callback_query(link)) {
      logging::info(kTarget, "OAuth landing page returned to app: {}", rules::redact_for_log(link));
      return;
    }
    logging::info(kTarget, "Processing OAuth callback: {}", rules::redact_for_log(link));
    if (!find_content_window(app)) {
      // Nothing receives it here; the second launch's path may still deliver it.
      emit_to_content_window_if_open(app, "oauth-callback", link);
      return;
    }
    if (first_delivery_of_callback(app, link)) emit_to_content_window_if_open(app, "oauth-callback", link);
    return;
  }
  // With no content window open, one is created and receives the link.
  emit_to_content_window(app, "deep-link-url", link);
}

void listen_for_deep_links(const shell::App& app) {
  app.manage(std::make_shared<DeliveredSignIns>());
  // A weak handle: the listener lives inside the application it reports to.
  std::weak_ptr<shell::AppCore> weak = app.core();
  app.listen(shell::kDeepLinkEvent, [weak](const shell::Event& event) {
    if (auto core = weak.lock()) on_deep_link(shell::App(core), event);
  });
}

cli::CliArgs parse_gui_args(const std::vector<std::string>& args) {
  cli::CliArgs out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::optional<std::string>* slot = nullptr;
    if (word == "-u" || word == "--url") slot = &out.url;
    else if (word == "-f" || word == "--file") slot = &out.file;
    else if (word == "summarize") slot = &out.summarize;
    if (slot) {
      if (i + 1 < args.size()) *slot = args[++i];
      continue;
    }
    if (!out.input && (word.empty() || word[0] != '-')) out.input = word;
  }
  return out;
}

}  // namespace app_core
