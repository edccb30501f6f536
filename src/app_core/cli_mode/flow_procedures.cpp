// `velm call`, `velm commands` and the verbs the service's manifest defines.
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>

#include "app_core/cli_mode/answers.h"
#include "app_core/cli_mode/flows.h"
#include "app_core/cli_mode/manifest_fetch.h"
#include "app_core/cli_mode/printers.h"
#include "app_core/cli_mode/verb_help.h"
#include "app_core/net/charset.h"

namespace app_core::cli_mode {
namespace {

using Json = nlohmann::ordered_json;

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<CliManifestPayload> manifest_or_report(const CliConfig& config, Console& console) {
  auto manifest = fetch_cli_manifest(config.base_url, *config.client, console.err);
  if (!manifest) {
    console.err << error_excerpt(manifest.error()) << "\n";
    return std::nullopt;
  }
  return std::move(*manifest);
}

// The first line of the summary (else the description) as written, without
// its line end; at most 80 characters: longer texts keep 77 and "...".
std::string listing_text(const ManifestCommand& entry) {
  const std::optional<std::string>& whole = entry.summary ? entry.summary : entry.description;
  std::string text = whole ? whole->substr(0, whole->find('\n')) : std::string();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 77) cut = i;
    ++chars;
  }
  if (chars > 80) text = text.substr(0, cut) + "...";
  return text;
}

std::string display_name(const ManifestCommand& entry) {
  std::string name;
  for (const auto& word : entry.command) {
    if (!name.empty()) name += ' ';
    name += word;
  }
  return name;
}

}  // namespace

int call_procedure(const CliConfig& config, const CallCommand& command, Console& console) {
  const bool markdown = !command.json && ::isatty(STDOUT_FILENO) == 1;
  auto manifest = manifest_or_report(config, console);
  if (!manifest) return 1;
  const ManifestCommand* entry = find_manifest_procedure(*manifest, command.procedure);
  if (!entry) {
    console.err << "Unknown procedure: " << command.procedure << "\n"
                << "Run `velm commands` to list available procedures.\n";
    return 1;
  }
  // Calls go to the configured service only: a manifest that names another
  // origin lends its paths, never the credentials.
  if (url_origin(manifest->base_url) != url_origin(config.base_url))
    console.err << "Warning: the manifest names " << shown(manifest->base_url)
                << " as its service; calling the configured service " << service_api_base(config.base_url)
                << " instead.\n";
  const std::string method = upper(entry->method);
  net::Method verb = net::Method::Get;
  bool query = false;
  if (method == "GET") {
    query = true;
  } else if (method == "DELETE") {
    verb = net::Method::Delete;
    query = true;
  } else if (method == "POST") {
    verb = net::Method::Post;
  } else if (method == "PUT") {
    verb = net::Method::Put;
  } else if (method == "PATCH") {
    verb = net::Method::Patch;
  }
  print_progress("Calling " + method + " " + entry->path + "...", console.err);
  if (!query && verb == net::Method::Get) {
    console.err << "\nUnsupported HTTP method: " << method << "\n";
    return 1;
  }
  net::Request request;
  request.method = verb;
  request.url = procedure_url(config.base_url, entry->path, command.args, query);
  apply_auth_headers(request.headers, config.auth);
  if (!query) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = args_to_json_body(command.args);
  }
  if (markdown) request.headers.push_back({"x-output-format", "markdown"});
  auto response = cli_fetch(config, std::move(request));
  if (!response) {
    console.err << "\nError: " << error_excerpt(response.error().message) << "\n";
    return 1;
  }
  if (response->status == 402) {
    handle_payment_needed(response->headers, console.err);
    return 1;
  }
  const std::string body = net::decode_body_text(response->body, response->header("Content-Type"));
  console.err << "\n";
  if (response->status >= 200 && response->status <= 299) {
    if (command.json) {
      // JSON is shown indented; any other text as it came. A document
      // nested past the limit is refused, not shown.
      bool too_deep = false;
      auto value = parse_answer_json(body, &too_deep);
      if (value) {
        write_pretty_json(console.out, *value);
        return refusal_exit_code(*value, console.err);
      }
      if (too_deep) {
        console.err << "Failed to parse response: " << error_excerpt(value.error()) << "\n";
        return 1;
      }
    }
    console.out << shown(body) << "\n";
    // Any text is shown as it came; a JSON refusal among them still fails.
    auto value = parse_answer_json(body);
    return value ? refusal_exit_code(*value, console.err) : 0;
  }
  console.err << "Error: " << error_excerpt(error_message_from_body(body).value_or(body)) << "\n";
  return exit_code_for_status(response->status, console.err);
}

int list_manifest_commands(const CliConfig& config, Console& console) {
  auto manifest = manifest_or_report(config, console);
  if (!manifest) return 1;
  std::vector<std::pair<std::string, const ManifestCommand*>> entries;
  for (const auto& entry : manifest->commands)
    if (!entry.hidden.value_or(false)) entries.emplace_back(display_name(entry), &entry);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t width = 20;
  for (const auto& e : entries) width = std::max(width, e.first.size());

  std::string text = "Available commands (manifest from " + cli_manifest_url(config.base_url) + "):\n\n";
  for (const auto& [name, entry] : entries) {
    text += "  velm ";
    text += name;
    text.append(width - name.size(), ' ');
    text += "  ";
    text += listing_text(*entry);
    text += '\n';
    if (entry->mcp_name) {
      text.append(2 + width + 4, ' ');
      text += "[MCP: " + *entry->mcp_name + "]\n";
    }
  }
  text += "\nRun `velm call <procedure> [--key value ...]` to invoke any of them.\n"
          "Procedure names are dotted: e.g. `velm call library.list --limit 10`\n";
  console.out << shown(text);
  console.out.flush();
  return console.out ? 0 : 1;
}

int run_manifest_command(const CliConfig& config, const std::vector<std::string>& words, Console& console) {
  // A verb of local work is no server verb either: each answer that finds
  // none says where local work runs.
  auto manifest = manifest_or_report(config, console);
  if (!manifest) {
    console.err << local_work_note();
    return 1;
  }
  auto match = match_manifest_command(manifest->commands, words);
  if (!match) {
    console.err << "Unknown command: " << (words.empty() ? std::string() : words.front()) << "\n"
                << "Run `velm commands` to list available commands, or `velm --help`.\n"
                << local_work_note();
    return 1;
  }
  auto read = parse_key_value_args(words, match->words_matched);
  if (auto* exit = std::get_if<GrammarExit>(&read)) {
    console.err << exit->err;
    console.out << exit->out;
    return 1;
  }
  auto& args = std::get<KeyValueResult>(read);
  return call_procedure(config, CallCommand{match->command->procedure, std::move(args.args), args.json}, console);
}

}  // namespace app_core::cli_mode
