// No road around the platform layer: outside src/platform/ the sources make
// no file, start no program and load no library by a call of their own.
// Each of those goes through a platform helper that checks the place first
// (a regular file, never through a link; a program or library no other user
// could change), so a new road that calls the system directly fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What is looked for, by name. A name is a hit where it stands as a call or
// a type of its own (not part of a longer name, not a member `x.open(`).
struct Forbidden {
  std::string_view name;
  bool call;  // followed by "(" (a type such as std::ofstream is not)
  std::string_view what;
};
constexpr Forbidden kForbidden[] = {
    {"ofstream", false, "a file written by a stream"},
    {"fstream", false, "a file written by a stream"},
    {"fopen", true, "a file opened for writing by stdio (a read-only mode passes)"},
    {"freopen", true, "a file opened for writing by stdio (a read-only mode passes)"},
    {"creat", true, "a file made"},
    {"O_CREAT", false, "a file made by open/openat (outside a platform:: call)"},
    {"O_TMPFILE", false, "a file made by open/openat (outside a platform:: call)"},
    {"posix_spawn", true, "a program started"},
    {"posix_spawnp", true, "a program started"},
    {"fork", true, "a process started"},
    {"vfork", true, "a process started"},
    {"execv", true, "a program started"},
    {"execve", true, "a program started"},
    {"execvp", true, "a program started"},
    {"execvpe", true, "a program started"},
    {"execl", true, "a program started"},
    {"execlp", true, "a program started"},
    {"execle", true, "a program started"},
    {"execveat", true, "a program started"},
    {"fexecve", true, "a program started"},
    {"popen", true, "a program started through a shell"},
    {"system", true, "a program started through a shell"},
    {"dlopen", true, "a library loaded"},
    {"dlmopen", true, "a library loaded"},
    {"mkstemp", true, "a file made loose by name in a shared folder (a child or a later open goes by its name)"},
    {"mkstemps", true, "a file made loose by name in a shared folder (a child or a later open goes by its name)"},
    {"mkostemp", true, "a file made loose by name in a shared folder (a child or a later open goes by its name)"},
    {"mkostemps", true, "a file made loose by name in a shared folder (a child or a later open goes by its name)"},
    {"mkdtemp", true,
     "a private folder made by name: a child given names under it writes wherever that name leads once another "
     "user renamed the folder away (platform::WorkFolder holds it open and names its files through the descriptor)"},
};

// Files outside src/platform/ that may make such a call themselves, each
// with its reason. Keep it short: a call belongs in platform/.
struct Allowed {
  std::string_view file;  // relative to src/
  std::string_view name;
  std::string_view reason;
};
constexpr Allowed kAllowed[] = {
    {"runtime/log.cpp", "O_CREAT",
     "the logger lies below the platform layer, which logs through it; it opens its file 0600, never through a link"},
    {"app_core/ffmpeg_ops/output_file.cpp", "mkdtemp",
     "PrivateTempDir holds the folder open the moment it is made (platform::WorkFolder::hold) and names every file "
     "in it through that descriptor"},
    {"app_core/cli_mode/local_extract.cpp", "mkdtemp",
     "its run folders lie in the program's own private cache folders, which no other user can enter"},
    {"app_core/obsidian/note_pair.cpp", "mkdtemp",
     "no child is given a name under the staging folder: it is opened at once, checked to be the folder mkdtemp "
     "made, and every step after goes through that descriptor"},
    {"app_core/ffmpeg/install.cpp", "mkdtemp",
     "not yet held open: the staging folder in the tool folder, from which the unpacked tools are started by name "
     "to be probed before they move into place"},
    {"app_core/self_update/commands.cpp", "mkdtemp",
     "not yet held open: the release's download folder, which may stay for the user to unpack by hand by its name"},
    {"app_core/self_update/install.cpp", "mkdtemp",
     "not yet held open: the staging folder beside the installation, which becomes the installation by its name"},
    {"app_core/slide_detection/detection.cpp", "mkdtemp",
     "not yet held open: the run folder stays as the result, its slides answered and read later by their names"},
};

