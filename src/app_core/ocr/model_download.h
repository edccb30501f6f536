// The download of the fallback engine's model files: the maker's two
// endpoints race for a small request, then each missing file is fetched from
// the first source that delivers it whole, into "<name>.part", checked (size,
// and the SHA-256 digest when one is set) and only then moved into place.
// Progress goes to every window as "ocr-model:progress". Log target
// "app_core::ocr".
//
// The HTTP side is the narrow `ModelTransport`; `http_model_transport`, on
// the system's HTTP client, is the one the program uses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ocr/model_files.h"
#include "runtime/cancel.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::ocr {

class ModelTransport {
 public:
  virtual ~ModelTransport() = default;

  // HEAD with its own time limit; the final status after redirects, or the
  // client's error text when there was no answer. `cancel` ends it early.
  virtual runtime::Result<int> head(const std::string& url, std::chrono::milliseconds timeout,
                                    runtime::CancelToken cancel = {}) = 0;

  // How a GET ended.
  struct Fetched {
    enum class Kind { Done, NoResponse, BadStatus, StreamFailed, SinkFailed } kind = Kind::Done;
    int status = 0;
    std::string reason;  // the status's reason phrase
    std::string error;   // the client's or the sink's text
  };
  // GET; the body goes to `sink` chunk by chunk once the status is 2xx. A
  // sink that answers an error text stops the transfer (SinkFailed).
  virtual Fetched get(const std::string& url, const std::function<std::string(std::string_view chunk)>& sink) = 0;
};

// On the system's HTTP client: 900 s per request in all, 15 s to connect,
// at most 10 redirects.
std::shared_ptr<ModelTransport> http_model_transport();

// The source order: the first raced source to answer HEAD for the probe
// file with 2xx (each probe limited to 8 s), the other raced source, then
// the release; the default order when neither answers.
std::vector<std::string> ocr_cdn_probe(const std::shared_ptr<ModelTransport>& transport, const OcrModelSources& sources,
                                       std::string_view probe_file);

// Command "download_ocr_models".
runtime::Result<void> download_ocr_models(const shell::App& app);

// The download itself, for a folder and a transport; `emit` receives each
// "ocr-model:progress" payload.
runtime::Result<void> download_ocr_model_files(const std::filesystem::path& models_dir,
                                               const std::shared_ptr<ModelTransport>& transport,
                                               const OcrModelSources& sources,
                                               const std::function<void(const std::string& payload_json)>& emit);

}  // namespace app_core::ocr
