// The cases every download that continues a partial file must meet, run by
// each such download's tests against a real server on 127.0.0.1: the part
// on disk holds the first bytes of `old_version` (and, when one is given,
// the validator of the answer it came from); the server holds `served`.
// Whatever happens, the finished file is exactly what the server holds,
// never the part's bytes followed by another version's tail.
#pragma once

#include <string>
#include <vector>

#include "support/http_server.h"

namespace test_support {

struct ResumeCase {
  const char* name;
  std::string saved_validator;  // beside the part; empty: none
  ServeOptions serve;
  bool changed = false;         // the server's file is another version than the part's
  bool continues = false;       // the first request asks for the rest (Range from the part's end)
  bool appended = false;        // the rest was appended to the part
};

inline constexpr const char* kOldDate = "Mon, 01 Jan 2024 00:00:00 GMT";
inline constexpr const char* kNewDate = "Tue, 02 Jan 2024 00:00:00 GMT";

inline std::vector<ResumeCase> resume_cases() {
  auto serve = [](std::string etag, std::string last_modified, bool ignore_if_range = false, bool ranges = true,
                  bool wrong_range = false) {
    ServeOptions o;
    o.etag = std::move(etag);
    o.last_modified = std::move(last_modified);
    o.ignore_if_range = ignore_if_range;
    o.honor_range = ranges;
    o.wrong_range = wrong_range;
    return o;
  };
  return {
      {"same version by ETag: the rest is appended", "\"v1\"", serve("\"v1\"", kOldDate), false, true, true},
      {"same version by Last-Modified: the rest is appended", kOldDate, serve("", kOldDate), false, true, true},
      {"changed, the server honours If-Range: whole file", "\"v1\"", serve("\"v2\"", kNewDate), true, true},
      {"changed, the server ignores If-Range and sends another ETag", "\"v1\"", serve("\"v2\"", kNewDate, true), true,
       true},
      {"changed, Last-Modified only, If-Range ignored", kOldDate, serve("", kNewDate, true), true, true},
      {"changed, the server names no version and ignores If-Range", "\"v1\"", serve("", "", true), true, true},
      {"no validator kept with the part: starts from byte 0", "", serve("\"v1\"", kOldDate), true, false},
      {"the server ignores ranges: 200 and the whole file", "\"v1\"", serve("\"v1\"", kOldDate, false, false), false,
       true},
      {"the server answers a range one byte later: refused", "\"v1\"",
       serve("\"v1\"", kOldDate, false, true, true), false, true},
      // A weak ETag names no version a range can be joined to, and rules out
      // the Last-Modified beside it: the tail of another version under the
      // same date is not appended.
      {"changed, weak ETags and one Last-Modified, If-Range ignored", kOldDate,
       serve("W/\"v2\"", kOldDate, true), true, true},
      // A Last-Modified as late as the answer's Date may cover two versions
      // made within that second.
      {"changed within the second of a Last-Modified as late as Date, If-Range ignored", kOldDate,
       [&] {
         ServeOptions o = serve("", kOldDate, true);
         o.date = kOldDate;
         return o;
       }(),
       true, true},
  };
}

}  // namespace test_support