// Inside src/platform/ a program runs only from the descriptor it was
// judged on (execveat) and a library loads only through the folder it was
// judged in: no call that looks a path up again.
constexpr Forbidden kForbiddenInPlatform[] = {
    {"execv", true, "a program started by a path looked up again"},
    {"execve", true, "a program started by a path looked up again"},
    {"execvp", true, "a program started by a path looked up again"},
    {"execvpe", true, "a program started by a path looked up again"},
    {"execl", true, "a program started by a path looked up again"},
    {"execlp", true, "a program started by a path looked up again"},
    {"execle", true, "a program started by a path looked up again"},
    {"posix_spawn", true, "a program started by a path looked up again"},
    {"posix_spawnp", true, "a program started by a path looked up again"},
    {"system", true, "a program started through a shell"},
    {"popen", true, "a program started through a shell"},
    {"dlopen", true, "a library loaded by a path looked up again"},
    {"dlmopen", true, "a library loaded by a path looked up again"},
};
constexpr Allowed kAllowedInPlatform[] = {
    {"platform/system.cpp", "dlopen",
     "the driver check loads the bare name libcuda.so.1: the loader's own search, no path of ours"},
    {"platform/module.cpp", "dlopen",
     "load_library hands the loader only the judged folder's descriptor name (descriptor_path) or a bare name for "
     "the loader's own search"},
};

// The text with comments and the insides of string and character literals
// blanked (lines kept), so a word in a comment or a message is no hit.
// `literals` gets the text with only comments blanked.
std::string code_only(const std::string& text, std::string& literals) {
  std::string code = text;
  literals = text;
  enum { Code, Line, Block, String, Char, Raw } state = Code;
  std::string raw_end;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    auto blank = [&](std::string& s, std::size_t at) {
      if (s[at] != '\n') s[at] = ' ';
    };
    switch (state) {
      case Code:
        if (c == '/' && next == '/') state = Line;
        else if (c == '/' && next == '*') state = Block;
        else if (c == 'R' && next == '"' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
          const std::size_t open = text.find('(', i + 2);
          raw_end = ")" + text.substr(i + 2, open - i - 2) + "\"";
          state = Raw;
          i = open;
          continue;
        } else if (c == '"') state = String;
        else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1])))) state = Char;
        if (state == Line || state == Block) {
          blank(code, i);
          blank(literals, i);
        }
        break;
      case Line:
        if (c == '\n') state = Code;
        blank(code, i);
        blank(literals, i);
        break;
      case Block:
        blank(code, i);
        blank(literals, i);
        if (c == '*' && next == '/') {
          blank(code, i + 1);
          blank(literals, i + 1);
          ++i;
          state = Code;
        }
        break;
      case String:
      case Char:
        if (c == '\\') {
          blank(code, i);
          if (i + 1 < text.size()) blank(code, i + 1);
          ++i;
        } else if ((state == String && c == '"') || (state == Char && c == '\'')) {
          state = Code;
        } else {
          blank(code, i);
        }
        break;
      case Raw:
        if (text.compare(i, raw_end.size(), raw_end) == 0) {
          i += raw_end.size() - 1;
          state = Code;
        } else {
          blank(code, i);
        }
        break;
    }
  }
  return code;
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The name of the call whose argument list holds `at`, with its
// qualification ("platform::open_regular_file_for_write"); empty outside any.
std::string enclosing_call(const std::string& code, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i-- > 0;) {
    if (code[i] == ')') ++depth;
    else if (code[i] == '(' && depth > 0) --depth;
    else if (code[i] == '(') {
      std::size_t end = i;
      while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1]))) --end;
      std::size_t begin = end;
      while (begin > 0 && (name_char(code[begin - 1]) || code[begin - 1] == ':')) --begin;
      // A parenthesis of an expression, not a call: the call is further out.
      if (begin == end) continue;
      return code.substr(begin, end - begin);
    } else if (code[i] == ';' || code[i] == '{' || code[i] == '}') {
      return {};
    }
  }
  return {};
}

// The argument text of the call whose "(" is at `open`.
std::string arguments(const std::string& text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    else if (text[i] == ')' && --depth == 0) return text.substr(open + 1, i - open - 1);
  }
  return text.substr(open + 1);
}

// A stdio open whose mode may write: no literal mode, or one with w, a or +.
bool writing_mode(const std::string& args) {
  const std::size_t close = args.rfind('"');
  if (close == std::string::npos || close == 0) return true;
  const std::size_t open = args.rfind('"', close - 1);
  if (open == std::string::npos) return true;
  const std::string mode = args.substr(open + 1, close - open - 1);
  return mode.find_first_of("wa+") != std::string::npos;
}

struct Hit {
  std::string file;
  int line = 0;
  std::string name;
  std::string what;
};

