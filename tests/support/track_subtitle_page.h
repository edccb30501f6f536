// A page with a <video> and two <track> subtitles (English and Chinese, as
// WebVTT) for yt-dlp's generic extractor: "/page.html", "/en.vtt",
// "/zh.vtt" and "/v.mp4" on a StaticHttpServer not yet started.
#pragma once

#include "support/static_http_server.h"

namespace test_support {

inline void serve_track_subtitle_page(StaticHttpServer& server) {
  server.serve("/page.html",
               "<!DOCTYPE html><html><head><title>Clip page</title></head><body><video controls src=\"/v.mp4\">"
               "<track kind=\"subtitles\" src=\"/en.vtt\" srclang=\"en\" label=\"English\">"
               "<track kind=\"subtitles\" src=\"/zh.vtt\" srclang=\"zh-Hans\" label=\"Chinese\"></video></body></html>",
               "text/html");
  server.serve("/en.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nHello <b>there</b>\n\n00:01.000 --> 00:02.500\nsecond\n",
               "text/vtt");
  server.serve("/zh.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\n你好\n", "text/vtt");
  server.serve("/v.mp4", "not really a video", "video/mp4");
}

}  // namespace test_support
