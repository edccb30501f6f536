/*
 * Keeps a fixed table of speaker models, downloads and installs them, and runs a segmentation and
 * an embedding model over a media file in a worker process. A download goes from a claimed .part
 * file through the size and digest check into a folder named after the model's id, and only a
 * sealed folder that holds its model file counts as installed. A run needs both models in place:
 * it converts the media to samples, asks the worker for speaker turns, then for embeddings of
 * chosen spans. Errors travel back as text in runtime::Result, so a failed step ends the command.
 */
#include "app_core/local_batch/diarize.h"
#include "app_core/command_utils_paths.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "app_core/ffmpeg/context.h"
#include "app_core/local_batch/scan.h"
#include "app_core/net/resume.h"
#include "app_core/stt/audio.h"
#include "app_core/stt/digest.h"
#include "app_core/stt/complete_marker.h"
#include "app_core/stt/extract.h"
#include "app_core/stt/worker_client.h"
#include "text/http_status.h"
#include "text/utf8.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/system.h"
#include "records/record.h"
#include "shell/app.h"
#include "platform/created_files.h"

namespace app_core::local_batch {

namespace {

// Catalogue rows hold spans into these arrays, so they must live as long as the table; namespace
// scope gives them that. "*" is compared as a plain string, not expanded as a wildcard.
constexpr std::array<std::string_view, 1> kAny{"*"};
constexpr std::array<std::string_view, 2> kZhEn{"zh", "en"};
constexpr std::array<std::string_view, 1> kZh{"zh"};
constexpr std::array<std::string_view, 1> kEn{"en"};

// The id doubles as the folder name and the stem of the .part file, so changing one orphans an
// installed model. Ranks decide between rows that share a language: for zh 20 beats 15, for en 25
// beats 20.
const std::array<DiarizationModelSpec, 4> kCatalogue{{
    {"pyannote-segmentation-3.0", "pyannote segmentation 3.0", "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2",
     "model.onnx", "", kAny, 6958444, 10, DiarizationModelKind::Segmentation},
    {"campplus-zh-en-advanced", "3D-Speaker CAM++ 中英", "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx",
     "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx", "", kZhEn, 28281164, 20,
     DiarizationModelKind::Embedding},
    {"eres2netv2-zh", "3D-Speaker ERes2NetV2 中文（更准，更大）", "3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx",
     "3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx", "", kZh, 71441526, 15, DiarizationModelKind::Embedding},
    {"titanet-small-en", "NeMo TitaNet small 英文", "nemo_en_titanet_small.onnx", "nemo_en_titanet_small.onnx", "",
     kEn, 40257283, 25, DiarizationModelKind::Embedding},
}};

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Highest rank among the rows of this kind with at least one language that `wanted` accepts; null
// when there is none. With >= the later row wins a tie, so table order matters for equal ranks.
const DiarizationModelSpec* best_of(DiarizationModelKind kind, const std::function<bool(std::string_view)>& wanted) {
  const DiarizationModelSpec* best = nullptr;
  for (const auto& row : kCatalogue) {
    if (row.kind != kind) continue;
    if (std::none_of(row.languages.begin(), row.languages.end(), wanted)) continue;
    if (!best || row.rank >= best->rank) best = &row;
  }
  return best;
}

// The total order of floats.
bool total_less(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b) ? !std::signbit(b) : false;
  // == holds between -0.0 and 0.0, so the sign bit decides and puts -0.0 first.
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

// Settings of the diarisation downloads.
struct DiarizationSources {
  std::string releases = "https://github.com";  // VELMORA_DIARIZATION_RELEASES_URL
  std::map<std::string, stt::ArchiveIdentity> digests;  // VELMORA_DIARIZATION_MODEL_DIGESTS
  // Read anew for each download, so a changed environment applies to the next one.
  static DiarizationSources from_environment() {
    DiarizationSources s;
    if (const char* v = std::getenv("VELMORA_DIARIZATION_RELEASES_URL"); v && *v) {
      // Trailing slashes are dropped because the download URL is made by appending a path that
      // begins with one.
      s.releases = std::string(text::utf8::trim(v));
      while (!s.releases.empty() && s.releases.back() == '/') s.releases.pop_back();
    }
    if (const char* d = std::getenv("VELMORA_DIARIZATION_MODEL_DIGESTS")) s.digests = stt::parse_digest_list(d);
    return s;
  }
};

}  // namespace

const char* kind_text(DiarizationModelKind kind) {
  return kind == DiarizationModelKind::Segmentation ? "segmentation" : "embedding";
}

std::span<const DiarizationModelSpec> diarization_catalogue() { return kCatalogue; }

// The match is exact and case-sensitive. The pointer leads into the static table, so callers may
// keep it and must not free it.
const DiarizationModelSpec* find_diarization_model(std::string_view id) {
  for (const auto& row : kCatalogue)
    if (row.id == id) return &row;
  return nullptr;
}

// The language is cut at the first "-" or "_" and lower-cased in ASCII: "zh-CN" becomes "zh" and
// "en_US" becomes "en". A language that no row of the kind names, or an empty one, falls through
// to the second search.
const DiarizationModelSpec* default_diarization_model(DiarizationModelKind kind, std::string_view language) {
  std::string key;
  for (char c : language) {
    if (c == '-' || c == '_') break;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (auto* row = best_of(kind, [&](std::string_view l) { return l == key; })) return row;
  // Segmentation normally ends here, as its row lists only "*". For embeddings "fr" matches
  // nothing above, so the best zh row, with rank 20, is taken.
  return best_of(kind, [](std::string_view l) { return l == "*" || l == "zh"; });
}

runtime::Result<const DiarizationModelSpec*> resolve_diarization_model(const std::optional<std::string>& id,
                                                                        std::string_view language,
                                                                        DiarizationModelKind kind) {
  // An empty id counts as no id. A given but unknown id is an error and does not fall back to the
  // default, so a caller never gets another model than the one named.
  if (id && !id->empty()) {
    if (auto* row = find_diarization_model(*id)) return row;
    return runtime::Err("Unknown model: " + *id);
  }
  if (auto* row = default_diarization_model(kind, language)) return row;
  return runtime::Err("没有可用的分离模型");
}

runtime::Result<fs::path> diarization_models_dir(const fs::path& app_data) {
  // Callers pass an empty path when the app data folder cannot be resolved. Without this test the
  // result would be a relative path under the current directory.
  if (app_data.empty()) return runtime::Err("Failed to get app data dir: unknown path: app_data");
  return app_data / "diarization-models";
}

fs::path diarization_model_file(const fs::path& models_dir, const DiarizationModelSpec& spec) {
  return models_dir / std::string(spec.id) / std::string(spec.model_file);
}

// Both tests are needed: the folder check covers an installation that stopped halfway, the file
// check a model file deleted afterwards.
bool is_diarization_model_installed(const fs::path& models_dir, const DiarizationModelSpec& spec) {
  return stt::model_folder_complete(models_dir / std::string(spec.id)) &&
         regular_file(diarization_model_file(models_dir, spec));
}

std::vector<DiarizationModelInfo> diarization_model_entries(const fs::path& models_dir, std::string_view language) {
  std::vector<DiarizationModelInfo> out;
  for (const auto& row : kCatalogue) {
    DiarizationModelInfo info;
    info.id = row.id;
    info.label = row.label;
    info.kind = kind_text(row.kind);
    info.bytes = row.bytes;
    info.languages.assign(row.languages.begin(), row.languages.end());
    info.downloaded = is_diarization_model_installed(models_dir, row);
    // Looked up by the row's own kind, so the list marks one default for segmentation and one for
    // embedding. For "en" these are the pyannote and TitaNet rows, whether or not they are
    // installed.
    auto* def = default_diarization_model(row.kind, language);
    info.is_default = def && def->id == row.id;
    out.push_back(std::move(info));
  }
  return out;
}

// The size is compared first because it costs no reading, while the digest has to read the whole
// file. A size that cannot be read fails the check even when any size is accepted.
runtime::Result<void> verify_model_file(const DiarizationModelSpec& spec, std::uint64_t expected_bytes,
                                        std::string_view expected_sha256, const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return runtime::Err(platform::os_error_text(ec));
  if (expected_bytes != 0 && size != expected_bytes)
    return runtime::Err("ChecksumMismatch: " + std::string(spec.download_name) + " is " + std::to_string(size) +
                        " bytes, expected " + std::to_string(expected_bytes));
  if (expected_sha256.empty()) return {};
  auto digest = media_file_sha256(file.string());
  if (!digest) return runtime::Err(digest.error());
  std::string want(expected_sha256), got(*digest);
  // Hex digits may come in either case from the configuration, so both sides are lowered for the
  // comparison; the error text keeps them as they were.
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  if (want.size() == got.size() && lower(want) == lower(got)) return {};
  return runtime::Err("ChecksumMismatch: " + std::string(spec.download_name) + " sha256 " + got + " does not match " +
                      want);
}

runtime::Result<fs::path> install_diarization_model(const fs::path& models_dir, const DiarizationModelSpec& spec,
                                                    const fs::path& download) {
  const fs::path dir = models_dir / std::string(spec.id);
  std::error_code ec = platform::make_folders(dir);
  if (ec) return runtime::Err("Failed to create model dir: " + platform::os_error_text(ec));
  // An old marker goes before the folder's contents change, so a reinstallation that breaks off is
  // not taken for a finished one. No marker being there is the usual case, hence the ignored
  // error.
  fs::remove(dir / ".complete", ec);
  if (spec.download_name.ends_with(".tar.bz2")) {
    if (auto extracted = stt::extract_model_archive(download, dir); !extracted)
      return runtime::Err("ExtractFailed: " + extracted.error());
    // The archive has served its purpose once unpacked; failing to delete it does not fail the
    // installation.
    fs::remove(download, ec);
  } else {
    // The rename puts a single-file model under the name diarization_model_file looks for. It
    // depends on the download lying on the same volume, which holds for the .part file because it
    // sits in the models folder itself.
    fs::rename(download, dir / std::string(spec.model_file), ec);
    if (ec) return runtime::Err("Failed to move model: " + platform::os_error_text(ec));
  }
  // An archive can unpack without error and still lack the expected file at this place, so the
  // path is tested before the folder is sealed.
  const fs::path model = diarization_model_file(models_dir, spec);
  if (!regular_file(model)) return runtime::Err("模型文件不在预期位置: " + text::utf8::lossy(model.native()));
  if (auto sealed = stt::seal_model_folder(dir); !sealed) {
    stt::clear_model_dir(dir);
    return runtime::Err("Failed to write completion marker: " + sealed.error());
  }
  return model;
}

// Takes spans longest first until 30 s are used up and cuts the last one to fit. From (0, 20),
// (30, 45) and (50, 50.5) it takes 20 s, then only (30, 40) of the second span, and the half
// second is left out.
std::vector<Span> select_embedding_spans(std::vector<Span> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    const float da = a.second - a.first, db = b.second - b.first;
    // The swapped arguments make the order descending by length; equal lengths fall back to the
    // earlier start.
    if (total_less(db, da)) return true;
    if (total_less(da, db)) return false;
    return total_less(a.first, b.first);
  });
  // Also true for an empty list, where the loop below does not run and the result is empty.
  const bool all_short = std::none_of(spans.begin(), spans.end(), [](const Span& s) { return s.second - s.first >= 1.0f; });
  float budget = 30.0f;
  std::vector<Span> taken;
  for (const auto& s : spans) {
    if (budget <= 0.0f) continue;
    const float d = s.second - s.first;
    if (!all_short && d < 1.0f) continue;
    const float t = std::min(d, budget);
    taken.emplace_back(s.first, s.first + t);
    budget -= t;
    // With only short spans the first in the sorted order, the longest, is the whole selection.
    if (all_short) break;
  }
  // The choice was made by length, so the time order has to be restored.
  std::stable_sort(taken.begin(), taken.end(), [](const Span& a, const Span& b) { return total_less(a.first, b.first); });
  return taken;
}

