/*
 * Copies function pointers out of the library's table, read as a plain array of pointers, into the
 * typed fields of Api.
 */
#include "app_core/ort_init/ort_api.h"

namespace ort {
namespace {

// The field's own type decides the signature the slot is cast to. Nothing checks that index and
// field belong together, so a wrong number would surface only when the entry is called.
template <class Fn>
void bind(const void* const* slots, std::size_t index, Fn& out) {
  out = reinterpret_cast<Fn>(const_cast<void*>(slots[index]));
}

}  // namespace

// `table` must not be null; open_locked checks that first. Positions count from 0, so the highest,
// 100, needs at least 101 entries.
void bind_api(const void* table, Api& api) {
  const auto* slots = static_cast<const void* const*>(table);
  bind(slots, 1, api.GetErrorCode);
  bind(slots, 2, api.GetErrorMessage);
  bind(slots, 3, api.CreateEnv);
  bind(slots, 7, api.CreateSession);
  bind(slots, 9, api.Run);
  bind(slots, 10, api.CreateSessionOptions);
  bind(slots, 23, api.SetSessionGraphOptimizationLevel);
  bind(slots, 24, api.SetIntraOpNumThreads);
  bind(slots, 25, api.SetInterOpNumThreads);
  bind(slots, 30, api.SessionGetInputCount);
  bind(slots, 31, api.SessionGetOutputCount);
  bind(slots, 36, api.SessionGetInputName);
  bind(slots, 37, api.SessionGetOutputName);
  bind(slots, 49, api.CreateTensorWithDataAsOrtValue);
  bind(slots, 51, api.GetTensorMutableData);
  bind(slots, 61, api.GetDimensionsCount);
  bind(slots, 62, api.GetDimensions);
  bind(slots, 65, api.GetTensorTypeAndShape);
  bind(slots, 69, api.CreateCpuMemoryInfo);
  bind(slots, 76, api.AllocatorFree);
  bind(slots, 78, api.GetAllocatorWithDefaultOptions);
  bind(slots, 92, api.ReleaseEnv);
  bind(slots, 93, api.ReleaseStatus);
  bind(slots, 94, api.ReleaseMemoryInfo);
  bind(slots, 95, api.ReleaseSession);
  bind(slots, 96, api.ReleaseValue);
  bind(slots, 99, api.ReleaseTensorTypeAndShapeInfo);
  bind(slots, 100, api.ReleaseSessionOptions);
}

}  // namespace ort
