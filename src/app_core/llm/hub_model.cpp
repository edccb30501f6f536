/*
 * Finds or downloads one GGUF weights file for a model id and returns its path. A path-like id is
 * answered from that local folder. Otherwise the repository's file list is fetched, one file is
 * settled on, and a manifest with its name, size, digest and address is built for
 * download_weights. A file already in the cache folder is returned without a download when its
 * recorded digest and size match, and one with a recorded digest can also serve when the list
 * cannot be had. No download starts without a SHA-256 digest.
 */
#include "app_core/llm/hub_model.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "text/ascii.h"
#include "text/http_status.h"
#include "app_core/llm_weights/catalogue.h"
#include "app_core/llm_weights/files.h"
#include "app_core/net/client.h"
#include "text/utf8.h"
#include "runtime/log.h"

namespace app_core::llm {

namespace fs = std::filesystem;
namespace lw = llm_weights;

namespace {

constexpr std::string_view kTarget = "app_core::llm::loader";
constexpr std::chrono::seconds kListTimeout{30};
// 8 << 20 is 8388608 bytes (8 MiB), the limit set for the body of a file list.
constexpr std::uint64_t kListMaxBytes = 8 << 20;

// One GGUF file of a repository as the hub lists it.
struct ListedFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;  // empty: the hub publishes none (not a large-file entry)
};

// 64 hex digits are the 32 bytes of a SHA-256 digest; parse_listing treats other text as no
// digest.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// "owner/name": two segments of letters, digits, ".", "_" and "-", neither
// starting with "." or "-" (so no ".." and nothing that reads as an option).
bool is_repo_id(std::string_view id) {
  const auto slash = id.find('/');
  // Exactly one slash is wanted: "name" and "a/b/c" both fail.
  if (slash == std::string_view::npos || id.find('/', slash + 1) != std::string_view::npos) return false;
  for (std::string_view part : {id.substr(0, slash), id.substr(slash + 1)}) {
    if (part.empty() || part.size() > 96 || part.front() == '.' || part.front() == '-') return false;
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-'))
        return false;
  }
  return true;
}

// Only names at the top of the repository pass, so a file chosen this way lands directly in the
// model's cache folder. "Tiny-Q8_0.GGUF" passes, "sub/tiny.gguf" does not.
bool is_single_gguf(std::string_view name) {
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) return false;
  const std::string lower = text::ascii_lower(name);
  if (!lower.ends_with(".gguf") || lower.find('/') != std::string::npos) return false;
  // "<name>-00001-of-00003.gguf": one part of a split model.
  return lower.find("-of-") == std::string::npos;
}

// The 4-bit k-quant file first, else the only one; an error when the choice
// is not plain.
runtime::Result<std::string> choose_gguf(const std::string& model_id, const std::vector<std::string>& names) {
  std::vector<std::string> ggufs;
  for (const auto& n : names)
    if (is_single_gguf(n)) ggufs.push_back(n);
  // Sorted so that the pick does not depend on listing or directory order: of two Q4_K_M files,
  // the first by name is taken.
  std::sort(ggufs.begin(), ggufs.end());
  for (const auto& n : ggufs)
    if (text::ascii_lower(n).find("q4_k_m") != std::string::npos) return n;
  if (ggufs.size() == 1) return ggufs.front();
  if (ggufs.empty()) return runtime::Err("LLM hub model " + model_id + " has no GGUF weights file");
  return runtime::Err(fmt::format("LLM hub model {} has {} GGUF files and none is Q4_K_M; download one and give "
                                  "\"gguf:<path>\"",
                                  model_id, ggufs.size()));
}