// Overlap is summed per speaker over all turns, not taken from the longest single turn. For a
// segment 10 to 20 with speaker 1 at 8 to 13 and 17 to 19 and speaker 0 at 13 to 17, the sums are
// 5 and 4, so speaker 1 gets it.
std::vector<std::optional<std::int32_t>> assign_segments_to_speakers(const std::vector<DiarizeSegment>& segments,
                                                                     const std::vector<DiarizationTurn>& turns) {
  // Unlike std::min and std::max alone, these two pass over a NaN operand and return the other
  // one.
  auto fmin = [](float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); };
  auto fmax = [](float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); };
  std::vector<std::optional<std::int32_t>> out;
  for (const auto& [s, e] : segments) {
    std::vector<std::pair<std::int32_t, float>> sums;
    for (const auto& t : turns) {
      float overlap = fmin(e, t.end) - fmax(s, t.start);
      if (std::isnan(overlap) || overlap < 0) overlap = 0;
      // A turn that only touches the segment adds no entry, so an empty `sums` means no speaker
      // was heard in it.
      if (overlap <= 0) continue;
      auto it = std::find_if(sums.begin(), sums.end(), [&](auto& p) { return p.first == t.speaker; });
      if (it == sums.end()) sums.emplace_back(t.speaker, overlap);
      else it->second += overlap;
    }
    if (sums.empty()) {
      // The empty entry keeps the result aligned with `segments` index by index.
      out.push_back(std::nullopt);
      continue;
    }
    // Sums appear in the order of the turns, so the tie rule must compare the indices itself to
    // favour the smaller one.
    auto best = sums.front();
    for (const auto& p : sums)
      if (total_less(best.second, p.second) || (!total_less(p.second, best.second) && p.first < best.first)) best = p;
    out.push_back(best.first);
  }
  return out;
}

