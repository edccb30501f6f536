// The command table: every command the interface calls, one row each, with
// its kind, the module that owns its handler and the JSON keys it reads (in
// the handler's parameter order). Commands whose module has not landed are
// not listed; they answer "Command <name> not found".
#include "app_core/cli_bridge/server.h"
#include "app_core/cli_mode/launch_args_commands.h"
#include "app_core/cli_shim.h"
#include "app_core/content_windows.h"
#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg/locate.h"
#include "app_core/ffprobe_ops/commands.h"
#include "app_core/file_fingerprint/fingerprint.h"
#include "app_core/file_ops/agent_sessions.h"
#include "app_core/file_ops/cache.h"
#include "app_core/file_ops/file_access.h"
#include "app_core/file_ops/folders.h"
#include "app_core/file_ops/openers.h"
#include "app_core/local_history/local_history.h"
#include "app_core/system_calendar/system_calendar.h"
#include "app_core/tray/tray.h"
#include "app_core/recording/state.h"
#include "app_core/recording/windows.h"
#include "app_core/lib/command_binding.h"
#include "app_core/lib/dispatch.h"
#include "app_core/lib/fixed_answers.h"

// includes: stills and notes
#include "app_core/obsidian/notes.h"
#include "app_core/stills/screenshots.h"
#include "app_core/stills/thumbnails.h"
#include "app_core/stills/video_files.h"

// includes: network client
#include "app_core/net/public_reads.h"
#include "app_core/net/short_links.h"
#include "app_core/net/upload.h"
#include "app_core/r2_upload/upload.h"

// includes: media server and schemes
#include "app_core/media_server/oauth_server.h"
#include "app_core/media_server/registry.h"

// includes: downloads
#include "app_core/downloads/download_commands.h"

// includes: video-site tooling
#include "app_core/yt_dlp/context.h"
#include "app_core/yt_dlp/lib.h"
#include "app_core/yt_dlp/playlist.h"
#include "app_core/yt_dlp/process_kill.h"

// includes: video-site cookies and sign-in
#include "app_core/cookies/browsers.h"
#include "app_core/cookies/cookie_files.h"
#include "app_core/cookies/login.h"
#include "app_core/cookies/validation.h"

// includes: playback copies
#include "app_core/yt_dlp/playback.h"

// includes: media downloads
#include "app_core/yt_dlp/download.h"

// includes: subtitles
#include "app_core/yt_dlp/subtitles.h"

// includes: speech recognition
#include "app_core/stt/commands.h"
#include "app_core/stt/store.h"

// includes: local batch and OS speech
#include "app_core/local_batch/diarize.h"
#include "app_core/local_batch/scan.h"
#include "app_core/speech_recognition/realtime.h"

// includes: media editing
#include "app_core/ffmpeg_ops/editing.h"
#include "app_core/ffmpeg_ops/encoding.h"
#include "app_core/ffmpeg_ops/input_paths.h"

// includes: slide detection
#include "app_core/slide_detection/detection.h"

// includes: text recognition
#include "app_core/ocr/commands.h"
#include "app_core/ocr/languages.h"
#include "app_core/ocr/model_download.h"
#include "app_core/ocr/subtitles.h"

// includes: local language model
#include "app_core/device_info/device_info.h"
#include "app_core/llm/commands.h"

// includes: application icon
#include "app_core/app_icon/app_icon.h"
// includes: screen capture
#include "app_core/scap_audio_capture/scap_audio_capture.h"
#include "app_core/scap_capture/scap_capture.h"
#include "app_core/screen_capture/devices.h"
#include "app_core/screen_capture/screen_capture.h"
// includes: desktop pet and file-manager extension
#include "app_core/finder_extension/finder_extension.h"
#include "app_core/velm_pet/commands.h"