template <std::size_t N, std::size_t M>
std::vector<Hit> hits_in(const std::string& relative, const std::string& text, const Forbidden (&forbidden)[N],
                         const Allowed (&allowed_list)[M]) {
  std::string literals;
  std::string code = code_only(text, literals);
  // Included headers (<fstream>) are no use of what they declare.
  for (std::size_t at = code.find("#include"); at != std::string::npos; at = code.find("#include", at + 1))
    for (std::size_t i = at; i < code.size() && code[i] != '\n'; ++i) code[i] = ' ';
  std::vector<Hit> hits;
  for (const Forbidden& f : forbidden) {
    for (std::size_t at = code.find(f.name); at != std::string::npos; at = code.find(f.name, at + 1)) {
      const std::size_t end = at + f.name.size();
      if ((at > 0 && name_char(code[at - 1])) || (end < code.size() && name_char(code[end]))) continue;
      // A member of another thing (`file.open(`, `p->system(`) is not the call.
      if (at > 0 && (code[at - 1] == '.' || (at > 1 && code[at - 1] == '>' && code[at - 2] == '-'))) continue;
      std::size_t paren = end;
      while (paren < code.size() && std::isspace(static_cast<unsigned char>(code[paren]))) ++paren;
      if (f.call && (paren >= code.size() || code[paren] != '(')) continue;
      if (f.name == "fopen" || f.name == "freopen") {
        if (!writing_mode(arguments(literals, paren))) continue;
      }
      if (f.name == "O_CREAT" || f.name == "O_TMPFILE") {
        if (enclosing_call(code, at).starts_with("platform::")) continue;
      }
      bool allowed = false;
      for (const Allowed& a : allowed_list) allowed = allowed || (a.file == relative && a.name == f.name);
      if (allowed) continue;
      const int line = 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n'));
      hits.push_back({relative, line, std::string(f.name), std::string(f.what)});
    }
  }
  return hits;
}

std::vector<Hit> hits_in(const std::string& relative, const std::string& text) {
  return hits_in(relative, text, kForbidden, kAllowed);
}

// A private work folder (platform::WorkFolder) is entered only through its
// descriptor (`file()`, `held()`): its name (`shown()`) may have been taken
// by another user, so it appears only in a message or a log line.
constexpr std::string_view kMessageCalls[] = {"runtime::Err", "logging::", "fmt::format"};
// Files that still go in by a work folder's name, each with its reason:
// none now (the recorder's FFmpeg holds its folder itself).
constexpr std::array<Allowed, 0> kNamesEntered{};

std::vector<Hit> names_entered(const std::string& relative, const std::string& text) {
  std::string literals;
  const std::string code = code_only(text, literals);
  std::vector<Hit> hits;
  for (std::size_t at = code.find("shown"); at != std::string::npos; at = code.find("shown", at + 1)) {
    const std::size_t end = at + 5;
    if (end >= code.size() || code[end] != '(' || name_char(code[at - 1])) continue;
    const bool member = at > 0 && (code[at - 1] == '.' || (at > 1 && code[at - 1] == '>' && code[at - 2] == '-'));
    if (!member) continue;
    const std::string call = enclosing_call(code, at);
    bool message = false;
    for (auto m : kMessageCalls) message = message || call.starts_with(m);
    if (message) continue;
    bool allowed = false;
    for (const Allowed& a : kNamesEntered) allowed = allowed || a.file == relative;
    if (allowed) continue;
    const int line = 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n'));
    hits.push_back({relative, line, "shown",
                    "a work folder entered by its name, which another user may have taken (use file() or held())"});
  }
  return hits;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TEST(PlatformRoads, NoFileProgramOrLibraryOutsideThePlatformLayer) {
  const fs::path src = fs::path(VELMORA_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src / "platform")) << src;
  std::vector<Hit> hits;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& p = entry.path();
    const std::string ext = p.extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".cc" && ext != ".hpp")) continue;
    const std::string relative = fs::relative(p, src).generic_string();
    if (relative.starts_with("platform/")) continue;
    ++files;
    const std::string text = read(p);
    auto found = hits_in(relative, text);
    hits.insert(hits.end(), found.begin(), found.end());
    auto entered = names_entered(relative, text);
    hits.insert(hits.end(), entered.begin(), entered.end());
  }
  EXPECT_GT(files, 100u);
  std::string listing;
  for (const Hit& h : hits) listing += "  src/" + h.file + ":" + std::to_string(h.line) + ": " + h.name + " (" + h.what + ")\n";
  EXPECT_TRUE(hits.empty()) << "calls outside src/platform/ that belong behind a platform helper:\n" << listing;
}

TEST(PlatformRoads, ThePlatformLayerRunsAndLoadsOnlyWhatItOpened) {
  const fs::path platform = fs::path(VELMORA_SOURCE_DIR) / "src" / "platform";
  std::vector<Hit> hits;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(platform)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    ++files;
    const std::string relative = "platform/" + entry.path().filename().string();
    auto found = hits_in(relative, read(entry.path()), kForbiddenInPlatform, kAllowedInPlatform);
    hits.insert(hits.end(), found.begin(), found.end());
  }
  EXPECT_GT(files, 20u);
  std::string listing;
  for (const Hit& h : hits) listing += "  src/" + h.file + ":" + std::to_string(h.line) + ": " + h.name + " (" + h.what + ")\n";
  EXPECT_TRUE(hits.empty()) << "calls in src/platform/ that look a path up again:\n" << listing;
}

