#include "app_core/ffmpeg/mp4_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace app_core::ffmpeg {

namespace {

// An index or a fragment larger than this is not read for its times (the
// recorder's are kilobytes; a file is never trusted to size our buffers).
constexpr std::uint64_t kMaxReadBox = 64u << 20;

std::uint64_t be(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The child boxes of a box's payload, each as its type and payload.
template <class F>
void each_box(std::string_view data, F&& visit) {
  std::size_t at = 0;
  while (at + 8 <= data.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(data.data() + at);
    std::uint64_t size = be(h, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (at + 16 > data.size()) return;
      size = be(h + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = data.size() - at;
    }
    if (size < header || size > data.size() - at) return;
    visit(data.substr(at + 4, 4), data.substr(at + header, size - header));
    at += size;
  }
}

// Reads a full box's version and flags; false when the payload is too short
// for `need` more bytes after them.
bool full_box(std::string_view payload, std::size_t need, unsigned& version, std::uint32_t& flags) {
  if (payload.size() < 4 + need) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  version = p[0];
  flags = static_cast<std::uint32_t>(be(p + 1, 3));
  return true;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

enum class Kind { Other, Picture, Sound };

struct Track {
  Kind kind = Kind::Other;
  std::uint64_t timescale = 0;
  std::uint64_t index_duration = 0;    // from the index (a file in one piece)
  std::uint64_t default_duration = 0;  // of a sample, from "trex"
  std::optional<std::uint64_t> end;  // over whole fragments
};

void read_index(std::string_view moov, std::map<std::uint32_t, Track>& tracks, std::optional<double>& movie_length) {
  each_box(moov, [&](std::string_view type, std::string_view body) {
    unsigned header_version = 0;
    std::uint32_t header_flags = 0;
    if (type == "mvhd" && full_box(body, 16, header_version, header_flags) &&
        body.size() >= (header_version == 1 ? 32u : 20u)) {
      const std::uint64_t scale = be(bytes(body) + (header_version == 1 ? 20 : 12), 4);
      const std::uint64_t ticks = header_version == 1 ? be(bytes(body) + 24, 8) : be(bytes(body) + 16, 4);
      // All ones: "not known" in the format.
      const bool known = header_version == 1 ? ticks != ~std::uint64_t{0} : ticks != 0xFFFFFFFFu;
      if (scale > 0 && ticks > 0 && known) movie_length = static_cast<double>(ticks) / static_cast<double>(scale);
    } else if (type == "trak") {
      std::uint32_t id = 0;
      Track track;
      each_box(body, [&](std::string_view t, std::string_view b) {
        unsigned version = 0;
        std::uint32_t flags = 0;
        if (t == "tkhd" && full_box(b, 12, version, flags) && b.size() >= (version == 1 ? 24u : 16u))
          id = static_cast<std::uint32_t>(be(bytes(b) + (version == 1 ? 20 : 12), 4));
        if (t != "mdia") return;
        each_box(b, [&](std::string_view mt, std::string_view mb) {
          if (mt == "mdhd" && full_box(mb, 16, version, flags) && mb.size() >= (version == 1 ? 32u : 20u)) {
            track.timescale = be(bytes(mb) + (version == 1 ? 20 : 12), 4);
            track.index_duration = version == 1 ? be(bytes(mb) + 24, 8) : be(bytes(mb) + 16, 4);
          }
          if (mt == "hdlr" && mb.size() >= 12) {
            const std::string_view handler = mb.substr(8, 4);
            track.kind = handler == "vide" ? Kind::Picture : handler == "soun" ? Kind::Sound : Kind::Other;
          }
        });
      });
      if (id != 0) {  // a "trex" read before this "trak" keeps its default duration
        Track& kept = tracks[id];
        kept.kind = track.kind;
        kept.timescale = track.timescale;
        kept.index_duration = track.index_duration;
      }
    } else if (type == "mvex") {
      each_box(body, [&](std::string_view t, std::string_view b) {
        unsigned version = 0;
        std::uint32_t flags = 0;
        if (t == "trex" && full_box(b, 16, version, flags)) {
          const auto id = static_cast<std::uint32_t>(be(bytes(b) + 4, 4));
          tracks[id].default_duration = be(bytes(b) + 12, 4);
        }
      });
    }
  });
}

// One fragment's time span per track: its decode time and the sum of its
// samples' durations.
struct FragmentSpan {
  std::uint32_t track = 0;
  std::uint64_t start = 0, length = 0;
};

std::vector<FragmentSpan> read_fragment(std::string_view moof, const std::map<std::uint32_t, Track>& tracks) {
  std::vector<FragmentSpan> spans;
  each_box(moof, [&](std::string_view type, std::string_view traf) {
    if (type != "traf") return;
    FragmentSpan span;
    std::uint64_t default_duration = 0;
    bool have_header = false;
    each_box(traf, [&](std::string_view t, std::string_view b) {
      unsigned version = 0;
      std::uint32_t flags = 0;
      if (t == "tfhd" && full_box(b, 4, version, flags)) {
        have_header = true;
        span.track = static_cast<std::uint32_t>(be(bytes(b) + 4, 4));
        if (auto it = tracks.find(span.track); it != tracks.end()) default_duration = it->second.default_duration;
        std::size_t at = 8;
        if (flags & 0x01) at += 8;  // base data offset
        if (flags & 0x02) at += 4;  // sample description index
        if ((flags & 0x08) && b.size() >= at + 4) default_duration = be(bytes(b) + at, 4);
      } else if (t == "tfdt" && full_box(b, 4, version, flags)) {
        if (version == 1 && b.size() < 12) return;
        span.start = version == 1 ? be(bytes(b) + 4, 8) : be(bytes(b) + 4, 4);
      } else if (t == "trun" && full_box(b, 4, version, flags)) {
        const std::uint64_t count = be(bytes(b) + 4, 4);
        std::size_t at = 8;
        if (flags & 0x01) at += 4;   // data offset
        if (flags & 0x04) at += 4;   // first sample's flags
        std::size_t per_sample = 0;
        for (std::uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
          if (flags & bit) per_sample += 4;
        if (!(flags & 0x100)) {
          span.length += count * default_duration;  // no per-sample durations: every sample the default
          return;
        }
        for (std::uint64_t i = 0; i < count && at + 4 <= b.size(); ++i, at += per_sample)
          span.length += be(bytes(b) + at, 4);
      }
    });
    if (have_header) spans.push_back(span);
  });
  return spans;
}

}  // namespace

Mp4File read_mp4_file(const std::filesystem::path& path) {
  Mp4File result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return result;
  struct stat st {};
  bool index = false, fragmented = false, samples = false, fragment_ready = false;
  std::map<std::uint32_t, Track> tracks;
  std::vector<FragmentSpan> pending;  // the last fragment's, until its data is whole
  auto read_box = [&](std::uint64_t at, std::uint64_t header, std::uint64_t box) {
    std::string data(box - header, '\0');
    if (::pread(fd, data.data(), data.size(), static_cast<off_t>(at + header)) != static_cast<ssize_t>(data.size()))
      data.clear();
    return data;
  };
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t at = 0;
    for (int boxes = 0; at + 8 <= size && boxes < 1000000; ++boxes) {
      unsigned char h[16] = {};
      const std::uint64_t want = std::min<std::uint64_t>(16, size - at);
      if (::pread(fd, h, want, static_cast<off_t>(at)) != static_cast<ssize_t>(want)) break;
      std::uint64_t box = be(h, 4);
      std::uint64_t header = 8;
      if (box == 1) {
        if (want < 16) break;
        box = be(h + 8, 8);
        header = 16;
      } else if (box == 0) {
        box = size - at;  // to the end of the file
      }
      if (box < header) break;
      const std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
      const bool whole = box <= size - at;
      if (type == "moov" && whole) {
        index = true;
        if (box <= kMaxReadBox) read_index(read_box(at, header, box), tracks, result.movie_length);
      }
      if (type == "moof") {
        fragmented = true;
        fragment_ready = whole;
        pending.clear();
        if (whole && box <= kMaxReadBox) pending = read_fragment(read_box(at, header, box), tracks);
      } else if (type == "mdat") {
        const bool has_data = size - at > header && box > header;
        if (fragmented ? fragment_ready && has_data : has_data && whole) samples = true;
        if (fragment_ready && whole) {
          for (const auto& span : pending) {
            auto it = tracks.find(span.track);
            if (it == tracks.end()) continue;
            Track& track = it->second;
            track.end = std::max(track.end.value_or(0), span.start + span.length);
          }
        }
        pending.clear();
        fragment_ready = false;
      }
      if (!whole) break;
      at += box;
    }
  }
  ::close(fd);
  result.plays = index && samples;
  if (fragmented) result.movie_length.reset();  // the header of a fragmented file gives no length
  for (const auto& [id, track] : tracks) {
    if (track.kind == Kind::Other || track.timescale == 0) continue;
    const std::uint64_t ticks = fragmented ? track.end.value_or(0) : track.index_duration;
    auto& end = track.kind == Kind::Picture ? result.picture_end : result.sound_end;
    end = std::max(end.value_or(0.0), static_cast<double>(ticks) / static_cast<double>(track.timescale));
  }
  return result;
}

bool looks_like_mp4(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  unsigned char head[8] = {};
  const bool read = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  return read && std::string_view(reinterpret_cast<const char*>(head + 4), 4) == "ftyp";
}

}  // namespace app_core::ffmpeg
