#include "app_core/ocr/model_download.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_core/ocr/records.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "shell/app.h"

namespace app_core::ocr {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_core::ocr";
constexpr auto kProbeTimeout = std::chrono::seconds(8);

// ---- libcurl transport ----

class CurlTransport final : public ModelTransport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  runtime::Result<int> head(const std::string& url, std::chrono::milliseconds timeout) override {
    CURL* curl = prepare(url);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return runtime::Err(curl_easy_strerror(rc));
    return static_cast<int>(status);
  }

  Fetched get(const std::string& url, const std::function<std::string(std::string_view)>& sink) override {
    struct State {
      const std::function<std::string(std::string_view)>* sink;
      CURL* curl;
      std::string reason;
      bool status_checked = false;
      bool bad_status = false;
      std::string sink_error;
    } state{&sink, nullptr, {}, false, false, {}};
    CURL* curl = prepare(url);
    state.curl = curl;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 900L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
      auto* s = static_cast<State*>(user);
      std::string_view line(data, size * n);
      // "HTTP/1.1 404 Not Found": the reason of the last status line wins (redirects).
      if (line.rfind("HTTP/", 0) == 0) {
        const auto first = line.find(' ');
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        s->reason = second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
        while (!s->reason.empty() && (s->reason.back() == '\r' || s->reason.back() == '\n')) s->reason.pop_back();
      }
      return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
      auto* s = static_cast<State*>(user);
      if (!s->status_checked) {
        s->status_checked = true;
        long status = 0;
        curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
          s->bad_status = true;
          return 0;
        }
      }
      s->sink_error = (*s->sink)(std::string_view(data, size * n));
      return s->sink_error.empty() ? size * n : 0;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    Fetched out;
    out.status = static_cast<int>(status);
    out.reason = state.reason;
    if (state.bad_status || (rc == CURLE_OK && (status < 200 || status > 299))) {
      out.kind = Fetched::Kind::BadStatus;
    } else if (!state.sink_error.empty()) {
      out.kind = Fetched::Kind::SinkFailed;
      out.error = state.sink_error;
    } else if (rc != CURLE_OK) {
      out.kind = status == 0 ? Fetched::Kind::NoResponse : Fetched::Kind::StreamFailed;
      out.error = curl_easy_strerror(rc);
    }
    return out;
  }

 private:
  static CURL* prepare(const std::string& url) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return curl;
  }
};

std::string part_name(std::string_view file) {
  const auto dot = file.rfind('.');
  return std::string(file.substr(0, dot)) + ".part";
}

