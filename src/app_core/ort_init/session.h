// RAII wrappers over the ONNX Runtime objects an inference needs: a session
// made from a model file in the process-wide environment, float tensors that
// borrow the caller's buffer, and the outputs of a run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app_core/ort_init/ort_api.h"
#include "runtime/result.h"

namespace app_core::ort_init {

// One output tensor of a run, owned until this object goes.
class Tensor {
 public:
  Tensor() = default;
  Tensor(const ort::Api* api, OrtValue* value);
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor();
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  const std::vector<std::int64_t>& shape() const { return shape_; }
  const float* data() const { return data_; }
  std::size_t element_count() const;

 private:
  const ort::Api* api_ = nullptr;
  OrtValue* value_ = nullptr;
  std::vector<std::int64_t> shape_;
  const float* data_ = nullptr;
};

// Threads of one session; zero means the library's default.
struct SessionOptions {
  int intra_op_threads = 0;
};

// A model loaded for inference. Safe to run from several threads at once.
class Session {
 public:
  static runtime::Result<Session> open(const std::filesystem::path& model, const SessionOptions& options = {});

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // Runs the model on one float input (the first input name) and returns
  // every output. The buffer is only read.
  runtime::Result<std::vector<Tensor>> run(std::span<const float> input,
                                           std::span<const std::int64_t> shape) const;

 private:
  Session() = default;
  const ort::Api* api_ = nullptr;
  OrtSession* session_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace app_core::ort_init
