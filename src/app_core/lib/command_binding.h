// How a command row of the dispatch table becomes a call of its handler.
//
// A handler is a plain function of its module. Its parameters say what it
// needs, in order:
//   const shell::App&            the application handle (supplied by the shell)
//   shell::Window                the calling window (supplied by the shell)
//   std::shared_ptr<State>       a managed state, looked up by type
//   const CommandCall&           the raw call (headers, bytes payload)
//   T with a Supplied<T>         a value the table derives from the call (a
//                                module's own context, e.g. its settings)
//   anything else                a JSON argument, read by the next key of the
//                                row (std::optional<T>: missing or null is absent)
// Its result becomes the reply: a value is written by its record's JSON form,
// `void` and an empty optional-less Result<void> resolve with null, and an
// error text rejects the call unchanged.
//
// Include this only in the file that holds the command table.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "records/record.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::dispatch {

// Sync commands answer inside the dispatch call on the delivering thread;
// async ones run as tasks. SyncOffThread is a synchronous command of the
// interface whose body may take long (reading a large file): it is listed as
// sync, but its body runs on the blocking pool so the delivering thread never
// waits for it.
enum class Kind { Sync, Async, SyncOffThread };

// What an async command's body mostly waits on, when that wait can last
// minutes: a host (a transfer), a yt-dlp run, a run of another tool
// (FFmpeg, FFprobe, the speech worker). Each such kind has its own bounded
// lane in the dispatch, so held work of one kind never takes the threads
// that every other command needs. `Wait::None`: short work, run at once.
enum class Wait : unsigned char { None, Transfer, YtdlpRun, ToolRun };

// The kind column of a row whose body waits long: an async command in the
// lane of its wait.
struct Held {
  Wait wait;
};

// One call as the handler may see it.
struct CommandCall {
  const shell::App& app;
  const shell::InvokeMessage& message;
};

// The command's result as JSON text, written once by the record layer.
using Reply = runtime::Result<shell::JsonText>;
using Runner = Reply (*)(const CommandCall&, const std::string_view* keys);

inline constexpr std::size_t kMaxKeys = 8;

struct Command {
  std::string_view name;
  Kind kind;
  std::string_view module;  // the module that owns the handler
  std::array<std::string_view, kMaxKeys + 1> keys{};  // one spare: never read
  std::size_t key_count = 0;
  Runner run = nullptr;
  Wait wait = Wait::None;
};

// Specialise in the table file for a module's own context type:
//   template <> struct Supplied<ffmpeg::ToolContext> {
//     static ffmpeg::ToolContext from(const CommandCall& c) { return ffmpeg::tool_context(c.app); }
//   };
template <class T>
struct Supplied;

namespace detail {

template <class T>
concept IsSupplied = requires(const CommandCall& c) { Supplied<T>::from(c); };

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tl::expected<T, std::string>> : std::true_type {};

template <class P>
constexpr bool is_json_param() {
  using T = std::remove_cvref_t<P>;
  return !std::is_same_v<T, shell::App> && !std::is_same_v<T, shell::Window> &&
         !std::is_same_v<T, CommandCall> && !IsSharedPtr<T>::value && !IsSupplied<T>;
}

template <class Params, std::size_t... I>
constexpr std::size_t count_json(std::index_sequence<I...>) {
  return (std::size_t{0} + ... + (is_json_param<std::tuple_element_t<I, Params>>() ? 1 : 0));
}

template <class Params>
constexpr std::size_t json_param_count() {
  return count_json<Params>(std::make_index_sequence<std::tuple_size_v<Params>>{});
}

// Reads the parameter at position I; `json_index` is how many JSON
// parameters come before it.
template <class P>
runtime::Result<std::remove_cvref_t<P>> read_param(const CommandCall& call, const records::Args& args,
                                                   std::string_view key) {
  using T = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<T, shell::App>) {
    return call.app;
  } else if constexpr (std::is_same_v<T, shell::Window>) {
    return shell::Window(call.app, call.message.window);
  } else if constexpr (std::is_same_v<T, CommandCall>) {
    return call;
  } else if constexpr (IsSupplied<T>) {
    return Supplied<T>::from(call);
  } else if constexpr (IsSharedPtr<T>::value) {
    return call.app.template state<typename T::element_type>();
  } else {
    return args.get<T>(key);
  }
}

