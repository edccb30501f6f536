#include "app_core/menu/menu_actions.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app_core/content_windows.h"
#include "app_core/file_ops/openers.h"
#include "app_core/menu/menu_i18n.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "shell/app.h"

namespace app_core::menu {
namespace {

constexpr std::string_view kTarget = "app_core::menu";
constexpr const char* kMenuActionEvent = "menu-action";

enum class Route { Reveal, OpenOnly, Self, Browser };

struct Action {
  std::string_view id;
  Route route;
  std::string_view payload = {};  // Reveal and OpenOnly: the action name
};

// Every id the handler knows, with how it is delivered.
constexpr Action kActions[] = {
    {"open_file", Route::Reveal, "open-file"},
    {"open_folder", Route::Reveal, "open-folder"},
    {"new_project", Route::Reveal, "new-project"},
    {"quick_add", Route::Reveal, "quick-add"},
    {"global_search", Route::Reveal, "global-search"},
    {"flash_capsule", Route::Reveal, "rizod-ivodura"},
    {"find", Route::OpenOnly, "find"},
    {"about", Route::OpenOnly, "about"},
    {"switch_route", Route::OpenOnly, "about"},
    {"preferences", Route::OpenOnly, "preferences"},
    {"import_video", Route::OpenOnly, "import-video"},
    {"import_audio", Route::OpenOnly, "import-audio"},
    {"zoom_in", Route::OpenOnly, "zoom-in"},
    {"zoom_out", Route::OpenOnly, "zoom-out"},
    {"zoom_reset", Route::OpenOnly, "zoom-reset"},
    {"clear_cache", Route::OpenOnly, "clear-cache"},
    {"keyboard_shortcuts", Route::OpenOnly, "keyboard-shortcuts"},
    {"quick_summary", Route::OpenOnly, "quick-summary"},
    {"detailed_summary", Route::OpenOnly, "detailed-summary"},
    {"extract_keywords", Route::OpenOnly, "extract-keywords"},
    {"smart_clip", Route::OpenOnly, "smart-clip"},
    {"batch_process", Route::OpenOnly, "batch-process"},
    {"audio_extract", Route::OpenOnly, "audio-extract"},
    {"video_compress", Route::OpenOnly, "video-compress"},
    {"subtitle_burn", Route::OpenOnly, "subtitle-burn"},
    {"check_updates", Route::Self},
    {"exit", Route::Self},
    {"new_window", Route::Self},
    {"bring_all_to_front", Route::Self},
    {"toggle_fullscreen", Route::Self},
    {"toggle_devtools", Route::Self},
    {"open_log_folder", Route::Self},
    {"visit_website", Route::Browser},
    {"user_guide", Route::Browser},
    {"feedback", Route::Browser},
};

// Emits through the chosen content window without showing or focusing it;
// nothing when none is open, and a failed emit is dropped.
void emit_if_open(const shell::App& app, std::string_view action) {
  if (auto window = find_content_window(app)) (void)window->emit(kMenuActionEvent, nlohmann::ordered_json(action));
}

// Full screen and developer tools: the shell carries them out on the window
// whose menu bar was used before the click arrives here (GTK). Where it does
// not, the choice is logged so that it is not silently lost.
void window_feature(const shell::App& app, std::string_view id, std::string_view feature) {
  if (app.carries_out_menu_item(std::string(id))) return;
  if (auto window = find_content_window(app)) {
    logging::info(kTarget, "{} is not available on this platform (window `{}`)", feature, window->label());
  }
}

void run_self(const shell::App& app, std::string_view id) {
  if (id == "check_updates") {
    menu_check_updates(app);
  } else if (id == "exit") {
    app.exit(0);
  } else if (id == "new_window") {
    spawn_content_window_creation(app, std::nullopt);
  } else if (id == "bring_all_to_front") {
    reveal_all_content_windows(app);
  } else if (id == "toggle_fullscreen") {
    window_feature(app, id, "Full screen");
  } else if (id == "toggle_devtools") {
    window_feature(app, id, "Developer tools");
  } else if (id == "open_log_folder") {
    menu_open_log_folder(app);
  }
}

std::string browser_url(std::string_view id) {
  if (id == "visit_website") return std::string(kWebsiteUrl);
  if (id == "user_guide") return std::string(kUserGuideUrl);
  return feedback_url();
}

}  // namespace

void emit_menu_action(const shell::App& app, const std::string& action) {
  logging::info(kTarget, "Menu action: {}", action);
  emit_to_content_window(app, kMenuActionEvent, action);
}

void menu_check_updates(const shell::App& app) {
  logging::info(kTarget, "Checking for updates...");
  emit_if_open(app, "check-updates");
}

runtime::Result<void> open_url_in_browser(const shell::App& app, const std::string& url) {
  logging::info(kTarget, "Opening URL: {}", url);
  return app.open_url(url);
}

std::string feedback_url_for_culture(std::string_view culture) {
  return std::string(culture.rfind("zh", 0) == 0 ? kChineseFeedbackUrl : kFeatureRequestsUrl);
}

std::string feedback_url() { return feedback_url_for_culture(system_locale_name()); }

void menu_open_log_folder(const shell::App& app) {
  // Folder creation and starting the opener wait on the disk and on a
  // child: blocking work, off the task pool.
  (void)runtime::spawn_blocking([app] {
    if (auto opened = file_ops::open_log_folder(app); !opened) {
      logging::error(kTarget, "Failed to open log folder: {}", opened.error());
    }
  });
}

void handle_menu_event(const shell::App& app, const std::string& id) {
  logging::info(kTarget, "Menu event: {}", id);
  auto it = std::find_if(std::begin(kActions), std::end(kActions), [&](const Action& a) { return a.id == id; });
  if (it == std::end(kActions)) {
    logging::info(kTarget, "Unhandled menu event: {}", id);
    return;
  }
  switch (it->route) {
    case Route::Reveal:
      emit_menu_action(app, std::string(it->payload));
      break;
    case Route::OpenOnly:
      emit_if_open(app, it->payload);
      break;
    case Route::Self:
      run_self(app, id);
      break;
    case Route::Browser:
      (void)open_url_in_browser(app, browser_url(id));  // a browser that cannot start is dropped
      break;
  }
}

}  // namespace app_core::menu
