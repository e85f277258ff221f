// The segment information and the tracks, parsed from exact payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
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
  // Declared before the segment because members are initialised in declaration order, and the
  // segment's constructor is handed the address of this reader.
  MemReader reader;
  Segment segment;
  // The length the tests pass to the parser as the end of the payload. It can be shorter than the
  // bytes in the reader, so the parser has to stop here rather than at the end of the data.
  long long size;
  // A negative declared length means the true length of the bytes. A shorter one puts the parent's
  // end inside a child: ten bytes declared as eight give a reader of 26 bytes and a size of 8, so
  // the child's tail can still be read and just the size forbids it.
  Payload(const Bytes& bytes, long long declared = -1)
      : reader(bytes + Bytes(16, 0x80)),
        segment(&reader, 0, -1),
        size(declared >= 0 ? declared : static_cast<long long>(bytes.size())) {}
};

// --- SegmentInfo -------------------------------------------------------------------

TEST(SegmentInfo, ReadsItsChildren) {
  // The expected duration is in nanoseconds, the stored number times the scale: 1500.5 at the
  // default 1000000 gives 1500500000. With 2.5 followed by a scale of 10000 the answer is 25000,
  // so the product must use the scale in force once all the children are read. 1e13 at the default
  // scale would be 1e19, above the 2^63 limit, hence -1. A null string means that the getter must
  // return null.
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
  // One table row is one complete payload, parsed by its own reader, segment and info, so no value
  // can leak from one row to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Payload p(c.payload);
    // The same range is passed twice because the payload stands alone here, with no element header
    // in front of it.
    SegmentInfo info(&p.segment, 0, p.size, 0, p.size);
    // A failed parse ends the whole test, since the getters below would have nothing meaningful to
    // report.
    ASSERT_EQ(info.Parse(), 0);
    EXPECT_EQ(info.GetTimeCodeScale(), c.scale);
    EXPECT_EQ(info.GetDuration(), c.duration);
    // Keeps null and the empty string apart: a null expectation is met by a null result alone,
    // while the expectation "" needs a real, empty string. The null tests come first because
    // building a std::string from a null pointer is undefined.
    auto same = [](const char* got, const char* want) {
      return want == nullptr ? got == nullptr : got != nullptr && std::string(got) == want;
    };
    EXPECT_TRUE(same(info.GetMuxingAppAsUTF8(), c.muxing));
    EXPECT_TRUE(same(info.GetWritingAppAsUTF8(), c.writing));
    EXPECT_TRUE(same(info.GetTitleAsUTF8(), c.title));
  }
}

// Covers the two ways a payload is refused: a size that doesn't fit its parent, and a value the
// parser rejects. The durations show the border with the table above: NaN and plus infinity merely
// leave the duration unknown, whereas -1.0 and minus infinity make the whole payload malformed.
TEST(SegmentInfo, RefusesMalformedPayloads) {
  // Named because its row needs both the bytes and their count: the declared end is two bytes
  // short, so four of the six letters lie inside the payload and two outside.
  const Bytes title = Str(sid::kTitle, "abcdef");
  struct Case {
    const char* what;
    Bytes payload;
    // The payload length to claim, or -1 for the real one. The value 2 in the second row ends the
    // payload within the three-byte TimecodeScale id, before there is any size to check.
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
    // Overruns of up to 16 bytes land in the padding and don't count here; the status check above
    // catches those. This one catches a parser that follows a bad size beyond everything the
    // reader holds.
    EXPECT_EQ(p.reader.reads_beyond_available(), 0);
  }
}

// --- Tracks ------------------------------------------------------------------------------

Bytes VideoEntry(uint64_t number, const Bytes& more = {}) {
  // A complete entry that parses as it stands. The extra children go after the Video element, so a
  // case can add one bad or repeated child and know that everything before it is good.
  return Element(
      sid::kTrackEntry,
      Cat({UInt(sid::kTrackNumber, number), UInt(sid::kTrackType, 1), Str(sid::kCodecID, "V_VP8"),
           Element(sid::kVideo, Cat({UInt(sid::kPixelWidth, 320), UInt(sid::kPixelHeight, 240),
                                     Float4(sid::kFrameRate, 25.0f)})),
           more}));
}

