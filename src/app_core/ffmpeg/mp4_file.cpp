/*
 * Reads an MP4's boxes straight from disk, to tell whether the media bytes its index names are
 * there and when its picture and sound begin and end. read_mp4_file walks the top-level boxes
 * once, passing "moov" to read_index and collecting "moof" payloads and the extents of "mdat".
 * Fragments are decoded after that walk, since they need the track defaults from the index and the
 * full list of data extents. The helpers work on views into a payload buffer, which must outlive
 * the call, and what they keep in Index or Fragment is copied. The last step turns track ticks
 * into seconds and merges the tracks of a kind.
 */
#include "app_core/ffmpeg/mp4_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

namespace app_core::ffmpeg {

namespace {

// An index or a fragment larger than this is not read for its times (a
// file is never trusted to size our buffers): an hour of video indexes in
// a few megabytes.
constexpr std::uint64_t kMaxReadBox = 64u << 20;

// Reads a big-endian number of up to 8 bytes, so 00 00 01 00 gives 256. It checks no bounds: the
// caller must have made sure that the bytes exist.
std::uint64_t be(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Unsigned bytes are needed for the shifts in be(), where a signed char of 0x80 or more would be
// sign-extended and spoil the higher bits.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The child boxes of a box's payload, each as its type and payload.
template <class F>
void each_box(std::string_view data, F&& visit) {
  std::size_t at = 0;
  while (at + 8 <= data.size()) {
    const auto* h = bytes(data) + at;
    // The size counts the header too. A value of 1 means that the real size follows the type as 8
    // bytes, and 0 means that the box runs to the end of the data.
    std::uint64_t size = be(h, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (at + 16 > data.size()) return;
      size = be(h + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = data.size() - at;
    }
    // A size below the header would keep the walk from moving past the box properly, and one
    // beyond the data would read outside it. The walk ends at such a box, and those already
    // visited stand. Subtracting `at` instead of adding it to `size` avoids overflow on a huge
    // 64-bit size.
    if (size < header || size > data.size() - at) return;
    visit(data.substr(at + 4, 4), data.substr(at + header, size - header));
    at += size;
  }
}

// Reads a full box's version and flags; false when the payload is too short
// for `need` more bytes after them.
bool full_box(std::string_view payload, std::size_t need, unsigned& version, std::uint32_t& flags) {
  // `need` does not count the 4 bytes of version and flags. An empty view fails here, which is how
  // read_chunks notices a table that is absent.
  if (payload.size() < 4 + need) return false;
  version = bytes(payload)[0];
  flags = static_cast<std::uint32_t>(be(bytes(payload) + 1, 3));
  return true;
}

enum class Kind { Other, Picture, Sound };

// A byte range of the file: [at, at + size).
struct Extent {
  std::uint64_t at = 0, size = 0;
};

struct Track {
  Kind kind = Kind::Other;
  std::uint64_t timescale = 0;
  std::uint64_t index_duration = 0;    // from the index (a file in one piece)
  std::uint64_t default_duration = 0;  // of a sample, from "trex"
  std::uint64_t default_size = 0;      // of a sample, from "trex"
  std::uint64_t samples = 0;           // in the index
  // The edit list: the empty time before the track (movie ticks), where the
  // media starts (track ticks) and how long the edits play (movie ticks,
  // 0 when the list gives no length).
  bool edited = false;
  std::uint64_t empty = 0, media_time = 0, edit_length = 0;
  std::string format;                  // the first sample description's type
  int rate = 0;                        // a sound description's sample rate
  std::vector<Extent> chunks;          // of a file in one piece
  std::optional<std::uint64_t> first, end;  // over whole fragments, track ticks
};

// movie_scale stays 0 until an "mvhd" is read, so edit times are converted only after testing it.
// An entry in `tracks` may stem from a "trex" alone; its kind is then Other and it yields no
// times.
struct Index {
  std::uint64_t movie_scale = 0;
  std::optional<double> movie_length;
  std::map<std::uint32_t, Track> tracks;
};

// The chunks of a sample table: each chunk's offset ("stco"/"co64") and its
// samples' sizes added ("stsz", grouped by "stsc").
void read_chunks(std::string_view stbl, Track& track) {
  // The tables are only noted during the walk and decoded after it, because they depend on each
  // other and may come in any order.
  std::string_view stsz, stsc, stco;
  bool wide = false;
  each_box(stbl, [&](std::string_view t, std::string_view b) {
    // The payload holds 4 bytes of version and flags, 4 of entry count and then the first entry,
    // whose type follows its own 4-byte size: hence offset 12.
    if (t == "stsd" && b.size() >= 16) track.format = std::string(b.substr(12, 4));
    // A sound sample entry: its rate, 16.16 fixed point, 32 bytes into the
    // entry (after the box header, 8 reserved, 8 of version and vendor, and
    // 8 of channels, sample size and packet fields).
    if (t == "stsd" && b.size() >= 8 + 34) track.rate = static_cast<int>(be(bytes(b) + 8 + 32, 2));
    if (t == "stsz") stsz = b;
    if (t == "stsc") stsc = b;
    if (t == "stco") stco = b;
    if (t == "co64") {
      stco = b;
      wide = true;
    }
  });
  unsigned version = 0;
  std::uint32_t flags = 0;
  // Leaving early, here or at the size checks below, keeps `chunks` empty, so the track gives
  // read_mp4_file nothing to look up in the data.
  if (!full_box(stsz, 8, version, flags) || !full_box(stsc, 4, version, flags) || !full_box(stco, 4, version, flags))
    return;
  const std::uint64_t fixed_size = be(bytes(stsz) + 4, 4);
  const std::uint64_t sample_count = be(bytes(stsz) + 8, 4);
  // When all samples share one size the table has no list, so its length matters only for a fixed
  // size of 0. The counts are 32-bit values held in 64 bits, so these products cannot overflow.
  if (fixed_size == 0 && stsz.size() < 12 + 4 * sample_count) return;
  const std::uint64_t runs = be(bytes(stsc) + 4, 4);
  if (stsc.size() < 8 + 12 * runs) return;
  const std::uint64_t chunk_count = be(bytes(stco) + 4, 4);
  const std::size_t width = wide ? 8 : 4;
  if (stco.size() < 8 + width * chunk_count) return;
  track.samples = sample_count;
  std::uint64_t sample = 0;
  std::uint64_t run = 0;
  // Chunks count from 1, as "stsc" numbers them. Each run there is 12 bytes, its first chunk and
  // samples per chunk leading, and it holds until the next run begins. With runs (1, 3) and (4, 2)
  // and 10 samples, chunks 1 to 3 take 3 each and chunk 4 gets the one left.
  for (std::uint64_t chunk = 1; chunk <= chunk_count; ++chunk) {
    while (run + 1 < runs && be(bytes(stsc) + 8 + 12 * (run + 1), 4) <= chunk) ++run;
    const std::uint64_t per_chunk = runs ? be(bytes(stsc) + 8 + 12 * run + 4, 4) : 0;
    Extent extent{be(bytes(stco) + 8 + width * (chunk - 1), static_cast<int>(width)), 0};
    // `sample` carries on from chunk to chunk, and its limit keeps a run that promises too many
    // samples from reading past the size list.
    for (std::uint64_t i = 0; i < per_chunk && sample < sample_count; ++i, ++sample)
      extent.size += fixed_size ? fixed_size : be(bytes(stsz) + 12 + 4 * sample, 4);
    track.chunks.push_back(extent);
  }
}

void read_edits(std::string_view elst, Track& track) {
  unsigned version = 0;
  std::uint32_t flags = 0;
  if (!full_box(elst, 4, version, flags)) return;
  const std::uint64_t count = be(bytes(elst) + 4, 4);
  // An entry is a length, a media time and a 4-byte rate; version 1 widens the first two from 4 to
  // 8 bytes each.
  const std::size_t entry = version == 1 ? 20 : 12;
  if (elst.size() < 8 + entry * count) return;
  track.edited = true;
  bool media = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto* e = bytes(elst) + 8 + entry * i;
    const std::uint64_t length = be(e, version == 1 ? 8 : 4);
    const std::uint64_t raw = be(e + (version == 1 ? 8 : 4), version == 1 ? 8 : 4);
    // An empty edit has the media time -1, which is all ones at the width of its version.
    const bool empty = version == 1 ? raw == ~std::uint64_t{0} : raw == 0xFFFFFFFFu;
    // Only empty edits ahead of the first media edit delay the track; later ones are passed over.
    // At a movie scale of 1000, an empty edit of 500 and a media edit of 9000 give a start of 0.5
    // s and, for a file in one piece, an end of 9.5 s.
    if (empty && !media) {
      track.empty += length;
    } else if (!empty) {
      if (!media) track.media_time = raw;
      media = true;
      track.edit_length += length;
    }
  }
}

void read_index(std::string_view moov, Index& index) {
  each_box(moov, [&](std::string_view type, std::string_view body) {
    unsigned header_version = 0;
    std::uint32_t header_flags = 0;
    // Version 1 stores the two dates before the time scale in 8 bytes each, not 4. That moves the
    // scale from offset 12 to 20 and the duration from 16 to 24, where it is 8 bytes wide.
    if (type == "mvhd" && full_box(body, 16, header_version, header_flags) &&
        body.size() >= (header_version == 1 ? 32u : 20u)) {
      const std::uint64_t scale = be(bytes(body) + (header_version == 1 ? 20 : 12), 4);
      const std::uint64_t ticks = header_version == 1 ? be(bytes(body) + 24, 8) : be(bytes(body) + 16, 4);
      index.movie_scale = scale;
      // All ones: "not known" in the format.
      const bool known = header_version == 1 ? ticks != ~std::uint64_t{0} : ticks != 0xFFFFFFFFu;
      // 12000 ticks at a scale of 1000 give 12 s. A zero scale, a zero duration or an unknown one
      // leaves the length unset.
      if (scale > 0 && ticks > 0 && known) index.movie_length = static_cast<double>(ticks) / static_cast<double>(scale);
    } else if (type == "trak") {
      std::uint32_t id = 0;
      // Gathered apart from the map, because the id that names its place comes from a child box
      // and could follow the others.
      Track track;
      each_box(body, [&](std::string_view t, std::string_view b) {
        unsigned version = 0;
        std::uint32_t flags = 0;
        // The id also sits behind two dates of 4 or 8 bytes. If the box is missing or too short,
        // the id stays 0 and the track is dropped below.
        if (t == "tkhd" && full_box(b, 12, version, flags) && b.size() >= (version == 1 ? 24u : 16u))
          id = static_cast<std::uint32_t>(be(bytes(b) + (version == 1 ? 20 : 12), 4));
        if (t == "edts") each_box(b, [&](std::string_view et, std::string_view eb) {
            if (et == "elst") read_edits(eb, track);
          });
        if (t != "mdia") return;
        each_box(b, [&](std::string_view mt, std::string_view mb) {
          if (mt == "mdhd" && full_box(mb, 16, version, flags) && mb.size() >= (version == 1 ? 32u : 20u)) {
            track.timescale = be(bytes(mb) + (version == 1 ? 20 : 12), 4);
            track.index_duration = version == 1 ? be(bytes(mb) + 24, 8) : be(bytes(mb) + 16, 4);
          }
          // The handler type follows version and flags and one 4-byte field. Kinds other than
          // picture and sound remain Other: their chunks are still checked against the data, but
          // they give no times.
          if (mt == "hdlr" && mb.size() >= 12) {
            const std::string_view handler = mb.substr(8, 4);
            track.kind = handler == "vide" ? Kind::Picture : handler == "soun" ? Kind::Sound : Kind::Other;
          }
          if (mt == "minf") each_box(mb, [&](std::string_view it, std::string_view ib) {
              if (it == "stbl") read_chunks(ib, track);
            });
        });
      });
      if (id != 0) {  // a "trex" read before this "trak" keeps its defaults
        Track& kept = index.tracks[id];
        const auto defaults = std::pair{kept.default_duration, kept.default_size};
        kept = std::move(track);
        std::tie(kept.default_duration, kept.default_size) = defaults;
      }
    } else if (type == "mvex") {
      each_box(body, [&](std::string_view t, std::string_view b) {
        unsigned version = 0;
        std::uint32_t flags = 0;
        if (t == "trex" && full_box(b, 20, version, flags)) {
          // Indexing creates the track if its "trak" has not come yet, so the two boxes may stand
          // in either order.
          Track& track = index.tracks[static_cast<std::uint32_t>(be(bytes(b) + 4, 4))];
          track.default_duration = be(bytes(b) + 12, 4);
          track.default_size = be(bytes(b) + 16, 4);
        }
      });
    }
  });
}

// One fragment: per track its decode time and the sum of its samples'
// durations, and where its samples' bytes lie.
struct FragmentSpan {
  std::uint32_t track = 0;
  std::uint64_t start = 0, length = 0;
};
struct Fragment {
  std::vector<FragmentSpan> spans;
  std::vector<Extent> data;
  bool readable = true;  // its boxes could be read
};

// `moof_at`: the fragment's own offset in the file, the base of its data
// offsets unless its header names another.
Fragment read_fragment(std::string_view moof, std::uint64_t moof_at, const std::map<std::uint32_t, Track>& tracks) {
  Fragment fragment;
  std::uint64_t next_base = moof_at;  // a later "traf" without a base continues the one before
  each_box(moof, [&](std::string_view type, std::string_view traf) {
    if (type != "traf") return;
    FragmentSpan span;
    std::uint64_t default_duration = 0, default_size = 0, base = next_base;
    bool have_header = false;
    each_box(traf, [&](std::string_view t, std::string_view b) {
      unsigned version = 0;
      std::uint32_t flags = 0;
      if (t == "tfhd" && full_box(b, 4, version, flags)) {
        have_header = true;
        span.track = static_cast<std::uint32_t>(be(bytes(b) + 4, 4));
        // Defaults apply from the weakest to the strongest: those of "trex" first, then those this
        // header carries, then values stored with each sample in "trun".
        if (auto it = tracks.find(span.track); it != tracks.end()) {
          default_duration = it->second.default_duration;
          default_size = it->second.default_size;
        }
        // The flags say which optional fields follow, in a fixed order: data offset base,
        // description index, default duration, default size. Each one present must move `at`, even
        // when its value is not used, or the later ones would be read from the wrong place.
        std::size_t at = 8;
        if (flags & 0x01) {
          if (b.size() >= at + 8) base = be(bytes(b) + at, 8);
          at += 8;
        } else if (flags & 0x020000) {
          base = moof_at;  // default-base-is-moof
        }
        if (flags & 0x02) at += 4;  // sample description index
        if (flags & 0x08) {
          if (b.size() >= at + 4) default_duration = be(bytes(b) + at, 4);
          at += 4;
        }
        if ((flags & 0x10) && b.size() >= at + 4) default_size = be(bytes(b) + at, 4);
      } else if (t == "tfdt" && full_box(b, 4, version, flags)) {
        if (version == 1 && b.size() < 12) return;
        span.start = version == 1 ? be(bytes(b) + 4, 8) : be(bytes(b) + 4, 4);
      } else if (t == "trun" && full_box(b, 4, version, flags)) {
        const std::uint64_t count = be(bytes(b) + 4, 4);
        std::size_t at = 8;
        std::int64_t offset = 0;
        if (flags & 0x01) {
          if (b.size() < at + 4) return;
          // The offset is signed, so it goes through a 32-bit signed type to keep a negative value
          // negative when widened.
          offset = static_cast<std::int32_t>(be(bytes(b) + at, 4));
          at += 4;
        }
        if (flags & 0x04) at += 4;  // first sample's flags
        std::size_t per_sample = 0;
        // Each of these bits adds one 4-byte field per sample: duration, size, flags and
        // composition offset. Flags of 0x300 make 8 bytes a sample, so 50 samples need 400 bytes.
        for (std::uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
          if (flags & bit) per_sample += 4;
        // A run cut short marks the whole fragment unreadable, so read_mp4_file leaves out its
        // times as well as its data.
        if (b.size() < at + per_sample * count) {
          fragment.readable = false;
          return;
        }
        std::uint64_t size = 0;
        for (std::uint64_t i = 0; i < count; ++i, at += per_sample) {
          span.length += (flags & 0x100) ? be(bytes(b) + at, 4) : default_duration;
          // The size comes after the duration, so it lies 4 bytes further in only when durations
          // are stored too.
          size += (flags & 0x200) ? be(bytes(b) + at + ((flags & 0x100) ? 4 : 0), 4) : default_size;
        }
        // A sum below zero wraps to a huge position here, which inside() then finds in no data
        // box.
        const std::uint64_t from = static_cast<std::uint64_t>(static_cast<std::int64_t>(base) + offset);
        fragment.data.push_back({from, size});
        next_base = from + size;
      }
    });
    if (have_header) fragment.spans.push_back(span);
  });
  return fragment;
}

// Whether `extent` lies inside the bytes of one of the data boxes.
bool inside(const Extent& extent, const std::vector<Extent>& data) {
  // at + size is never computed, since it could overflow on values from the file. An extent at 100
  // of 50 bytes in a box at 40 of 120 bytes gives 60 <= 70 and lies inside. The first two tests
  // keep both subtractions from going below zero, and an extent has to fit into a single box.
  return std::any_of(data.begin(), data.end(), [&](const Extent& d) {
    return extent.at >= d.at && extent.size <= d.size && extent.at - d.at <= d.size - extent.size;
  });
}

// The scale must not be 0; read_mp4_file tests each one before it calls this.
double seconds(std::uint64_t ticks, std::uint64_t scale) {
  return static_cast<double>(ticks) / static_cast<double>(scale);
}

// The types compare exactly, case included. One that is not listed gives an empty name, which
// StreamSpan takes as unknown.
std::string codec_name(const std::string& format) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"avc1", "h264"}, {"avc3", "h264"}, {"hvc1", "hevc"}, {"hev1", "hevc"}, {"dvh1", "hevc"}, {"dvhe", "hevc"}, {"mp4v", "mpeg4"}, {"av01", "av1"},
      {"vp09", "vp9"},  {"mp4a", "aac"},  {"Opus", "opus"}, {"fLaC", "flac"}, {"alac", "alac"}, {"ac-3", "ac3"},
      {"ec-3", "eac3"}, {".mp3", "mp3"},  {"mjpa", "mjpeg"}};
  for (const auto& [type, name] : kNames)
    if (format == type) return std::string(name);
  return {};
}

}  // namespace

