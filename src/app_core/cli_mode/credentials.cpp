/*
 * Finds the credentials of a run, turns them into request headers, and saves or displays an API
 * token. `resolve_api_auth` tries the environment, then the settings file, and yields an `ApiAuth`
 * that `apply_auth_headers` and `auth_header_problem` both branch on, so a new kind of credential
 * needs handling in both. `save_api_token` writes the key that `api_auth_from_settings_text` looks
 * at first, so a saved token outranks a desktop session but not a usable VELM_API_TOKEN. Unusable
 * sources are passed over silently; `print_no_auth_help` is where a broken settings file gets
 * explained.
 */
#include "app_core/cli_mode/credentials.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "app_core/cli_mode/paths.h"
#include "app_core/cli_shim.h"
#include "text/utf8.h"
#include "platform/regular_file.h"
#include "platform/system.h"
#include "shell/store.h"

namespace app_core::cli_mode {
namespace {

using Json = nlohmann::ordered_json;

// Code points of valid UTF-8; every other byte counts as one.
std::vector<std::string_view> characters(std::string_view text) {
  // The pieces are views into `text`, which must outlive them.
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 masked with 0xE0 is 0xC0, so two bytes. A stray
    // continuation byte matches no pattern and counts as one.
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + n > text.size()) n = 1;
    // A missing continuation byte sets the length back to 1, which also ends this loop, so only
    // the lead byte is taken and the scan resumes right after it.
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) n = 1;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

ApiAuth api_auth_from_settings_text(std::string_view text) {
  Json settings = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (settings.is_discarded() || !settings.is_object()) return NoAuth{};
  // An empty or non-string token is not an error: the search goes on to the desktop session.
  if (auto it = settings.find("VelmoraApiToken");
      it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return ApiToken{it->get<std::string>()};
  }
  auto app = settings.find("VelmoraApp");
  if (app == settings.end() || !app->is_string()) return NoAuth{};
  // The session is JSON stored as text inside a JSON string, so it needs a second parse of its
  // own.
  Json session = Json::parse(app->get_ref<const std::string&>(), nullptr, false);
  if (session.is_discarded() || !session.is_object()) return NoAuth{};
  auto access = session.find("access_token");
  if (access == session.end() || !access->is_string()) return NoAuth{};
  DesktopSession out{access->get<std::string>(), {}};
  if (auto refresh = session.find("refresh_token"); refresh != session.end() && refresh->is_string())
    out.refresh_token = refresh->get<std::string>();
  return out;
}

ApiAuth resolve_api_auth() {
  // A variable that is empty or not valid UTF-8 counts as unset, and the settings file is tried.
  if (const char* env = std::getenv("VELM_API_TOKEN"); env && *env && !text::utf8::first_fault(env)) {
    return ApiToken{env};
  }
  auto path = desktop_settings_path();
  if (!path) return NoAuth{};
  auto file = platform::read_regular_file(*path, kMaxSettingsFileBytes);
  if (!file.ok()) return NoAuth{};
  return api_auth_from_settings_text(file.bytes);
}

// With `NoAuth` only the client type is added. A session adds both of its headers, the refresh one
// even when that token is empty.
void apply_auth_headers(net::Headers& headers, const ApiAuth& auth) {
  headers.push_back({"x-client-type", "velm-cli"});
  if (const auto* token = std::get_if<ApiToken>(&auth)) {
    headers.push_back({"x-api-token", token->token});
  } else if (const auto* session = std::get_if<DesktopSession>(&auth)) {
    headers.push_back({"x-access-token", session->access_token});
    headers.push_back({"x-refresh-token", session->refresh_token});
  }
}

std::optional<std::string> auth_header_problem(const ApiAuth& auth) {
  net::Headers headers;
  // Builds the headers through the same function a request uses, so the check sees exactly what
  // would be sent.
  apply_auth_headers(headers, auth);
  if (!net::check_request_headers(headers)) return std::nullopt;
  const auto settings = desktop_settings_path();
  const std::string file = settings ? settings->string() : std::string("the settings file");
  constexpr const char* kWhy =
      " contains characters that cannot be sent in a request header (a line break or another control "
      "character)";
  if (const auto* token = std::get_if<ApiToken>(&auth)) {
    // The variable wins over the file when it is usable (resolve_api_auth).
    const char* env = std::getenv("VELM_API_TOKEN");
    // `ApiToken` does not record its source, so it is worked out by comparison. When the variable
    // and the file hold the same token the variable is named, as it is the one in use.
    if (env && *env && !text::utf8::first_fault(env) && token->token == env)
      return std::string("the API token in VELM_API_TOKEN") + kWhy + "; set it again without them.";
    return "the API token in " + file + kWhy + "; save it again without them (`velm auth login`).";
  }
  // `NoAuth` adds no token that could fail the check, so a desktop session is what remains here.
  return "the desktop session in " + file + kWhy + "; log in again in Velmora Desktop.";
}

runtime::Result<void> save_api_token(std::string_view token) {
  auto path = desktop_settings_path();
  if (!path) return runtime::Err("Cannot determine settings path");
  // The callback changes this one key in the settings the store has read; the other keys pass
  // through it untouched.
  auto updated = shell::update_store_file(*path, [&](Json& settings) { settings["VelmoraApiToken"] = token; });
  if (updated) return {};
  const auto& e = updated.error();
  using Step = shell::StoreUpdateStep;
  // Each step has its own text so that the user can tell a folder, lock, read or write problem
  // apart; the return after the switch covers a value outside the listed steps.
  switch (e.step) {
    case Step::CreateFolder: return runtime::Err("Cannot create dir: " + e.message);
    case Step::Lock: return runtime::Err("Cannot lock the settings file: " + e.message);
    case Step::Read:
      return runtime::Err("Cannot update the settings file (left unchanged): " + e.message);
    case Step::Serialize: return runtime::Err("JSON serialize failed: " + e.message);
    case Step::Write: return runtime::Err("Write failed: " + e.message);
  }
  return runtime::Err("Write failed");
}

std::string mask_token(std::string_view token) {
  const auto chars = characters(token);
  // Eight characters are shown, so 16 is the shortest token of which at least half stays hidden:
  // "abcdefghijklmnop" becomes "abcd...mnop". A shorter one is not shown in part, nor is its
  // length given away.
  if (chars.size() < 16) return "****";
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) out += chars[i];
  out += "...";
  for (std::size_t i = chars.size() - 4; i < chars.size(); ++i) out += chars[i];
  return out;
}