// The first embedding sets the length and always matches itself, so n is at least 1 at the
// division. No embeddings give an empty vector, and ones of another length count neither in the
// sum nor in n.
std::vector<float> mean_embedding(const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty()) return {};
  const std::size_t d = embeddings.front().size();
  std::vector<float> sum(d, 0.0f);
  std::size_t n = 0;
  for (const auto& e : embeddings) {
    if (e.size() != d) continue;
    for (std::size_t i = 0; i < d; ++i) sum[i] += e[i];
    ++n;
  }
  for (float& v : sum) v /= static_cast<float>(n);
  return sum;
}

runtime::Result<std::vector<DiarizationModelInfo>> local_batch_list_diarization_models(
    const shell::App& app, const std::optional<std::string>& language) {
  auto data = app.path().app_data_dir();
  // An unresolved app data folder is passed on as an empty path, which diarization_models_dir
  // turns into the error.
  auto dir = diarization_models_dir(data ? *data : fs::path());
  if (!dir) return runtime::Err(dir.error());
  return diarization_model_entries(*dir, language.value_or(""));
}

runtime::Result<void> local_batch_download_diarization_model(const shell::App& app, const std::string& model_id) {
  const DiarizationModelSpec* spec = find_diarization_model(model_id);
  // Past this test model_id is one of the catalogue's ids, which matters because it becomes part
  // of a file name below.
  if (!spec) return runtime::Err("Unknown model: " + model_id);
  auto data = app.path().app_data_dir();
  auto models = diarization_models_dir(data ? *data : fs::path());
  if (!models) return runtime::Err(models.error());
  // An installed model is a success straight away, with no request and no progress event.
  if (is_diarization_model_installed(*models, *spec)) return {};
  const auto sources = DiarizationSources::from_environment();
  // The catalogue's size, and the digest when one is known (configured).
  const stt::ArchiveIdentity want = stt::expected_archive(spec->id, spec->sha256, spec->bytes, sources.digests);
  const std::string& expected = want.sha256;
  // An unknown size becomes 0, which verify_model_file reads as any size and the progress code as
  // no percentage.
  const std::uint64_t expected_bytes = want.bytes.value_or(0);
  std::error_code ec = platform::make_folders(*models);
  if (ec) return runtime::Err("Failed to create model dir: " + platform::os_error_text(ec));
  // Placed directly in the models folder, so that the installation can move it by a rename.
  const fs::path part = *models / (model_id + ".part");
  const std::string url = sources.releases + "/k2-fsa/sherpa-onnx/releases/download/" +
                          (spec->kind == DiarizationModelKind::Segmentation ? "speaker-segmentation-models"
                                                                            : "speaker-recongition-models") +
                          "/" + std::string(spec->download_name);

  // The partial file is this download's alone, against another process
  // too; it is never continued (the next download rewrites it).
  auto claimed = net::PartFile::claim(part);
  if (!claimed) {
    // A claim held elsewhere is recognised by its error text and gets a message of its own; other
    // claim errors are reported as file errors.
    if (claimed.error() == net::kDownloadInProgress)
      return runtime::Err("A download of model " + model_id + " is already in progress");
    return runtime::Err("Failed to create file: " + claimed.error());
  }
  // The handlers below capture this by reference, so `claimed` has to stay alive until the
  // transfer has returned.
  const net::PartFile& part_file = *claimed;
  auto fetcher = stt::make_fetcher(stt::DownloadSettings::from_environment());
  if (!fetcher) return runtime::Err("Failed to download model: " + fetcher.error());
  // A handler can only answer false to stop the transfer, so it leaves the reason here. This text
  // is tested before the fetcher's own error and wins over it.
  std::optional<std::string> failure;
  bool oversized = false;  // what came of an oversized answer is not kept
  bool wrote = false;
  std::uint64_t written = 0;
  std::optional<std::uint64_t> last_pct;
  stt::ModelFetcher::Handlers h;
  // The status and the announced size are judged before the file is emptied, so a refused answer
  // writes nothing into it.
  h.on_response = [&](const stt::FetchResponse& r) {
    if (r.status < 200 || r.status > 299) {
      failure = "Download failed with status " + text::status_with_reason(r.status) + " for " + url;
      return false;
    }
    // An answer that says it is larger than the model is not read.
    if (auto length = stt::announced_length(r.status, r.headers))
      if (auto too_big = stt::oversize_text(spec->download_name, expected_bytes, *length, true)) {
        failure = *too_big + " (from " + url + ")";
        oversized = true;
        return false;
      }
    // An earlier attempt may have left more bytes than this one will write, so the file is emptied
    // before the first chunk.
    if (auto emptied = part_file.start_over(); !emptied) {
      failure = "Failed to create file: " + emptied.error();
      return false;
    }
    wrote = true;
    return true;
  };
  h.on_chunk = [&](std::string_view bytes) {
    // Nor one that turns out larger: the transfer ends with the first byte
    // past the size.
    if (auto too_big = stt::oversize_text(spec->download_name, expected_bytes, written + bytes.size(), false)) {
      failure = *too_big + " (from " + url + ")";
      oversized = true;
      return false;
    }
    // The size test above counts this chunk before it is written: with 90 of 100 bytes stored, a
    // chunk of 20 is refused whole.
    if (auto ok = part_file.write(bytes); !ok) {
      failure = "Failed to write chunk: " + ok.error();
      return false;
    }
    written += bytes.size();
    // Integer division rounds down, so 1 of 200 bytes is 0 percent and 199 is 99.
    const std::uint64_t pct = expected_bytes ? written * 100 / expected_bytes : 0;
    // One event per change of percentage instead of one per chunk. `last_pct` starts empty, so the
    // first chunk reports even at 0 percent; with an unknown size that is the only event.
    if (!last_pct || *last_pct != pct) {
      last_pct = pct;
      DiarizationDownloadProgress p{model_id, written, expected_bytes};
      (void)app.emit(kDiarizationDownloadEvent, nlohmann::ordered_json::parse(records::to_json(p)));
    }
    return true;
  };
  // The empty ResumePoint goes with start_over: the file is written from its first byte, not
  // continued.
  auto got = (*fetcher)->get(url, net::ResumePoint{}, h);
  // There is something to flush only when an answer was accepted. A sync error is reported only if
  // nothing failed earlier, so it does not hide the first cause.
  if (wrote)
    if (auto synced = part_file.sync(); !synced && !failure && got) failure = "Failed to sync file: " + synced.error();
  // A partial file stays after the other failures: the next download
  // truncates and rewrites it.
  if (failure) {
    if (oversized) part_file.discard();
    return runtime::Err(*failure);
  }
  if (!got) {
    // "stream: " is 8 characters long, so substr(8) leaves the bare reason. The prefix tells this
    // error from the fetcher's others.
    if (got.error().rfind("stream: ", 0) == 0) return runtime::Err("Download stream error: " + got.error().substr(8));
    return runtime::Err("Failed to download model: " + got.error());
  }
  // The check reads the file back from disk, so it covers what was stored and not only what
  // arrived. It comes before the installation because that moves or unpacks the file.
  if (auto verified = verify_model_file(*spec, expected_bytes, expected, part); !verified) {
    part_file.discard();
    return runtime::Err(verified.error());
  }
  // A download that does not install (an archive that does not unpack)
  // is not kept for the next call to fail on.
  auto installed = install_diarization_model(*models, *spec, part);
  if (!installed) {
    part_file.discard();
    return runtime::Err(installed.error());
  }
  return {};
}

