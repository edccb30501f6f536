// A video site's page for yt-dlp's generic extractor that gives the length
// of its media before any download, as a real site's does: a schema.org
// VideoObject (JSON-LD) naming the media's address and its "duration". yt-dlp
// reports that length ("%(duration)s") and downloads the media from
// `media_path`, served from `media` on the same StaticHttpServer (not yet
// started).
#pragma once

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/static_http_server.h"

namespace test_support {

inline void serve_video_page(StaticHttpServer& server, const std::string& page_path, const std::string& media_path,
                             const std::filesystem::path& media, const std::string& type, int seconds) {
  server.serve(page_path,
               fmt::format("<!DOCTYPE html><html><head><title>Clip</title><script type=\"application/ld+json\">"
                           "{{\"@context\":\"https://schema.org\",\"@type\":\"VideoObject\",\"name\":\"Clip\","
                           "\"description\":\"A clip\",\"uploadDate\":\"2024-01-01\",\"duration\":\"PT{}S\","
                           "\"contentUrl\":\"{}\"}}</script></head><body></body></html>",
                           seconds, server.url(media_path)),
               "text/html");
  server.serve_file(media_path, media, type);
}

}  // namespace test_support