namespace {

// Why a settings file that is there gives no sign-in it may hold: it does
// not read, or its text is no JSON object. None when it is missing or reads.
std::optional<std::string> settings_file_problem() {
  auto path = desktop_settings_path();
  if (!path) return std::nullopt;
  struct stat st {};
  // `lstat` does not follow links, so a link whose target is gone still counts as a file that is
  // there and gets reported instead of passing as missing.
  if (::lstat(path->c_str(), &st) != 0) return std::nullopt;
  auto file = platform::read_regular_file(*path, kMaxSettingsFileBytes);
  std::string why;
  if (!file.ok()) {
    // Size and file type are tested first; the system error text is used only when neither
    // explains the failed read.
    why = file.too_large     ? "it is larger than any settings file"
          : file.not_regular ? std::string(platform::kNotRegularFileText)
                             : platform::os_error_text(file.error);
  } else if (Json settings = Json::parse(file.bytes, nullptr, false); !settings.is_object()) {
    why = "it is not a JSON object";
  } else {
    return std::nullopt;
  }
  return "The settings file " + path->string() + " does not read (" + why + "): a sign-in saved there is not seen.";
}

}  // namespace

void print_no_auth_help(std::ostream& err) {
  err << "No authentication found.\n\n";
  // Reads the settings file again, because `resolve_api_auth` returns `NoAuth` without a reason.
  // The fault is printed ahead of the options, since a saved sign-in may be there but unreadable.
  if (auto problem = settings_file_problem()) err << *problem << "\n\n";
  err
      << "Options:\n"
      << "  1. Start Velmora Desktop: `velmora`, this program without a verb\n"
      << "     Then log in via the desktop app.\n"
      << "  2. Set API token: export VELM_API_TOKEN=<your-token>\n"
      << "     (add that line to ~/.profile to keep it for new shells)\n\n"
      << "Run `velm auth check` to verify your authentication status.\n";
}

int print_token_env_help(std::string_view token, std::ostream& out) {
  // The token is quoted for the shell, so the printed line can be pasted even when the token holds
  // spaces or quotes.
  out << "To use this API token, set the environment variable:\n\n"
      << "  export VELM_API_TOKEN=" << setup::shell_single_quote(token) << "\n\n"
      << "To keep it for new shells, add that line to ~/.profile.\n";
  return 0;
}

}  // namespace app_core::cli_mode