template <class R>
Reply to_reply(R&& value) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return shell::JsonText::of(value);
  } else {
    return shell::JsonText::verbatim(records::to_json(value));
  }
}

template <auto Fn, std::size_t... I>
Reply run_bound(const CommandCall& call, [[maybe_unused]] const std::string_view* keys,
                std::index_sequence<I...>) {
  using Sig = Signature<decltype(Fn)>;
  using Params = typename Sig::Params;
  const records::Args args = call.message.has_raw_body
                                 ? records::Args::bytes_payload(call.message.command)
                                 : records::Args(call.message.command, call.message.args);
  // Position of each parameter among the JSON ones.
  [[maybe_unused]] constexpr std::array<std::size_t, sizeof...(I) + 1> json_index = [] {
    std::array<std::size_t, sizeof...(I) + 1> out{};
    [[maybe_unused]] std::size_t n = 0, i = 0;
    ((out[i++] = n, n += is_json_param<std::tuple_element_t<I, Params>>() ? 1 : 0), ...);
    return out;
  }();
  std::tuple<std::optional<std::remove_cvref_t<std::tuple_element_t<I, Params>>>...> values;
  std::optional<std::string> error;
  // Parameters are read in order; the first failure ends the call.
  (([&] {
     if (error) return;
     auto v = read_param<std::tuple_element_t<I, Params>>(call, args, keys[json_index[I]]);
     if (v) {
       std::get<I>(values).emplace(std::move(*v));
     } else {
       error = std::move(v.error());
     }
   }()),
   ...);
  if (error) return runtime::Err(std::move(*error));

  using R = typename Sig::Result;
  if constexpr (std::is_void_v<R>) {
    Fn(std::move(*std::get<I>(values))...);
    return shell::JsonText();
  } else if constexpr (IsResult<R>::value) {
    R result = Fn(std::move(*std::get<I>(values))...);
    if (!result) return runtime::Err(std::move(result.error()));
    if constexpr (std::is_void_v<typename R::value_type>) {
      return shell::JsonText();
    } else {
      return to_reply(std::move(*result));
    }
  } else {
    return to_reply(Fn(std::move(*std::get<I>(values))...));
  }
}

template <auto Fn>
Reply run(const CommandCall& call, const std::string_view* keys) {
  using Params = typename Signature<decltype(Fn)>::Params;
  return run_bound<Fn>(call, keys, std::make_index_sequence<std::tuple_size_v<Params>>{});
}

}  // namespace detail

// A row of the command table. The number of keys must match the handler's
// JSON parameters; a mismatch does not compile.
template <auto Fn, class... Keys>
constexpr Command command(std::string_view name, Kind kind, std::string_view module, Keys... keys) {
  using Params = typename detail::Signature<decltype(Fn)>::Params;
  static_assert(sizeof...(Keys) == detail::json_param_count<Params>(),
                "one key per JSON parameter of the handler");
  static_assert(sizeof...(Keys) <= kMaxKeys);
  return Command{name, kind, module, {std::string_view(keys)...}, sizeof...(Keys), &detail::run<Fn>};
}

// A row of an async command whose body waits long (see `Wait`).
template <auto Fn, class... Keys>
constexpr Command command(std::string_view name, Held held, std::string_view module, Keys... keys) {
  Command c = command<Fn>(name, Kind::Async, module, keys...);
  c.wait = held.wait;
  return c;
}

}  // namespace app_core::dispatch
