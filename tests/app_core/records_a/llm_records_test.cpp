/*
 * Pins the JSON forms of the chat, model weights and device info records, in both directions,
 * along with the small functions that fill in or classify their values. A table drives one
 * parameterized test: each row names a reader that turns its input into a record and back into
 * text, or into a line starting with ERR. The plain tests after it build records or arguments
 * directly and compare defaults, written key order, progress fractions and device names. They
 * build their data in place and share none of it, so their order does not matter.
 */
#include "app_core/device_info/records.h"
#include "app_core/llm/records.h"
#include "app_core/llm_weights/records.h"

#include "record_cases.h"

namespace {

using namespace app_core::llm;
using app_core::device_info::LocalDeviceInfo;
using app_core::llm_weights::ManifestJson;
using app_core::llm_weights::ModelProgressPayload;
using app_core::llm_weights::WeightsLocation;
using app_core::llm_weights::WeightsStatus;
using records_a::RecordCase;
using records_a::reread_text;
using records_a::reread_value;

// The fixture adds no state; it carries RecordCase as the parameter type and gives the table its
// suite name. TEST_P and INSTANTIATE_TEST_SUITE_P must both use this class name, or the rows and
// the test body do not meet.
class LlmRecords : public ::testing::TestWithParam<RecordCase> {};

// Runs once per table row. The row brings its reader along as a function, so rows for unrelated
// record types can share this one body.
TEST_P(LlmRecords, ReadsAndWrites) { records_a::expect_case(GetParam()); }

// The reader matters for overlong arrays: seven elements for six chat fields give "invalid length
// 7" through reread_value, while five for the four manifest fields give "trailing characters"
// through reread_text. Unknown keys are skipped, as max_tokens shows, and an absent nullable key
// is written as null. Present values are checked before absent keys are reported, so
// {"maxTokens":-1} fails on -1 and not on the absent user. Chat arrays need all six elements, but
// a manifest array may stop early: ["f",5] gets an empty sha256 and no urls.
INSTANTIATE_TEST_SUITE_P(
    Table, LlmRecords,
    ::testing::Values(
        // Chat arguments (read as command arguments: parsed values).
        RecordCase{"chat user only", reread_value<LlmChatTextArgs>, R"({"user":"hi"})",
                   R"({"user":"hi","system":null,"maxTokens":null,"temperature":null,"timeoutSecs":null,"modelId":null})"},
        RecordCase{"chat snake_case key ignored", reread_value<LlmChatTextArgs>,
                   R"({"user":"hi","max_tokens":64,"maxTokens":null,"temperature":null})",
                   R"({"user":"hi","system":null,"maxTokens":null,"temperature":null,"timeoutSecs":null,"modelId":null})"},
        RecordCase{"chat all keys", reread_value<LlmChatTextArgs>,
                   R"({"modelId":"m","timeoutSecs":30,"temperature":1,"maxTokens":64,"system":"s","user":"u"})",
                   R"({"user":"u","system":"s","maxTokens":64,"temperature":1.0,"timeoutSecs":30,"modelId":"m"})"},
        RecordCase{"chat temperature keeps the nearest f32", reread_value<LlmChatTextArgs>,
                   R"({"user":"u","temperature":0.1})",
                   R"({"user":"u","system":null,"maxTokens":null,"temperature":0.1,"timeoutSecs":null,"modelId":null})"},
        RecordCase{"chat maxTokens negative", reread_value<LlmChatTextArgs>,
                   R"({"user":"u","maxTokens":-1})",
                   "ERR: invalid value: integer `-1`, expected usize"},
        RecordCase{"chat maxTokens fraction", reread_value<LlmChatTextArgs>,
                   R"({"user":"u","maxTokens":64.5})",
                   "ERR: invalid type: floating point `64.5`, expected usize"},
        RecordCase{"chat maxTokens string", reread_value<LlmChatTextArgs>,
                   R"({"user":"u","maxTokens":"64"})",
                   "ERR: invalid type: string \"64\", expected usize"},
        RecordCase{"chat timeoutSecs negative", reread_value<LlmChatTextArgs>,
                   R"({"user":"u","timeoutSecs":-5})",
                   "ERR: invalid value: integer `-5`, expected u64"},
        RecordCase{"chat temperature string", reread_value<LlmChatTextArgs>,
                   R"({"user":"u","temperature":"0.5"})",
                   "ERR: invalid type: string \"0.5\", expected f32"},
        RecordCase{"chat without user", reread_value<LlmChatTextArgs>, R"({"system":"s"})",
                   "ERR: missing field `user`"},
        RecordCase{"chat user twice", reread_text<LlmChatTextArgs>,
                   R"({"user":"a","user":"a"})", "ERR: duplicate field `user`"},
        RecordCase{"chat error in present key first", reread_value<LlmChatTextArgs>,
                   R"({"maxTokens":-1})", "ERR: invalid value: integer `-1`, expected usize"},
        RecordCase{"chat array of six", reread_value<LlmChatTextArgs>,
                   R"(["u",null,null,null,null,null])",
                   R"({"user":"u","system":null,"maxTokens":null,"temperature":null,"timeoutSecs":null,"modelId":null})"},
        RecordCase{"chat array of one", reread_value<LlmChatTextArgs>, R"(["u"])",
                   "ERR: invalid length 1, expected struct LlmChatTextArgs with 6 elements"},
        RecordCase{"chat array of seven", reread_value<LlmChatTextArgs>,
                   R"(["u",null,null,null,null,null,null])",
                   "ERR: invalid length 7, expected fewer elements in array"},
        RecordCase{"chat not a record", reread_value<LlmChatTextArgs>, "true",
                   "ERR: invalid type: boolean `true`, expected struct LlmChatTextArgs"},
        RecordCase{"stream without either required key", reread_value<LlmChatTextStreamArgs>,
                   R"({"system":"s"})", "ERR: missing field `requestId`"},
        RecordCase{"stream without requestId", reread_value<LlmChatTextStreamArgs>,
                   R"({"user":"u","system":"s","maxTokens":1,"temperature":0,"timeoutSecs":1,"modelId":"m"})",
                   "ERR: missing field `requestId`"},
        RecordCase{"stream short array", reread_value<LlmChatTextStreamArgs>, R"(["r","u"])",
                   "ERR: invalid length 2, expected struct LlmChatTextStreamArgs with 7 elements"},
        RecordCase{"stream", reread_value<LlmChatTextStreamArgs>,
                   R"({"requestId":"r1","user":"u","maxTokens":10})",
                   R"({"requestId":"r1","user":"u","system":null,"maxTokens":10,"temperature":null,"timeoutSecs":null,"modelId":null})"},
        RecordCase{"cancel", reread_value<LlmCancelArgs>, R"({"requestId":"r1","x":0})",
                   R"({"requestId":"r1"})"},
        RecordCase{"cancel empty array", reread_value<LlmCancelArgs>, "[]",
                   "ERR: invalid length 0, expected struct LlmCancelArgs with 1 element"},
        RecordCase{"cancel not a record", reread_value<LlmCancelArgs>, R"("r1")",
                   "ERR: invalid type: string \"r1\", expected struct LlmCancelArgs"},

        // The weights manifest (read from text).
        RecordCase{"manifest file only", reread_text<ManifestJson>,
                   R"({"file":"Qwen3.5-4B-Q4_K_M.gguf"})",
                   R"({"file":"Qwen3.5-4B-Q4_K_M.gguf","bytes":0,"sha256":"","urls":[]})"},
        RecordCase{"manifest full", reread_text<ManifestJson>,
                   R"({"urls":["https://a/x.gguf"],"bytes":18446744073709551615,"sha256":"AB","file":" f.GGUF ","note":{}})",
                   R"({"file":" f.GGUF ","bytes":18446744073709551615,"sha256":"AB","urls":["https://a/x.gguf"]})"},
        RecordCase{"manifest array with defaults", reread_text<ManifestJson>, R"(["f",5])",
                   R"({"file":"f","bytes":5,"sha256":"","urls":[]})"},
        RecordCase{"manifest empty array", reread_text<ManifestJson>, "[]",
                   "ERR: invalid length 0, expected struct ManifestJson with 4 elements"},
        RecordCase{"manifest overlong array", reread_text<ManifestJson>, R"(["f",1,"",[],1])",
                   "ERR: trailing characters"},
        RecordCase{"manifest bytes negative", reread_text<ManifestJson>,
                   R"({"file":"f","bytes":-1})", "ERR: invalid value: integer `-1`, expected u64"},
        RecordCase{"manifest bytes fraction", reread_text<ManifestJson>,
                   R"({"file":"f","bytes":1.5})",
                   "ERR: invalid type: floating point `1.5`, expected u64"},
        RecordCase{"manifest sha256 null", reread_text<ManifestJson>,
                   R"({"file":"f","sha256":null})", "ERR: invalid type: null, expected a string"},
        RecordCase{"manifest urls null", reread_text<ManifestJson>, R"({"file":"f","urls":null})",
                   "ERR: invalid type: null, expected a sequence"},
        RecordCase{"manifest without file", reread_text<ManifestJson>, R"({"bytes":1})",
                   "ERR: missing field `file`"}));

// Null and absent keys must lead to the same defaults: maxTokens and temperature are null here,
// while timeoutSecs and modelId are left out. The system prompt has no default and stays empty.
TEST(LlmRecords, ChatDefaultsComeFromTheRequest) {
  auto args = records::from_json<LlmChatTextArgs>(records::Json::parse(R"({"user":"hi","maxTokens":null,"temperature":null})"));
  // Has to stop the test on failure, because the next line dereferences args, which holds no
  // record when reading failed.
  ASSERT_TRUE(args) << args.error();
  const ChatSettings settings = chat_settings(*args);
  EXPECT_FALSE(settings.system);
  EXPECT_EQ(settings.max_tokens, 512u);
  // The f suffix matters: the float nearest 0.7 is not the double nearest 0.7, so comparing with
  // plain 0.7 would fail.
  EXPECT_EQ(settings.temperature, 0.7f);
  EXPECT_EQ(settings.timeout_secs, 600u);
  EXPECT_EQ(settings.model_id, "Qwen/Qwen3.5-4B");

  // Gives each optional key a value that differs from its default, so a dropped or swapped field
  // shows up. The negative temperature also shows that chat_settings hands given numbers on
  // without clamping them.
  auto stream = records::from_json<LlmChatTextStreamArgs>(records::Json::parse(
      R"({"requestId":"r","user":"u","system":"s","maxTokens":8,"temperature":-1.5,"timeoutSecs":9,"modelId":"m"})"));
  ASSERT_TRUE(stream) << stream.error();
  // The same function name serves the streaming arguments, so both kinds of request get their
  // settings by the same rules.
  const ChatSettings s2 = chat_settings(*stream);
  EXPECT_EQ(s2.system, "s");
  EXPECT_EQ(s2.max_tokens, 8u);
  EXPECT_EQ(s2.temperature, -1.5f);
  EXPECT_EQ(s2.timeout_secs, 9u);
  EXPECT_EQ(s2.model_id, "m");
}

// Follows a bad value through records::Args, which puts the argument and command names in front of
// the reader's own message.
TEST(LlmRecords, ChatArgumentErrorsAsTheCommandReturnsThem) {
  const records::Json call = records::Json::parse(R"({"args":{"user":"u","maxTokens":-1}})");
  // The command name goes in with its plugin prefix, but the message quotes only what follows the
  // bar, llm_chat_text.
  records::Args args("plugin:llm|llm_chat_text", call);
  auto got = args.get<LlmChatTextArgs>("args");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "invalid args `args` for command `llm_chat_text`: invalid value: integer `-1`, expected usize");
}

// An id means the default model when it is absent, blank, the word bundled, or the exact default
// name. Surrounding spaces are ignored, so " bundled " matches, but case counts: qwen/qwen3.5-4b
// is taken as a different model.
TEST(LlmRecords, DefaultModelIds) {
  const struct {
    std::optional<std::string> id;
    bool is_default;
  } cases[] = {{std::nullopt, true},      {"", true},         {"  \t", true},
               {"bundled", true},         {" bundled ", true}, {"Qwen/Qwen3.5-4B", true},
               {"qwen/qwen3.5-4b", false}, {"gemma-3", false}};
  // The label keeps a failing absent id apart from the empty string, which would otherwise print
  // the same.
  for (const auto& c : cases) EXPECT_EQ(is_default_model_id(c.id), c.is_default) << c.id.value_or("<none>");
}

// Whole strings are compared, so a reordered key fails here even though a JSON parser would not
// care. The records are filled by position, so the member order in the structs has to match these
// braces too.
TEST(LlmRecords, WrittenRecordsKeepTheirKeyOrder) {
  EXPECT_EQ(records::to_json(LlmChatTextResult{"answer", "bundled", "llama.cpp"}),
            R"({"text":"answer","modelId":"bundled","backendName":"llama.cpp"})");
  // requestId comes last in the final streaming result, but first in the chunk below.
  EXPECT_EQ(records::to_json(LlmChatTextStreamResult{"a", "gguf:/m/x.gguf", "llama.cpp", "r1"}),
            R"({"text":"a","modelId":"gguf:/m/x.gguf","backendName":"llama.cpp","requestId":"r1"})");
  EXPECT_EQ(records::to_json(LlmChunkPayload{"r1", "", true}),
            R"({"requestId":"r1","delta":"","done":true})");
  // Only two members are set. The default model id and the false loaded flag in the expected text
  // are what a fresh LlmStatus already holds.
  LlmStatus status;
  status.backend_name = std::string(kLlamaServerBackendName);
  status.healthy = true;
  EXPECT_EQ(records::to_json(status),
            R"({"backendName":"llama.cpp","defaultModelId":"Qwen/Qwen3.5-4B","defaultModelLoaded":false,"healthy":true})");
  // 2700000000 is above 2147483647, so these byte counts would not fit a signed 32-bit field.
  EXPECT_EQ(records::to_json(WeightsStatus{true, 2700000000, 2700000000, "Qwen3.5-4B-Q4_K_M.gguf"}),
            R"({"ready":true,"bytes":2700000000,"total":2700000000,"file":"Qwen3.5-4B-Q4_K_M.gguf"})");
  // An absent file keeps its key and is written as null.
  EXPECT_EQ(records::to_json(WeightsLocation{"/data/models/llm", std::nullopt}),
            R"({"dir":"/data/models/llm","file":null})");
}

TEST(LlmRecords, ModelProgressPayloads) {
  using app_core::llm_weights::downloading_progress;
  using app_core::llm_weights::ready_progress;
  // A zero total must give 0.0 without dividing, since 0/0 is NaN and JSON has no number for it.
  EXPECT_EQ(records::to_json(downloading_progress("", 0, 0)),
            R"({"modelId":"","progress":0.0,"downloaded":0,"total":0,"detail":"downloading"})");
  // Bytes have arrived but the total is still zero. 500/0 would be infinity, which a cap at 1.0
  // would show as finished, so the zero total needs its own case.
  EXPECT_EQ(records::to_json(downloading_progress("", 500, 0)),
            R"({"modelId":"","progress":0.0,"downloaded":500,"total":0,"detail":"downloading"})");
  // The plain case: 1 of 4 bytes gives 0.25.
  EXPECT_EQ(records::to_json(downloading_progress("m", 1, 4)),
            R"({"modelId":"m","progress":0.25,"downloaded":1,"total":4,"detail":"downloading"})");
  // More bytes than announced never shows more than 1.0.
  EXPECT_EQ(downloading_progress("m", 9, 4).progress, 1.0);
  // ready_progress takes one size and reports it as both downloaded and total, so a finished model
  // reads 42 of 42 at 1.0.
  EXPECT_EQ(records::to_json(ready_progress("m", 42)),
            R"({"modelId":"m","progress":1.0,"downloaded":42,"total":42,"detail":"ready"})");
}

TEST(LlmRecords, LocalDeviceInfo) {
  using app_core::device_info::llm_accelerator;
  using app_core::device_info::stt_provider;
  // Four members are set below. The other values in the expected text, os and arch among them, are
  // the ones the record starts with.
  LocalDeviceInfo info;
  info.total_memory_mb = 15872;
  info.available_memory_mb = 8000;
  info.cpu_brand = "AMD Ryzen 7";
  info.cpu_cores = 16;
  EXPECT_EQ(records::to_json(info),
            R"({"totalMemoryMb":15872,"availableMemoryMb":8000,"cpuBrand":"AMD Ryzen 7","cpuCores":16,"os":"linux","arch":"x86_64","llmAccelerator":"cpu","llmDevice":null,"sttProvider":"cpu"})");

  // Only an absent device means cpu. A present id is matched with case counting: Vulkan0 gives
  // vulkan, while vulkan0 ends up as gpu, as do CUDA0 and even the empty id.
  const struct {
    std::optional<std::string> id;
    const char* accelerator;
  } devices[] = {{std::nullopt, "cpu"}, {"MTL0", "metal"}, {"Vulkan0", "vulkan"},
                 {"vulkan0", "gpu"},   {"CUDA0", "gpu"},  {"", "gpu"}};
  for (const auto& d : devices) EXPECT_EQ(llm_accelerator(d.id), d.accelerator) << d.id.value_or("<none>");

  // The setting is trimmed and lowercased before it is matched, so " CUDA\n" becomes cuda.
  // Trimming covers Unicode spaces as well, here U+00A0 and U+3000. The byte 0xFF cannot occur in
  // valid UTF-8, and that row falls back to cpu just like the unset and blank ones.
  const struct {
    std::optional<std::string> env;
    const char* provider;
  } providers[] = {{std::nullopt, "cpu"}, {"", "cpu"}, {"  ", "cpu"}, {" CUDA\n", "cuda"},
                   {"DirectML", "directml"}, {"\u00A0cuda\u3000", "cuda"}, {"cu\xFF", "cpu"}};
  for (const auto& p : providers) EXPECT_EQ(stt_provider(p.env), p.provider) << p.env.value_or("<unset>");
}

// This form is not JSON: each entry starts with its type name and the field names are unquoted,
// while string values are quoted and escaped.
TEST(LlmRecords, GpuDeviceTextForm) {
  EXPECT_EQ(gpu_devices_text({}), "[]");
  // In the raw literals the backslashes are real output: the device name gains one before each
  // inner quote, and its own backslash is doubled. The two literals join into one string, so the
  // comma and space ending the first one separate the entries. A total of 0 is still written.
  EXPECT_EQ(gpu_devices_text({{"Vulkan0", "AMD \"Radeon\" \\ 780M", 8192}, {"CUDA0", "RTX", 0}}),
            R"([GpuDevice { id: "Vulkan0", name: "AMD \"Radeon\" \\ 780M", total_mib: 8192 }, )"
            R"(GpuDevice { id: "CUDA0", name: "RTX", total_mib: 0 }])");
}

}  // namespace