runtime::Result<std::vector<ListedFile>> parse_listing(std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return runtime::Err("the file list is not a JSON array");
  std::vector<ListedFile> out;
  for (const auto& entry : json) {
    if (!entry.is_object()) continue;
    // contains comes first because operator[] on a const object needs the key to exist. An entry
    // without a "type" is kept.
    if (entry.contains("type") && entry["type"] != "file") continue;
    const auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) continue;
    ListedFile f;
    f.name = path->get<std::string>();
    if (auto size = entry.find("size"); size != entry.end() && size->is_number_unsigned())
      f.bytes = size->get<std::uint64_t>();
    if (auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
      if (auto oid = lfs->find("oid"); oid != lfs->end() && oid->is_string() && is_hex64(oid->get<std::string>()))
        f.sha256 = text::ascii_lower(oid->get<std::string>());
      // The size in "lfs" replaces the entry's own when both are given.
      if (auto size = lfs->find("size"); size != lfs->end() && size->is_number_unsigned())
        f.bytes = size->get<std::uint64_t>();
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The files of `repo` on the hub.
runtime::Result<std::vector<ListedFile>> list_repo(const std::string& endpoint, const std::string& repo,
                                                   const lw::DownloadSettings& settings) {
  net::ClientOptions options = lw::weights_client_options(settings);
  options.name = "model hub client";
  const net::Client client(options);
  net::Request req;
  req.url = endpoint + "/api/models/" + repo + "/tree/main";
  req.total_timeout = kListTimeout;
  req.max_body_bytes = kListMaxBytes;
  req.cancel = settings.cancel;
  auto res = client.fetch(req);
  // Errors of this function start with the URL, since hub_gguf_file writes them after "could not
  // be had from".
  if (!res) return runtime::Err(req.url + ": " + res.error().message);
  if (res->status < 200 || res->status > 299) return runtime::Err(req.url + ": HTTP " + text::status_with_reason(res->status));
  auto listed = parse_listing(res->body);
  if (!listed) return runtime::Err(req.url + ": " + listed.error());
  return listed;
}

// A regular file (links not followed) whose sidecar holds its digest for its
// present size, and that digest when it is `want` (or anything when `want`
// is empty).
std::optional<std::string> verified_digest(const fs::path& path, std::string_view want) {
  std::error_code ec;
  // symlink_status looks at the link itself, so even a link to a regular file is refused.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto digest = lw::read_sha256_sidecar(path, size);
  if (!digest || (!want.empty() && !text::ascii_iequals(*digest, want))) return std::nullopt;
  return digest;
}

// A file of the folder verified by an earlier download: used when the hub
// cannot be reached.
std::optional<fs::path> verified_in_folder(const std::string& model_id, const fs::path& folder,
                                           const std::optional<std::string>& file, std::string_view want) {
  std::vector<std::string> names;
  std::error_code ec;
  if (file) {
    names.push_back(*file);
  } else {
    // Only files with a recorded digest enter the choice, so an unverified neighbour cannot make
    // it ambiguous. A missing folder sets `ec`, the loop is skipped, and choose_gguf fails on the
    // empty list, which gives nullopt.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (verified_digest(it->path(), {})) names.push_back(text::utf8::lossy(it->path().filename().string()));
  }
  auto chosen = choose_gguf(model_id, names);
  if (!chosen || !verified_digest(folder / *chosen, want)) return std::nullopt;
  return folder / *chosen;
}

// The naming rules are the same as for the hub, so a folder with several GGUF files and no Q4_K_M
// one is an error.
runtime::Result<fs::path> local_folder_gguf(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return runtime::Err("LLM model folder " + folder + " is not a folder");
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) names.push_back(text::utf8::lossy(it->path().filename().string()));
  auto chosen = choose_gguf(folder, names);
  if (!chosen) return runtime::Err(chosen.error());
  return fs::path(folder) / *chosen;
}

}  // namespace