Mp4File read_mp4_file(const std::filesystem::path& path) {
  Mp4File result;
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOFOLLOW refuses a
  // path whose last part is a symbolic link. What is not a regular file is turned away by fstat
  // below and ends as having no index.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    result.cut = "it cannot be opened";
    return result;
  }
  struct stat st {};
  bool index_seen = false, fragmented = false;
  Index index;
  std::vector<Extent> data;  // each data box's bytes that are on disk
  struct Moof {
    std::uint64_t at = 0;
    std::string box;  // the payload, when whole and not too large
    bool whole = false;
  };
  std::vector<Moof> moofs;
  // A short or failed read gives an empty string. Callers pass only boxes that are whole on disk
  // and within kMaxReadBox, which bounds the buffer made here.
  auto read_box = [&](std::uint64_t at, std::uint64_t header, std::uint64_t box) {
    std::string bytes_read(box - header, '\0');
    if (::pread(fd, bytes_read.data(), bytes_read.size(), static_cast<off_t>(at + header)) !=
        static_cast<ssize_t>(bytes_read.size()))
      bytes_read.clear();
    return bytes_read;
  };
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t at = 0;
    for (int boxes = 0; at + 8 <= size && boxes < 1000000; ++boxes) {
      unsigned char h[16] = {};
      // Near the end of the file fewer than 16 bytes may be left, and an 8-byte header is still a
      // valid box; only the long form needs all 16.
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
      // `at` never passes `size`, because the walk moves on over whole boxes only. An "mdat"
      // stating 1000 bytes at offset 200 of a 700-byte file is not whole, yet its 492 payload
      // bytes from 208 on still count as data.
      const bool whole = box <= size - at;
      // A "moov" that runs past the end of the file is not taken as seen, so such a file is
      // reported as having no index.
      if (type == "moov" && whole) {
        index_seen = true;
        if (box <= kMaxReadBox) {
          read_index(read_box(at, header, box), index);
          result.index_read = true;
        }
      } else if (type == "moof") {
        fragmented = true;
        // Only stored for now: the data of a fragment usually follows it, so its extents are not
        // in `data` yet.
        Moof moof{at, {}, whole};
        if (whole && box <= kMaxReadBox) moof.box = read_box(at, header, box);
        moofs.push_back(std::move(moof));
      } else if (type == "mdat" && size - at > header) {
        // Its bytes as they stand, whatever its size field says.
        data.push_back({at + header, std::min(box, size - at) - header});
      }
      if (!whole) break;
      at += box;
    }
  }
  ::close(fd);

  std::size_t whole_fragments = 0;
  bool every_fragment = true;
  for (const auto& moof : moofs) {
    // An empty payload stands for a fragment too large to read or one whose read failed, and it
    // counts against the file just as a cut one does.
    if (!moof.whole || moof.box.empty()) {
      every_fragment = false;
      continue;
    }
    const Fragment fragment = read_fragment(moof.box, moof.at, index.tracks);
    // A fragment that names no data at all is not complete either; without that test all_of would
    // accept the empty list.
    const bool complete = fragment.readable && !fragment.data.empty() &&
                          std::all_of(fragment.data.begin(), fragment.data.end(),
                                      [&](const Extent& e) { return inside(e, data); });
    if (!complete) {
      every_fragment = false;
      continue;
    }
    ++whole_fragments;
    for (const auto& span : fragment.spans) {
      auto it = index.tracks.find(span.track);
      if (it == index.tracks.end()) continue;
      Track& track = it->second;
      // Only complete fragments get this far, so a cut tail does not stretch the track beyond what
      // is on disk. Taking the minimum and maximum makes their order in the file irrelevant.
      track.first = std::min(track.first.value_or(span.start), span.start);
      track.end = std::max(track.end.value_or(0), span.start + span.length);
    }
  }

  bool chunks_inside = false;
  if (!fragmented && index.tracks.size() > 0) {
    chunks_inside = true;
    bool any = false;
    for (const auto& [id, track] : index.tracks) {
      for (const auto& chunk : track.chunks) {
        any = true;
        if (!inside(chunk, data)) chunks_inside = false;
      }
    }
    // Tracks whose tables name no chunk would otherwise pass without anything having been checked.
    chunks_inside = chunks_inside && any;
  }

  if (!index_seen) {
    // read_media_streams compares `cut` with these exact words to refuse the file without running
    // FFprobe, so the two must change together.
    result.cut = "it has no index";
  } else if (fragmented) {
    result.plays = whole_fragments > 0;
    // One complete fragment is enough to play, but the file is whole only when every fragment is
    // complete.
    result.whole = whole_fragments > 0 && every_fragment;
    if (!result.whole) result.cut = whole_fragments > 0 ? "a fragment is cut" : "it holds no whole fragment";
  } else if (!result.index_read) {
    // An index too large to read here: its data box decides, as a player's
    // first look would.
    result.plays = result.whole = !data.empty();
    if (!result.whole) result.cut = "it has no data";
  } else {
    result.plays = result.whole = chunks_inside;
    if (!result.whole) result.cut = data.empty() ? "it has no data" : "its index names data past the end of the file";
  }
  // In a fragmented file the header's duration need not cover the fragments, so no length is
  // stated.
  result.movie_length = fragmented ? std::nullopt : index.movie_length;
  for (const auto& [id, track] : index.tracks) {
    // A zero time scale would divide by zero in the conversions below.
    if (track.kind == Kind::Other || track.timescale == 0) continue;
    std::optional<double> start, end;
    const double empty = index.movie_scale ? seconds(track.empty, index.movie_scale) : 0.0;
    const double skipped = seconds(track.media_time, track.timescale);
    result.skipped = std::max(result.skipped, skipped);
    if (fragmented) {
      if (!track.first) continue;
      // Decode times count from the start of the media, while the edit list may begin further in.
      // With media_time 1024 at 48000 ticks, about 0.021 s comes off both ends, and the clamp
      // keeps a start inside the skipped part from falling before the track's own.
      start = empty + std::max(0.0, seconds(*track.first, track.timescale) - skipped);
      end = empty + std::max(0.0, seconds(*track.end, track.timescale) - skipped);
    } else {
      start = empty;
      const double media = std::max(0.0, seconds(track.index_duration, track.timescale) - skipped);
      // The length of the edits wins when there is one. Otherwise the media's duration less the
      // skipped part is used: 96000 ticks at 48000 with 1024 skipped last about 1.979 s.
      end = empty + (track.edit_length && index.movie_scale ? seconds(track.edit_length, index.movie_scale) : media);
    }
    auto& codec = track.kind == Kind::Picture ? result.picture_codec : result.sound_codec;
    // Tracks come in the order of their ids, and the first with a known name gives the codec; the
    // sample rate likewise comes from the first sound track that has one.
    if (codec.empty()) codec = codec_name(track.format);
    if (track.kind == Kind::Sound && result.sound_rate == 0) result.sound_rate = track.rate;
    auto& s = track.kind == Kind::Picture ? result.picture_start : result.sound_start;
    auto& e = track.kind == Kind::Picture ? result.picture_end : result.sound_end;
    // Several tracks of one kind merge into one span, from the earliest start to the latest end.
    // Start and end are set together, which read_media_streams relies on.
    s = std::min(s.value_or(*start), *start);
    e = std::max(e.value_or(*end), *end);
  }
  return result;
}

// Looks only at the type of the first box, bytes 4 to 7. A file shorter than 8 bytes, or one that
// cannot be opened, is no MP4 here, and read_media_streams then leaves it to FFprobe.
bool looks_like_mp4(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  unsigned char head[8] = {};
  const bool read = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  return read && std::string_view(reinterpret_cast<const char*>(head + 4), 4) == "ftyp";
}

}  // namespace app_core::ffmpeg
