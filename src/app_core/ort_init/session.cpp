/*
 * Wraps the ONNX Runtime C API so that each handle has one owner and each status becomes a Result
 * or an empty field. Opening a session gets the API table and the shared environment first, then
 * builds options, checks the model path, creates the session and reads its input and output names.
 * A run lends the caller's buffer to a temporary input tensor, passes the stored names to the
 * runtime and returns the outputs as owning tensors. Both classes mark a moved-from object with a
 * null handle, which their destructors skip.
 */
#include "app_core/ort_init/session.h"

#include <cstring>
#include <utility>

#include "app_core/ort_init/loader.h"
#include "platform/regular_file.h"

namespace app_core::ort_init {
namespace {

// Frees the memory description on every return path of a run. The pointer stays null until
// creation succeeds, so an early failure releases nothing.
struct MemoryInfoHolder {
  const ort::Api* api;
  OrtMemoryInfo* info = nullptr;
  ~MemoryInfoHolder() {
    if (info) api->ReleaseMemoryInfo(info);
  }
};

// Lists the input or output names in index order, the order in which a run passes and receives
// values. The first failing call ends the listing with its error, and no partial list is returned.
runtime::Result<std::vector<std::string>> names(const ort::Api& api, const OrtSession* session, bool inputs) {
  std::size_t count = 0;
  auto err = status_text(api, inputs ? api.SessionGetInputCount(session, &count)
                                     : api.SessionGetOutputCount(session, &count));
  if (!err.empty()) return runtime::Err(err);
  // The default allocator belongs to the runtime, so it is used here but never released.
  OrtAllocator* allocator = nullptr;
  if (err = status_text(api, api.GetAllocatorWithDefaultOptions(&allocator)); !err.empty())
    return runtime::Err(err);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    err = status_text(api, inputs ? api.SessionGetInputName(session, i, allocator, &name)
                                  : api.SessionGetOutputName(session, i, allocator, &name));
    if (!err.empty()) return runtime::Err(err);
    // The text is copied before the next statement returns the runtime's buffer to the allocator
    // that made it; the pointer is dead after that.
    out.emplace_back(name);
    (void)status_text(api, api.AllocatorFree(allocator, name));
  }
  return out;
}

}  // namespace

// Takes ownership of the value and caches its shape and data pointer. A failed query is not
// reported: it leaves the shape empty or the pointer null, and element_count() then answers 0.
Tensor::Tensor(const ort::Api* api, OrtValue* value) : api_(api), value_(value) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (status_text(*api, api->GetTensorTypeAndShape(value, &info)).empty()) {
    std::size_t dims = 0;
    if (status_text(*api, api->GetDimensionsCount(info, &dims)).empty()) {
      // The vector needs its full length first, because the runtime writes the dimensions straight
      // into its storage.
      shape_.resize(dims);
      if (!status_text(*api, api->GetDimensions(info, shape_.data(), dims)).empty()) shape_.clear();
    }
    api->ReleaseTensorTypeAndShapeInfo(info);
  }
  void* data = nullptr;
  if (status_text(*api, api->GetTensorMutableData(value, &data)).empty()) data_ = static_cast<const float*>(data);
}