// Inputs and models are checked before the audio is converted, so a wrong id or a model not yet
// downloaded is reported without the slow work. The worker then gets the samples once for the
// turns and again in pieces for the embeddings.
runtime::Result<DiarizationResult> local_batch_diarize(const shell::App& app, const std::string& path,
                                                       const std::optional<std::string>& language,
                                                       const std::optional<std::string>& segmentation_model,
                                                       const std::optional<std::string>& embedding_model,
                                                       const std::optional<std::int32_t>& num_speakers,
                                                       const std::optional<std::vector<DiarizeSegment>>& segments) {
  if (auto ok = command_utils::require_regular_file(path); !ok) return runtime::Err(ok.error());
  const std::string lang = language.value_or("");
  auto seg = resolve_diarization_model(segmentation_model, lang, DiarizationModelKind::Segmentation);
  if (!seg) return runtime::Err(seg.error());
  auto emb = resolve_diarization_model(embedding_model, lang, DiarizationModelKind::Embedding);
  if (!emb) return runtime::Err(emb.error());
  auto data = app.path().app_data_dir();
  auto models = diarization_models_dir(data ? *data : fs::path());
  if (!models) return runtime::Err(models.error());
  // Segmentation is tested first, so when both are absent its id is the one in the message.
  for (const auto* spec : {*seg, *emb})
    if (!is_diarization_model_installed(*models, *spec)) return runtime::Err("ModelNotDownloaded:" + std::string(spec->id));

  // A WAV name of this run's own, so concurrent runs never share one.
  static std::atomic<std::uint64_t> runs{0};
  auto audio = stt::convert_to_wav(ffmpeg::tool_context(app), stt::ModelPlaces::of(app), path,
                                   "_diarize_temp_" + std::to_string(++runs) + ".wav");
  if (!audio) return runtime::Err(audio.error());

  // A speaker count of 0 or below is sent as -1, the same as when none was given.
  nlohmann::json cfg{{"mode", "diarize"},
                     {"segmentation", diarization_model_file(*models, **seg).string()},
                     {"embedding", diarization_model_file(*models, **emb).string()},
                     {"threads", stt::recognizer_thread_count()},
                     {"provider", "cpu"},
                     {"num_speakers", num_speakers && *num_speakers > 0 ? *num_speakers : -1},
                     {"threshold", 0.5},
                     {"min_duration_on", 0.3},
                     {"min_duration_off", 0.5}};
  auto worker = stt::WorkerClient::start(stt::WorkerSettings::from_environment(), cfg);
  if (!worker) return runtime::Err(worker.error());
  // A ready answer without a sample rate reads as 0 and so fails the comparison. The test comes
  // before the samples are sent, since the request passes no rate with them.
  auto ready_rate = (*worker)->ready_answer().value("sample_rate", 0);
  if (ready_rate != audio->sample_rate)
    return runtime::Err("采样率不对: 需要 " + std::to_string(ready_rate) + " Hz，拿到 " +
                        std::to_string(audio->sample_rate) + " Hz");
  auto answer = (*worker)->request("diarize", audio->samples.data(), audio->samples.size());
  if (!answer) return runtime::Err(answer.error());

  DiarizationResult result;
  // Each turn is an array of start, end and speaker. Entries of another shape are skipped, and an
  // answer without "turns" gives a result with no speakers.
  for (const auto& t : answer->value("turns", nlohmann::json::array()))
    if (t.is_array() && t.size() == 3) result.turns.push_back({t[0].get<float>(), t[1].get<float>(), t[2].get<std::int32_t>()});

  // The ordered map makes the speakers come out by ascending index.
  std::map<std::int32_t, float> totals;
  std::map<std::int32_t, std::vector<Span>> spans;
  for (const auto& t : result.turns) {
    const float d = t.end - t.start;
    // A turn with a NaN or negative length adds 0 but still creates the entry, so its speaker is
    // listed.
    totals[t.speaker] += (std::isnan(d) || d < 0) ? 0.0f : d;
    // The comparison is false for NaN and for empty turns, so select_embedding_spans gets only
    // spans with a positive length. A speaker may therefore be in `totals` and not in `spans`.
    if (t.end > t.start) spans[t.speaker].emplace_back(t.start, t.end);
  }
  // Sent once, after the turns have arrived and before the first "embed" request.
  if (auto ok = (*worker)->request("extractor", nullptr, 0); !ok) return runtime::Err(ok.error());
  for (const auto& [speaker, seconds] : totals) {
    SpeakerSummary summary{speaker, seconds, {}};
    std::vector<std::vector<float>> embeddings;
    if (auto it = spans.find(speaker); it != spans.end()) {
      for (const auto& [s, e] : select_embedding_spans(it->second)) {
        // Turns are in seconds while the worker takes samples, so the span is converted with the
        // rate and the total count of this audio.
        const auto range = segment_sample_range(s, e, audio->sample_rate, audio->samples.size());
        auto got = (*worker)->request("embed", audio->samples.data() + range.first, range.count());
        // One failed embedding ends the whole run; no partial result is returned.
        if (!got) return runtime::Err(got.error());
        auto v = got->value("embedding", std::vector<float>{});
        // An empty vector must not reach mean_embedding: as the first one it would set the length
        // to 0 and shut out the rest.
        if (!v.empty()) embeddings.push_back(std::move(v));
      }
    }
    // A speaker without usable spans keeps an empty embedding and still appears in the result.
    summary.embedding = mean_embedding(embeddings);
    result.speakers.push_back(std::move(summary));
  }
  result.segmentation_model = (*seg)->id;
  result.embedding_model = (*emb)->id;
  // Assignments are filled in only when the caller passed segments, and they rest on the turns as
  // the worker gave them.
  if (segments) result.assignments = assign_segments_to_speakers(*segments, result.turns);
  return result;
}

}  // namespace app_core::local_batch