// The audio argument is the content of the Audio element, which is written even when the argument
// is empty. That matters because an entry of type 2 without an Audio element is refused, not given
// defaults.
Bytes AudioEntry(uint64_t number, const Bytes& audio, const Bytes& more = {}) {
  return Element(sid::kTrackEntry,
                 Cat({UInt(sid::kTrackNumber, number), UInt(sid::kTrackType, 2),
                      Str(sid::kCodecID, "A_VORBIS"), Element(sid::kAudio, audio), more}));
}

// Well formed, but its type 0x11 is neither 1 nor 2, so the parser drops it without an error. The
// tests use it to see that dropping an entry disturbs neither the order nor the offsets of its
// neighbours.
Bytes SubtitleEntry(uint64_t number) {
  return Element(sid::kTrackEntry,
                 Cat({UInt(sid::kTrackNumber, number), UInt(sid::kTrackType, 0x11),
                      Str(sid::kCodecID, "S_TEXT/UTF8"), Bin(sid::kCodecPrivate, Bytes(9, 1))}));
}

// Checks one full entry of each kind field by field, then the lookups. The two kept entries have
// numbers that differ from their indexes, so a mix-up of number and index would show.
TEST(Tracks, KeepsVideoAndAudioEntriesInOrder) {
  // The three UID bytes are read with the most significant first, giving 0x010203 below.
  const Bytes video =
      VideoEntry(1, Cat({Bin(sid::kTrackUID, {0x01, 0x02, 0x03}), Str(sid::kName, "Camera"),
                         Str(sid::kCodecName, "VP8"), UInt(sid::kFlagLacing, 0)}));
  // Two children are written with bare ids, one inside Audio and one in the entry itself, so
  // stepping over unrecognised elements is tried at both levels.
  const Bytes audio =
      AudioEntry(7,
                 Cat({Float8(sid::kSamplingFrequency, 44100.0), UInt(sid::kChannels, 2),
                      UInt(sid::kBitDepth, 16), Bin(0x7D7B, {1, 2})}),
                 Cat({Bin(sid::kCodecPrivate, {2, 'v', 'o', 'r'}),
                      UInt(sid::kTrackUID, 0xFFFFFFFFFFFFFFFFULL), UInt(0x55EE, 0)}));
  // The subtitle entry sits between the two kept ones and a Void element closes the payload. Of
  // the three entries two remain, at indexes 0 and 1 with no gap.
  const Bytes payload = Cat({video, SubtitleEntry(3), audio, Element(sid::kVoid, Bytes(3, 0))});
  Payload p(payload);
  Tracks tracks(&p.segment, 0, p.size, 0, p.size);
  ASSERT_EQ(tracks.Parse(), 0);
  // Fatal on failure, because the pointers taken below are used without a null test.
  ASSERT_EQ(tracks.GetTracksCount(), 2);

  const Track* v = tracks.GetTrackByIndex(0);
  EXPECT_EQ(v->GetNumber(), 1);
  EXPECT_EQ(v->GetType(), 1);
  EXPECT_EQ(v->GetUid(), 0x010203u);
  EXPECT_STREQ(v->GetNameAsUTF8(), "Camera");
  EXPECT_STREQ(v->GetCodecId(), "V_VP8");
  EXPECT_STREQ(v->GetCodecNameAsUTF8(), "VP8");
  EXPECT_FALSE(v->GetLacing());
  // Starts at a value no result here has, so the zero expected below can come only from the call
  // writing it. A null pointer alone would not show that the size was set.
  size_t n = 99;
  EXPECT_EQ(v->GetCodecPrivate(n), nullptr);
  EXPECT_EQ(n, 0u);
  // Position and size span the whole element, header included, which is why the first entry starts
  // at 0 and its size equals all the bytes written for it.
  EXPECT_EQ(v->m_element_start, 0);
  EXPECT_EQ(v->m_element_size, static_cast<long long>(video.size()));
  // The downcast rests on the type: an entry of type 1 is stored as a VideoTrack and one of type 2
  // as an AudioTrack.
  const VideoTrack* vt = static_cast<const VideoTrack*>(v);
  EXPECT_EQ(vt->GetWidth(), 320);
  EXPECT_EQ(vt->GetHeight(), 240);
  EXPECT_DOUBLE_EQ(vt->GetFrameRate(), 25.0);
  // The end-of-stream entry is a real object, not null, but it has no block and no cluster.
  // Callers have to ask EOS() before they use either.
  EXPECT_TRUE(v->GetEOS()->EOS());
  EXPECT_EQ(v->GetEOS()->GetBlock(), nullptr);
  EXPECT_EQ(v->GetEOS()->GetCluster(), nullptr);
  EXPECT_EQ(v->GetEOS()->GetIndex(), 0);

  const Track* a = tracks.GetTrackByIndex(1);
  EXPECT_EQ(a->GetNumber(), 7);
  EXPECT_EQ(a->GetType(), 2);
  // All 64 bits set is accepted for a UID, although the same eight bytes are refused for
  // DefaultDuration, whose value must fit a signed 64-bit number. It is also what an entry without
  // a UID reports, so the two cases can't be told apart from the getter.
  EXPECT_EQ(a->GetUid(), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(a->GetNameAsUTF8(), nullptr);
  EXPECT_TRUE(a->GetLacing()) << "FlagLacing absent";
  // The size comes back through the argument, and it is asserted before the bytes are copied so
  // that a wrong count can't make the copy read outside the buffer.
  const unsigned char* cp = a->GetCodecPrivate(n);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(Bytes(cp, cp + n), (Bytes{2, 'v', 'o', 'r'}));
  const AudioTrack* at = static_cast<const AudioTrack*>(a);
  EXPECT_DOUBLE_EQ(at->GetSamplingRate(), 44100.0);
  EXPECT_EQ(at->GetChannels(), 2);
  EXPECT_EQ(at->GetBitDepth(), 16);
  // The offset still counts the dropped subtitle entry: positions refer to the payload, not to the
  // list of kept tracks.
  EXPECT_EQ(a->m_element_start, static_cast<long long>(video.size() + SubtitleEntry(3).size()));

  // Lookup by number goes by TrackNumber: 7 finds the track at index 1. A number that belongs to a
  // dropped entry gives null just like one that was not used at all.
  EXPECT_EQ(tracks.GetTrackByNumber(7), a);
  EXPECT_EQ(tracks.GetTrackByNumber(1), v);
  EXPECT_EQ(tracks.GetTrackByNumber(3), nullptr) << "a dropped entry";
  EXPECT_EQ(tracks.GetTrackByNumber(2), nullptr);
  // Index 2 is one past the last track and -1 is below the first; both give null, so the index
  // needs no range check by the caller.
  EXPECT_EQ(tracks.GetTrackByIndex(2), nullptr);
  EXPECT_EQ(tracks.GetTrackByIndex(-1), nullptr);
}

TEST(Tracks, DefaultsOfAbsentSettings) {
  // Five entries, of which the last two have no TrackType and are dropped even though one of them
  // has a Video element. They still carry a TrackNumber, since an entry without one is refused
  // whatever its type.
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
  // An absent size is -1, which keeps it distinct from the 0 that an empty element gives.
  EXPECT_EQ(v->GetWidth(), -1);
  EXPECT_EQ(v->GetHeight(), -1);
  // The wrong-sized float is no error: the value stays as if the element were absent, and parsing
  // goes on behind it.
  EXPECT_EQ(v->GetFrameRate(), -1.0) << "a 2-byte FrameRate is stepped over";
  EXPECT_EQ(v->GetCodecId(), nullptr);
  EXPECT_EQ(v->GetUid(), ~0ULL);
  // Index 1 has an empty Audio element and index 2 an explicit Channels of 0. Both must report one
  // channel, so a stored 0 is treated like an absent value here, while an absent BitDepth stays at
  // -1.
  for (int32_t i : {1, 2}) {
    const AudioTrack* a = static_cast<const AudioTrack*>(tracks.GetTrackByIndex(i));
    EXPECT_EQ(a->GetSamplingRate(), 0.0);
    EXPECT_EQ(a->GetChannels(), 1);
    EXPECT_EQ(a->GetBitDepth(), -1);
  }

  // A Tracks element with no entry at all is valid. The lookup must then cope with an empty list.
  Payload none(Element(sid::kVoid, {}));
  Tracks empty(&none.segment, 0, none.size, 0, none.size);
  ASSERT_EQ(empty.Parse(), 0);
  EXPECT_EQ(empty.GetTracksCount(), 0);
  EXPECT_EQ(empty.GetTrackByNumber(1), nullptr);
}

// An empty integer is its element's default (0 where it has none), and
// replaces an earlier value like any other.
TEST(Tracks, EmptyIntegersAreTheirDefaults) {
  // FlagLacing goes from 0 to its default of 1 when the empty element follows, so lacing ends up
  // true. PixelWidth has no default, so the empty one turns 320 into 0, not into the -1 of an
  // absent element.
  const Bytes video = Element(
      sid::kTrackEntry,
      Cat({UInt(sid::kTrackNumber, 1), UInt(sid::kTrackType, 1), UInt(sid::kFlagLacing, 0),
           Element(sid::kFlagLacing, {}),
           Element(sid::kVideo, UInt(sid::kPixelWidth, 320) + Element(sid::kPixelWidth, {}))}));
  // Channels is first set to 2 so that the default of 1 can come only from the empty element
  // replacing it. BitDepth is empty without an earlier value and becomes 0, where leaving it out
  // would give -1.
  const Bytes audio = AudioEntry(
      2, Cat({UInt(sid::kChannels, 2), Element(sid::kChannels, {}), Element(sid::kBitDepth, {})}));
  Payload p(video + audio);
  Tracks tracks(&p.segment, 0, p.size, 0, p.size);
  ASSERT_EQ(tracks.Parse(), 0);
  ASSERT_EQ(tracks.GetTracksCount(), 2);
  const VideoTrack* v = static_cast<const VideoTrack*>(tracks.GetTrackByIndex(0));
  EXPECT_TRUE(v->GetLacing());
  EXPECT_EQ(v->GetWidth(), 0);
  const AudioTrack* a = static_cast<const AudioTrack*>(tracks.GetTrackByIndex(1));
  EXPECT_EQ(a->GetChannels(), 1);
  EXPECT_EQ(a->GetBitDepth(), 0);
}

// The values of the newer TrackEntry, Video and Colour children in one line,
// absent ones as the parser reports them (-1, null, no Colour, NaN as "none").
std::string NewerValues(const Track* t) {
  std::ostringstream o;
  // Nine significant digits tell any two 4-byte floats apart, yet are few enough for a double such
  // as 0.3127 to print as it was written in the table.
  o.precision(9);
  // The quotation marks make an empty string, shown as "", differ from an absent one, shown as
  // null without marks.
  auto str = [&o](const char* s) {
    if (s != nullptr)
      o << '"' << s << '"';
    else
      o << "null";
  };
  o << "lang ";
  str(t->GetLanguage());
  o << " bcp47 ";
  str(t->GetLanguageBCP47());
  o << " default " << t->GetDefaultDuration() << " delay " << t->GetCodecDelay() << " preroll "
    << t->GetSeekPreRoll();
  // Must come before the cast below: the remaining values exist in a VideoTrack alone, so an audio
  // track's line ends here.
  if (t->GetType() != 1) return o.str();

  const auto* v = static_cast<const VideoTrack*>(t);
  o << " | interlaced " << v->GetFlagInterlaced() << " order " << v->GetFieldOrder() << " display "
    << v->GetDisplayWidth() << "x" << v->GetDisplayHeight() << " unit " << v->GetDisplayUnit()
    << " crop " << v->GetPixelCropBottom() << " " << v->GetPixelCropTop() << " "
    << v->GetPixelCropLeft() << " " << v->GetPixelCropRight() << " alpha " << v->GetAlphaMode();
  // Null means that the Video had no Colour element. An empty Colour gives an object whose values
  // are all -1, and the two print differently.
  const Colour* k = v->GetColour();
  if (k == nullptr) return o.str() + " | no colour";
  o << " | colour";
  // The order is part of the expected strings: in "colour 9 10 1 2 3 4 5 6 7 16 12 1000 400" the 9
  // is matrixCoefficients and the final 400 is maxFALL. A new field has to be added at the same
  // place in all of them.
  for (long long n : {k->matrixCoefficients, k->bitsPerChannel, k->chromaSubsamplingHorz,
                      k->chromaSubsamplingVert, k->cbSubsamplingHorz, k->cbSubsamplingVert,
                      k->chromaSitingHorz, k->chromaSitingVert, k->range,
                      k->transferCharacteristics, k->primaries, k->maxCLL, k->maxFALL})
    o << " " << n;
  const Colour::MasteringMetadata& m = k->mastering;
  // x and y of red, green, blue and the white point, then the maximum luminance ahead of the
  // minimum. The expected strings list the ten numbers in this order.
  const double floats[] = {m.primaryRChromaticityX,
                           m.primaryRChromaticityY,
                           m.primaryGChromaticityX,
                           m.primaryGChromaticityY,
                           m.primaryBChromaticityX,
                           m.primaryBChromaticityY,
                           m.whitePointChromaticityX,
                           m.whitePointChromaticityY,
                           m.luminanceMax,
                           m.luminanceMin};
  // The line says just "no mastering" in this case, so the ten floats are checked on the spot:
  // without the element they must be NaN and not, say, 0, which would be a legitimate value.
  if (!k->bMasteringMetadata) {
    for (double d : floats) EXPECT_TRUE(std::isnan(d)) << "mastering values without the element";
    return o.str() + " | no mastering";
  }
  o << " | mastering";
  // NaN is replaced by a fixed word because its printed form differs between platforms. A single
  // absent float inside an existing element therefore shows up at its own position.
  for (double d : floats) {
    o << " ";
    if (std::isnan(d))
      o << "none";
    else
      o << d;
  }
  return o.str();
}

// The extra entry children come before the Video here, and the Video has nothing but what the
// caller gives. With both arguments empty it is the smallest video entry that still parses:
// number, type and an empty Video.
Bytes VideoEntryWith(const Bytes& entry, const Bytes& video) {
  return Element(sid::kTrackEntry, Cat({UInt(sid::kTrackNumber, 1), UInt(sid::kTrackType, 1), entry,
                                        Element(sid::kVideo, video)}));
}

TEST(Tracks, NewerEntryVideoAndColourValues) {
  // The thirteen integers are all different, so a value stored in the wrong field changes the
  // result. Both float widths are mixed; those written in 4 bytes are exact in binary, such as
  // 0.6875, because a rounded one could show its error at nine digits.
  const Bytes colour = Element(
      sid::kColour,
      Cat({UInt(sid::kMatrixCoefficients, 9), UInt(sid::kBitsPerChannel, 10),
           UInt(sid::kChromaSubsamplingHorz, 1), UInt(sid::kChromaSubsamplingVert, 2),
           UInt(sid::kCbSubsamplingHorz, 3), UInt(sid::kCbSubsamplingVert, 4),
           UInt(sid::kChromaSitingHorz, 5), UInt(sid::kChromaSitingVert, 6), UInt(sid::kRange, 7),
           UInt(sid::kTransferCharacteristics, 16), UInt(sid::kPrimaries, 12),
           UInt(sid::kMaxCLL, 1000), UInt(sid::kMaxFALL, 400),
           Element(sid::kMasteringMetadata, Cat({Float4(sid::kPrimaryRChromaticityX, 0.6875f),
                                                 Float8(sid::kPrimaryRChromaticityY, 0.3125),
                                                 Float4(sid::kPrimaryGChromaticityX, 0.25f),
                                                 Float8(sid::kPrimaryGChromaticityY, 0.75),
                                                 Float4(sid::kPrimaryBChromaticityX, 0.125f),
                                                 Float8(sid::kPrimaryBChromaticityY, 0.0625),
                                                 Float8(sid::kWhitePointChromaticityX, 0.3127),
                                                 Float8(sid::kWhitePointChromaticityY, 0.329),
                                                 Float4(sid::kLuminanceMax, 1000.0f),
                                                 Float8(sid::kLuminanceMin, 0.005)}))}));
  // Shared by two cases, one with TrackType and the other settings ahead of the Video and one with
  // them behind it. Both must give the same video values, so the parser can't depend on knowing
  // the type before it meets the Video.
  const Bytes everyVideoValue = Cat(
      {UInt(sid::kPixelWidth, 640), UInt(sid::kFlagInterlaced, 1), UInt(sid::kFieldOrder, 9),
       UInt(sid::kDisplayWidth, 720), UInt(sid::kDisplayHeight, 405), UInt(sid::kDisplayUnit, 3),
       UInt(sid::kPixelCropBottom, 11), UInt(sid::kPixelCropTop, 12), UInt(sid::kPixelCropLeft, 13),
       UInt(sid::kPixelCropRight, 14), UInt(sid::kAlphaMode, 1), colour});
  // Writes one zero-length element for each id given, for the case in which every value is present
  // but empty.
  auto empty = [](std::initializer_list<uint32_t> ids) {
    Bytes b;
    for (uint32_t id : ids) b = b + Element(id, {});
    return b;
  };
  // The baseline with every newer value absent. The entry it is compared with does have pixel
  // sizes and a frame rate, which are not part of the line.
  const char* const none =
      "lang null bcp47 null default -1 delay -1 preroll -1 | interlaced -1 order -1 display -1x-1 "
      "unit -1 crop -1 -1 -1 -1 alpha -1 | no colour";
  // Each payload is one whole entry. In the repeated case CodecDelay 1 then 2 gives 2, while the
  // second Colour replaces the first as a whole: it holds only Range, 2 then 1, so the line shows
  // eight times -1, then 1, then four times -1, with nothing left of the first Colour. INT64_MAX
  // is the largest integer kept; one more is refused in the malformed table.
  struct Case {
    const char* what;
    Bytes entry;
    const char* values;
  } const cases[] = {
      {"none of them", VideoEntry(1), none},
      {"every one",
       VideoEntryWith(Cat({Str(sid::kLanguage, "fra"), Str(sid::kLanguageBCP47, "fr-CA"),
                           UInt(sid::kDefaultDuration, 33366667), UInt(sid::kCodecDelay, 6500000),
                           UInt(sid::kSeekPreRoll, 80000000)}),
                      everyVideoValue),
       "lang \"fra\" bcp47 \"fr-CA\" default 33366667 delay 6500000 preroll 80000000 | "
       "interlaced 1 order 9 display 720x405 unit 3 crop 11 12 13 14 alpha 1 | colour 9 10 1 2 3 "
       "4 5 6 7 16 12 1000 400 | mastering 0.6875 0.3125 0.25 0.75 0.125 0.0625 0.3127 0.329 1000 "
       "0.005"},
      {"the same after the Video",
       Element(sid::kTrackEntry,
               Cat({UInt(sid::kTrackNumber, 1), Element(sid::kVideo, everyVideoValue),
                    UInt(sid::kSeekPreRoll, 80000000), UInt(sid::kTrackType, 1)})),
       "lang null bcp47 null default -1 delay -1 preroll 80000000 | interlaced 1 order 9 display "
       "720x405 unit 3 crop 11 12 13 14 alpha 1 | colour 9 10 1 2 3 4 5 6 7 16 12 1000 400 | "
       "mastering 0.6875 0.3125 0.25 0.75 0.125 0.0625 0.3127 0.329 1000 0.005"},
      // FieldOrder's default is 2, and MatrixCoefficients', TransferCharacteristics'
      // and Primaries'; the others' 0 or none.
      {"empty integers are their elements' defaults, empty strings are empty",
       VideoEntryWith(Cat({Str(sid::kLanguage, ""), Str(sid::kLanguageBCP47, ""),
                           empty({sid::kDefaultDuration, sid::kCodecDelay, sid::kSeekPreRoll})}),
                      Cat({empty({sid::kFlagInterlaced, sid::kFieldOrder, sid::kDisplayWidth,
                                  sid::kDisplayHeight, sid::kDisplayUnit, sid::kPixelCropBottom,
                                  sid::kPixelCropTop, sid::kPixelCropLeft, sid::kPixelCropRight,
                                  sid::kAlphaMode}),
                           Element(sid::kColour,
                                   empty({sid::kMatrixCoefficients, sid::kBitsPerChannel,
                                          sid::kChromaSubsamplingHorz, sid::kChromaSubsamplingVert,
                                          sid::kCbSubsamplingHorz, sid::kCbSubsamplingVert,
                                          sid::kChromaSitingHorz, sid::kChromaSitingVert,
                                          sid::kRange, sid::kTransferCharacteristics,
                                          sid::kPrimaries, sid::kMaxCLL, sid::kMaxFALL}))})),
       "lang \"\" bcp47 \"\" default 0 delay 0 preroll 0 | interlaced 0 order 2 display 0x0 unit 0 "
       "crop 0 0 0 0 alpha 0 | colour 2 0 0 0 0 0 0 0 0 2 2 0 0 | no mastering"},
      {"an empty Colour has every value absent", VideoEntryWith({}, Element(sid::kColour, {})),
       "lang null bcp47 null default -1 delay -1 preroll -1 | interlaced -1 order -1 display -1x-1 "
       "unit -1 crop -1 -1 -1 -1 alpha -1 | colour -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 | no "
       "mastering"},
      {"repeated: the later value, the later Colour whole",
       VideoEntryWith(Cat({Str(sid::kLanguage, "eng"), UInt(sid::kCodecDelay, 1),
                           Str(sid::kLanguage, "ger"), UInt(sid::kCodecDelay, 2)}),
                      Cat({UInt(sid::kAlphaMode, 1), colour, UInt(sid::kAlphaMode, 0),
                           Element(sid::kColour, UInt(sid::kRange, 2) + UInt(sid::kRange, 1))})),
       "lang \"ger\" bcp47 null default -1 delay 2 preroll -1 | interlaced -1 order -1 display "
       "-1x-1 unit -1 crop -1 -1 -1 -1 alpha 0 | colour -1 -1 -1 -1 -1 -1 -1 -1 1 -1 -1 -1 -1 | "
       "no mastering"},
      // A float of neither 4 nor 8 bytes is stepped over, as elsewhere.
      {"unknown children, floats of 3 and 0 bytes stepped over, the later MasteringMetadata whole",
       VideoEntryWith(
           {}, Element(sid::kColour,
                       Cat({Bin(0x55EE, {1, 2, 3}),
                            Element(sid::kMasteringMetadata, Float4(sid::kLuminanceMax, 9.0f)),
                            UInt(sid::kPrimaries, 1),
                            Element(sid::kMasteringMetadata,
                                    Cat({Bin(sid::kPrimaryRChromaticityX, {0x3F, 0x30, 0x00}),
                                         Float4(sid::kPrimaryRChromaticityY, 0.5f),
                                         Bin(sid::kPrimaryGChromaticityX, {}),
                                         Bin(0x55DF, Bytes(4, 0x3F)),
                                         Float8(sid::kLuminanceMin, 0.25)}))}))),
       "lang null bcp47 null default -1 delay -1 preroll -1 | interlaced -1 order -1 display -1x-1 "
       "unit -1 crop -1 -1 -1 -1 alpha -1 | colour -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 1 -1 -1 | "
       "mastering none 0.5 none none none none none none none 0.25"},
      {"the largest values kept",
       VideoEntryWith(UInt(sid::kCodecDelay, INT64_MAX),
                      Element(sid::kColour, UInt(sid::kMaxCLL, INT64_MAX, 8))),
       "lang null bcp47 null default -1 delay 9223372036854775807 preroll -1 | interlaced -1 order "
       "-1 display -1x-1 unit -1 crop -1 -1 -1 -1 alpha -1 | colour -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 "
       "-1 9223372036854775807 -1 | no mastering"},
      {"an audio entry",
       AudioEntry(2, Float8(sid::kSamplingFrequency, 48000),
                  Cat({UInt(sid::kCodecDelay, 6500000), UInt(sid::kSeekPreRoll, 80000000),
                       Str(sid::kLanguageBCP47, "und")})),
       "lang null bcp47 \"und\" default -1 delay 6500000 preroll 80000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Payload p(c.entry);
    Tracks tracks(&p.segment, 0, p.size, 0, p.size);
    ASSERT_EQ(tracks.Parse(), 0);
    // Exactly one track must come out, since the next line passes the pointer for index 0 straight
    // to a function that dereferences it.
    ASSERT_EQ(tracks.GetTracksCount(), 1);
    EXPECT_EQ(NewerValues(tracks.GetTrackByIndex(0)), c.values);
    EXPECT_EQ(p.reader.reads_beyond_available(), 0);
  }
}

// One fault per case, in entries that are otherwise valid, so a refusal can be traced to that
// fault. The good entry put in front also shows that a late error undoes earlier success.
TEST(Tracks, RefusesMalformedEntries) {
  // This and the two elements below are valid parts for building entries. An empty Video or Audio
  // is enough to satisfy the rule that a track has the element of its own type and not the other
  // one.
  const Bytes number = UInt(sid::kTrackNumber, 1);
  const Bytes video = Element(sid::kVideo, {});
  const Bytes audio = Element(sid::kAudio, {});
  // Wraps raw children without adding any, unlike the builders above, so that a case can leave out
  // the TrackNumber or the Video.
  auto entry = [](const Bytes& b) { return Element(sid::kTrackEntry, b); };
  // An entry whose size field ends it two bytes into its last child.
  const Bytes inner = Cat({number, UInt(sid::kTrackType, 1), video, Str(sid::kName, "abcdef")});
  // All of the inner bytes are written but the size field claims two fewer. The table row also
  // ends the Tracks payload at that claimed end, so entry and parent agree and just the Name
  // inside, with four of its six letters within bounds, is too long.
  const Bytes cutEntry = LyingElement(sid::kTrackEntry, inner.size() - 2, inner);
  // The declared length counts from the start of this case's own payload; the loop adds the length
  // of the entry in front. In the crossing cases a Range claiming 5 bytes with one present reaches
  // four bytes beyond the Colour, over the PixelWidth that follows, and a LuminanceMax claiming 8
  // with four present does the same over the next Range.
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
      {"CodecDelay of 2^63", VideoEntry(1, UInt(sid::kCodecDelay, 1ULL << 63)), -1},
      {"SeekPreRoll of 9 bytes", VideoEntry(1, Bin(sid::kSeekPreRoll, Bytes(9, 0))), -1},
      {"DefaultDuration of 2^64-1", VideoEntry(1, Bin(sid::kDefaultDuration, Bytes(8, 0xFF))), -1},
      {"DisplayWidth of 9 bytes", VideoEntryWith({}, Bin(sid::kDisplayWidth, Bytes(9, 1))), -1},
      {"a Colour value of 2^64-1",
       VideoEntryWith({}, Element(sid::kColour, Bin(sid::kMatrixCoefficients, Bytes(8, 0xFF)))),
       -1},
      // Each lie ends where the next child of the parent's parent ends: only the
      // parent's own bound can refuse it.
      {"a Colour child crossing the Colour",
       VideoEntryWith({}, Element(sid::kColour, LyingElement(sid::kRange, 5, {1})) +
                              UInt(sid::kPixelWidth, 320)),
       -1},
      {"a MasteringMetadata child crossing it",
       VideoEntryWith(
           {}, Element(sid::kColour, Element(sid::kMasteringMetadata,
                                             LyingElement(sid::kLuminanceMax, 8, Bytes(4, 0))) +
                                         UInt(sid::kRange, 1))),
       -1},
      {"a Colour crossing the Video",
       VideoEntryWith({}, LyingElement(sid::kColour, 7, UInt(sid::kRange, 1))) +
           UInt(sid::kTrackType, 1),
       -1},
      {"a Colour of unknown size",
       VideoEntryWith({}, UnknownSizeElement(sid::kColour, UInt(sid::kRange, 1), 1)), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A good entry first: a refused Tracks keeps none of its tracks.
    const Bytes payload = VideoEntry(9) + c.payload;
    // Moves the limit behind the leading good entry: a declared 10 becomes that entry's length
    // plus 10, which ends the payload ten bytes into the bad one. A case with -1 stays at -1 so
    // that Payload uses the full length.
    const long long declared =
        c.declared >= 0 ? static_cast<long long>(VideoEntry(9).size()) + c.declared : -1;
    Payload p(payload, declared);
    Tracks tracks(&p.segment, 0, p.size, 0, p.size);
    EXPECT_EQ(tracks.Parse(), E_BAD_FORMAT);
    // Entry 9 was complete before the fault was met, so a count of 1 would mean that a partly
    // parsed list had been left visible.
    EXPECT_EQ(tracks.GetTracksCount(), 0);
    EXPECT_EQ(p.reader.reads_beyond_available(), 0);
  }
}

// A failing read is not a malformed file. The status has to come back as the reader gave it, and
// the object has to stay fit for another attempt.
TEST(Tracks, PassesReaderFailuresUpAndKeepsNothing) {
  const Bytes payload = Cat({VideoEntry(1), AudioEntry(2, UInt(sid::kChannels, 2))});
  // Position 3 fails near the start of the first entry, before any track is complete. The other
  // position lies 20 bytes into the second entry, when the first track has already been read and
  // must be thrown away again.
  for (long long at : {3LL, static_cast<long long>(VideoEntry(1).size()) + 20}) {
    SCOPED_TRACE(at);
    Payload p(payload);
    p.reader.FailReadsAt(at, -42);
    Tracks tracks(&p.segment, 0, p.size, 0, p.size);
    EXPECT_EQ(tracks.Parse(), -42);
    EXPECT_EQ(tracks.GetTracksCount(), 0);
    // No read is at position -1, so this switches the failure off. The same Tracks object is then
    // parsed again and must hold exactly two tracks; a first track kept from the failed attempt
    // would make it three.
    p.reader.FailReadsAt(-1, 0);
    EXPECT_EQ(tracks.Parse(), 0);
    EXPECT_EQ(tracks.GetTracksCount(), 2);
  }
}

}  // namespace