namespace app_core::dispatch {

// The tool runtime's settings and folders, from the application.
template <>
struct Supplied<ffmpeg::ToolContext> {
  static ffmpeg::ToolContext from(const CommandCall& call) { return ffmpeg::tool_context(call.app); }
};

// The yt-dlp module's settings and folders, from the application.
template <>
struct Supplied<yt_dlp::YtdlpContext> {
  static yt_dlp::YtdlpContext from(const CommandCall& call) {
    auto ctx = yt_dlp::ytdlp_context(call.app);
    // Saved sign-ins are judged by the sites' login checks.
    ctx.validate_login = [app = call.app](const std::string& platform) {
      return cookies::validate_platform_login(app, platform);
    };
    return ctx;
  }
};

// What `set_app_icon` reads of its call: the body as it came and the headers.
template <>
struct Supplied<app_icon::AppIconUpload> {
  static app_icon::AppIconUpload from(const CommandCall& call) {
    return {call.message.has_raw_body, call.message.raw_body, &call.message.headers};
  }
};

namespace {

// Overloaded handlers, pinned to the form the interface calls (the user's
// own home folder).
constexpr auto cli_install_now = static_cast<setup::CliInstallResult (*)(const shell::App&)>(&setup::install_cli_shim);
constexpr auto cli_get_install_status =
    static_cast<setup::CliInstallStatus (*)(const shell::App&)>(&setup::cli_install_status);
constexpr auto scan_sessions_for_project =
    static_cast<runtime::Result<std::vector<file_ops::AgentSessionInfo>> (*)(const std::string&)>(
        &file_ops::scan_sessions_for_project);
constexpr auto scan_agent_sessions_for_import =
    static_cast<runtime::Result<std::vector<file_ops::AgentScanResult>> (*)()>(
        &file_ops::scan_agent_sessions_for_import);

// The completion reads its arguments itself: it accepts two spellings of two
// keys and still ends the job when only its `id` reads.
runtime::Result<void> cli_complete_job(const CommandCall& call, std::shared_ptr<cli_bridge::BridgeState> state) {
  const records::Args args = call.message.has_raw_body
                                 ? records::Args::bytes_payload(call.message.command)
                                 : records::Args(call.message.command, call.message.args);
  return cli_bridge::cli_complete_job(*state, args);
}

// Its row names the keys it reads (each two-word key also in camelCase).
constexpr Command cli_complete_job_row() {
  Command c = command<cli_complete_job>("cli_complete_job", Kind::Async, "cli_bridge");
  c.keys = {"id", "ok", "summary", "subtitles", "json_body", "error", "needs_auth"};
  c.key_count = 7;
  return c;
}

constexpr Kind Sync = Kind::Sync;
constexpr Kind Async = Kind::Async;
constexpr Kind SyncOffThread = Kind::SyncOffThread;
// Async commands that wait long, each in the bounded lane of what it waits on.
constexpr Held Transfer{Wait::Transfer};
constexpr Held YtdlpRun{Wait::YtdlpRun};
constexpr Held ToolRun{Wait::ToolRun};

// clang-format off
constexpr Command kAppCommands[] = {
  // ---- application core ----
  command<cli_install_now>                         ("cli_install_now",        Sync,  "cli_shim"),
  command<cli_get_install_status>                  ("cli_get_install_status", Sync,  "cli_shim"),
  command<&create_content_window>                  ("create_content_window",  Sync,  "content_windows", "path"),

  // ---- tool runtime ----
  command<&ffmpeg::check_ffmpeg_installed>         ("check_ffmpeg_installed",  Async, "ffmpeg"),
  command<&ffmpeg::check_ffprobe_installed>        ("check_ffprobe_installed", Async, "ffmpeg"),
  command<&ffprobe_ops::get_media_duration>        ("get_media_duration",     ToolRun, "ffprobe_ops", "filePath"),
  command<&ffprobe_ops::check_audio_stream>        ("check_audio_stream",     ToolRun, "ffprobe_ops", "filePath"),
  command<&ffprobe_ops::debug_ffprobe>             ("debug_ffprobe",          ToolRun, "ffprobe_ops", "filePath"),

  // ---- local files: folders and their settings ----
  command<&file_ops::get_cache_folder_path>            ("get_cache_folder_path",              Async, "file_ops"),
  command<&file_ops::select_custom_cache_folder>       ("select_custom_cache_folder",         Async, "file_ops"),
  command<&file_ops::reset_cache_folder_to_default>    ("reset_cache_folder_to_default",      Async, "file_ops"),
  command<&file_ops::get_download_folder_path>         ("get_download_folder_path",           Async, "file_ops"),
  command<&file_ops::select_custom_download_folder>    ("select_custom_download_folder",      Async, "file_ops"),
  command<&file_ops::reset_download_folder_to_default> ("reset_download_folder_to_default",   Async, "file_ops"),
  command<&file_ops::get_export_folder_path>           ("get_export_folder_path",             Async, "file_ops"),
  command<&file_ops::select_custom_export_folder>      ("select_custom_export_folder",        Async, "file_ops"),
  command<&file_ops::reset_export_folder_to_default>   ("reset_export_folder_to_default",     Async, "file_ops"),
  command<&file_ops::get_screenshot_folder_path>       ("get_screenshot_folder_path",         Async, "file_ops"),
  command<&file_ops::select_custom_screenshot_folder>  ("select_custom_screenshot_folder",    Async, "file_ops"),
  command<&file_ops::reset_screenshot_folder_to_default>("reset_screenshot_folder_to_default", Async, "file_ops"),

  // ---- local files: reading, cache, opening ----
  command<&file_ops::file_exists>                  ("file_exists",                 Sync,  "file_ops", "path"),
  command<&file_ops::read_text_file>               ("read_text_file",              SyncOffThread, "file_ops", "path"),
  command<&file_ops::list_directory>               ("list_directory",              Async, "file_ops", "folderPath"),
  command<&file_ops::get_all_cache_size>           ("get_all_cache_size",          Async, "file_ops"),
  command<&file_ops::clear_all_cache>              ("clear_all_cache",             Async, "file_ops"),
  command<&file_ops::migrate_cache_to_new_folder>  ("migrate_cache_to_new_folder", Async, "file_ops", "fromPath", "toPath"),
  command<&file_ops::open_path_in_finder>          ("open_path_in_finder",         Async, "file_ops", "path"),
  command<&file_ops::open_cache_folder>            ("open_cache_folder",           Async, "file_ops"),
  command<&file_ops::open_log_folder>              ("open_log_folder",             Async, "file_ops"),
  command<&file_fingerprint::file_fingerprint>     ("file_fingerprint",            Async, "file_fingerprint", "path"),

  // ---- local files: the record store and the calendar ----
  command<&local_history::local_history_put>       ("local_history_put",    Async, "local_history", "id", "record"),
  command<&local_history::local_history_list>      ("local_history_list",   Async, "local_history"),
  command<&local_history::local_history_dir>       ("local_history_dir",    Async, "local_history"),
  command<&local_history::local_history_delete>    ("local_history_delete", Async, "local_history", "id"),
  command<&system_calendar::open_system_calendar_app>     ("open_system_calendar_app",     Async, "system_calendar"),
  command<&system_calendar::fetch_system_calendar_events> ("fetch_system_calendar_events", Async, "system_calendar", "fromDate", "toDate"),

  // ---- local files: other tools' agent sessions ----
  command<scan_sessions_for_project>               ("scan_sessions_for_project",     Async, "file_ops", "folderPath"),
  command<scan_agent_sessions_for_import>          ("scan_agent_sessions_for_import", Async, "file_ops"),
  command<&file_ops::parse_agent_session>          ("parse_agent_session",           Async, "file_ops", "path", "agentType"),
  command<&file_ops::parse_claude_code_jsonl>      ("parse_claude_code_jsonl",       Async, "file_ops", "path"),
  command<&file_ops::parse_codex_jsonl>            ("parse_codex_jsonl",             Async, "file_ops", "path"),
  command<&file_ops::parse_gemini_session_json>    ("parse_gemini_session_json",     Async, "file_ops", "path"),
  command<&file_ops::parse_opencode_session_json>  ("parse_opencode_session_json",   Async, "file_ops", "path"),

  // ---- command-line mode ----
  command<&cli_mode::get_cli_args>                 ("get_cli_args",           Async, "cli_mode"),
  command<&cli_mode::clear_cli_args>               ("clear_cli_args",         Async, "cli_mode"),
  cli_complete_job_row(),

  // ---- desktop shell: menus and tray ----
  command<&tray::set_native_menu_locale>           ("set_native_menu_locale", Sync,  "tray", "locale"),
  command<&tray::show_main_window>                 ("show_main_window",       Sync,  "tray"),

  // ---- desktop shell: the recording flag and the recording windows ----
  command<&recording::is_recording>                ("is_recording",             Sync,  "recording"),
  command<&recording::set_recording_state>         ("set_recording_state",      Sync,  "recording", "isRecording"),
  command<&recording::get_frontmost_app_name>      ("get_frontmost_app_name",   Sync,  "recording"),
  command<&recording::notify_marbleops_update>     ("notify_marbleops_update",  Sync,  "recording"),
  command<&recording::get_open_capsule_windows>    ("get_open_capsule_windows", Sync,  "recording"),
  command<&recording::create_recording_window>     ("create_recording_window",  Async, "recording", "appName", "appColor", "appIcon"),
  command<&recording::close_recording_window>      ("close_recording_window",   Async, "recording"),
  command<&recording::create_floating_input_window>("create_floating_input_window", Async, "recording", "voice"),
  command<&recording::close_floating_input_window> ("close_floating_input_window",  Async, "recording"),
  command<&recording::create_capsule_window>       ("create_capsule_window",    Async, "recording", "config"),
  command<&recording::update_capsule_position>     ("update_capsule_position",  Async, "recording", "capsuleId", "x", "y"),
  command<&recording::close_capsule_window>        ("close_capsule_window",     Async, "recording", "capsuleId"),
  command<&recording::rearrange_capsule_windows>   ("rearrange_capsule_windows", Async, "recording"),

  // ---- desktop shell: answers fixed on this platform ----
  command<&fixed_answers::get_frontmost_app_icon>  ("get_frontmost_app_icon", Sync,  "lib"),
  command<&fixed_answers::scap_unsupported>        ("scap_check_permission",  Sync,  "lib"),
  command<&fixed_answers::scap_unsupported>        ("scap_is_supported",      Sync,  "lib"),
  command<&fixed_answers::scap_unsupported>        ("scap_request_permission", Sync, "lib"),
  command<&fixed_answers::scap_get_status>         ("scap_get_status",        Sync,  "lib"),
  command<&fixed_answers::scap_get_audio_status>   ("scap_get_audio_status",  Sync,  "lib"),

  // ---- stills and notes ----
  command<&obsidian::write_obsidian_note>          ("write_obsidian_note",  Async, "obsidian", "vaultPath", "folder", "filename", "content", "writeMode"),
  command<&stills::generate_batch_screenshots>    ("generate_batch_screenshots", ToolRun, "stills", "videoPath", "timestamps"),
  command<&stills::save_manual_screenshot>        ("save_manual_screenshot", Async, "stills", "dataUrl", "fileStem"),
  command<&stills::generate_video_thumbnail>      ("generate_video_thumbnail", ToolRun, "stills", "videoPath", "timestampSeconds"),
  command<&stills::get_video_files>               ("get_video_files",      Async, "stills", "folderPath"),
  command<&stills::select_folder>                 ("select_folder",        Async, "stills"),
  command<&obsidian::write_local_note>             ("write_local_note",     Async, "obsidian", "folderPath", "subfolder", "filename", "content", "srtContent", "writeMode"),

  // ---- network client ----
  command<&net::bilibili_api_get>                  ("bilibili_api_get",       Transfer, "network", "url", "withCookies"),
  command<&net::expand_short_url>                  ("expand_short_url",       Transfer, "network", "url"),
  command<&r2_upload::file_put_to_r2>              ("file_put_to_r2",         Transfer, "r2_upload", "taskId", "path", "uploadUrl", "contentType"),
  command<&net::file_put_to_url>                   ("file_put_to_url",        Transfer, "network", "filePath", "uploadUrl", "contentType"),
  command<&net::public_feed_get>                   ("public_feed_get",        Transfer, "network", "url"),
  command<&net::youtube_public_get>                ("youtube_public_get",     Transfer, "network", "url"),


  // ---- media server and schemes ----
  command<&media_server::register_proxy_url>       ("register_proxy_url",   Async, "media_server", "url"),
  command<&media_server::clear_proxy_urls>         ("clear_proxy_urls",     Async, "media_server"),
  command<&media_server::register_local_file>      ("register_local_file",  Async, "media_server", "filePath"),
  command<&media_server::clear_local_file_map>     ("clear_local_file_map", Async, "media_server"),
  command<&media_server::start_oauth_server>       ("start_oauth_server",   Async, "media_server"),

  // ---- downloads ----
  command<&downloads::download_file>               ("download_file",          Transfer, "network", "url", "filePath", "headers"),
  command<&downloads::download_m3u8_video>         ("download_m3u8_video",    Transfer, "network", "url", "filePath"),
  command<&downloads::download_separated_hls_video> ("download_separated_hls_video", Transfer, "network", "videoUrl", "audioUrl", "filePath"),


  // ---- video-site tooling ----
  command<&yt_dlp::check_ytdlp_installed>          ("check_ytdlp_installed",      Async, "yt_dlp"),
  command<&yt_dlp::get_ytdlp_state>                ("get_ytdlp_state",            Async, "yt_dlp"),
  command<&yt_dlp::install_ytdlp>                  ("install_ytdlp",              Transfer, "yt_dlp"),
  command<&yt_dlp::update_ytdlp>                   ("update_ytdlp",               Transfer, "yt_dlp"),
  command<&yt_dlp::ytdlp_cancel_download>          ("ytdlp_cancel_download",      Async, "yt_dlp", "url"),
  command<&yt_dlp::ytdlp_get_playback_url>         ("ytdlp_get_playback_url",     YtdlpRun, "yt_dlp", "url", "quality", "cookiesFile"),
  command<&yt_dlp::ytdlp_list_playlist_videos>     ("ytdlp_list_playlist_videos", YtdlpRun, "yt_dlp", "url", "useCookies", "platform", "limit"),


  // ---- video-site cookies and sign-in ----
  command<&cookies::create_login_window>           ("create_login_window",          Async, "cookies", "platform"),
  command<&cookies::close_login_window>            ("close_login_window",           Async, "cookies", "platform"),
  command<&cookies::extract_cookies_from_window>   ("extract_cookies_from_window",  Async, "cookies", "platform"),
  command<&cookies::list_saved_cookies>            ("list_saved_cookies",           Async, "cookies"),
  command<&cookies::save_website_cookies>          ("save_website_cookies",         Async, "cookies", "platform", "cookies"),
  command<&cookies::get_cookies_file_path>         ("get_cookies_file_path",        Async, "cookies", "platform"),
  command<&cookies::delete_website_cookies>        ("delete_website_cookies",       Async, "cookies", "platform"),
  command<&cookies::get_supported_browsers>        ("get_supported_browsers",       Async, "cookies"),
  command<&cookies::extract_cookies_from_browser>  ("extract_cookies_from_browser", YtdlpRun, "cookies", "platform", "browser"),
  command<&cookies::save_webview_cookies>          ("save_webview_cookies",         Async, "cookies", "platform", "cookies", "domain"),
  command<&cookies::validate_platform_cookies>     ("validate_platform_cookies",    Transfer, "cookies", "platform"),


  // ---- playback copies ----
  command<&yt_dlp::ytdlp_check_playback_cache>     ("ytdlp_check_playback_cache",     ToolRun, "yt_dlp", "url"),
  command<&yt_dlp::ytdlp_clear_playback_cache>     ("ytdlp_clear_playback_cache",     Async, "yt_dlp"),
  command<&yt_dlp::ytdlp_download_for_playback>    ("ytdlp_download_for_playback",    YtdlpRun, "yt_dlp", "url", "quality", "forceRedownload", "audioOnly"),
  command<&yt_dlp::ytdlp_get_playback_cache_size>  ("ytdlp_get_playback_cache_size",  Async, "yt_dlp"),


  // ---- media downloads ----
  command<&yt_dlp::ytdlp_batch_download>           ("ytdlp_batch_download",        YtdlpRun, "yt_dlp", "urls", "outputDir", "cookiesFile", "concurrency"),
  command<&yt_dlp::ytdlp_download_audio>           ("ytdlp_download_audio",        YtdlpRun, "yt_dlp", "url", "forceRedownload"),
  command<&yt_dlp::ytdlp_download_video>           ("ytdlp_download_video",        YtdlpRun, "yt_dlp", "options"),
  command<&yt_dlp::ytdlp_download_with_cookies>    ("ytdlp_download_with_cookies", YtdlpRun, "yt_dlp", "url", "outputPath", "cookiesFile", "quality"),
  command<&yt_dlp::ytdlp_extract_audio_from_playback_cache>("ytdlp_extract_audio_from_playback_cache", ToolRun, "yt_dlp", "url"),
  command<&yt_dlp::ytdlp_get_video_info>           ("ytdlp_get_video_info",        YtdlpRun, "yt_dlp", "url", "cookiesFile"),


  // ---- subtitles ----
  command<&yt_dlp::ytdlp_download_subtitles>       ("ytdlp_download_subtitles",    YtdlpRun, "yt_dlp", "url", "language"),


  // ---- speech recognition ----
  command<&stt::stt_transcribe>                    ("stt_transcribe",             ToolRun, "stt", "filePath", "language", "model"),
  command<&stt::stt_cancel>                        ("stt_cancel",                 Async, "stt"),
  command<&stt::stt_download_model>                ("stt_download_model",         Transfer, "stt", "modelId"),
  command<&stt::stt_list_models>                   ("stt_list_models",            Async, "stt"),
  command<&stt::stt_delete_model>                  ("stt_delete_model",           Async, "stt", "modelId"),
  command<&stt::stt_set_model_search_paths>        ("stt_set_model_search_paths", Async, "stt", "paths"),


  // ---- local batch and OS speech ----
  command<&local_batch::local_batch_scan_folder>       ("local_batch_scan_folder",       Async, "local_batch", "path", "recursive"),
  command<&local_batch::local_batch_file_sha256>       ("local_batch_file_sha256",       Async, "local_batch", "path"),
  command<&local_batch::local_batch_source_meta>       ("local_batch_source_meta",       ToolRun, "local_batch", "path"),
  command<&local_batch::local_batch_media_recorded_at> ("local_batch_media_recorded_at", ToolRun, "local_batch", "path"),
  command<&local_batch::local_batch_match_speakers>    ("local_batch_match_speakers",    Async, "local_batch", "embeddings", "known", "threshold"),
  command<&local_batch::local_batch_diarize>           ("local_batch_diarize",           ToolRun, "local_batch", "path", "language", "segmentationModel", "embeddingModel", "numSpeakers", "segments"),
  command<&local_batch::local_batch_list_diarization_models>    ("local_batch_list_diarization_models",    Async, "local_batch", "language"),
  command<&local_batch::local_batch_download_diarization_model> ("local_batch_download_diarization_model", Transfer, "local_batch", "modelId"),
  command<&speech_recognition::speech_is_listening>          ("speech_is_listening",          Async, "speech_recognition"),
  command<&speech_recognition::speech_get_status>            ("speech_get_status",            Async, "speech_recognition"),
  command<&speech_recognition::speech_start_recognition>     ("speech_start_recognition",     Async, "speech_recognition", "language"),
  command<&speech_recognition::speech_stop_recognition>      ("speech_stop_recognition",      Async, "speech_recognition"),
  command<&speech_recognition::speech_get_permission_status> ("speech_get_permission_status", Async, "speech_recognition"),
  command<&speech_recognition::speech_request_permission>    ("speech_request_permission",    Async, "speech_recognition"),
  command<&speech_recognition::speech_check_availability>    ("speech_check_availability",    Async, "speech_recognition", "language"),


  // ---- media editing ----
  command<&ffmpeg_ops::merge_videos>               ("merge_videos",          ToolRun, "ffmpeg_ops", "videoPaths", "outputFileName"),
  command<&ffmpeg_ops::export_video_segments>      ("export_video_segments", ToolRun, "ffmpeg_ops", "videoPath", "segments", "outputFileName", "outputDir", "videoSize"),
  command<&ffmpeg_ops::export_timeline>            ("export_timeline",       ToolRun, "ffmpeg_ops", "fps", "compositionWidth", "compositionHeight", "items", "outputFileName", "outputDir"),
  command<&ffmpeg_ops::transcode_audio>            ("transcode_audio",       ToolRun, "ffmpeg_ops", "audioPath", "outputFileName", "tempoRate"),
  command<&ffmpeg_ops::extract_audio>              ("extract_audio",         ToolRun, "ffmpeg_ops", "videoPath"),
  command<&ffmpeg_ops::burn_subtitles>             ("burn_subtitles",        ToolRun, "ffmpeg_ops", "videoPath", "subtitlePath", "outputPath", "options"),
  command<&ffmpeg_ops::compress_video>             ("compress_video",        ToolRun, "ffmpeg_ops", "videoPath", "outputPath", "onlyCompress", "speed"),
  command<&ffmpeg_ops::transcode_video>            ("transcode_video",       ToolRun, "ffmpeg_ops", "videoPath"),
  command<&ffmpeg_ops::generate_subtitle_preview_frame>("generate_subtitle_preview_frame", ToolRun, "ffmpeg_ops", "videoPath", "assContent", "timestampSec", "options"),
  command<&ffmpeg_ops::burn_output_state>          ("burn_output_state",     Sync,  "ffmpeg_ops", "outputPath"),


  // ---- slide detection ----
  command<&slide_detection::detect_slide_transitions>("detect_slide_transitions", ToolRun, "slide_detection", "videoPath", "config"),


  // ---- text recognition ----
  command<&ocr::ocr_image>                         ("ocr_image",                     Async, "ocr", "imagePath", "languages", "region"),
  command<&ocr::ocr_images_batch>                  ("ocr_images_batch",              Async, "ocr", "imagePaths", "languages", "region"),
  command<&ocr::extract_video_subtitles>           ("extract_video_subtitles",       ToolRun, "ocr", "videoPath", "config"),
  command<&ocr::download_ocr_models>               ("download_ocr_models",           Transfer, "ocr"),
  command<&ocr::ocr_model_status>                  ("ocr_model_status",              Async, "ocr", "languages"),
  command<&ocr::get_ocr_engine_info>               ("get_ocr_engine_info",           Async, "ocr"),
  command<&ocr::install_windows_ocr_languages>     ("install_windows_ocr_languages", Async, "ocr", "languages"),
  command<&ocr::open_windows_ocr_settings>         ("open_windows_ocr_settings",     Async, "ocr"),


  // ---- local language model ----
  command<&device_info::local_device_info>         ("local_device_info",      Async, "device_info"),


  // ---- desktop shell: the application icon ----
  command<&app_icon::set_app_icon>                 ("set_app_icon",           Sync,  "app_icon"),
  command<&app_icon::reset_app_icon>               ("reset_app_icon",         Sync,  "app_icon"),
  // ---- desktop shell: screen capture ----
  command<&screen_capture::start_screen_capture>      ("start_screen_capture",      Async, "screen_capture", "config"),
  command<&screen_capture::stop_screen_capture>       ("stop_screen_capture",       Async, "screen_capture"),
  command<&screen_capture::get_screen_capture_status> ("get_screen_capture_status", SyncOffThread, "screen_capture"),
  command<&screen_capture::list_capture_devices>      ("list_capture_devices",      ToolRun, "screen_capture"),
  command<&screen_capture::merge_recording_chunks>    ("merge_recording_chunks",    ToolRun, "screen_capture", "chunkPaths", "outputPath"),
  command<&scap_capture::scap_get_targets>            ("scap_get_targets",          Sync,  "scap_capture"),
  command<&scap_capture::scap_start_recording>        ("scap_start_recording",      Async, "scap_capture", "config"),
  command<&scap_capture::scap_stop_recording>         ("scap_stop_recording",       Async, "scap_capture"),
  command<&scap_audio_capture::scap_start_audio_recording>("scap_start_audio_recording", Async, "scap_audio_capture", "config"),
  command<&scap_audio_capture::scap_stop_audio_recording> ("scap_stop_audio_recording",  Async, "scap_audio_capture"),
  // ---- desktop pet ----
  command<&velm_pet::pet_ensure>                   ("pet_ensure",         Async, "velm_pet"),
  command<&velm_pet::pet_get_enabled>              ("pet_get_enabled",    Sync,  "velm_pet"),
  command<&velm_pet::pet_reset_position>           ("pet_reset_position", Sync,  "velm_pet"),
  command<&velm_pet::pet_set_enabled>              ("pet_set_enabled",    Async, "velm_pet", "enabled"),
  command<&velm_pet::pet_set_expanded>             ("pet_set_expanded",   Sync,  "velm_pet", "expanded"),
  command<&velm_pet::pet_show_main>                ("pet_show_main",      Sync,  "velm_pet"),
};

// clang-format on

}  // namespace

std::span<const Command> app_commands() { return kAppCommands; }
// The commands of the plug-in "llm".
// clang-format off
constexpr Command kLlmPluginCommands[] = {
  command<&llm::llm_cancel>                        ("llm_cancel",             Sync,  "llm", "args"),
  command<&llm::llm_status>                        ("llm_status",             Async, "llm"),
  command<&llm::llm_chat_text>                     ("llm_chat_text",          Async, "llm", "args"),
  command<&llm::llm_chat_text_stream>              ("llm_chat_text_stream",   Async, "llm", "args"),
  command<&llm::llm_model_status>                  ("llm_model_status",       Async, "llm", "modelId"),
  command<&llm::llm_ensure_model>                  ("llm_ensure_model",       Transfer, "llm", "modelId"),
  command<&llm::llm_model_location>                ("llm_model_location",     Async, "llm", "modelId"),
};
// clang-format on

std::span<const Command> llm_plugin_commands() { return kLlmPluginCommands; }
// The commands of the plug-in "finder-ext".
// clang-format off
constexpr Command kFinderExtPluginCommands[] = {
  command<&finder_extension::install_finder_extension>          ("install_finder_extension",          Async, "finder_extension"),
  command<&finder_extension::uninstall_finder_extension>        ("uninstall_finder_extension",        Sync,  "finder_extension"),
  command<&finder_extension::check_finder_extension_installed>  ("check_finder_extension_installed",  Sync,  "finder_extension"),
  command<&finder_extension::open_finder_toolbar_customization> ("open_finder_toolbar_customization", SyncOffThread, "finder_extension"),
};
// clang-format on

std::span<const Command> finder_ext_plugin_commands() { return kFinderExtPluginCommands; }

}  // namespace app_core::dispatch