// The scan itself, on small pieces of code: what it must find and what it
// must let pass.
TEST(PlatformRoads, TheScanFindsEachRoadAndPassesLookAlikes) {
  struct Case {
    std::string code;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"std::ofstream out(p);", {"ofstream"}},
      {"std::fstream io(p, std::ios::out);", {"fstream"}},
      {"FILE* f = std::fopen(p, \"wb\");", {"fopen"}},
      {"FILE* f = fopen(p, mode);", {"fopen"}},
      {"FILE* f = std::fopen(p, \"rbe\");", {}},
      {"int fd = ::open(p, O_WRONLY | O_CREAT, 0600);", {"O_CREAT"}},
      {"int fd = ::openat(d, n,\n    O_RDWR | O_CREAT | O_EXCL, 0600);", {"O_CREAT"}},
      {"lock(p, O_RDWR | O_CREAT);", {"O_CREAT"}},
      {"lock(p, O_RDWR | (create ? O_CREAT : 0));", {"O_CREAT"}},
      {"platform::open_regular_file_for_write(p, O_RDWR | (create ? O_CREAT : 0));", {}},
      {"#include <fstream>\nstd::ifstream in(p);", {}},
      {"auto f = platform::open_regular_file_for_write(p, O_CREAT | O_TRUNC);", {}},
      {"int fd = ::open(p, O_RDONLY);", {}},
      {"creat(p, 0644);", {"creat"}},
      {"pid_t pid = fork();", {"fork"}},
      {"vfork();", {"vfork"}},
      {"posix_spawnp(&pid, \"sh\", 0, 0, argv, env);", {"posix_spawnp"}},
      {"::execvp(argv[0], argv);", {"execvp"}},
      {"execl(\"/bin/sh\", \"sh\", nullptr);", {"execl"}},
      {"void* h = dlopen(\"libx.so\", RTLD_NOW);", {"dlopen"}},
      {"FILE* p = popen(\"ls\", \"r\");", {"popen"}},
      {"std::system(\"rm -rf /\");", {"system"}},
      {"int rc = system (cmd);", {"system"}},
      // Look-alikes: comments, messages, members, longer names.
      {"// std::ofstream and fork() in a comment\n/* dlopen(x) */", {}},
      {"log(\"cannot fork() or system(x)\");", {}},
      {"auto raw = R\"(execv(x))\";", {}},
      {"file.open(p); p->system(); file_system(); my_fork(); forked();", {}},
      {"bool is_system = true; int O_CREATE = 1;", {}},
      {"char c = '\"'; std::ofstream o;", {"ofstream"}},
      {"int fd = ::mkstemps(png.data(), 4);", {"mkstemps"}},
      {"if (!::mkdtemp(tmpl.data())) return;", {"mkdtemp"}},
      {"auto w = platform::WorkFolder::in_temporary_folder(\"x-\"); my_mkdtemp(p);", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<std::string> found;
    for (const Hit& h : hits_in("x.cpp", c.code)) found.push_back(h.name);
    EXPECT_EQ(found, c.found);
  }
  // Inside the platform layer: an exec by path is found, the judged start
  // (a system call on a descriptor) passes.
  const struct {
    std::string code;
    std::vector<std::string> found;
  } platform_cases[] = {
      {"::execve(plan->program, plan->argv, plan->envp);", {"execve"}},
      {"::syscall(SYS_execveat, plan->exec_fd, plan->exec_name, argv, envp, flags);", {}},
      {"void* h = ::dlopen(name.c_str(), RTLD_NOW);", {"dlopen"}},
  };
  for (const auto& c : platform_cases) {
    SCOPED_TRACE(c.code);
    std::vector<std::string> found;
    for (const Hit& h : hits_in("platform/x.cpp", c.code, kForbiddenInPlatform, kAllowedInPlatform)) found.push_back(h.name);
    EXPECT_EQ(found, c.found);
  }
  // A work folder entered by its name, and its name in a message.
  const struct {
    std::string code;
    std::size_t found;
  } name_cases[] = {
      {"cmd.arg((work->shown() / \"out.mp4\").string());", 1},
      {"::rmdir(output.held->shown().c_str());", 1},
      {"return runtime::Err(\"kept in \" + work.shown().string());", 0},
      {"logging::warn(kTarget, \"{}\", work->shown().string());", 0},
      {"failed = fmt::format(\"{}: {}\", why, output.held->shown().string());", 0},
      {"cmd.arg(work->file(\"out.mp4\").string()); bool shown(); shown();", 0},
  };
  for (const auto& c : name_cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(names_entered("x.cpp", c.code).size(), c.found);
  }
}