runtime::Result<fs::path> hub_gguf_file(const std::string& model_id, const fs::path& cache_dir,
                                        const std::string& endpoint, const lw::ProgressSink& report,
                                        const lw::DownloadSettings& given) {
  // An absolute or relative path is a local model folder ("hfdir:").
  if (model_id.starts_with('/') || model_id.starts_with('.') || model_id.find('\\') != std::string::npos)
    return local_folder_gguf(model_id);

  const std::optional<lw::HubGguf> known = lw::known_hub_gguf(model_id);
  // For a known id the repository, file and digest come from known_hub_gguf; any other id is
  // itself the repository name, and its file is chosen from the listing.
  const std::string repo = known ? known->repo : model_id;
  // Checked before `repo` becomes part of a URL and of a folder name.
  if (!is_repo_id(repo))
    return runtime::Err("LLM hub model " + model_id + " is not a model-hub id (owner/name)");
  if (!endpoint.starts_with("https://"))
    return runtime::Err("LLM hub model " + model_id + ": the model hub " + endpoint + " is not an https address");

  const std::string owner = repo.substr(0, repo.find('/')), name = repo.substr(repo.find('/') + 1);
  // "owner/name" becomes the folder "models--owner--name".
  const fs::path folder = cache_dir / ("models--" + owner + "--" + name);
  const std::optional<std::string> known_file = known ? std::optional(known->file) : std::nullopt;
  const std::string known_sha = known ? known->sha256 : std::string();

  lw::DownloadSettings settings = given;
  // Set on a copy whatever the caller gave; both the listing and the download use this copy.
  settings.https_only = true;
  auto listed = list_repo(endpoint, repo, settings);
  if (!listed) {
    // Any listing failure leads here, an HTTP error or a malformed list included. A known digest
    // must match; for other models any recorded digest will do, as there is no hub value to
    // compare with.
    if (auto cached = verified_in_folder(model_id, folder, known_file, known_sha)) {
      logging::info(kTarget, "[llm] model hub not reachable ({}); using {}", listed.error(), cached->string());
      return *cached;
    }
    return runtime::Err("LLM hub model " + model_id + ": the file list could not be had from " + listed.error());
  }

  std::vector<std::string> names;
  for (const auto& f : *listed) names.push_back(f.name);
  std::string file;
  if (known_file) {
    // A known file missing from the list is an error and not a reason to choose another, because
    // the known digest belongs to that file alone.
    if (std::find(names.begin(), names.end(), *known_file) == names.end())
      return runtime::Err("LLM hub model " + model_id + ": " + repo + " has no file " + *known_file);
    file = *known_file;
  } else {
    auto chosen = choose_gguf(model_id, names);
    if (!chosen) return runtime::Err(chosen.error());
    file = *chosen;
  }
  // On both ways above `file` is one of `names`, so find_if cannot return the end iterator that
  // must not be dereferenced.
  const ListedFile& entry = *std::find_if(listed->begin(), listed->end(), [&](const ListedFile& f) { return f.name == file; });

  // The catalogue's digest and size stand; otherwise the hub's.
  lw::ManifestJson manifest;
  manifest.file = file;
  manifest.sha256 = known_sha.empty() ? entry.sha256 : known_sha;
  // A known size of 0 counts as not given and the hub's is used; 0 remains when neither has one.
  manifest.bytes = known && known->bytes ? known->bytes : entry.bytes;
  manifest.urls = {endpoint + "/" + repo + "/resolve/main/" + file};
  // Must come before the cache check: an empty `want` would let verified_digest accept any
  // recorded digest.
  if (manifest.sha256.empty())
    return runtime::Err("LLM hub model " + model_id + ": the hub publishes no SHA-256 digest for " + file +
                        "; refusing to install an unverified file");

  const fs::path dest = folder / file;
  if (verified_digest(dest, manifest.sha256)) {
    std::error_code ec;
    // Without an expected size the digest alone decides. When file_size fails it returns the
    // largest uintmax_t, which does not match a real size, and the download goes ahead.
    if (manifest.bytes == 0 || fs::file_size(dest, ec) == manifest.bytes) return dest;
  }
  logging::info(kTarget, "[llm] downloading {} from {}", file, manifest.urls.front());
  if (auto done = lw::download_weights(model_id, manifest, dest, 1, report, settings); !done)
    return runtime::Err("LLM hub model " + model_id + ": " + done.error());
  return dest;
}

}  // namespace app_core::llm
