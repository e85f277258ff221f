// The segment information and the tracks, parsed from exact payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "mkvparser/mkvparser.hpp"
#include "support/ebmlwriter.hpp"
#include "support/memreader.hpp"

using namespace mkvparser;
using namespace testsupport;

namespace {

// A payload at position 0, followed by bytes that a child overrunning it
// would reach (available, so that only the bounds checks can refuse it).
struct Payload {
  // The reader must be declared before the segment, since members are initialized in this order
  // and the segment is given the reader's address. The size is what the parser is told, which may
  // be less than what the reader can deliver.
  MemReader reader;
  Segment segment;
  long long size;
  // A negative declared size means the true length of the bytes. A test passes a smaller one to
  // end the payload in the middle of a child; the 16 bytes behind it are not counted in either
  // case.
  Payload(const Bytes& bytes, long long declared = -1)
      : reader(bytes + Bytes(16, 0x80)),
        segment(&reader, 0, -1),
        size(declared >= 0 ? declared : static_cast<long long>(bytes.size())) {}
};

// --- SegmentInfo -------------------------------------------------------------------

TEST(SegmentInfo, ReadsItsChildren) {
  // Durations are expected in nanoseconds, the stored value times the scale, with -1 for unknown.
  // The scale may follow the duration, so the product has to wait until the children are read: 2.5
  // with a later scale of 10000 gives 25000, not 2500000. The range check needs the final scale
  // too: 1e13 times 1000000 is 1e19, above the 2^63 limit of about 9.22e18.
  struct Case {
    const char* what;
    Bytes payload;
    long long scale, duration;
    const char *muxing, *writing, *title;
  } const cases[] = {
      {"no children", {}, 1000000, -1, nullptr, nullptr, nullptr},
      {"duration 0", Float8(sid::kDuration, 0.0), 1000000, 0, nullptr, nullptr, nullptr},
      {"4-byte duration 1500.5", Float4(sid::kDuration, 1500.5f), 1000000, 1500500000, nullptr,
       nullptr, nullptr},
      {"duration of 2 bytes is skipped", Bin(sid::kDuration, {0x40, 0x00}), 1000000, -1, nullptr,
       nullptr, nullptr},
      {"scale after the duration",
       Cat({Float8(sid::kDuration, 2.5), UInt(sid::kTimecodeScale, 10000)}), 10000, 25000, nullptr,
       nullptr, nullptr},
      {"strings, a title cut at its NUL, other children skipped",
       Cat({Str(sid::kMuxingApp, "mux"), Bin(0x73A4, Bytes(16, 7)), Str(sid::kWritingApp, "w"),
            Bin(sid::kTitle, {'a', 'b', 0, 'c', 'd'})}),
       1000000, -1, "mux", "w", "ab"},
      {"a repeated child keeps the later value",
       Cat({Str(sid::kMuxingApp, "first"), Str(sid::kMuxingApp, "second"),
            UInt(sid::kTimecodeScale, 5), UInt(sid::kTimecodeScale, 7)}),
       7, -1, "second", nullptr, nullptr},
      {"an empty string", Str(sid::kTitle, ""), 1000000, -1, nullptr, nullptr, ""},
      // Informational only: a duration that has no nanosecond value is unknown.
      {"duration not a number", Float8(sid::kDuration, std::nan("")), 1000000, -1, nullptr, nullptr,
       nullptr},
      {"infinite duration", Float8(sid::kDuration, std::numeric_limits<double>::infinity()),
       1000000, -1, nullptr, nullptr, nullptr},
      {"duration beyond 2^63 ns", Float8(sid::kDuration, 1e13), 1000000, -1, nullptr, nullptr,
       nullptr},
      {"duration at 2^63 ns after the scale",
       Cat({Float8(sid::kDuration, 9223372036854775808.0 / 1000), UInt(sid::kTimecodeScale, 1000)}),
       1000, -1, nullptr, nullptr, nullptr},
      {"a later valid duration replaces one unknown",
       Cat({Float8(sid::kDuration, std::nan("")), Float8(sid::kDuration, 3.0)}), 1000000, 3000000,
       nullptr, nullptr, nullptr},
      {"an empty timecode scale is the default",
       Cat({UInt(sid::kTimecodeScale, 10000), Element(sid::kTimecodeScale, {}),
            Float8(sid::kDuration, 2.0)}),
       1000000, 2000000, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Payload p(c.payload);
    // No element header precedes the payload in the reader, so the payload and the whole element
    // have the same start and size here.
    SegmentInfo info(&p.segment, 0, p.size, 0, p.size);
    ASSERT_EQ(info.Parse(), 0);
    EXPECT_EQ(info.GetTimeCodeScale(), c.scale);
    EXPECT_EQ(info.GetDuration(), c.duration);
    // Null and "" are different results: null means the child was absent, "" that it was present
    // and empty. The null test also has to come first, as std::string cannot take a null pointer.
    auto same = [](const char* got, const char* want) {
      return want == nullptr ? got == nullptr : got != nullptr && std::string(got) == want;
    };
    EXPECT_TRUE(same(info.GetMuxingAppAsUTF8(), c.muxing));
    EXPECT_TRUE(same(info.GetWritingAppAsUTF8(), c.writing));
    EXPECT_TRUE(same(info.GetTitleAsUTF8(), c.title));
  }
}

TEST(SegmentInfo, RefusesMalformedPayloads) {
  const Bytes title = Str(sid::kTitle, "abcdef");
  // A declared size cuts the payload short while the bytes stay readable: the title ends 2 bytes
  // past its limit, and a limit of 2 falls inside the header of the timecode scale. A negative
  // duration is refused, minus infinity included, although plus infinity and NaN are merely
  // unknown in the test above.
  struct Case {
    const char* what;
    Bytes payload;
    long long declared;
  } const cases[] = {
      {"a child past the payload", title, static_cast<long long>(title.size()) - 2},
      {"a header past the payload", UInt(sid::kTimecodeScale, 1), 2},
      {"timecode scale 0", UInt(sid::kTimecodeScale, 0), -1},
      {"timecode scale of 9 bytes", Bin(sid::kTimecodeScale, Bytes(9, 1)), -1},
      {"negative duration", Float8(sid::kDuration, -1.0), -1},
      {"minus infinity", Float8(sid::kDuration, -std::numeric_limits<double>::infinity()), -1},
      {"unknown-size child", UnknownSizeElement(sid::kTitle, {'a'}, 1), -1},
      {"id of 0", Bytes{0x80, 0x80}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Payload p(c.payload, c.declared);
    SegmentInfo info(&p.segment, 0, p.size, 0, p.size);
    EXPECT_EQ(info.Parse(), E_BAD_FORMAT);
    EXPECT_EQ(p.reader.reads_beyond_available(), 0);
  }
}

// --- Tracks ------------------------------------------------------------------------------

Bytes VideoEntry(uint64_t number, const Bytes& more = {}) {
  return Element(
      sid::kTrackEntry,
      Cat({UInt(sid::kTrackNumber, number), UInt(sid::kTrackType, 1), Str(sid::kCodecID, "V_VP8"),
           Element(sid::kVideo, Cat({UInt(sid::kPixelWidth, 320), UInt(sid::kPixelHeight, 240),
                                     Float4(sid::kFrameRate, 25.0f)})),
           more}));
}

// The audio bytes are the payload of the Audio element. That element is written even when they are
// empty, because an audio entry without it is refused.
Bytes AudioEntry(uint64_t number, const Bytes& audio, const Bytes& more = {}) {
  return Element(sid::kTrackEntry,
                 Cat({UInt(sid::kTrackNumber, number), UInt(sid::kTrackType, 2),
                      Str(sid::kCodecID, "A_VORBIS"), Element(sid::kAudio, audio), more}));
}

// Type 0x11 is neither video (1) nor audio (2), so Tracks accepts the entry as well formed but
// keeps no track for it.
Bytes SubtitleEntry(uint64_t number) {
  return Element(sid::kTrackEntry,
                 Cat({UInt(sid::kTrackNumber, number), UInt(sid::kTrackType, 0x11),
                      Str(sid::kCodecID, "S_TEXT/UTF8"), Bin(sid::kCodecPrivate, Bytes(9, 1))}));
}

TEST(Tracks, KeepsVideoAndAudioEntriesInOrder) {
  const Bytes video =
      VideoEntry(1, Cat({Bin(sid::kTrackUID, {0x01, 0x02, 0x03}), Str(sid::kName, "Camera"),
                         Str(sid::kCodecName, "VP8"), UInt(sid::kFlagLacing, 0)}));
  const Bytes audio =
      AudioEntry(7,
                 Cat({Float8(sid::kSamplingFrequency, 44100.0), UInt(sid::kChannels, 2),
                      UInt(sid::kBitDepth, 16), Bin(0x7D7B, {1, 2})}),
                 Cat({Bin(sid::kCodecPrivate, {2, 'v', 'o', 'r'}),
                      UInt(sid::kTrackUID, 0xFFFFFFFFFFFFFFFFULL), UInt(0x55EE, 0)}));
  // Four children give two tracks: the subtitle entry is dropped and the Void skipped, so the
  // audio entry, third in the payload, gets index 1.
  const Bytes payload = Cat({video, SubtitleEntry(3), audio, Element(sid::kVoid, Bytes(3, 0))});
  Payload p(payload);
  Tracks tracks(&p.segment, 0, p.size, 0, p.size);
  ASSERT_EQ(tracks.Parse(), 0);
  ASSERT_EQ(tracks.GetTracksCount(), 2);

  const Track* v = tracks.GetTrackByIndex(0);
  EXPECT_EQ(v->GetNumber(), 1);
  EXPECT_EQ(v->GetType(), 1);
  // The three bytes are read with the most significant first.
  EXPECT_EQ(v->GetUid(), 0x010203u);
  EXPECT_STREQ(v->GetNameAsUTF8(), "Camera");
  EXPECT_STREQ(v->GetCodecId(), "V_VP8");
  EXPECT_STREQ(v->GetCodecNameAsUTF8(), "VP8");
  EXPECT_FALSE(v->GetLacing());
  // A marker that shows GetCodecPrivate writes the length even when there is no private data; a
  // stale value beside a null pointer would mislead the caller.
  size_t n = 99;
  EXPECT_EQ(v->GetCodecPrivate(n), nullptr);
  EXPECT_EQ(n, 0u);
  // The recorded range is that of the whole TrackEntry, id and size field included, which is why
  // it starts at 0 and not at the first child.
  EXPECT_EQ(v->m_element_start, 0);
  EXPECT_EQ(v->m_element_size, static_cast<long long>(video.size()));
  // The cast is valid only because a track of type 1 is created as a VideoTrack. The type does not
  // change on the way, so a new kind of track must keep this link.
  const VideoTrack* vt = static_cast<const VideoTrack*>(v);
  EXPECT_EQ(vt->GetWidth(), 320);
  EXPECT_EQ(vt->GetHeight(), 240);
  EXPECT_DOUBLE_EQ(vt->GetFrameRate(), 25.0);
  // Each track carries its own end marker, an entry without block or cluster, so callers can test
  // for the end without comparing against null.
  EXPECT_TRUE(v->GetEOS()->EOS());
  EXPECT_EQ(v->GetEOS()->GetBlock(), nullptr);
  EXPECT_EQ(v->GetEOS()->GetCluster(), nullptr);
  EXPECT_EQ(v->GetEOS()->GetIndex(), 0);

  const Track* a = tracks.GetTrackByIndex(1);
  EXPECT_EQ(a->GetNumber(), 7);
  EXPECT_EQ(a->GetType(), 2);
  // The largest 64-bit value must survive, so the UID has to be kept unsigned and in full width.
  EXPECT_EQ(a->GetUid(), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(a->GetNameAsUTF8(), nullptr);
  EXPECT_TRUE(a->GetLacing()) << "FlagLacing absent";
  const unsigned char* cp = a->GetCodecPrivate(n);
  ASSERT_EQ(n, 4u);
  // Private data is binary with an explicit length, so it is compared as a range of n bytes and
  // not as a C string.
  EXPECT_EQ(Bytes(cp, cp + n), (Bytes{2, 'v', 'o', 'r'}));
  const AudioTrack* at = static_cast<const AudioTrack*>(a);
  EXPECT_DOUBLE_EQ(at->GetSamplingRate(), 44100.0);
  EXPECT_EQ(at->GetChannels(), 2);
  EXPECT_EQ(at->GetBitDepth(), 16);
  // The dropped subtitle entry still takes up room: positions count bytes of the payload, not kept
  // tracks.
  EXPECT_EQ(a->m_element_start, static_cast<long long>(video.size() + SubtitleEntry(3).size()));

  // A number is the value stored in the entry, an index the place among the kept tracks. Number 7
  // is at index 1 here, and a lookup that finds nothing gives null for either kind.
  EXPECT_EQ(tracks.GetTrackByNumber(7), a);
  EXPECT_EQ(tracks.GetTrackByNumber(1), v);
  EXPECT_EQ(tracks.GetTrackByNumber(3), nullptr) << "a dropped entry";
  EXPECT_EQ(tracks.GetTrackByNumber(2), nullptr);
  EXPECT_EQ(tracks.GetTrackByIndex(2), nullptr);
  EXPECT_EQ(tracks.GetTrackByIndex(-1), nullptr);
}

TEST(Tracks, DefaultsOfAbsentSettings) {
  // Of five entries, the last two have no TrackType and are dropped without an error, even the one
  // that has a Video element. The two audio entries compare an absent Channels with a stored 0.
  const Bytes payload =
      Cat({Element(sid::kTrackEntry, Cat({UInt(sid::kTrackNumber, 1), UInt(sid::kTrackType, 1),
                                          Element(sid::kVideo, Bin(sid::kFrameRate, {1, 2}))})),
           AudioEntry(2, {}), AudioEntry(3, UInt(sid::kChannels, 0)),
           Element(sid::kTrackEntry, Cat({UInt(sid::kTrackNumber, 4), Element(sid::kVideo, {})})),
           Element(sid::kTrackEntry, UInt(sid::kTrackNumber, 5))});
  Payload p(payload);
  Tracks tracks(&p.segment, 0, p.size, 0, p.size);
  ASSERT_EQ(tracks.Parse(), 0);
  ASSERT_EQ(tracks.GetTracksCount(), 3) << "entries without TrackType are dropped";

  const VideoTrack* v = static_cast<const VideoTrack*>(tracks.GetTrackByIndex(0));
  // -1 marks a size that the file does not give, as opposed to a stored 0.
  EXPECT_EQ(v->GetWidth(), -1);
  EXPECT_EQ(v->GetHeight(), -1);
  EXPECT_EQ(v->GetFrameRate(), -1.0) << "a 2-byte FrameRate is stepped over";
  EXPECT_EQ(v->GetCodecId(), nullptr);
  // All bits set stands for an absent TrackUID.
  EXPECT_EQ(v->GetUid(), ~0ULL);
  // Both ways of giving no usable channel count end at 1, while an absent BitDepth stays at -1.
  for (int32_t i : {1, 2}) {
    const AudioTrack* a = static_cast<const AudioTrack*>(tracks.GetTrackByIndex(i));
    EXPECT_EQ(a->GetSamplingRate(), 0.0);
    EXPECT_EQ(a->GetChannels(), 1);
    EXPECT_EQ(a->GetBitDepth(), -1);
  }

  // Having no entries at all is a valid result, and lookups on the empty list must still answer
  // with null.
  Payload none(Element(sid::kVoid, {}));
  Tracks empty(&none.segment, 0, none.size, 0, none.size);
  ASSERT_EQ(empty.Parse(), 0);
  EXPECT_EQ(empty.GetTracksCount(), 0);
  EXPECT_EQ(empty.GetTrackByNumber(1), nullptr);
}

// An empty integer is its element's default (0 where it has none), and
// replaces an earlier value like any other.
TEST(Tracks, EmptyIntegersAreTheirDefaults) {
  // FlagLacing and PixelWidth each appear twice, first with a value and then empty, so a parser
  // that ignored empty elements would leave lacing off and the width at 320.
  const Bytes video = Element(
      sid::kTrackEntry,
      Cat({UInt(sid::kTrackNumber, 1), UInt(sid::kTrackType, 1), UInt(sid::kFlagLacing, 0),
           Element(sid::kFlagLacing, {}),
           Element(sid::kVideo, UInt(sid::kPixelWidth, 320) + Element(sid::kPixelWidth, {}))}));
  const Bytes audio = AudioEntry(
      2, Cat({UInt(sid::kChannels, 2), Element(sid::kChannels, {}), Element(sid::kBitDepth, {})}));
  Payload p(video + audio);
  Tracks tracks(&p.segment, 0, p.size, 0, p.size);
  ASSERT_EQ(tracks.Parse(), 0);
  ASSERT_EQ(tracks.GetTracksCount(), 2);
  const VideoTrack* v = static_cast<const VideoTrack*>(tracks.GetTrackByIndex(0));
  EXPECT_TRUE(v->GetLacing());
  // PixelWidth has no default of its own, so present but empty gives 0, where an absent one gives
  // -1.
  EXPECT_EQ(v->GetWidth(), 0);
  const AudioTrack* a = static_cast<const AudioTrack*>(tracks.GetTrackByIndex(1));
  EXPECT_EQ(a->GetChannels(), 1);
  EXPECT_EQ(a->GetBitDepth(), 0);
}

TEST(Tracks, RefusesMalformedEntries) {
  const Bytes number = UInt(sid::kTrackNumber, 1);
  const Bytes video = Element(sid::kVideo, {});
  const Bytes audio = Element(sid::kAudio, {});
  auto entry = [](const Bytes& b) { return Element(sid::kTrackEntry, b); };
  // An entry whose size field ends it two bytes into its last child.
  const Bytes inner = Cat({number, UInt(sid::kTrackType, 1), video, Str(sid::kName, "abcdef")});
  // The Name child ends 2 bytes past the entry. Its row shortens the declared size by 2 as well,
  // so the entry ends exactly where the Tracks payload does and only the check of a child against
  // its entry can refuse it.
  const Bytes cutEntry = LyingElement(sid::kTrackEntry, inner.size() - 2, inner);
  // The declared size counts this row's own bytes, without the good entry put in front later. The
  // rows also fix an order of checks: a missing TrackNumber is an error even on an entry whose
  // type would have it dropped. An integer of 9 bytes is refused because it does not fit in 64
  // bits.
  struct Case {
    const char* what;
    Bytes payload;
    long long declared;
  } const cases[] = {
      {"an entry past the Tracks payload", VideoEntry(1), 10},
      {"a child past its entry", cutEntry, static_cast<long long>(cutEntry.size()) - 2},
      {"TrackNumber 0", VideoEntry(0), -1},
      {"no TrackNumber", entry(Cat({UInt(sid::kTrackType, 1), video})), -1},
      {"no TrackNumber on a dropped entry", entry(UInt(sid::kTrackType, 0x11)), -1},
      {"FlagLacing 2", VideoEntry(1, UInt(sid::kFlagLacing, 2)), -1},
      {"TrackUID of 9 bytes", VideoEntry(1, Bin(sid::kTrackUID, Bytes(9, 1))), -1},
      {"video without Video", entry(Cat({number, UInt(sid::kTrackType, 1)})), -1},
      {"audio without Audio", entry(Cat({number, UInt(sid::kTrackType, 2)})), -1},
      {"video with Audio as well", entry(Cat({number, UInt(sid::kTrackType, 1), video, audio})),
       -1},
      {"audio with Video as well", entry(Cat({number, UInt(sid::kTrackType, 2), audio, video})),
       -1},
      {"a Video child past its end",
       entry(Cat({number, UInt(sid::kTrackType, 1),
                  Element(sid::kVideo, LyingElement(sid::kPixelWidth, 4, {1}))})),
       -1},
      {"PixelWidth of 9 bytes",
       entry(Cat({number, UInt(sid::kTrackType, 1),
                  Element(sid::kVideo, Bin(sid::kPixelWidth, Bytes(9, 1)))})),
       -1},
      {"an entry claiming a million bytes", LyingElement(sid::kTrackEntry, 1000000, number), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A good entry first: a refused Tracks keeps none of its tracks.
    const Bytes payload = VideoEntry(9) + c.payload;
    // The limit moves by the length of the good entry, so a declared 10 still falls 10 bytes into
    // the entry under test. -1 is passed on unchanged, as adding to it would make it a real size.
    const long long declared =
        c.declared >= 0 ? static_cast<long long>(VideoEntry(9).size()) + c.declared : -1;
    Payload p(payload, declared);
    Tracks tracks(&p.segment, 0, p.size, 0, p.size);
    EXPECT_EQ(tracks.Parse(), E_BAD_FORMAT);
    // The entry numbered 9 parsed well before the failure, so 0 shows that its track was discarded
    // again.
    EXPECT_EQ(tracks.GetTracksCount(), 0);
    EXPECT_EQ(p.reader.reads_beyond_available(), 0);
  }
}

TEST(Tracks, PassesReaderFailuresUpAndKeepsNothing) {
  const Bytes payload = Cat({VideoEntry(1), AudioEntry(2, UInt(sid::kChannels, 2))});
  // Offset 3 fails within the first entry, before a track is complete. The other offset lies 20
  // bytes into the second entry, when the first track already exists and has to be given up.
  for (long long at : {3LL, static_cast<long long>(VideoEntry(1).size()) + 20}) {
    SCOPED_TRACE(at);
    Payload p(payload);
    p.reader.FailReadsAt(at, -42);
    Tracks tracks(&p.segment, 0, p.size, 0, p.size);
    EXPECT_EQ(tracks.Parse(), -42);
    EXPECT_EQ(tracks.GetTracksCount(), 0);
    // Removes the failure so that the same Tracks object can be parsed again. A count of 2 then
    // shows that the failed attempt left no track behind, which would have made it 3 in the second
    // round.
    p.reader.FailReadsAt(-1, 0);
    EXPECT_EQ(tracks.Parse(), 0);
    EXPECT_EQ(tracks.GetTracksCount(), 2);
  }
}

}  // namespace
