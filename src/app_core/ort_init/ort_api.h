// Our declarations of the ONNX Runtime C interface entries we call.
//
// The library exports one symbol, `OrtGetApiBase`; everything else is reached
// through the function table it hands out. That table only ever grows at its
// end, so an entry keeps its position in every release and we bind each one
// by its position. Only the entries the program uses are declared here.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;
}

namespace ort {

// Element types of tensors (the values the library uses).
enum class ElementType : int { Undefined = 0, Float = 1, UInt8 = 2, Int64 = 7 };

// Logging threshold of an environment.
enum class LogLevel : int { Verbose = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

// Where a CPU buffer comes from.
enum class AllocatorKind : int { Device = 0, Arena = 1 };
enum class MemoryKind : int { CpuOutput = -1, Default = 0 };

enum class GraphOptimization : int { Disabled = 0, Basic = 1, Extended = 2, All = 99 };

// The small table `OrtGetApiBase` returns.
struct ApiBase {
  const void* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};
using GetApiBaseFn = const ApiBase* (*)();

// The interface revision we ask for; every entry below exists since the first.
inline constexpr std::uint32_t kRequestedApiVersion = 13;

// The entries we use, bound by position in the library's table.
struct Api {
  using Status = OrtStatus*;

  int (*GetErrorCode)(const OrtStatus*);                                                  // 1
  const char* (*GetErrorMessage)(const OrtStatus*);                                       // 2
  Status (*CreateEnv)(LogLevel, const char* log_id, OrtEnv** out);                        // 3
  Status (*CreateSession)(const OrtEnv*, const char* model_path, const OrtSessionOptions*,
                          OrtSession** out);                                              // 7
  Status (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                const OrtValue* const* inputs, std::size_t input_count,
                const char* const* output_names, std::size_t output_count,
                OrtValue** outputs);                                                      // 9
  Status (*CreateSessionOptions)(OrtSessionOptions** out);                                // 10
  Status (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, GraphOptimization);      // 23
  Status (*SetIntraOpNumThreads)(OrtSessionOptions*, int);                                // 24
  Status (*SetInterOpNumThreads)(OrtSessionOptions*, int);                                // 25
  Status (*SessionGetInputCount)(const OrtSession*, std::size_t* out);                    // 30
  Status (*SessionGetOutputCount)(const OrtSession*, std::size_t* out);                   // 31
  Status (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*,
                                char** out);                                              // 36
  Status (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*,
                                 char** out);                                             // 37
  Status (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data,
                                           std::size_t data_bytes, const std::int64_t* shape,
                                           std::size_t shape_len, ElementType,
                                           OrtValue** out);                               // 49
  Status (*GetTensorMutableData)(OrtValue*, void** out);                                  // 51
  Status (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);       // 61
  Status (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t* dims,
                          std::size_t count);                                             // 62
  Status (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);      // 65
  Status (*CreateCpuMemoryInfo)(AllocatorKind, MemoryKind, OrtMemoryInfo** out);          // 69
  Status (*AllocatorFree)(OrtAllocator*, void* p);                                        // 76
  Status (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);                           // 78
  void (*ReleaseEnv)(OrtEnv*);                                                            // 92
  void (*ReleaseStatus)(OrtStatus*);                                                      // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                              // 94
  void (*ReleaseSession)(OrtSession*);                                                    // 95
  void (*ReleaseValue)(OrtValue*);                                                        // 96
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);                      // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                                      // 100
};

// Fills `api` from the library's table (the pointer `get_api` returned).
void bind_api(const void* table, Api& api);

}  // namespace ort
