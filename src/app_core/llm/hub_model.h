// A model-hub id turned into one GGUF weights file the in-process engine can
// read. The engine reads GGUF only, so a hub id names the GGUF form of its
// model: the default model and the catalogue rows name their own GGUF
// repository (and, for the catalogue, its digest and size); any other id
// must be a repository that holds GGUF files itself, of which the 4-bit
// k-quant ("Q4_K_M") one is taken, or the only one.
//
// The file is listed on the hub ("<endpoint>/api/models/<repo>/tree/main":
// its size and the SHA-256 the hub publishes for it), downloaded from
// "<endpoint>/<repo>/resolve/main/<file>" over https only, checked against
// that size and digest (a file without a published digest is refused), and
// kept in the hub cache folder as "models--<owner>--<name>/<file>" with its
// checksum sidecar, so later loads neither download nor hash it again. When
// the hub cannot be reached, a file verified there earlier is used.
//
// An "hfdir:" spec names a local folder instead: its GGUF file is chosen the
// same way and read in place.
//
// BLOCKING: run on the blocking pool.
#pragma once

#include <filesystem>
#include <string>

#include "app_core/llm_weights/download.h"
#include "runtime/result.h"

namespace app_core::llm {

// The GGUF file of `model_id`, from the cache folder or downloaded into it
// from `endpoint` (the hub's base URL, no trailing "/").
runtime::Result<std::filesystem::path> hub_gguf_file(const std::string& model_id,
                                                     const std::filesystem::path& cache_dir,
                                                     const std::string& endpoint,
                                                     const llm_weights::ProgressSink& report = nullptr,
                                                     const llm_weights::DownloadSettings& settings = {});

}  // namespace app_core::llm
