/*
 * Runs the two update commands: fetch a release manifest, compare its version text with the
 * running one and, for an upgrade, download, verify and install the artifact. Both commands share
 * the manifest step, which prints its own failure, so a caller just returns 1. An upgrade checks
 * the manifest's fields, the key and the signature first, then streams the artifact into a locked
 * temporary folder through callbacks of the HTTP client. The file's open descriptor then passes
 * from download to signature check to installer. Results go to `out`, while progress and failures
 * go to `err`.
 */
#include "app_core/self_update/commands.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "text/http_status.h"
#include "text/terminal.h"
#include "app_core/minisign/minisign.h"
#include "app_core/net/file_writer.h"
#include "app_core/self_update/install.h"
#include "platform/regular_file.h"
#include "platform/run_folders.h"
#include "platform/system.h"
#include "records/record.h"
#include "records/nesting.h"

namespace app_core::self_update {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Flushed by hand because the text ends without a newline and the network wait comes next.
void progress(std::ostream& err, std::string_view text) {
  err << text;
  err.flush();
}

// Redirect and time limits are the same for manifest and artifact, so they sit in the client. Size
// limits differ and are set by each caller.
net::Client update_client(const UpdateSettings& s) {
  net::ClientOptions o;
  o.name = "update client";
  o.max_redirects = s.max_redirects;
  o.connect_timeout = s.connect_timeout;
  o.stall_timeout = s.stall_timeout;
  return net::Client(o);
}

// `version` is the manifest's text unchanged: compare with it, but pass it through text::inert
// before printing.
struct Fetched {
  json manifest;
  std::string version;
};

// The shared first steps; nullopt after printing the failure.
std::optional<Fetched> fetch_latest_release(const net::Client& client, const UpdateSettings& s, std::ostream& err) {
  progress(err, "Checking for updates...");
  net::Request req;
  req.cancel = s.cancel;
  req.url = s.manifest_url;
  req.max_body_bytes = s.max_manifest_bytes;
  auto res = client.fetch(req);
  if (!res) {
    const std::string why = res.error().kind == net::ErrorKind::TooLarge
                                ? "the answer is larger than the limit of " + std::to_string(req.max_body_bytes) + " bytes"
                                : res.error().message;
    err << "\nFailed to check for updates: " << why << "\n";
    return std::nullopt;
  }
  // An HTTP error status arrives as a result, not as an error of fetch, so it needs this check of
  // its own before the body is parsed.
  if (res->status < 200 || res->status > 299) {
    err << "\nFailed to fetch latest version: HTTP " << text::status_with_reason(res->status) << "\n";
    return std::nullopt;
  }
  Fetched f;
  // Read with the records' nesting limit: a manifest nested past it is an
  // error that names the limit, never a stall.
  auto manifest = records::from_json_text<json>(res->body);
  if (!manifest) {
    err << "\nFailed to parse response: " << records::name_nesting_limit(manifest.error()) << "\n";
    return std::nullopt;
  }
  f.manifest = std::move(*manifest);
  // The order matters: the object and key tests guard the indexing, and the string test guards the
  // get<std::string>() below, which throws on another type.
  if (!f.manifest.is_object() || !f.manifest.contains("version") || !f.manifest["version"].is_string()) {
    err << "\nNo version found in response\n";
    return std::nullopt;
  }
  f.version = f.manifest["version"].get<std::string>();
  return f;
}

// Versions are compared as texts: another text than the running version,
// older or written otherwise, is the release to take. The manifest's text is
// made inert before it reaches the terminal.
bool is_other_version(const UpdateSettings& s, const std::string& latest) { return latest != s.current_version; }

// Follows the keys one object at a time, by pointer so nothing is copied until the end. With
// {"platforms", key, "url"} it answers the url text. A missing key, a step that is not an object
// or a final value that is not a string gives nullopt instead of an exception.
std::optional<std::string> text_at(const json& j, std::initializer_list<const char*> path) {
  const json* at = &j;
  for (const char* key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// Used both to name a new download folder and to find the ones left behind, so the two must stay
// the same text.
constexpr std::string_view kDownloadPrefix = "velmora-upgrade-";

// The private download: a folder only we can enter, locked while it is
// ours (run_folders.h), the file in it.
struct Download {
  // Empty until mkdtemp has succeeded; the destructor takes that as nothing to remove.
  fs::path dir;
  fs::path path;
  int fd = -1;
  // Set when the verified file must outlive this run because the user is told to unpack it by
  // hand.
  bool keep = false;
  // Released after the destructor's body has run, so the folder is still locked while it is being
  // deleted.
  std::optional<platform::FileLock> lock;
  // Borrowed from the settings, which must outlive this object.
  const FolderWatch* folders = nullptr;
  ~Download() {
    if (fd >= 0) ::close(fd);
    if (dir.empty()) return;
    if (!keep) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    // Called for a kept folder too: it says this run is done with the folder, not that the folder
    // was deleted.
    if (folders && folders->gone) folders->gone(dir);
  }
};

}  // namespace

// Answers 0 whether or not there is an update; only a manifest that could not be had gives 1. A
// caller that needs to tell the two apart has to read `out`.
int run_check_update(const UpdateSettings& s, std::ostream& out, std::ostream& err) {
  auto client = update_client(s);
  auto f = fetch_latest_release(client, s, err);
  if (!f) return 1;
  err << "\n";
  if (is_other_version(s, f->version)) {
    out << "Update available: " << s.current_version << " -> " << text::inert(f->version) << "\n"
        << "\n"
        << "To update, run: velm upgrade\n";
  } else {
    out << "You are on the latest version: " << s.current_version << "\n";
  }
  return 0;
}

int run_upgrade(const UpdateSettings& s, std::ostream& out, std::ostream& err) {
  // What killed runs left is cleared by the next one, whatever it then finds.
  platform::clear_left_run_folders(s.temp_dir, kDownloadPrefix);
  auto client = update_client(s);
  auto f = fetch_latest_release(client, s, err);
  if (!f) return 1;
  if (!is_other_version(s, f->version)) {
    err << "\nYou are already on the latest version: " << s.current_version << "\n";
    return 0;
  }
  // For printing only; the comparison above used the raw text.
  const std::string latest = text::inert(f->version);
  auto url = text_at(f->manifest, {"platforms", s.platform_key.c_str(), "url"});
  if (!url) {
    err << "\nNo download URL found for " << s.platform_key << "\n";
    return 1;
  }
  // Everything that can refuse the release without its bytes is checked
  // before the download starts.
  auto signature_text = text_at(f->manifest, {"platforms", s.platform_key.c_str(), "signature"});
  if (!signature_text) {
    err << "\nThe release for " << s.platform_key << " carries no signature; nothing was downloaded.\n";
    return 1;
  }
  auto key = minisign::decode_public_key_base64(s.public_key);
  if (!key) {
    err << "\nCannot verify releases: the updater's public key is unusable (" << key.error() << ")\n";
    return 1;
  }
  auto sig = minisign::decode_signature_base64(*signature_text);
  if (!sig) {
    err << "\nThe release's signature is unusable (" << sig.error() << "); nothing was downloaded.\n";
    return 1;
  }
  // Only an early refusal that saves the download. Matching ids prove nothing about the content,
  // which verify_fd checks below.
  if (sig->key_id != key->key_id) {
    err << "\nThe release is signed with key " << minisign::key_id_text(sig->key_id)
        << ", not with the updater's key " << minisign::key_id_text(key->key_id) << "; nothing was downloaded.\n";
    return 1;
  }
  // Settled before the transfer because on_head dereferences it when it creates the file.
  auto name = artifact_file_name(*url);
  if (!name) {
    err << "\nFailed to create temp file: " << name.error() << "\n";
    return 1;
  }

  out << "\nDownloading Velmora " << latest << "...\n";
  out.flush();
  // The body is written piece by piece as it arrives, into a file made
  // only once the answer's status and announced size are acceptable.
  Download dl;
  // `total` stays 0 when no length is announced; then there is no percentage and no check for a
  // short body.
  std::uint64_t total = 0, received = 0;
  bool too_big = false;
  // The callbacks can only answer false, so they leave the reason in these texts for the checks
  // after fetch.
  std::string create_error, write_error, abort_reason;
  net::Request req;
  req.cancel = s.cancel;
  req.url = *url;
  req.abort_reason = &abort_reason;
  req.on_head = [&](const net::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) return false;
    if (auto len = net::find_header(head.headers, "content-length")) {
      try {
        // std::stoull throws on text without a number or on one out of range. The length then
        // counts as unannounced, and on_body still enforces the limit.
        total = std::stoull(*len);
      } catch (...) {
        total = 0;
      }
    }
    if (total > s.max_artifact_bytes) {
      too_big = true;
      return false;
    }
    std::string tmpl = (s.temp_dir / (std::string(kDownloadPrefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      create_error = std::strerror(errno);
      return false;
    }
    // Recorded at once, so that from here on a failure lets dl's destructor remove the folder and
    // report it gone.
    dl.dir = tmpl;
    dl.folders = &s.folders;
    if (s.folders.made) s.folders.made(dl.dir);
    auto lock = platform::claim_run_folder(dl.dir);
    if (!lock) {
      create_error = lock.error();
      return false;
    }
    dl.lock = std::move(*lock);
    dl.path = dl.dir / *name;
    // Opened for reading as well because verification and unpacking use this same descriptor.
    // release() hands it over to dl, which closes it.
    dl.fd = platform::open_regular_file_for_write(dl.path, O_RDWR | O_CREAT | O_EXCL, 0600).release();
    if (dl.fd < 0) {
      create_error = std::strerror(errno);
      return false;
    }
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    // Counted before writing, so the limit holds whatever length was announced: with a limit of
    // 100 and 80 received, a chunk of 30 makes 110 and is not written.
    received += chunk.size();
    if (received > s.max_artifact_bytes) {
      abort_reason = "the release is larger than the allowed " + std::to_string(s.max_artifact_bytes) + " bytes";
      return false;
    }
    if (!net::write_all(dl.fd, chunk.data(), chunk.size())) {
      write_error = platform::os_error_text(errno);
      return false;
    }
    // Also keeps the division from meeting a zero. The carriage return rewrites the same line: 50
    // of 200 bytes shows 25%.
    if (total != 0) {
      err << "\rDownloading... " << received * 100 / total << "%";
      err.flush();
    }
    return true;
  };
  auto res = client.fetch(req);
  // Local failures are tested before the result of fetch, so that a full disk is reported as such
  // and not as a failed transfer.
  if (!write_error.empty()) {
    // The system's reason: a full disk and a file-size limit ask for
    // different remedies.
    err << "\nFailed to write to temp file: " << write_error << "\n";
    return 1;
  }
  if (!create_error.empty()) {
    err << "\nFailed to create temp file: " << create_error << "\n";
    return 1;
  }
  if (!res) {
    err << "\nFailed to download: " << (abort_reason.empty() ? res.error().message : abort_reason) << "\n";
    return 1;
  }
  if (res->status < 200 || res->status > 299) {
    err << "\nDownload failed: HTTP " << text::status_with_reason(res->status) << "\n";
    return 1;
  }
  if (too_big) {
    err << "\nDownload failed: the release announces " << total << " bytes, more than the allowed "
        << s.max_artifact_bytes << "\n";
    return 1;
  }
  // A body cut short is named here, before verification could only call it a bad signature.
  if (total != 0 && received != total) {
    err << "\nFailed to download: the body ended after " << received << " of " << total << " bytes\n";
    return 1;
  }
  err << "\n\nDownload complete: " << dl.path.string() << "\n";

  // Nothing from the artifact is unpacked before this succeeds. On failure the return lets dl
  // delete the file.
  auto verified = minisign::verify_fd(dl.fd, *key, *sig);
  if (!verified) {
    err << "The downloaded release failed verification: " << verified.error() << "; it was deleted.\n";
    return 1;
  }

  // The installer makes this check again, but a refusal there would delete the download. Asking
  // first lets the verified file be kept for the user.
  if (auto why = installation_not_replaceable(s.install_dir); !why.empty()) {
    // This flag only holds back dl's destructor; the run-folder helpers, which clear left folders
    // when an upgrade starts, are told separately.
    dl.keep = true;
    platform::keep_run_folder(dl.dir);
    err << "Cannot replace the installation: " << why << ".\n"
        << "The verified release is at " << dl.path.string() << "\n"
        << "Unpack it over " << s.install_dir.string() << " as that folder's owner, or update through the package "
        << "manager that installed it.\n";
    return 1;
  }
  out << "Installing into " << s.install_dir.string() << "...\n";
  // Only the size is taken from the settings; the entry limit keeps the default of InstallLimits.
  InstallLimits limits;
  limits.max_unpacked_bytes = s.max_unpacked_bytes;
  if (auto ok = install_release_archive(dl.fd, s.install_dir, s.executable_name, limits, s.folders); !ok) {
    err << "Install failed: " << ok.error() << "\nThe installation was left as it was.\n";
    return 1;
  }
  // The downloaded archive is deleted on success too, when dl goes out of scope.
  out << "Velmora " << latest << " is installed. Restart the application to use it.\n";
  return 0;
}

}  // namespace app_core::self_update