// The data pointer refers to memory held by the value, so both move together, and the source is
// left with nothing to release.
Tensor::Tensor(Tensor&& other) noexcept
    : api_(other.api_), value_(std::exchange(other.value_, nullptr)), shape_(std::move(other.shape_)),
      data_(std::exchange(other.data_, nullptr)) {}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  // Without this test a self-move would release the value and then keep the dangling handle.
  if (this != &other) {
    if (value_) api_->ReleaseValue(value_);
    api_ = other.api_;
    value_ = std::exchange(other.value_, nullptr);
    shape_ = std::move(other.shape_);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

Tensor::~Tensor() {
  if (value_) api_->ReleaseValue(value_);
}

// Multiplies the dimensions: {1, 3, 224, 224} gives 150528. A zero or negative dimension makes the
// whole product 0, which also keeps a negative number from turning into a huge unsigned one.
std::size_t Tensor::element_count() const {
  if (shape_.empty() || data_ == nullptr) return 0;
  std::size_t n = 1;
  for (auto d : shape_) n *= d > 0 ? static_cast<std::size_t>(d) : 0;
  return n;
}

runtime::Result<Session> Session::open(const std::filesystem::path& model, const SessionOptions& options) {
  auto api = ort_init::api();
  if (!api) return runtime::Err(api.error());
  auto env = environment();
  if (!env) return runtime::Err(env.error());
  const ort::Api& a = **api;

  OrtSessionOptions* opts = nullptr;
  if (auto err = status_text(a, a.CreateSessionOptions(&opts)); !err.empty()) return runtime::Err(err);
  // The guard frees the options on success as well as on failure; the session does not need them
  // once it has been created.
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> opts_guard(opts, a.ReleaseSessionOptions);
  (void)status_text(a, a.SetSessionGraphOptimizationLevel(opts, ort::GraphOptimization::All));
  // Zero or a negative number leaves the library's default in place. The status of the tuning
  // calls is dropped, so a refused setting does not stop the model from opening.
  if (options.intra_op_threads > 0) (void)status_text(a, a.SetIntraOpNumThreads(opts, options.intra_op_threads));
  (void)status_text(a, a.SetInterOpNumThreads(opts, 1));

  // The runtime opens the path with a plain read: a FIFO there would stop
  // it for good. Only a regular file (or a link to one) is handed over.
  if (platform::RegularFile file = platform::open_regular_file(model); !file)
    return runtime::Err(model.string() + ": " +
                        (file.not_regular ? std::string(platform::kNotRegularFileText) : std::strerror(file.error)));
  // The session handle goes directly into the object, so if reading the names fails below, the
  // destructor releases it.
  Session s;
  s.api_ = &a;
  if (auto err = status_text(a, a.CreateSession(*env, model.c_str(), opts, &s.session_)); !err.empty())
    return runtime::Err(err);
  auto in = names(a, s.session_, true);
  if (!in) return runtime::Err(in.error());
  auto out = names(a, s.session_, false);
  if (!out) return runtime::Err(out.error());
  // A run takes the first input name without checking, so a session without inputs must not leave
  // this function.
  if (in->empty() || out->empty()) return runtime::Err("the model has no inputs or no outputs");
  s.inputs_ = std::move(*in);
  s.outputs_ = std::move(*out);
  return s;
}

Session::Session(Session&& other) noexcept
    : api_(other.api_), session_(std::exchange(other.session_, nullptr)), inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (session_) api_->ReleaseSession(session_);
    api_ = other.api_;
    session_ = std::exchange(other.session_, nullptr);
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

Session::~Session() {
  if (session_) api_->ReleaseSession(session_);
}

// Changes no member, and its temporary objects are local to the call. The shape must describe the
// buffer: {1, 4} stands for 4 floats, passed to the runtime as 16 bytes.
runtime::Result<std::vector<Tensor>> Session::run(std::span<const float> input,
                                                  std::span<const std::int64_t> shape) const {
  const ort::Api& a = *api_;
  MemoryInfoHolder memory{api_};
  if (auto err = status_text(a, a.CreateCpuMemoryInfo(ort::AllocatorKind::Arena, ort::MemoryKind::Default, &memory.info));
      !err.empty())
    return runtime::Err(err);
  OrtValue* in_value = nullptr;
  if (auto err = status_text(a, a.CreateTensorWithDataAsOrtValue(
                                    memory.info, const_cast<float*>(input.data()), input.size_bytes(),
                                    shape.data(), shape.size(), ort::ElementType::Float, &in_value));
      !err.empty())
    return runtime::Err(err);
  // Owns the input value from here on, so the error return and the normal one both release it. The
  // value borrows the caller's floats, which therefore have to stay alive until this call ends.
  Tensor input_holder(api_, in_value);

  // The name pointers refer to strings held by the session, so it must not be moved or assigned to
  // while a run is in progress.
  const char* in_name = inputs_.front().c_str();
  std::vector<const char*> out_names;
  for (const auto& n : outputs_) out_names.push_back(n.c_str());
  // A null entry asks the runtime to allocate that output itself.
  std::vector<OrtValue*> outs(outputs_.size(), nullptr);
  const OrtValue* in_values[] = {in_value};
  if (auto err = status_text(a, a.Run(session_, nullptr, &in_name, in_values, 1, out_names.data(), out_names.size(),
                                      outs.data()));
      !err.empty()) {
    // A failed run may already have filled some entries, and no Tensor owns them yet, so they are
    // released by hand.
    for (auto* v : outs)
      if (v) a.ReleaseValue(v);
    return runtime::Err(err);
  }
  std::vector<Tensor> result;
  result.reserve(outs.size());
  // Each Tensor takes over one handle, in the order of output_names(), so result[i] belongs to the
  // i-th name.
  for (auto* v : outs) result.emplace_back(api_, v);
  return result;
}

}  // namespace app_core::ort_init