std::string sha256_hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string progress_json(std::string_view stage, double progress, std::optional<std::string> detail) {
  nlohmann::ordered_json j;
  j["stage"] = stage;
  j["progress"] = progress;
  j["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

}  // namespace

std::shared_ptr<ModelTransport> curl_model_transport() { return std::make_shared<CurlTransport>(); }

std::vector<std::string> ocr_cdn_probe(const std::shared_ptr<ModelTransport>& transport, const OcrModelSources& sources,
                                       std::string_view probe_file) {
  // The probes run side by side; the first success wins and the other is
  // abandoned (it ends on its own within its time limit).
  struct Race {
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    std::optional<std::string> winner;
  };
  auto race = std::make_shared<Race>();
  const std::string raced[2] = {sources.cdn, sources.mirror};
  for (const auto& base : raced) {
    (void)runtime::spawn_blocking([race, transport, base, url = base + "/" + std::string(probe_file)] {
      auto status = transport->head(url, kProbeTimeout);
      std::lock_guard lock(race->mutex);
      ++race->finished;
      if (status && *status >= 200 && *status <= 299 && !race->winner) race->winner = base;
      race->done.notify_all();
    });
  }
  std::optional<std::string> winner;
  {
    std::unique_lock lock(race->mutex);
    race->done.wait(lock, [&] { return race->winner || race->finished == 2; });
    winner = race->winner;
  }
  if (!winner) {
    logging::info(kTarget, "[OCR] CDN race: no mirror responded, using default order");
    return {sources.cdn, sources.mirror, sources.release};
  }
  logging::info(kTarget, "[OCR] CDN race winner: {}", *winner);
  std::vector<std::string> order{*winner};
  for (const auto& base : raced)
    if (base != *winner) order.push_back(base);
  order.push_back(sources.release);
  return order;
}

runtime::Result<void> download_ocr_model_files(const fs::path& dir, const std::shared_ptr<ModelTransport>& transport,
                                               const OcrModelSources& sources,
                                               const std::function<void(const std::string&)>& emit) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return runtime::Err("Failed to create model dir: " + ec.message());
  if (paddle_models_present(dir)) {
    emit(progress_json("done", 1.0, std::nullopt));
    return {};
  }
  std::uint64_t total = 0;
  for (const auto& entry : OCR_MODEL_FILES) total += expected_model_size(entry.name);
  constexpr double kMiB = 1048576.0;
  logging::info(kTarget, "[OCR] Downloading {} model files (~{:.1f} MB) to {}", OCR_MODEL_FILES.size(),
                static_cast<double>(total) / kMiB, dir.string());

  const auto order = ocr_cdn_probe(transport, sources, OCR_MODEL_FILES[0].name);
  std::uint64_t done = 0;
  for (const auto& entry : OCR_MODEL_FILES) {
    const std::string name(entry.name);
    const std::uint64_t size = expected_model_size(name);
    const auto dest = dir / name;
    if (auto have = fs::file_size(dest, ec); !ec && have == size) {
      done += size;
      continue;
    }
    const auto part = dir / part_name(name);
    fs::remove(part, ec);
    std::string last_error = "no sources configured";
    bool placed = false;
    for (const auto& base : order) {
      const std::string url = base + "/" + name;
      std::ofstream out;
      bool opened = false;
      std::uint64_t attempt = 0;
      std::optional<std::uint64_t> last_percent;
      auto fetched = transport->get(url, [&](std::string_view chunk) -> std::string {
        if (!opened) {
          out.open(part, std::ios::binary | std::ios::trunc);
          if (!out) return "create failed: " + std::error_code(errno, std::generic_category()).message();
          opened = true;
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) return "write failed: " + std::error_code(errno, std::generic_category()).message();
        attempt += chunk.size();
        const std::uint64_t current = done + attempt;
        const std::uint64_t percent = std::min<std::uint64_t>(100, current * 100 / total);
        if (!last_percent || *last_percent != percent) {
          last_percent = percent;
          emit(progress_json("downloading", static_cast<double>(current) / static_cast<double>(total),
                             ocr_model_progress_detail(current, total)));
        }
        return {};
      });
      if (out.is_open()) out.close();
      std::string error;
      using Kind = ModelTransport::Fetched::Kind;
      switch (fetched.kind) {
        case Kind::NoResponse: error = "request failed: " + fetched.error; break;
        case Kind::BadStatus:
          error = fmt::format("HTTP {} {} for {}", fetched.status, fetched.reason, url);
          break;
        case Kind::StreamFailed: error = "stream error: " + fetched.error; break;
        case Kind::SinkFailed: error = fetched.error; break;
        case Kind::Done: {
          if (!opened) {  // an empty body: the file is made all the same
            std::ofstream(part, std::ios::binary | std::ios::trunc);
          }
          const auto got = fs::file_size(part, ec);
          const std::string digest = sources.digest_of(name);
          if (ec || got != size) {
            error = "size mismatch for " + name + " from " + base;
          } else if (!digest.empty() && sha256_hex(part) != digest) {
            error = "checksum mismatch for " + name + " from " + base;
          } else {
            fs::rename(part, dest, ec);
            if (ec) return runtime::Err("rename failed for " + name + ": " + ec.message());
            done += size;
            placed = true;
          }
          break;
        }
      }
      if (placed) break;
      if (error.rfind("size mismatch", 0) == 0 || error.rfind("checksum mismatch", 0) == 0) {
        logging::warn(kTarget, "[OCR] {}", error);
      } else {
        logging::warn(kTarget, "[OCR] source failed ({}): {}", base, error);
      }
      last_error = error;
      fs::remove(part, ec);
    }
    if (!placed) return runtime::Err("Failed to download " + name + ": " + last_error);
  }

  const auto missing = missing_ocr_model_files(dir);
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    return runtime::Err("OCR model download incomplete, missing: " + names);
  }
  std::ofstream(dir / ".complete", std::ios::binary | std::ios::trunc) << "ok";
  emit(progress_json("done", 1.0, std::nullopt));
  logging::info(kTarget, "[OCR] All model files ready at {}", dir.string());
  return {};
}

runtime::Result<void> download_ocr_models(const shell::App& app) {
  auto dir = ocr_models_dir(app);
  if (!dir) return runtime::Err(dir.error());
  auto transport = curl_model_transport();
  return download_ocr_model_files(*dir, transport, OcrModelSources::from_environment(),
                                  [&app](const std::string& payload) {
                                    (void)app.emit("ocr-model:progress", nlohmann::ordered_json::parse(payload));
                                  });
}

}  // namespace app_core::ocr
