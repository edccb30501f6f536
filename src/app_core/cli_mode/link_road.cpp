/*
 * Recognises links to the supported video sites and carries a summarize run for such a link
 * through to its exit code. The run tries a job for the running window, then local extraction,
 * then the cloud; a stage that settles the matter returns at once, and otherwise control falls to
 * the next. Local extraction itself branches into subtitles, audio or a failure, each with its own
 * ending. The link tests share one host parser, so they agree on what counts as a link. Progress
 * and warnings written here go to console.err, which leaves console.out to the result.
 */
#include "app_core/cli_mode/link_road.h"

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app_core/cli_mode/answers.h"
#include "app_core/cli_mode/bridge_client.h"
#include "app_core/cli_mode/cloud_flows.h"
#include "app_core/cli_mode/input_words.h"
#include "app_core/cli_mode/local_extract.h"
#include "app_core/cli_mode/paths.h"
#include "app_core/cli_mode/printers.h"
#include "app_core/cli_mode/private_folders.h"
#include "text/utf8.h"
#include "app_core/yt_dlp/text_util.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "text/ascii.h"

namespace app_core::cli_mode {

namespace {


// The host of an http(s) link, lower-cased; nothing for anything else.
std::optional<std::string> link_host(std::string_view text) {
  text = text::utf8::trim(text);
  if (!text::utf8::is_valid(text) || !yt_dlp::check_media_url(text)) return std::nullopt;
  const std::string lower = text::ascii_lower(text);
  std::string_view rest(lower);
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  while (!authority.empty() && authority.back() == '.') authority.remove_suffix(1);  // "youtube.com."
  if (authority.empty()) return std::nullopt;
  return std::string(authority);
}

// Matches whole labels only. For "m.youtube.com" (13 characters) against "youtube.com" (11) the
// character at index 1 is the dot, so it matches; "notyoutube.com" has a "t" in that place and
// does not.
bool host_is(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string whole_seconds(double value) { return std::to_string(static_cast<long long>(std::llround(value))); }

int summarize_with_local_subtitles(const CliConfig& config, const SummarizeCommand& command,
                                   const LocalSubtitles& entries, const LocalTools& tools, Console& console) {
  print_progress("Summarizing with local subtitles...", console.err);
  nlohmann::ordered_json body;
  body["url"] = command.input;
  body["providedSubtitle"] = subtitles_to_json(entries);
  // True when a saved cookie file exists for the link. Local extraction uses the same lookup to
  // decide whether yt-dlp gets cookies.
  body["isAuthenticatedFetch"] = cookies_file_for_url(tools.app_data_dir, command.input).has_value();
  body["includeDetail"] = true;
  net::Request request = service_request(config, net::Method::Post, "/v1/summarizeWithConfig");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = compact_json(body);
  auto response = cli_fetch(config, std::move(request));
  // No response means that the request itself failed; any response goes to print_summary_response,
  // which decides the exit code.
  if (!response) {
    console.err << "\nError: " << error_excerpt(response.error().message) << "\n";
    return 1;
  }
  return print_summary_response(*response, command.json, console);
}

}  // namespace

bool is_video_site_link(std::string_view text) {
  auto host = link_host(text);
  if (!host) return false;
  for (auto domain : {yt_dlp::kYoutubeDomain, yt_dlp::kYoutubeShortDomain, yt_dlp::kBilibiliDomain,
                      yt_dlp::kBilibiliShortDomain})
    if (host_is(*host, domain)) return true;
  return false;
}

std::optional<std::string> video_site_link_with_scheme(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  for (char c : text.substr(0, slash))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return std::nullopt;
  std::string link = "https://" + std::string(text);
  // The scheme goes on before this test because link_host rejects text without one.
  if (!is_video_site_link(link)) return std::nullopt;
  return link;
}

bool is_youtube_link(std::string_view text) {
  auto host = link_host(text);
  return host && (host_is(*host, yt_dlp::kYoutubeDomain) || host_is(*host, yt_dlp::kYoutubeShortDomain));
}

nlohmann::ordered_json subtitles_to_json(const std::vector<yt_dlp::SubtitleEntry>& entries) {
  // Starting from an array makes an empty list come out as [] rather than null.
  auto items = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    nlohmann::ordered_json item;
    item["text"] = entries[i].text;
    item["startTime"] = entries[i].start;
    // The end is derived: a cue that starts at 12.5 and lasts 2 ends at 14.5.
    item["end"] = entries[i].start + entries[i].duration;
    item["index"] = i;
    items.push_back(std::move(item));
  }
  return items;
}

int print_subtitles(const std::vector<yt_dlp::SubtitleEntry>& entries, bool json, Console& console) {
  if (!json) {
    for (const auto& entry : entries) console.out << shown(entry.text) << "\n";
    return 0;
  }
  nlohmann::ordered_json document;
  document["success"] = true;
  document["detail"]["subtitlesArray"] = subtitles_to_json(entries);
  write_pretty_json(console.out, document);
  return 0;
}

int summarize_video_link(const CliConfig& config, const SummarizeCommand& command, Console& console) {
  print_progress("Local extraction (yt-dlp + cookies)...", console.err);

  // 1. A running window.
  if (auto bridge_file = cli_bridge_file_path()) {
    // Without a bridge file this stage is skipped silently and the run goes on to local
    // extraction.
    cli_bridge::CliJobRequest request;
    request.id = yt_dlp::random_uuid();
    request.url = command.input;
    request.subtitle = command.subtitle;
    request.json_output = command.json;
    request.chapter = command.chapter;
    std::string passed_over;
    auto answer = submit_gui_job(*bridge_file, request, BridgeClientOptions::from_env(), &passed_over);
    if (!passed_over.empty()) console.err << "\nNot using the window: " << passed_over << ".\n";
    if (answer) {
      // Of the answers a window can give, only an error with the timeout marker moves on to local
      // extraction. Any other error is final and is printed as the job's result.
      if (answer->error && answer->error->find(cli_bridge::kTimeoutMarker) != std::string::npos) {
        console.err << "\nGUI task timed out; falling back to in-process yt-dlp.\n";
      } else {
        console.err << "\n";
        return print_gui_job_result(*answer, command.subtitle, command.json, console);
      }
    }
  }

  // 2. Local extraction.
  auto tools = LocalTools::for_command_line();
  // Missing tool folders are turned into an ordinary Failed result, so they take the same way to
  // the cloud as a failed run.
  LocalExtractResult local = tools ? run_local_extraction(*tools, command.input)
                                   : LocalExtractResult(LocalExtractError{LocalExtractError::Kind::Failed,
                                                                          "no cache dir"});
  if (auto* failure = std::get_if<LocalExtractError>(&local)) {
    // Killed by Ctrl+C or SIGTERM: the user stopped the run, and the cloud
    // must not start (and bill) the summary they cancelled. The watcher
    // ends the run by its signal.
    if (interrupted()) return 1;
    console.err << "\n" << error_excerpt(failure->display()) << "\n";
    // The authorize tip is shown only for a sign-in failure, but the cloud is tried after either
    // kind.
    if (failure->kind == LocalExtractError::Kind::NeedsAuth) console.err << kAuthorizeTip;
    console.err << "Falling back to cloud API...\n";
    return summarize_link_in_cloud(config, command.input, command, console);
  }
  if (auto* entries = std::get_if<LocalSubtitles>(&local)) {
    console.err << " got " << entries->size() << " cues\n";
    if (command.subtitle) return print_subtitles(*entries, command.json, console);
    // Dereferencing tools is valid here because cues can only come from run_local_extraction,
    // which was called with them.
    return summarize_with_local_subtitles(config, command, *entries, *tools, console);
  }
  // The failure and subtitle cases have both returned by now, so the result must hold audio.
  auto& audio = std::get<LocalAudio>(local);
  console.err << " audio: " << audio.path.string() << "\n";
  if (audio.preview) {
    // The first number is the length measured in the file, the second the full length yt-dlp
    // reported.
    console.err << "Warning: this account can only access a " << whole_seconds(audio.preview->first)
                << "s preview of this " << whole_seconds(audio.preview->second)
                << "s video (paid / members-only); summarizing the preview only.\n"
                << "Tip: Open Velmora Desktop \u2192 Settings and authorize an account with access, then retry.\n";
  }
  int code = summarize_audio_file_in_cloud(config, audio.path, command, kUploadingLocalAudio, console);
  // The folder holds the file being uploaded, so it is removed only after the upload call has
  // returned, whatever its code.
  remove_run_folder(audio);
  return code;
}

}  // namespace app_core::cli_mode
