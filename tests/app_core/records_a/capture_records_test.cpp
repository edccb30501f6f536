#include "app_core/scap_audio_capture/records.h"
#include "app_core/scap_capture/records.h"
#include "app_core/screen_capture/records.h"

#include "record_cases.h"

namespace {

using app_core::scap_audio_capture::ScapAudioConfig;
using app_core::scap_audio_capture::ScapAudioRecordingStatus;
using app_core::scap_capture::ScapRecordingConfig;
using app_core::scap_capture::ScapRecordingStatus;
using app_core::screen_capture::RecordingConfig;
using app_core::screen_capture::ScreenCaptureStatus;
using records_a::RecordCase;
using records_a::reread_text;
using records_a::reread_value;

constexpr const char* kRecordingDefaults =
    R"({"output_dir":"","record_microphone":true,"record_system_audio":false,"chunk_duration_seconds":300,"quality":"medium","fps":30})";
constexpr const char* kScapDefaults =
    R"({"target_id":null,"target_type":"display","record_microphone":true,"fps":30,"resolution":"1080p","show_cursor":true,"output_dir":"","crop_area":null})";

class CaptureRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CaptureRecords, ReadsConfigurations) { records_a::expect_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureRecords,
    ::testing::Values(
        RecordCase{"recording empty object", reread_value<RecordingConfig>, "{}", kRecordingDefaults},
        RecordCase{"recording empty array", reread_value<RecordingConfig>, "[]", kRecordingDefaults},
        RecordCase{"recording two elements", reread_value<RecordingConfig>, R"(["/rec",false])",
                   R"({"output_dir":"/rec","record_microphone":false,"record_system_audio":false,"chunk_duration_seconds":300,"quality":"medium","fps":30})"},
        RecordCase{"recording seven elements", reread_value<RecordingConfig>,
                   R"(["",true,false,300,"medium",30,1])",
                   "ERR: invalid length 7, expected fewer elements in array"},
        RecordCase{"recording fps null", reread_value<RecordingConfig>, R"({"fps":null})",
                   "ERR: invalid type: null, expected u32"},
        RecordCase{"recording fps float form", reread_value<RecordingConfig>, R"({"fps":30.0})",
                   "ERR: invalid type: floating point `30.0`, expected u32"},
        RecordCase{"recording chunk negative", reread_value<RecordingConfig>,
                   R"({"chunk_duration_seconds":-1})",
                   "ERR: invalid value: integer `-1`, expected u32"},
        RecordCase{"recording chunk beyond u32", reread_value<RecordingConfig>,
                   R"({"chunk_duration_seconds":4294967296})",
                   "ERR: invalid value: integer `4294967296`, expected u32"},
        RecordCase{"recording one file, other capitals ignored", reread_value<RecordingConfig>,
                   R"({"chunk_duration_seconds":0,"Fps":5,"quality":"high"})",
                   R"({"output_dir":"","record_microphone":true,"record_system_audio":false,"chunk_duration_seconds":0,"quality":"high","fps":30})"},
        RecordCase{"recording key twice", reread_text<RecordingConfig>,
                   R"({"fps":1,"fps":1})", "ERR: duplicate field `fps`"},
        RecordCase{"recording as number", reread_value<RecordingConfig>, "5",
                   "ERR: invalid type: integer `5`, expected struct RecordingConfig"},

        RecordCase{"scap empty object", reread_value<ScapRecordingConfig>, "{}", kScapDefaults},
        RecordCase{"scap empty array", reread_value<ScapRecordingConfig>, "[]", kScapDefaults},
        RecordCase{"scap target null", reread_value<ScapRecordingConfig>,
                   R"({"target_id":null,"crop_area":null})", kScapDefaults},
        RecordCase{"scap target negative", reread_value<ScapRecordingConfig>,
                   R"({"target_id":-1})", "ERR: invalid value: integer `-1`, expected u32"},
        RecordCase{"scap crop mixed numbers", reread_value<ScapRecordingConfig>,
                   R"({"target_id":2,"crop_area":[0,-10,640.5,480]})",
                   R"({"target_id":2,"target_type":"display","record_microphone":true,"fps":30,"resolution":"1080p","show_cursor":true,"output_dir":"","crop_area":[0.0,-10.0,640.5,480.0]})"},
        RecordCase{"scap crop as object", reread_value<ScapRecordingConfig>,
                   R"({"crop_area":{"x":0,"y":0,"w":1,"h":1}})",
                   "ERR: invalid type: map, expected a tuple of size 4"},
        RecordCase{"scap crop three numbers", reread_value<ScapRecordingConfig>,
                   R"({"crop_area":[1,2,3]})", "ERR: invalid length 3, expected a tuple of size 4"},
        RecordCase{"scap crop five numbers", reread_value<ScapRecordingConfig>,
                   R"({"crop_area":[1,2,3,4,5]})",
                   "ERR: invalid length 5, expected fewer elements in array"},
        RecordCase{"scap nine elements", reread_value<ScapRecordingConfig>,
                   R"([null,"display",true,30,"1080p",true,"",null,0])",
                   "ERR: invalid length 9, expected fewer elements in array"},
        RecordCase{"scap show_cursor null", reread_value<ScapRecordingConfig>,
                   R"({"show_cursor":null})", "ERR: invalid type: null, expected a boolean"},

        RecordCase{"scap audio empty", reread_value<ScapAudioConfig>, "{}",
                   R"({"record_microphone":true,"output_dir":""})"},
        RecordCase{"scap audio array", reread_value<ScapAudioConfig>, R"([false])",
                   R"({"record_microphone":false,"output_dir":""})"},
        RecordCase{"scap audio three elements", reread_value<ScapAudioConfig>, R"([false,"",1])",
                   "ERR: invalid length 3, expected fewer elements in array"}));

TEST(CaptureRecords, DefaultRecordingConfig) {
  EXPECT_EQ(records::to_json(app_core::screen_capture::recording_config_default()), kRecordingDefaults);
}

TEST(CaptureRecords, StatusRecordsWriteEveryKey) {
  EXPECT_EQ(records::to_json(ScapRecordingStatus{}),
            R"({"is_recording":false,"output_path":null,"duration_seconds":0,"frame_count":0,"target_name":null})");
  EXPECT_EQ(records::to_json(ScapAudioRecordingStatus{}),
            R"({"is_recording":false,"output_path":null,"duration_seconds":0})");
  EXPECT_EQ(records::to_json(ScreenCaptureStatus{}),
            R"({"is_recording":false,"output_path":null,"duration_seconds":0,"chunk_count":0,"current_chunk_path":null})");
  ScreenCaptureStatus stopped;
  stopped.output_path = "/rec/recording_%03d.mp4";
  stopped.chunk_count = 1;
  stopped.current_chunk_path = stopped.output_path;
  EXPECT_EQ(records::to_json(stopped),
            R"({"is_recording":false,"output_path":"/rec/recording_%03d.mp4","duration_seconds":0,"chunk_count":1,"current_chunk_path":"/rec/recording_%03d.mp4"})");
}

TEST(CaptureRecords, ConfigArgumentIsReadBeforeTheCommandFails) {
  const records::Json call = records::Json::parse(R"({"config":{"fps":"30"}})");
  records::Args args("scap_start_recording", call);
  auto config = args.get<ScapRecordingConfig>("config");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(),
            "invalid args `config` for command `scap_start_recording`: invalid type: string \"30\", expected u32");
}

}  // namespace
