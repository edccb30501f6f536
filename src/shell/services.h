// Desktop services the shell offers beside windows: dialogs, the opener,
// the clipboard and notifications. Records only; `App` has the calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace shell {

struct DialogRequest {
  enum class Kind { OpenFile, OpenFolder, SaveFile, Message, Confirm };
  Kind kind = Kind::OpenFile;
  std::string title;
  std::string message;       // Message and Confirm
  std::string default_path;  // starting folder or proposed file name
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
  bool multiple = false;     // OpenFile / OpenFolder: allow several picks
  std::string parent_window;  // label; empty: none
};

// A picker's paths, or the user's yes to a message or confirmation.
struct DialogResult {
  bool cancelled = true;
  std::vector<std::string> paths;

  static DialogResult cancel() { return {}; }
  static DialogResult ok(std::vector<std::string> paths = {}) { return {false, std::move(paths)}; }
};

struct Notification {
  std::string title;
  std::string body;
  std::string icon;
};

}  // namespace shell
