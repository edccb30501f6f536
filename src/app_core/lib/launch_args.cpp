/*
 * Walks the words once, left to right, offering each to the two options before treating it as a
 * positional. The first word that fits nowhere ends the walk with an error, and the partly filled
 * result is dropped.
 */
#include "app_core/lib/launch_args.h"

#include <fmt/core.h>

namespace app_core {
namespace {

// "--url=x" and "-ux" carry their value inline; "--url x" and "-u x" in the
// next word. Returns false when the word is not this option.
bool take_option(const std::vector<std::string>& argv, size_t& i, const char* shortname,
                 const char* longname, std::optional<std::string>& out, std::string& error) {
  const std::string& word = argv[i];
  std::string long_flag = std::string("--") + longname;
  std::string short_flag = std::string("-") + shortname;
  std::string value;
  if (word == long_flag || word == short_flag) {
    // Still reported as a match; the caller tells this case apart by the filled `error`.
    if (i + 1 >= argv.size()) {
      error = fmt::format("a value is required for '--{} <{}>' but none was supplied", longname, longname);
      return true;
    }
    // Moves the caller's index onto the value, so its loop does not read that word again as a
    // positional.
    value = argv[++i];
  } else if (word.rfind(long_flag + "=", 0) == 0) {
    value = word.substr(long_flag.size() + 1);
  } else if (word.size() > 2 && word.rfind(short_flag, 0) == 0 && word[1] != '-') {
    value = word.substr(2);
    // "-u=x" gives "x" like "-ux"; only one '=' is dropped, so "-u==x" gives "=x".
    if (!value.empty() && value[0] == '=') value.erase(0, 1);
  } else {
    return false;
  }
  out = std::move(value);
  return true;
}

}  // namespace

runtime::Result<cli::CliArgs> match_launch_args(const std::vector<std::string>& argv) {
  cli::CliArgs args;
  bool in_summarize = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    std::string error;
    // After the subcommand no option matches: "summarize --url x" fails on '--url'.
    if (!in_summarize && (take_option(argv, i, "u", "url", args.url, error) ||
                          take_option(argv, i, "f", "file", args.file, error))) {
      if (!error.empty()) return runtime::Err(error);
      continue;
    }
    // A lone "-" passes on as a positional.
    if (word.size() > 1 && word[0] == '-') {
      return runtime::Err(fmt::format("unexpected argument '{}' found", word));
    }
    if (in_summarize) {
      if (args.summarize) return runtime::Err(fmt::format("unexpected argument '{}' found", word));
      args.summarize = word;
    } else if (word == "summarize" && !args.input) {
      // Only the subcommand while no input is stored: "a summarize" fails as a second positional.
      in_summarize = true;
    } else if (!args.input) {
      args.input = word;
    } else {
      return runtime::Err(fmt::format("unexpected argument '{}' found", word));
    }
  }
  if (in_summarize && !args.summarize) {
    return runtime::Err("the following required arguments were not provided: <input>");
  }
  return args;
}

}  // namespace app_core
