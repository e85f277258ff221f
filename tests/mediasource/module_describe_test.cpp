// What a loaded source says about a file: its presentation descriptor, the
// media types of its streams and its characteristics, for every corpus file
// and for small files that probe one rule each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "support/corpus.hpp"
#include "tests/mediasource/moduleprobe.hpp"

namespace {

using namespace probe;
using testsupport::CorpusFiles;
using testsupport::ReadFileBytes;
using testsupport::ReadLines;
using testsupport::ScriptByteStream;
using testsupport::operator+;

// As a client knows them.
const GUID kVP80 = {0x30385056, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kVP90 = {0x30395056, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kAV01 = {0x31305641, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kOpus = {0x0000704f, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kVorbis = {0x8d2fd10b, 0x5841, 0x4a6b, {0x89, 0x05, 0x58, 0x8f, 0xec, 0x1a, 0xde, 0xd9}};
const GUID kVorbisFormat = {
    0xb36e107f, 0xa938, 0x4387, {0x93, 0xc7, 0x55, 0xe9, 0x66, 0x75, 0x74, 0x73}};

// This flag stands alone: a live source is expected to offer neither pause nor seek, so no bits of
// kSeek are mixed in.
const DWORD kLive = MFMEDIASOURCE_IS_LIVE;
const DWORD kSeek = MFMEDIASOURCE_CAN_PAUSE | MFMEDIASOURCE_CAN_SEEK;
// Adds one bit to kSeek, so a source over a slow stream still reports pause and seek.
// CharacteristicsFollowTheByteStream swaps this in where the table below says kSeek.
const DWORD kSlowSeek = kSeek | MFMEDIASOURCE_HAS_SLOW_SEEK;

struct Stream {
  DWORD id;
  bool selected;
};

// Rows are found by name through ExpectOf, so their order is free, but the number of rows must
// equal the number of corpus files or the corpus test stops at once.
struct FileExpect {
  const char* name;
  std::vector<Stream> streams;  // in descriptor order
  DWORD characteristics;        // over a local file
  // In units of 100 ns, so 30030000 is 3.003 s. The value is compared exactly unless it is
  // kFromTail, which selects the comparison with a tolerance instead.
  UINT64 duration;              // MF_PD_DURATION: the Segment Duration as mkvinfo shows it
};

// A file without a Duration has the one its tail says: from its earliest
// block to the end of its last, within kTailSlack of what ffprobe says.
const UINT64 kFromTail = ~0ull;
const LONGLONG kTailSlack = 1000000;  // 100 ms

// Tracks of other codecs (the subtitles) have no stream. Every file seeks
// (over a local file, whose length is known), with Cues or without.
const FileExpect kFiles[] = {
    {"ffmpeg-cues-end.webm", {{1, true}, {2, true}}, kSeek, 30030000},
    {"ffmpeg-cues-front.webm", {{1, true}, {2, true}}, kSeek, 30030000},
    {"ffmpeg-live.webm", {{1, true}, {2, true}}, kSeek, kFromTail},
    {"patched-live-unknown-clusters.webm", {{1, true}, {2, true}}, kSeek, kFromTail},
    {"ffmpeg-video-only.webm", {{1, true}}, kSeek, 30000000},
    {"ffmpeg-audio-mono-8k.webm", {{1, true}}, kSeek, 30320000},
    {"ffmpeg-audio-stereo-48k.webm", {{1, true}}, kSeek, 30030000},
    {"ffmpeg-keyint-1.webm", {{1, true}, {2, true}}, kSeek, 30030000},
    {"ffmpeg-keyint-300.webm", {{1, true}}, kSeek, 130000000},
    {"ffmpeg-29.97fps.webm", {{1, true}, {2, true}}, kSeek, 30060000},
    {"ffmpeg-dash-track5.webm", {{5, true}}, kSeek, 30000000},
    {"ffmpeg-crc32.mkv", {{1, true}, {2, true}}, kSeek, 30030000},
    {"mkvmerge-lacing-ebml.webm", {{1, true}, {2, true}}, kSeek, 30100000},
    {"mkvmerge-lacing-xiph.webm", {{1, true}, {2, true}}, kSeek, 30100000},
    {"mkvmerge-no-lacing.webm", {{1, true}, {2, true}}, kSeek, 30100000},
    {"mkvmerge-blockgroups.webm", {{1, true}, {2, true}}, kSeek, 30100000},
    {"mkvmerge-blockgroups-scale-1000.webm", {{1, true}, {2, true}}, kSeek, 30098870},
    {"mkvmerge-no-cues.webm", {{1, true}, {2, true}}, kSeek, 30100000},
    {"mkvmerge-timestamp-scale-10000.webm", {{1, true}, {2, true}}, kSeek, 30098900},
    {"mkvmerge-2v2a.webm", {{1, true}, {2, true}, {3, false}, {4, false}}, kSeek, 30100000},
    {"mkvmerge-subtitles.mkv", {{1, true}, {2, true}}, kSeek, 30100000},
    {"ffmpeg-anamorphic.webm", {{1, true}}, kSeek, 30000000},
    {"ffmpeg-negative-times.webm", {{1, true}, {2, true}}, kSeek, 29110000},
    {"ffmpeg-joined-late-key.webm", {{1, true}, {2, true}}, kSeek, 44080000},
    {"ffmpeg-interlaced.webm", {{1, true}, {2, true}}, kSeek, 30110000},
    {"mkvmerge-languages.webm", {{1, true}, {2, true}, {3, false}}, kSeek, 30100000},
    {"mkvmerge-crop.webm", {{1, true}, {2, true}}, kSeek, 30100000},
    {"ffmpeg-vp9-opus.webm", {{1, true}, {2, true}}, kSeek, 30080000},
    {"ffmpeg-vp9-opus-cues-front.webm", {{1, true}, {2, true}}, kSeek, 30080000},
    {"ffmpeg-vp9-opus-live.webm", {{1, true}, {2, true}}, kSeek, kFromTail},
    {"ffmpeg-av1-opus.webm", {{1, true}, {2, true}}, kSeek, 30080000},
    {"ffmpeg-vp8-opus.webm", {{1, true}, {2, true}}, kSeek, 30080000},
    {"mkvmerge-vp9-opus.webm", {{1, true}, {2, true}}, kSeek, 30080000},
    {"mkvmerge-vp9-opus-no-cues.webm", {{1, true}, {2, true}}, kSeek, 30080000},
    {"ffmpeg-vp9-10bit.webm", {{1, true}}, kSeek, 30000000},
    {"mkvmerge-vp9-hdr.webm", {{1, true}}, kSeek, 30000000},
    {"ffmpeg-vp9-alpha.webm", {{1, true}}, kSeek, 30000000},
    {"ffmpeg-opus-5.1.webm", {{1, true}}, kSeek, 20080000},
    {"ffmpeg-opus-24k.webm", {{1, true}}, kSeek, 20080000},
    {"ffmpeg-audio-opus-48k.webm", {{1, true}}, kSeek, 30080000},
    {"mkvmerge-audio-opus-no-cues.webm", {{1, true}}, kSeek, 30074950},
    {"mkvmerge-audio-vorbis-no-cues.webm", {{1, true}}, kSeek, 30013287},
    {"gstreamer-vp9-opus.webm", {{1, true}, {2, true}}, kSeek, 30000000},
    {"gstreamer-recorder-vp8-vorbis.webm", {{1, true}, {2, true}}, kSeek, kFromTail},
    {"gstreamer-recorder-vp9-opus.webm", {{1, true}, {2, true}}, kSeek, kFromTail},
    {"ffmpeg-long.webm", {{1, true}, {2, true}}, kSeek, 600030000},
    {"ffmpeg-live-long.webm", {{1, true}, {2, true}}, kSeek, kFromTail},
    {"patched-live-long-unknown-clusters.webm", {{1, true}, {2, true}}, kSeek, kFromTail},
    {"mkvmerge-long-no-cues.webm", {{1, true}, {2, true}}, kSeek, 600150000},
    {"mkvmerge-av1-opus-no-cues.webm", {{1, true}, {2, true}}, kSeek, 30080000},
    {"ffmpeg-audio-opus-live-long.webm", {{1, true}}, kSeek, kFromTail},
    {"mkvmerge-audio-vorbis-long-no-cues.webm", {{1, true}}, kSeek, 600148809},
    {"gstreamer-recorder-long.webm", {{1, true}, {2, true}}, kSeek, kFromTail},
};

// --- what the oracle says about a track ------------------------------------------------

struct OracleTrack {
  // The codec string decides which checker a track goes to, and type decides between video and
  // audio, so both are compared literally with strings such as "V_VP9" and "video".
  std::string type, codec;
  // Both stay 0 when the listing has "-" in the column. For audio, a is the rate and b the
  // channels, the reverse of the order in which ExpectAudio takes them.
  UINT32 a = 0, b = 0;  // width and height, or rate and channels
  // Nanoseconds per frame; -1 when the listing gives none. The corpus test requires a value above
  // 0 for video, because RateOfFrameDuration divides by it.
  long long defaultDuration = -1;
  std::map<std::string, std::string> props;  // the further key=value columns
  Bytes codecPrivate;

  // A missing key gives `otherwise`. The default of -1 is chosen to pass straight through
  // MatrixOf, PrimariesOf, TransferOf and RangeOf, which answer -1 for it, so an element that is
  // not listed ends up as an attribute that is not expected. A value that does not start with a
  // number makes stoll throw.
  long long Int(const std::string& key, long long otherwise = -1) const {
    const auto it = props.find(key);
    return it == props.end() ? otherwise : std::stoll(it->second);
  }
};

// Takes two digits at a time, so "4f70" gives the bytes 0x4f and 0x70. An odd digit at the end is
// dropped, and a pair that does not start with a hex digit makes stoul throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Builds the expectation from two listings beside the media file: ".tracks" has seven
// tab-separated columns followed by key=value columns, and ".private" has a track number and the
// codec private data in hex. Both are joined on the track number, which is also the stream
// identifier the source is expected to use.
std::map<DWORD, OracleTrack> Oracle(const std::string& path) {
  std::map<DWORD, OracleTrack> tracks;
  for (const std::string& line : ReadLines(path + ".tracks")) {
    std::istringstream in(line);
    std::string number, cp, a, b, duration;
    OracleTrack t;
    std::getline(in, number, '\t');
    std::getline(in, t.type, '\t');
    std::getline(in, t.codec, '\t');
    std::getline(in, cp, '\t');
    std::getline(in, a, '\t');
    std::getline(in, b, '\t');
    std::getline(in, duration, '\t');
    // Whatever follows the seven fixed columns is optional and may come in any order; a column
    // without '=' is ignored.
    for (std::string prop; std::getline(in, prop, '\t');) {
      const size_t eq = prop.find('=');
      // Splits at the first '=', so a value, such as a track name, may itself contain one.
      if (eq != std::string::npos) t.props[prop.substr(0, eq)] = prop.substr(eq + 1);
    }
    if (a != "-") t.a = static_cast<UINT32>(std::stoul(a));
    if (b != "-") t.b = static_cast<UINT32>(std::stoul(b));
    // The column can be empty as well as "-", because a line with fewer columns leaves the string
    // empty and stoll would throw on it.
    if (!duration.empty() && duration != "-") t.defaultDuration = std::stoll(duration);
    tracks[static_cast<DWORD>(std::stoul(number))] = t;
  }
  // Must run after the first loop: that loop assigns whole tracks, which would wipe private data
  // filled in earlier. A number that is listed here alone would create a track with an empty type
  // and codec.
  for (const std::string& line : ReadLines(path + ".private")) {
    const size_t tab = line.find('\t');
    tracks[static_cast<DWORD>(std::stoul(line.substr(0, tab)))].codecPrivate =
        FromHex(line.substr(tab + 1));
  }
  return tracks;
}

// --- what the source says ----------------------------------------------------------------

struct Described {
  // One stream as the presentation descriptor shows it. The stream descriptor is kept beside the
  // media type because the name and language are attributes of the descriptor, not of the type.
  DWORD id = 0;
  bool selected = false;
  Com<IMFStreamDescriptor> descriptor;
  Com<IMFMediaType> type;
};

// A string attribute as UTF-8 (ASCII is enough here), empty when absent.
std::string Utf8String(IMFAttributes* p, REFGUID key) {
  // GetStringLength does not count the terminator, while GetString wants room for it: a string of
  // 3 characters needs a buffer of 4. Hence the length + 1 in both places.
  UINT32 length = 0;
  if (FAILED(p->GetStringLength(key, &length))) return "";
  std::wstring text(length + 1, L'\0');
  EXPECT_EQ(S_OK, p->GetString(key, &text[0], length + 1, &length));
  // Cuts each wide character down to one char, which keeps ASCII and nothing else.
  // StreamNamesLanguagesAndTheMimeType compares wide strings instead, since it has names with
  // accents.
  return std::string(text.begin(), text.begin() + length);
}

// Walks the descriptors in index order, which the callers compare with the expected order. The
// checks here do not stop the test, so callers must compare the size of the result before they
// index into it.
std::vector<Described> Describe(IMFPresentationDescriptor* pPD) {
  std::vector<Described> out;
  DWORD count = 0;
  EXPECT_EQ(S_OK, pPD->GetStreamDescriptorCount(&count));
  for (DWORD i = 0; i < count; ++i) {
    Described d;
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    EXPECT_EQ(S_OK, pPD->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()));
    // A missing descriptor is skipped rather than dereferenced; the result is then shorter than
    // the count, and the size comparison in the caller fails too.
    if (!pSD) continue;
    d.selected = selected != FALSE;
    EXPECT_EQ(S_OK, pSD->GetStreamIdentifier(&d.id));
    Com<IMFMediaTypeHandler> pHandler;
    EXPECT_EQ(S_OK, pSD->GetMediaTypeHandler(pHandler.Receive()));
    DWORD types = 0;
    EXPECT_EQ(S_OK, pHandler->GetMediaTypeCount(&types));
    // The source is expected to offer a single type for each stream, so the current type read next
    // is the whole choice a client has.
    EXPECT_EQ(1u, types);
    EXPECT_EQ(S_OK, pHandler->GetCurrentMediaType(d.type.Receive()));
    d.descriptor = pSD;
    out.push_back(d);
  }
  return out;
}

// The number of attributes set. ExpectVideo, ExpectOpus and ExpectAudio compare it last, which
// turns their lists of checks into exact ones: an attribute nobody asked for makes the count too
// high.
UINT32 Count(IMFAttributes* p) {
  UINT32 n = 0;
  EXPECT_EQ(S_OK, p->GetCount(&n));
  return n;
}

GUID GuidOf(IMFAttributes* p, REFGUID key) {
  GUID g = GUID_NULL;
  EXPECT_EQ(S_OK, p->GetGUID(key, &g));
  return g;
}

// Starts from a value unlike those the tests expect, so a failed read does not also pass the
// comparison, as it might from 0: MF_MT_ALL_SAMPLES_INDEPENDENT, for one, is expected to be 0.
UINT32 U32(IMFAttributes* p, REFGUID key) {
  UINT32 v = 0xDEADBEEF;
  EXPECT_EQ(S_OK, p->GetUINT32(key, &v));
  return v;
}

UINT64 U64(IMFAttributes* p, REFGUID key) {
  UINT64 v = 0xDEADBEEF;
  EXPECT_EQ(S_OK, p->GetUINT64(key, &v));
  return v;
}

// GetItem reads an attribute whatever its type, so one helper serves integers, GUIDs and blobs. It
// fills the variant with a copy, which may own memory, so the variant is cleared before the result
// is returned.
bool Has(IMFAttributes* p, REFGUID key) {
  PROPVARIANT var;
  PropVariantInit(&var);
  const HRESULT hr = p->GetItem(key, &var);
  PropVariantClear(&var);
  return SUCCEEDED(hr);
}

// Media Foundation packs sizes and ratios into one UINT64, width or numerator in the upper half:
// 64 by 48 becomes 0x0000004000000030. The cast must come before the shift, because shifting a
// 32-bit value by 32 is undefined.
UINT64 Pair(UINT32 high, UINT32 low) {
  return (static_cast<UINT64>(high) << 32) | low;
}

// The defaults describe a progressive VP8 track with square pixels and no frame rate, so a test
// sets just what its file changes. Width and height have to be set, as the frame size is compared
// each time.
struct VideoWant {
  GUID subtype = kVP80;
  UINT32 width = 0, height = 0;
  UINT32 rateNum = 0, rateDen = 0;  // 0/0: no frame rate
  UINT32 parNum = 1, parDen = 1;
  UINT32 interlace = MFVideoInterlace_Progressive;
  // Further UINT32 attributes (colour, light levels, profile) and the user
  // data; no others may be set.
  std::vector<std::pair<GUID, UINT32>> more;
  Bytes userData;
};

// An absent blob and an empty one both come back empty. ExpectVideo still tells them apart,
// because an empty blob that is set raises the attribute count.
Bytes Blob(IMFAttributes* p, REFGUID key) {
  UINT32 size = 0;
  if (FAILED(p->GetBlobSize(key, &size))) return {};
  Bytes blob(size);
  EXPECT_EQ(S_OK, p->GetBlob(key, blob.data(), size, &size));
  return blob;
}

void ExpectVideo(IMFMediaType* t, const VideoWant& w) {
  EXPECT_EQ(MFMediaType_Video, GuidOf(t, MF_MT_MAJOR_TYPE));
  EXPECT_EQ(w.subtype, GuidOf(t, MF_MT_SUBTYPE));
  EXPECT_EQ(0u, U32(t, MF_MT_ALL_SAMPLES_INDEPENDENT));
  EXPECT_EQ(1u, U32(t, MF_MT_COMPRESSED));
  EXPECT_EQ(Pair(w.width, w.height), U64(t, MF_MT_FRAME_SIZE));
  EXPECT_EQ(Pair(w.parNum, w.parDen), U64(t, MF_MT_PIXEL_ASPECT_RATIO));
  // The denominator says whether a rate is wanted. With none, the attribute must be missing
  // altogether, not present as 0/0.
  if (w.rateDen) {
    EXPECT_EQ(Pair(w.rateNum, w.rateDen), U64(t, MF_MT_FRAME_RATE));
  } else {
    EXPECT_FALSE(Has(t, MF_MT_FRAME_RATE));
  }
  EXPECT_EQ(w.interlace, U32(t, MF_MT_INTERLACE_MODE));
  for (const auto& m : w.more) EXPECT_EQ(m.second, U32(t, m.first));
  EXPECT_EQ(w.userData, Blob(t, MF_MT_USER_DATA));
  // Seven attributes are fixed: major type, subtype, independence, compression, frame size, pixel
  // aspect ratio and interlacing. A plain VP8 track without a rate thus has 7, and an AV1 track
  // with a rate and its user data 8 + 0 + 1 = 9. Adding a fixed attribute to the source means
  // changing the 8 and the 7 together.
  EXPECT_EQ((w.rateDen ? 8u : 7u) + w.more.size() + (w.userData.empty() ? 0 : 1), Count(t));
}

// H.273's code points and Matroska's Range as Media Foundation names them
// (the enumerations of mfobjects.h), read from the standards; -1: none.
long long MatrixOf(long long code) {
  switch (code) {
    case 1:  // BT.709
      return MFVideoTransferMatrix_BT709;
    case 5:  // BT.470 System B, G
    case 6:  // SMPTE 170M
      return MFVideoTransferMatrix_BT601;
    case 7:  // SMPTE 240M
      return MFVideoTransferMatrix_SMPTE240M;
    case 9:  // BT.2020 non-constant luminance
      return MFVideoTransferMatrix_BT2020_10;
  }
  // Reached by codes without a name in the enumeration, such as 2 (unspecified), and by the -1
  // that OracleTrack::Int gives for a missing element. Both mean that the attribute must be unset.
  return -1;
}

// Unlike the matrix, where 5 and 6 share one name, the primaries keep the two apart. Codes between
// the listed ones, such as 8 or 12, fall through to -1.
long long PrimariesOf(long long code) {
  switch (code) {
    case 1:
      return MFVideoPrimaries_BT709;
    case 4:
      return MFVideoPrimaries_BT470_2_SysM;
    case 5:
      return MFVideoPrimaries_BT470_2_SysBG;
    case 6:
      return MFVideoPrimaries_SMPTE170M;
    case 7:
      return MFVideoPrimaries_SMPTE240M;
    case 9:
      return MFVideoPrimaries_BT2020;
    case 10:  // SMPTE ST 428 (CIE XYZ)
      return MFVideoPrimaries_XYZ;
    case 11:  // SMPTE RP 431 (DCI-P3)
      return MFVideoPrimaries_DCI_P3;
    case 22:  // EBU Tech. 3213
      return MFVideoPrimaries_EBU3213;
  }
  return -1;
}

// Several codes share a curve (1 with 6, 14 with 15), so the mapping cannot be turned round to
// recover the code from the attribute.
long long TransferOf(long long code) {
  switch (code) {
    case 1:  // BT.709
    case 6:  // SMPTE 170M
      return MFVideoTransFunc_709;
    case 4:  // gamma 2.2
      return MFVideoTransFunc_22;
    case 5:  // gamma 2.8
      return MFVideoTransFunc_28;
    case 7:
      return MFVideoTransFunc_240M;
    case 8:
      return MFVideoTransFunc_10;
    case 9:
      return MFVideoTransFunc_Log_100;
    case 10:
      return MFVideoTransFunc_Log_316;
    case 13:  // sRGB
      return MFVideoTransFunc_sRGB;
    case 14:  // BT.2020, 10 and 12 bits
    case 15:
      return MFVideoTransFunc_2020;
    case 16:  // SMPTE ST 2084
      return MFVideoTransFunc_2084;
    case 17:  // SMPTE ST 428-1: gamma 2.6
      return MFVideoTransFunc_26;
    case 18:  // ARIB STD-B67
      return MFVideoTransFunc_HLG;
  }
  return -1;
}

long long RangeOf(long long code) {
  // Code 1 is the limited range and 2 the full one. The remaining values, 0 and a missing element
  // among them, leave the attribute unset.
  return code == 1 ? MFNominalRange_16_235 : code == 2 ? MFNominalRange_0_255 : -1;
}

// Opus channel masks, in Vorbis channel order (RFC 7845): speaker bits as
// a wave format extensible numbers them.
UINT32 OpusMask(uint32_t family, uint32_t channels) {
  // Indexed by channels - 1, and each mask has as many bits set as there are channels: for 6
  // channels, entry 5 is 0x3F with six bits. A changed entry must keep that match.
  const UINT32 kMasks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
  // Returns 0 for layouts without known speakers, which the callers read as "no mask attribute".
  // The bounds on channels must hold before the lookup below, since 0 or 9 would index outside the
  // table.
  if (family > 1 || channels == 0 || channels > 8 || (family == 0 && channels > 2)) return 0;
  return kMasks[channels - 1];
}

// Derives the expectation from the codec private data itself rather than from the listing's rate
// and channel columns.
void ExpectOpus(IMFMediaType* t, const Bytes& head) {
  // An OpusHead has 19 bytes before any mapping table, and bytes 9 and 18 are read next. The
  // assertion leaves just this helper; the calling test goes on to its next checks.
  ASSERT_GE(head.size(), 19u);
  const uint32_t channels = head[9], family = head[18];
  EXPECT_EQ(MFMediaType_Audio, GuidOf(t, MF_MT_MAJOR_TYPE));
  EXPECT_EQ(kOpus, GuidOf(t, MF_MT_SUBTYPE));
  EXPECT_EQ(1u, U32(t, MF_MT_COMPRESSED));
  EXPECT_EQ(channels, U32(t, MF_MT_AUDIO_NUM_CHANNELS));
  // Opus is timed at 48 kHz whatever input rate the head records, so the rate is a constant here.
  EXPECT_EQ(48000u, U32(t, MF_MT_AUDIO_SAMPLES_PER_SECOND));
  const UINT32 mask = OpusMask(family, channels);
  if (mask) {
    EXPECT_EQ(mask, U32(t, MF_MT_AUDIO_CHANNEL_MASK));
  }
  EXPECT_EQ(head, Blob(t, MF_MT_USER_DATA));
  // Six attributes without a mask, seven with one. This count is also what catches a mask set
  // where none is wanted, because the branch above checks nothing in that case.
  EXPECT_EQ(mask ? 7u : 6u, Count(t));
}

// What the oracle says a corpus video track's type holds.
VideoWant VideoOfTrack(const OracleTrack& t) {
  // Turns a line of the oracle into the wanted media type, except for the frame rate, which
  // RateOfFrameDuration adds afterwards.
  VideoWant w;
  w.subtype = t.codec == "V_VP9" ? kVP90 : t.codec == "V_AV1" ? kAV01 : kVP80;
  w.width = t.a;
  w.height = t.b;
  // The aspect ratio is worked out on the cropped frame, while w.width and w.height above keep the
  // full one, because the frame size attribute is expected to be uncropped. Negative crops count
  // as none.
  const long long width =
      t.a - std::max(0LL, t.Int("crop_left", 0)) - std::max(0LL, t.Int("crop_right", 0));
  const long long height =
      t.b - std::max(0LL, t.Int("crop_top", 0)) - std::max(0LL, t.Int("crop_bottom", 0));
  // The pixel shape is (display width / display height) divided by (width / height), written as
  // one fraction: display width * height over display height * width. A 640x480 frame shown 759
  // wide gives 759 * 480 over 480 * 640, which reduces to 759/640. Without a display size the
  // cropped size stands in and the result is 1/1.
  unsigned long long num = static_cast<unsigned long long>(t.Int("display_width", width)) * height;
  unsigned long long den = static_cast<unsigned long long>(t.Int("display_height", height)) * width;
  unsigned long long a = num, b = den;
  // Euclid's algorithm; when it ends, a is the greatest common divisor. The source's ratio is
  // compared as a packed pair, so an unreduced fraction would not match even if its value were the
  // same.
  while (b) {
    const unsigned long long r = a % b;
    a = b;
    b = r;
  }
  num /= a;
  den /= a;
  w.parNum = static_cast<UINT32>(num);
  w.parDen = static_cast<UINT32>(den);
  // The oracle's columns used here carry no field order, so an interlaced track is expected to be
  // the mixed mode; the modes with a known first field are covered by the small files below.
  if (t.Int("interlaced") == 1) w.interlace = MFVideoInterlace_MixedInterlaceOrProgressive;
  const std::pair<GUID, long long> colour[] = {
      {MF_MT_YUV_MATRIX, MatrixOf(t.Int("colour_matrix"))},
      {MF_MT_VIDEO_PRIMARIES, PrimariesOf(t.Int("colour_primaries"))},
      {MF_MT_TRANSFER_FUNCTION, TransferOf(t.Int("colour_transfer"))},
      {MF_MT_VIDEO_NOMINAL_RANGE, RangeOf(t.Int("colour_range"))},
      {MF_MT_MAX_LUMINANCE_LEVEL, t.Int("max_cll")},
      {MF_MT_MAX_FRAME_AVERAGE_LUMINANCE_LEVEL, t.Int("max_fall")},
  };
  // A negative entry is one the track does not state or that has no name in Media Foundation. It
  // is left out of the list, and the attribute count then requires it to be unset.
  for (const auto& c : colour)
    if (c.second >= 0) w.more.push_back({c.first, static_cast<UINT32>(c.second)});
  // Read as text and rounded, since Int would cut off the fraction. Whole nits here, while the
  // minimum below is counted in units of 0.0001 nit: 0.005 becomes 50.
  if (t.props.count("luminance_max"))
    w.more.push_back({MF_MT_MAX_MASTERING_LUMINANCE,
                      static_cast<UINT32>(std::llround(std::stod(t.props.at("luminance_max"))))});
  if (t.props.count("luminance_min"))
    w.more.push_back(
        {MF_MT_MIN_MASTERING_LUMINANCE,
         static_cast<UINT32>(std::llround(std::stod(t.props.at("luminance_min")) * 10000))});
  // VP9's features: id, length, value; the profile is id 1.
  if (t.codec == "V_VP9") {
    // Steps from feature to feature by 2 plus the length byte. In {2, 1, 31, 1, 1, 1} the first
    // feature has id 2 and length 1, so i goes from 0 to 3, where id 1 gives the profile 1. The
    // condition i + 2 < size keeps id, length and first value byte within the data.
    for (size_t i = 0; i + 2 < t.codecPrivate.size(); i += 2 + t.codecPrivate[i + 1])
      if (t.codecPrivate[i] == 1) w.more.push_back({MF_MT_VIDEO_PROFILE, t.codecPrivate[i + 2]});
  }
  // The other two video codecs are expected to have no user data at all.
  if (t.codec == "V_AV1") w.userData = t.codecPrivate;
  return w;
}

// 1e9 / DefaultDuration, reduced.
VideoWant RateOfFrameDuration(VideoWant w, unsigned long long ns) {
  // Works on its own copy of the wanted type and fills in the rate. For 40000000 ns the divisor is
  // 40000000 and the rate 25/1; for 33366666 ns it is 2 and the rate 500000000/16683333. The
  // duration must be above 0.
  unsigned long long a = 1000000000ull, b = ns;
  while (b) {
    const unsigned long long r = a % b;
    a = b;
    b = r;
  }
  w.rateNum = static_cast<UINT32>(1000000000ull / a);
  w.rateDen = static_cast<UINT32>(ns / a);
  return w;
}

// The user data: channels, integer rate, bits (0 for none), the three
// header lengths, then the headers as the codec private data holds them
// after its lacing.
void ExpectAudio(IMFMediaType* t, UINT32 channels, double rate, UINT32 rateInt, UINT32 bits,
                 const Bytes& codecPrivate) {
  // Checks the attributes first and then rebuilds the user data from the codec private data, so
  // both ways a decoder can learn the channels and the rate are held to the same numbers.
  EXPECT_EQ(MFMediaType_Audio, GuidOf(t, MF_MT_MAJOR_TYPE));
  EXPECT_EQ(kVorbis, GuidOf(t, MF_MT_SUBTYPE));
  EXPECT_EQ(1u, U32(t, MF_MT_COMPRESSED));
  EXPECT_EQ(channels, U32(t, MF_MT_AUDIO_NUM_CHANNELS));
  double floatRate = 0;
  // The sampling frequency is kept twice: exactly as the file has it, here as a double, and
  // rounded as an integer. The double is compared without tolerance because it should come through
  // unchanged.
  EXPECT_EQ(S_OK, t->GetDouble(MF_MT_AUDIO_FLOAT_SAMPLES_PER_SECOND, &floatRate));
  EXPECT_EQ(rate, floatRate);
  EXPECT_EQ(rateInt, U32(t, MF_MT_AUDIO_SAMPLES_PER_SECOND));
  if (bits) {
    EXPECT_EQ(bits, U32(t, MF_MT_AUDIO_BITS_PER_SAMPLE));
  } else {
    EXPECT_FALSE(Has(t, MF_MT_AUDIO_BITS_PER_SAMPLE));
  }
  EXPECT_EQ(kVorbisFormat, GuidOf(t, MF_MT_AM_FORMAT_TYPE));
  // Eight attributes, with the bit depth as the optional ninth: major type, subtype, compression,
  // channels, both rates, format type and user data.
  EXPECT_EQ(bits ? 9u : 8u, Count(t));

  ASSERT_GE(codecPrivate.size(), 3u);
  // Byte 0 holds the packet count less one and byte 1 the length of the first header, which is 30
  // and so fits one byte. The length of the comment header therefore starts at byte 2.
  size_t lacing = 2, comment = 0;
  // Xiph lacing writes a length as a run of 255s closed by a smaller byte, and the sum is the
  // length: 255, 255, 10 means 520. The closing byte may be 0, which is why the line after the
  // loop adds it unconditionally.
  while (lacing < codecPrivate.size() && codecPrivate[lacing] == 255)
    comment += codecPrivate[lacing++];
  comment += codecPrivate[lacing++];
  // From here on the three headers lie end to end without lengths between them.
  const Bytes headers(codecPrivate.begin() + static_cast<std::ptrdiff_t>(lacing),
                      codecPrivate.end());
  // The first header takes 30 bytes and the second `comment` bytes; something must be left for the
  // third. Without this check the subtraction below could wrap round to a huge length.
  ASSERT_GT(headers.size(), 30 + comment);
  // The length of the third header is not in the lacing. It is what remains after the other two.
  const uint32_t prefix[6] = {channels,
                              rateInt,
                              bits,
                              30,
                              static_cast<uint32_t>(comment),
                              static_cast<uint32_t>(headers.size() - 30 - comment)};
  Bytes expected;
  // Writes the six numbers low byte first, 24 bytes in all: 48000 (0xBB80) becomes 80 BB 00 00.
  // Shifting makes the result independent of the byte order of the machine that runs the test.
  for (uint32_t v : prefix) {
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  expected.insert(expected.end(), headers.begin(), headers.end());

  // Reads the blob with assertions instead of through Blob, so a missing attribute is reported as
  // such and not as a long mismatch against nothing.
  UINT32 size = 0;
  ASSERT_EQ(S_OK, t->GetBlobSize(MF_MT_USER_DATA, &size));
  Bytes blob(size);
  ASSERT_EQ(S_OK, t->GetBlob(MF_MT_USER_DATA, blob.data(), size, &size));
  EXPECT_EQ(expected, blob);
}

// Gives null for a file without a row; both callers assert on that before they use the row.
const FileExpect* ExpectOf(const std::string& name) {
  for (const FileExpect& f : kFiles) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

class ModuleDescribe : public ::testing::Test {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so the tests need not check that
  // Media Foundation started.
  void SetUp() override { ASSERT_EQ(S_OK, m_mf.status()); }
  // Media Foundation shuts down after this: the work queues must have let
  // go of everything of the module by then.
  void TearDown() override { EXPECT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs)); }
  // As a member it is built before SetUp and destroyed after TearDown, so the platform is still
  // running while TearDown waits for the module to become unloadable. Starting and stopping it
  // inside the tests would break that order.
  testsupport::MediaFoundation m_mf;
};

// Over the platform's own file stream: every stream and attribute as the
// oracle's listings say.
TEST_F(ModuleDescribe, EveryCorpusFileAsTheTableSays) {
  const auto files = CorpusFiles();
  // Each file has to find its row below, so with distinct names the equal counts also show that no
  // row is left over for a file that has gone.
  ASSERT_EQ(sizeof(kFiles) / sizeof(kFiles[0]), files.size()) << "a corpus file has no row";
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const FileExpect* const e = ExpectOf(file.name);
    ASSERT_NE(nullptr, e);
    const auto oracle = Oracle(file.path);
    Com<IMFByteStream> pFile;
    ASSERT_EQ(S_OK, testsupport::OpenFile(file.path, pFile));
    Loaded l = Load(pFile.get());
    ASSERT_EQ(S_OK, l.begin);
    ASSERT_EQ(S_OK, l.outcome.status);
    ASSERT_EQ(S_OK, l.outcome.end);
    ASSERT_EQ(MF_OBJECT_MEDIASOURCE, l.outcome.type);
    // A borrowed pointer; `l` holds the reference until the end of this pass through the loop.
    IMFMediaSource* const pSource = l.outcome.source.get();

    DWORD flags = 0;
    EXPECT_EQ(S_OK, pSource->GetCharacteristics(&flags));
    EXPECT_EQ(e->characteristics, flags);

    Com<IMFPresentationDescriptor> pPD;
    ASSERT_EQ(S_OK, pSource->CreatePresentationDescriptor(pPD.Receive()));
    const auto streams = Describe(pPD.get());
    // Has to stop the test, because the loop below indexes the row's streams with the source's
    // count.
    ASSERT_EQ(e->streams.size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
      SCOPED_TRACE(streams[i].id);
      EXPECT_EQ(e->streams[i].id, streams[i].id);
      EXPECT_EQ(e->streams[i].selected, streams[i].selected);
      // Guards the at() below, which would throw for a stream that the oracle does not list.
      ASSERT_EQ(1u, oracle.count(streams[i].id));
      const OracleTrack& t = oracle.at(streams[i].id);
      if (t.type == "video") {
        // Every video track of the corpus has a DefaultDuration.
        ASSERT_GT(t.defaultDuration, 0);
        ExpectVideo(streams[i].type.get(), RateOfFrameDuration(VideoOfTrack(t), t.defaultDuration));
      } else if (t.codec == "A_OPUS") {
        ExpectOpus(streams[i].type.get(), t.codecPrivate);
      } else {
        ASSERT_EQ("A_VORBIS", t.codec);
        // A missing bit depth reads as 0. One that is not whole bytes, such as 12, is treated like
        // a missing one, and ExpectAudio then wants the attribute unset.
        const long long bits = t.Int("bit_depth", 0);
        // t.b holds the channels and t.a the rate of an audio track. The listing has an integer
        // rate, so the same number serves as the exact and the rounded one.
        ExpectAudio(streams[i].type.get(), t.b, t.a, t.a,
                    bits > 0 && bits % 8 == 0 ? static_cast<UINT32>(bits) : 0, t.codecPrivate);
      }
      // The descriptor's name and language: LanguageBCP47 (mkvmerge's
      // language_ietf) before Language, "und" none.
      std::string language = t.props.count("language_ietf") ? t.props.at("language_ietf")
                             : t.props.count("language")    ? t.props.at("language")
                                                            : "";
      // Utf8String also answers "" for an absent attribute, so clearing the string here makes
      // "und" and no language at all expect the same thing.
      if (language == "und") language.clear();
      const std::string name = t.props.count("name") ? t.props.at("name") : "";
      EXPECT_EQ(name, Utf8String(streams[i].descriptor.get(), MF_SD_STREAM_NAME));
      EXPECT_EQ(language, Utf8String(streams[i].descriptor.get(), MF_SD_LANGUAGE));
    }
    // Looks through the oracle's tracks rather than the streams, since a video track the source
    // leaves out still makes the file a video.
    bool bVideo = false;
    for (const auto& t : oracle) bVideo = bVideo || t.second.type == "video";
    EXPECT_EQ(bVideo ? "video/webm" : "audio/webm", Utf8String(pPD.get(), MF_PD_MIME_TYPE));
    if (e->duration == kFromTail) {
      // ffprobe's span of the packets: the earliest start, the latest end.
      long long first = 0, end = 0;
      for (const std::string& line : ReadLines(file.path + ".span")) {
        std::istringstream in(line);
        std::string what;
        // The line labelled "all" covers the tracks together, so the search ends there with its
        // two numbers in `first` and `end`.
        if (in >> what >> first >> end && what == "all") break;
      }
      // Both start at 0, so a listing without a readable span fails here rather than being
      // compared as a duration of 0.
      ASSERT_GT(end, first) << "no span listed";
      // The span is listed in nanoseconds and the attribute counts 100 ns, hence the division:
      // 3003000000 ns becomes 30030000.
      const LONGLONG want = (end - first) / 100;
      const LONGLONG got = static_cast<LONGLONG>(U64(pPD.get(), MF_PD_DURATION));
      // The end of the last block is worked out differently by the two sides, so a difference
      // either way is allowed up to kTailSlack; a duration stated by the file gets no such
      // allowance.
      EXPECT_LE(std::llabs(got - want), kTailSlack) << got << " for ffprobe's " << want;
    } else {
      EXPECT_EQ(e->duration, U64(pPD.get(), MF_PD_DURATION));
    }
    EXPECT_EQ(ReadFileBytes(file.path).size(), U64(pPD.get(), MF_PD_TOTAL_FILE_SIZE));
    EXPECT_EQ(S_OK, pSource->Shutdown());
  }
}

// Characteristics follow the byte stream: slow seeking (said, or not known
// because GetCapabilities has come to fail) marks a seekable source; a
// length the stream does not know makes it live, whatever the file, with no
// total size.
TEST_F(ModuleDescribe, CharacteristicsFollowTheByteStream) {
  // Two ways for seeking to be slow and two for the length to be unknown. The two kinds in each
  // pair must have the same outcome, although they reach it by different routes.
  enum Kind { kSlowFlag, kCapabilitiesFailLater, kUnknownLength, kAllOnesLength };
  // One handler creates the sources for all the files and kinds, so a creation must not leave
  // anything behind in it that changes the next.
  Com<IMFByteStreamHandler> pHandler;
  ASSERT_EQ(S_OK, testsupport::CreateHandler(pHandler));
  for (const auto& file : CorpusFiles()) {
    const FileExpect* const e = ExpectOf(file.name);
    ASSERT_NE(nullptr, e) << file.name;
    const Bytes bytes = ReadFileBytes(file.path);
    for (Kind kind : {kSlowFlag, kCapabilitiesFailLater, kUnknownLength, kAllOnesLength}) {
      SCOPED_TRACE(file.name + " kind " + std::to_string(kind));
      Com<ScriptByteStream> pStream = ScriptStream(bytes);
      WrappedStream::Options options;
      // Starts from the slow-seek result, which holds for the first two kinds; the unknown lengths
      // replace it with kLive below, whatever the row says.
      DWORD want = e->characteristics == kSeek ? kSlowSeek : e->characteristics;
      if (kind == kSlowFlag) {
        pStream->SetCapabilities(MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_IS_SEEKABLE |
                                 MFBYTESTREAM_HAS_SLOW_SEEK);
      } else if (kind == kUnknownLength) {
        pStream->SetLength(ScriptByteStream::Length::Unknown, MF_E_BYTESTREAM_UNKNOWN_LENGTH);
        want = kLive;
      } else if (kind == kAllOnesLength) {
        // Set on the wrapper round the scripted stream, whereas the other unknown length is
        // scripted on the stream itself.
        options.lengthAllOnes = true;
        want = kLive;
      }
      PendingCreation c(pHandler.get(), pStream.get(), options);
      ASSERT_EQ(S_OK, c.begin());
      Outcome o = c.Finish();
      ASSERT_EQ(S_OK, o.status);
      ASSERT_TRUE(o.source);
      // Switched on after the creation has finished, so that the source was built with working
      // capabilities and meets the failure when it is asked for its characteristics.
      if (kind == kCapabilitiesFailLater) c.stream()->FailCapabilities(true);
      DWORD flags = 0;
      EXPECT_EQ(S_OK, o.source->GetCharacteristics(&flags));
      EXPECT_EQ(want, flags);
      Com<IMFPresentationDescriptor> pPD;
      ASSERT_EQ(S_OK, o.source->CreatePresentationDescriptor(pPD.Receive()));
      // The total size must be absent for a live source, not present with a made-up value, which
      // is why presence is checked before the number.
      EXPECT_EQ(want != kLive, Has(pPD.get(), MF_PD_TOTAL_FILE_SIZE));
      if (want != kLive) {
        EXPECT_EQ(bytes.size(), U64(pPD.get(), MF_PD_TOTAL_FILE_SIZE));
      }
      EXPECT_EQ(S_OK, o.source->Shutdown());
    }
  }
}

// --- small files, one rule each -------------------------------------------------------

// Two clusters with a key block of every track at 0 and 50 ms.
FileSpec FileWith(const std::vector<TrackSpec>& tracks) {
  // The block times are relative to their cluster, which starts at c * 100 ms, so each track has
  // blocks at 0, 50, 100 and 150 ms and the stated duration of 200 ms covers them. Tracks with
  // equal numbers both get blocks under that number.
  FileSpec f;
  f.tracks = tracks;
  f.duration = 200;
  for (uint64_t c = 0; c < 2; ++c) {
    ClusterSpec cluster{c * 100, {}};
    for (int16_t t : {0, 50}) {
      for (const TrackSpec& track : tracks) cluster.blocks.push_back({track.number, t, true});
    }
    f.clusters.push_back(cluster);
  }
  return f;
}

Loaded LoadBytes(const Bytes& bytes) {
  Com<ScriptByteStream> pStream = ScriptStream(bytes);
  return Load(pStream.get());
}

// One flat record for both kinds, so a table row can mix them. For audio, b is the integer rate
// and c the bits, while the exact rate is in the separate double; d is unused.
struct Want {
  DWORD id;
  bool video;
  // Video: width, height, frame rate (0/0: none). Audio: channels, rate,
  // integer rate, bits (0: none).
  UINT32 a, b, c, d;
  double rate;
};

// Builds the expectation for a video stream; leaving out the last two arguments means that no
// frame rate may be set.
Want V(DWORD id, UINT32 w, UINT32 h, UINT32 num = 0, UINT32 den = 0) {
  return {id, true, w, h, num, den, 0};
}
Want A(DWORD id, UINT32 channels, double rate, UINT32 rateInt, UINT32 bits = 0) {
  return {id, false, channels, rateInt, bits, 0, rate};
}

// Leaves the subtype and the pixel shape at VideoWant's defaults, so a video track that a row
// expects to keep must be VP8 with square pixels.
VideoWant VideoOf(const Want& w) {
  VideoWant v;
  v.width = w.a;
  v.height = w.b;
  v.rateNum = w.c;
  v.rateDen = w.d;
  return v;
}

// Takes the track by value and returns the changed copy, so that a row can state its one deviation
// in place without touching the tracks of other rows.
TrackSpec With(TrackSpec t, const std::function<void(TrackSpec&)>& change) {
  change(t);
  return t;
}

TEST_F(ModuleDescribe, TracksBecomeStreamsOnlyWhenTheyFitTheMediaTypes) {
  // 2^32, the first value that does not fit. Cut down to 32 bits, the track number 2^32 + 1 would
  // pass for track 1 and the height 2^32 for 0, so the rows show that values are tested before
  // they are narrowed.
  const uint64_t k2p32 = 0x100000000ULL;
  struct Case {
    const char* what;
    std::vector<TrackSpec> tracks;
    std::vector<Want> streams;
  };
  // Each row pairs tracks with the streams that must remain, in file order. Rates are compared as
  // exact pairs: 29.97 must be 2997/100, and 23.976 must be 23976/1000 and not the equal but
  // reduced 2997/125. Sampling rates round at the half, so 44100.5 becomes 44101 while 48000.4
  // stays 48000. A track that does not fit is dropped alone; the load still succeeds.
  const Case cases[] = {
      {"VP8 and Vorbis", {VideoTrack(1), AudioTrack(2)}, {V(1, 64, 48), A(2, 2, 48000, 48000)}},
      {"a subtitle track (type 17) is left out",
       {VideoTrack(1),
        With(VideoTrack(2), [](TrackSpec& t) { t.type = 17, t.codec = "S_TEXT/UTF8"; })},
       {V(1, 64, 48)}},
      {"other codecs are left out",
       {With(VideoTrack(1), [](TrackSpec& t) { t.codec = "V_MPEG4/ISO/AVC"; }), AudioTrack(2),
        With(AudioTrack(3), [](TrackSpec& t) { t.codec = "A_AAC"; })},
       {A(2, 2, 48000, 48000)}},
      {"codec ids in any case",
       {With(VideoTrack(1), [](TrackSpec& t) { t.codec = "v_vp8"; }),
        With(AudioTrack(2), [](TrackSpec& t) { t.codec = "a_Vorbis"; })},
       {V(1, 64, 48), A(2, 2, 48000, 48000)}},
      {"the later of two tracks with one number is left out",
       {AudioTrack(2), VideoTrack(1), With(VideoTrack(2), [](TrackSpec& t) { t.width = 320; })},
       {A(2, 2, 48000, 48000), V(1, 64, 48)}},
      {"a number beyond 32 bits is left out",
       {VideoTrack(k2p32 + 1), AudioTrack(2)},
       {A(2, 2, 48000, 48000)}},
      {"the largest 32-bit number is kept", {VideoTrack(0xFFFFFFFFULL)}, {V(0xFFFFFFFF, 64, 48)}},
      {"frame sizes that do not fit are left out",
       {With(VideoTrack(1), [](TrackSpec& t) { t.width = 0; }),
        With(VideoTrack(2), [&](TrackSpec& t) { t.height = static_cast<int64_t>(k2p32); }),
        With(VideoTrack(3), [](TrackSpec& t) { t.width = -1; }),
        With(VideoTrack(4), [](TrackSpec& t) { t.width = 0xFFFFFFFF, t.height = 1; })},
       {V(4, 0xFFFFFFFF, 1)}},
      {"frame rates as decimal fractions",
       {With(VideoTrack(1), [](TrackSpec& t) { t.frameRate = 29.97; }),
        With(VideoTrack(2), [](TrackSpec& t) { t.frameRate = 25; }),
        With(VideoTrack(3), [](TrackSpec& t) { t.frameRate = 23.976; })},
       {V(1, 64, 48, 2997, 100), V(2, 64, 48, 25, 1), V(3, 64, 48, 23976, 1000)}},
      {"no channels, or none said, read as one",
       {With(AudioTrack(1), [](TrackSpec& t) { t.channels = 0; }),
        With(AudioTrack(2), [](TrackSpec& t) { t.channels = -1; })},
       {A(1, 1, 48000, 48000), A(2, 1, 48000, 48000)}},
      {"channels beyond 32 bits are left out",
       {With(AudioTrack(1), [](TrackSpec& t) { t.channels = 0x100000000LL; }), AudioTrack(2)},
       {A(2, 2, 48000, 48000)}},
      {"a fractional sampling frequency rounds to the nearest integer",
       {With(AudioTrack(1), [](TrackSpec& t) { t.rate = 48000.4; }),
        With(AudioTrack(2), [](TrackSpec& t) { t.rate = 44100.5; })},
       {A(1, 2, 48000.4, 48000), A(2, 2, 44100.5, 44101)}},
      {"a sampling frequency beyond 32 bits is left out",
       {With(AudioTrack(1), [](TrackSpec& t) { t.rate = 5e9; }), AudioTrack(2)},
       {A(2, 2, 48000, 48000)}},
      {"a bit depth of whole bytes only",
       {With(AudioTrack(1), [](TrackSpec& t) { t.bitDepth = 12; }),
        With(AudioTrack(2), [](TrackSpec& t) { t.bitDepth = 16; })},
       {A(1, 2, 48000, 48000, 0), A(2, 2, 48000, 48000, 16)}},
      {"Vorbis private data that is not three header packets is left out",
       {With(AudioTrack(1), [](TrackSpec& t) { t.codecPrivate[0] = 1; }),
        With(AudioTrack(2), [](TrackSpec& t) { t.codecPrivate.clear(); }), AudioTrack(3)},
       {A(3, 2, 48000, 48000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l = LoadBytes(BuildWebm(FileWith(c.tracks)));
    ASSERT_EQ(S_OK, l.begin);
    ASSERT_EQ(S_OK, l.outcome.status);
    ASSERT_TRUE(l.outcome.source);
    Com<IMFPresentationDescriptor> pPD;
    ASSERT_EQ(S_OK, l.outcome.source->CreatePresentationDescriptor(pPD.Receive()));
    const auto streams = Describe(pPD.get());
    // Compared before the loop, which reads c.streams by the same index. A track wrongly kept or
    // dropped shows up here.
    ASSERT_EQ(c.streams.size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
      const Want& w = c.streams[i];
      EXPECT_EQ(w.id, streams[i].id);
      if (w.video) {
        ExpectVideo(streams[i].type.get(), VideoOf(w));
      } else {
        // Kept Vorbis tracks are measured against VorbisPrivate(), so a row that alters
        // codecPrivate has to expect its track to be left out.
        ExpectAudio(streams[i].type.get(), w.a, w.rate, w.b, w.c, VorbisPrivate());
      }
    }
    EXPECT_EQ(S_OK, l.outcome.source->Shutdown());
  }
}

// What a video track's elements say beyond its codec and size: the shape
// of its pixels (display size in pixels over the cropped frame), its frame
// rate (the FrameRate element, else DefaultDuration), its interlacing.
TEST_F(ModuleDescribe, VideoGeometryTimingAndInterlacingFromTheTrack) {
  using testsupport::Float8;
  using testsupport::UInt;
  namespace sid = testsupport::sid;
  // Display height defaults to the cropped height. 640x360 shown from 640x480 is 640 * 480 over
  // 360 * 640, or 4/3. Crops of 20 on both sides leave 600, and 800 * 480 over 480 * 600 is again
  // 4/3. 4294967291 by 4294967279 gives 3 * 4294967291 over 4 * 4294967279, which has no common
  // factor and passes 32 bits, so square pixels are wanted instead.
  struct Case {
    const char* what;
    Bytes entry, video;  // children added to the TrackEntry and to its Video
    UINT32 parNum, parDen;
    // Rates from DefaultDuration are reduced, unlike those from FrameRate: 33366666 ns gives
    // 500000000/16683333. For 2^62 ns the common divisor with 10^9 is 512, which leaves a
    // denominator of 2^53, too large for 32 bits, so no rate is wanted. When both elements are
    // present, FrameRate decides.
    UINT32 rateNum, rateDen;  // 0/0: none
    // Field orders 1 and 14 expect the upper field first, 6 and 9 the lower; the flag alone,
    // without an order, expects the mixed mode. Flag values 0 and 2 both expect progressive.
    UINT32 interlace;
  };
  const UINT32 kProgressive = MFVideoInterlace_Progressive;
  // The track is 640x480 (one that ffmpeg writes for -vf setsar=32/27 says
  // DisplayWidth 759).
  const Case cases[] = {
      {"nothing said: square pixels, no rate, progressive", {}, {}, 1, 1, 0, 0, kProgressive},
      {"display width 759 over 640",
       {},
       UInt(sid::kDisplayWidth, 759),
       759,
       640,
       0,
       0,
       kProgressive},
      {"display 640x360 over 640x480",
       {},
       UInt(sid::kDisplayWidth, 640) + UInt(sid::kDisplayHeight, 360),
       4,
       3,
       0,
       0,
       kProgressive},
      {"display size in pixels, said so",
       {},
       UInt(sid::kDisplayWidth, 1280) + UInt(sid::kDisplayHeight, 480) + UInt(sid::kDisplayUnit, 0),
       2,
       1,
       0,
       0,
       kProgressive},
      {"display size as an aspect ratio: square pixels",
       {},
       UInt(sid::kDisplayWidth, 16) + UInt(sid::kDisplayHeight, 9) + UInt(sid::kDisplayUnit, 3),
       1,
       1,
       0,
       0,
       kProgressive},
      {"display size in centimetres: square pixels",
       {},
       UInt(sid::kDisplayWidth, 20) + UInt(sid::kDisplayHeight, 15) + UInt(sid::kDisplayUnit, 1),
       1,
       1,
       0,
       0,
       kProgressive},
      {"cropped to 600x480, shown 800 wide",
       {},
       UInt(sid::kPixelCropLeft, 20) + UInt(sid::kPixelCropRight, 20) +
           UInt(sid::kDisplayWidth, 800),
       4,
       3,
       0,
       0,
       kProgressive},
      {"cropped to 640x440, the display size its default",
       {},
       UInt(sid::kPixelCropTop, 20) + UInt(sid::kPixelCropBottom, 20),
       1,
       1,
       0,
       0,
       kProgressive},
      {"a crop larger than the frame: square pixels",
       {},
       UInt(sid::kPixelCropLeft, 400) + UInt(sid::kPixelCropRight, 400) +
           UInt(sid::kDisplayWidth, 800),
       1,
       1,
       0,
       0,
       kProgressive},
      {"a display width of 0: square pixels",
       {},
       UInt(sid::kDisplayWidth, 0),
       1,
       1,
       0,
       0,
       kProgressive},
      {"a display width beyond 32 bits: square pixels",
       {},
       UInt(sid::kDisplayWidth, 1ull << 40),
       1,
       1,
       0,
       0,
       kProgressive},
      {"a ratio that does not reduce into 32 bits: square pixels",
       {},
       UInt(sid::kDisplayWidth, 4294967291ull) + UInt(sid::kDisplayHeight, 4294967279ull),
       1,
       1,
       0,
       0,
       kProgressive},
      {"DefaultDuration 40 ms: 25 frames a second",
       UInt(sid::kDefaultDuration, 40000000),
       {},
       1,
       1,
       25,
       1,
       kProgressive},
      {"DefaultDuration of 29.97 frames a second",
       UInt(sid::kDefaultDuration, 33366666),
       {},
       1,
       1,
       500000000,
       16683333,
       kProgressive},
      {"the FrameRate element goes first", UInt(sid::kDefaultDuration, 33366666),
       Float8(sid::kFrameRate, 25), 1, 1, 25, 1, kProgressive},
      {"DefaultDuration 0: no rate", UInt(sid::kDefaultDuration, 0), {}, 1, 1, 0, 0, kProgressive},
      {"a DefaultDuration too long for the fraction: no rate",
       UInt(sid::kDefaultDuration, 1ull << 62),
       {},
       1,
       1,
       0,
       0,
       kProgressive},
      {"FlagInterlaced 2: progressive",
       {},
       UInt(sid::kFlagInterlaced, 2),
       1,
       1,
       0,
       0,
       kProgressive},
      {"FlagInterlaced 0 (undetermined): progressive",
       {},
       UInt(sid::kFlagInterlaced, 0),
       1,
       1,
       0,
       0,
       kProgressive},
      {"interlaced, top field first",
       {},
       UInt(sid::kFlagInterlaced, 1) + UInt(sid::kFieldOrder, 1),
       1,
       1,
       0,
       0,
       MFVideoInterlace_FieldInterleavedUpperFirst},
      {"interlaced, bottom field first",
       {},
       UInt(sid::kFlagInterlaced, 1) + UInt(sid::kFieldOrder, 6),
       1,
       1,
       0,
       0,
       MFVideoInterlace_FieldInterleavedLowerFirst},
      {"interlaced, bottom field first, stored swapped",
       {},
       UInt(sid::kFlagInterlaced, 1) + UInt(sid::kFieldOrder, 9),
       1,
       1,
       0,
       0,
       MFVideoInterlace_FieldInterleavedLowerFirst},
      {"interlaced, top field first, stored swapped",
       {},
       UInt(sid::kFlagInterlaced, 1) + UInt(sid::kFieldOrder, 14),
       1,
       1,
       0,
       0,
       MFVideoInterlace_FieldInterleavedUpperFirst},
      {"interlaced, no field order",
       {},
       UInt(sid::kFlagInterlaced, 1),
       1,
       1,
       0,
       0,
       MFVideoInterlace_MixedInterlaceOrProgressive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackSpec video = VideoTrack(1);
    video.width = 640;
    video.height = 480;
    // The two lists go to different parents: DefaultDuration belongs to the track entry, while
    // sizes, crops, FrameRate and interlacing belong to its Video element.
    video.entryExtra = c.entry;
    video.videoExtra = c.video;
    Loaded l = LoadBytes(BuildWebm(FileWith({video, AudioTrack(2)})));
    ASSERT_EQ(S_OK, l.outcome.status);
    ASSERT_TRUE(l.outcome.source);
    Com<IMFPresentationDescriptor> pPD;
    ASSERT_EQ(S_OK, l.outcome.source->CreatePresentationDescriptor(pPD.Receive()));
    const auto streams = Describe(pPD.get());
    ASSERT_EQ(2u, streams.size());
    VideoWant w;
    // The frame size stays 640x480 in the cropped rows as well; a crop shows in the pixel aspect
    // ratio and nowhere else in this type.
    w.width = 640;
    w.height = 480;
    w.parNum = c.parNum;
    w.parDen = c.parDen;
    w.rateNum = c.rateNum;
    w.rateDen = c.rateDen;
    w.interlace = c.interlace;
    ExpectVideo(streams[0].type.get(), w);
    EXPECT_EQ(S_OK, l.outcome.source->Shutdown());
  }
}

// Colour: each code point the file may hold, through the source's table,
// against the standards' names for it in Media Foundation (MatrixOf and
// the others); a code point with no name leaves its attribute unset. The
// light levels: whole nits, the mastering minimum in units of 0.0001 nit;
// 0 (unknown), values past 32 bits, NaN and negative ones leave theirs
// unset.
TEST_F(ModuleDescribe, ColourCodePointsAndLightLevelsMapThroughOneTable) {
  using testsupport::Element;
  using testsupport::Float8;
  using testsupport::UInt;
  namespace sid = testsupport::sid;
  // The trailing underscore keeps the type apart from testsupport::Element, which the using
  // declaration above brings in and the lambdas below call.
  struct Element_ {
    uint32_t id;
    GUID key;
    // Points to one of the four functions near the top, which follow the same convention: the
    // Media Foundation value, or -1 when the attribute must be unset.
    long long (*map)(long long);
  };
  const Element_ elements[] = {
      {sid::kMatrixCoefficients, MF_MT_YUV_MATRIX, &MatrixOf},
      {sid::kPrimaries, MF_MT_VIDEO_PRIMARIES, &PrimariesOf},
      {sid::kTransferCharacteristics, MF_MT_TRANSFER_FUNCTION, &TransferOf},
      {sid::kRange, MF_MT_VIDEO_NOMINAL_RANGE, &RangeOf},
  };
  // Loads a file with a single VP9 track that has the given Colour children and returns its media
  // type. It hides probe's Load within this test. The gtest assertions that stop a test cannot be
  // used in a lambda with a return value, so a failure gives a null type and the callers assert on
  // that.
  auto Load = [&](const Bytes& colour) {
    TrackSpec video = VideoTrack(1);
    video.codec = "V_VP9";
    video.videoExtra = Element(sid::kColour, colour);
    Loaded l = LoadBytes(BuildWebm(FileWith({video})));
    EXPECT_EQ(S_OK, l.outcome.status);
    Com<IMFMediaType> pType;
    if (!l.outcome.source) return pType;
    Com<IMFPresentationDescriptor> pPD;
    EXPECT_EQ(S_OK, l.outcome.source->CreatePresentationDescriptor(pPD.Receive()));
    const auto streams = Describe(pPD.get());
    EXPECT_EQ(1u, streams.size());
    // The reference keeps the media type readable after the source has been shut down two lines
    // below.
    if (!streams.empty()) pType = streams[0].type;
    EXPECT_EQ(S_OK, l.outcome.source->Shutdown());
    return pType;
  };
  for (const Element_& e : elements) {
    // Runs past the highest code with a name, 22 among the primaries, so the gaps and the codes
    // beyond are tested for an unset attribute too. Each code needs a file of its own.
    for (long long code = 0; code <= 24; ++code) {
      SCOPED_TRACE(std::to_string(e.id) + " = " + std::to_string(code));
      Com<IMFMediaType> pType = Load(UInt(e.id, static_cast<uint64_t>(code)));
      ASSERT_TRUE(pType);
      const long long want = e.map(code);
      // Presence comes first: a value without a name must leave the attribute out instead of
      // setting it to some default.
      EXPECT_EQ(want >= 0, Has(pType.get(), e.key));
      if (want >= 0) {
        EXPECT_EQ(static_cast<UINT32>(want), U32(pType.get(), e.key));
      }
    }
  }
  struct Level {
    const char* what;
    Bytes colour;
    GUID key;
    long long want;  // -1: unset
  };
  // Writes both limits together, so the rows come in pairs that load the same metadata and look at
  // one side each.
  const auto Mastering = [](double max, double min) {
    return Element(sid::kMasteringMetadata,
                   Float8(sid::kLuminanceMax, max) + Float8(sid::kLuminanceMin, min));
  };
  // The minimum is scaled by 10000 before the range test matters: 0.005 gives 50 and 0.0001 gives
  // 1, whereas 1e9 would fit 32 bits as it stands but becomes 1e13 and is left out. The maximum is
  // rounded, 4000.4 to 4000. A MaxCLL of 2^32 would turn into 0 if it were simply cut down.
  const Level levels[] = {
      {"MaxCLL 1000", UInt(sid::kMaxCLL, 1000), MF_MT_MAX_LUMINANCE_LEVEL, 1000},
      {"MaxCLL 0, unknown", UInt(sid::kMaxCLL, 0), MF_MT_MAX_LUMINANCE_LEVEL, -1},
      {"MaxCLL past 32 bits", UInt(sid::kMaxCLL, 1ull << 32), MF_MT_MAX_LUMINANCE_LEVEL, -1},
      {"MaxFALL 400", UInt(sid::kMaxFALL, 400), MF_MT_MAX_FRAME_AVERAGE_LUMINANCE_LEVEL, 400},
      {"mastering 1000 nits", Mastering(1000.0, 0.005), MF_MT_MAX_MASTERING_LUMINANCE, 1000},
      {"mastering 0.005 nit", Mastering(1000.0, 0.005), MF_MT_MIN_MASTERING_LUMINANCE, 50},
      {"mastering 4000.4 nits", Mastering(4000.4, 0.0001), MF_MT_MAX_MASTERING_LUMINANCE, 4000},
      {"mastering 0.0001 nit", Mastering(4000.4, 0.0001), MF_MT_MIN_MASTERING_LUMINANCE, 1},
      {"mastering NaN", Mastering(std::nan(""), -1.0), MF_MT_MAX_MASTERING_LUMINANCE, -1},
      {"mastering below 0", Mastering(std::nan(""), -1.0), MF_MT_MIN_MASTERING_LUMINANCE, -1},
      {"mastering past 32 bits", Mastering(1e12, 1e9), MF_MT_MAX_MASTERING_LUMINANCE, -1},
      {"mastering minimum past 32 bits", Mastering(1e12, 1e9), MF_MT_MIN_MASTERING_LUMINANCE, -1},
  };
  for (const Level& l : levels) {
    SCOPED_TRACE(l.what);
    Com<IMFMediaType> pType = Load(l.colour);
    ASSERT_TRUE(pType);
    EXPECT_EQ(l.want >= 0, Has(pType.get(), l.key));
    if (l.want >= 0) {
      EXPECT_EQ(static_cast<UINT32>(l.want), U32(pType.get(), l.key));
    }
  }
}

// What the codec private data adds: VP9's profile feature, AV1's av1C
// record as stored; an OpusHead's channels and, for mapping families 0 and
// 1, their speakers. Private data that is no OpusHead leaves the track out.
TEST_F(ModuleDescribe, CodecPrivateDataOfVp9Av1AndOpus) {
  struct Case {
    const char* what;
    std::string codec;
    Bytes codecPrivate;
    // False when the private data has to cost the track its stream. Broken VP9 data does not: the
    // track stays and just lacks a profile.
    bool kept;
    std::vector<std::pair<GUID, UINT32>> u32;  // the attributes it must have
    std::vector<GUID> unset;                   // and those it must not
  };
  const Bytes av1c = {0x81, 0x00, 0x0C, 0x00, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x24, 0xCF, 0x7F, 0x0D};
  // Builds an OpusHead of 19 bytes with the version at 8, the channels at 9 and the family at 18.
  // Other families than 0 add a mapping table: one uncoupled stream for each channel, no coupled
  // ones, then the mapping 0, 1, 2 and so on. Head(6, 1) is therefore 19 + 2 + 6 = 27 bytes long.
  const auto Head = [](uint8_t channels, uint8_t family) {
    Bytes h = {'O',  'p',  'u',  's',  'H', 'e', 'a', 'd', 1,     channels,
               0x38, 0x01, 0x80, 0xBB, 0,   0,   0,   0,   family};
    if (family != 0) {
      h.push_back(channels);
      h.push_back(0);
      for (uint8_t c = 0; c < channels; ++c) h.push_back(c);
    }
    return h;
  };
  const Bytes headStereo = Head(2, 0);
  Bytes badMagic = headStereo;
  badMagic[0] = 'o';
  Bytes badVersion = headStereo;
  // The upper four bits of the version byte mark incompatible formats, and 16 is the smallest
  // value that sets one of them.
  badVersion[8] = 16;
  Bytes badMapping = Head(3, 1);
  // Byte 21 is the first entry of the mapping table, after the 19 fixed bytes and the two stream
  // counts. With three streams and none coupled the decoded channels are 0 to 2.
  badMapping[21] = 9;  // names a decoded channel of no stream
  // In {3, 9, 1, 1, 1} the first feature claims 9 bytes where 3 are left. The bytes 1, 1, 1 lie
  // inside that claim and must not be taken for a profile. Opus family 0 allows two channels and
  // family 1 eight, so 3 and 9 drop the track, while family 255 keeps 11 channels without a
  // speaker mask.
  const std::vector<Case> cases = {
      {"VP9 profile 2", "V_VP9", {1, 1, 2, 3, 1, 10}, true, {{MF_MT_VIDEO_PROFILE, 2}}, {}},
      {"VP9 profile after another feature",
       "V_VP9",
       {2, 1, 31, 1, 1, 1},
       true,
       {{MF_MT_VIDEO_PROFILE, 1}},
       {}},
      {"VP9 without private data", "V_VP9", {}, true, {}, {MF_MT_VIDEO_PROFILE, MF_MT_USER_DATA}},
      {"VP9 with a feature past the end",
       "V_VP9",
       {3, 9, 1, 1, 1},
       true,
       {},
       {MF_MT_VIDEO_PROFILE}},
      {"AV1", "V_AV1", av1c, true, {}, {MF_MT_VIDEO_PROFILE}},
      {"Opus stereo",
       "A_OPUS",
       headStereo,
       true,
       {{MF_MT_AUDIO_NUM_CHANNELS, 2}, {MF_MT_AUDIO_CHANNEL_MASK, 0x3}},
       {}},
      {"Opus mono",
       "A_OPUS",
       Head(1, 0),
       true,
       {{MF_MT_AUDIO_NUM_CHANNELS, 1}, {MF_MT_AUDIO_CHANNEL_MASK, 0x4}},
       {}},
      {"Opus 5.1, Vorbis order",
       "A_OPUS",
       Head(6, 1),
       true,
       {{MF_MT_AUDIO_NUM_CHANNELS, 6}, {MF_MT_AUDIO_CHANNEL_MASK, 0x3F}},
       {}},
      {"Opus 7.1, Vorbis order",
       "A_OPUS",
       Head(8, 1),
       true,
       {{MF_MT_AUDIO_NUM_CHANNELS, 8}, {MF_MT_AUDIO_CHANNEL_MASK, 0x63F}},
       {}},
      {"Opus of 11 discrete channels",
       "A_OPUS",
       Head(11, 255),
       true,
       {{MF_MT_AUDIO_NUM_CHANNELS, 11}},
       {MF_MT_AUDIO_CHANNEL_MASK}},
      {"Opus family 0 with 3 channels", "A_OPUS", Head(3, 0), false, {}, {}},
      {"Opus family 1 with 9 channels", "A_OPUS", Head(9, 1), false, {}, {}},
      {"Opus with another magic", "A_OPUS", badMagic, false, {}, {}},
      {"Opus of version 16", "A_OPUS", badVersion, false, {}, {}},
      {"Opus with a mapping past its streams", "A_OPUS", badMapping, false, {}, {}},
      {"Opus cut short", "A_OPUS", Bytes(headStereo.begin(), headStereo.end() - 1), false, {}, {}},
      {"Opus without private data", "A_OPUS", {}, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The codec ids here start with V or A, which is enough to choose the kind of track entry to
    // build on.
    TrackSpec t = c.codec[0] == 'V' ? VideoTrack(1) : AudioTrack(1);
    t.codec = c.codec;
    t.codecPrivate = c.codecPrivate;
    // A track of another kind beside it: the file loads either way.
    Loaded l = LoadBytes(BuildWebm(FileWith({t, AudioTrack(2)})));
    ASSERT_EQ(S_OK, l.outcome.status);
    ASSERT_TRUE(l.outcome.source);
    Com<IMFPresentationDescriptor> pPD;
    ASSERT_EQ(S_OK, l.outcome.source->CreatePresentationDescriptor(pPD.Receive()));
    const auto streams = Describe(pPD.get());
    // Track 2 is plain Vorbis and always expected, so the count shows what happened to track 1.
    // The identifier check below then makes sure that the right one of the two was dropped.
    ASSERT_EQ(c.kept ? 2u : 1u, streams.size());
    EXPECT_EQ(c.kept ? 1u : 2u, streams[0].id);
    if (c.kept) {
      IMFMediaType* const pType = streams[0].type.get();
      // Looks at the listed attributes alone and not at the total count, so a row names just what
      // its private data is meant to change.
      for (const auto& a : c.u32) EXPECT_EQ(a.second, U32(pType, a.first));
      for (const GUID& g : c.unset) EXPECT_FALSE(Has(pType, g));
      if (c.codec == "V_AV1") {
        EXPECT_EQ(c.codecPrivate, Blob(pType, MF_MT_USER_DATA));
      }
      if (c.codec == "A_OPUS") {
        // The head must be passed on byte for byte, including any mapping table, since the
        // attributes do not carry that table.
        EXPECT_EQ(c.codecPrivate, Blob(pType, MF_MT_USER_DATA));
        EXPECT_EQ(48000u, U32(pType, MF_MT_AUDIO_SAMPLES_PER_SECOND));
      }
    }
    EXPECT_EQ(S_OK, l.outcome.source->Shutdown());
  }
}

// What tells streams apart for a user: each descriptor's name and
// language, from the track's Name, LanguageBCP47 and Language; and the
// presentation's MIME type, which says whether the file is a video.
TEST_F(ModuleDescribe, StreamNamesLanguagesAndTheMimeType) {
  using testsupport::Str;
  namespace sid = testsupport::sid;
  // Answers "(none)" for an absent attribute, which Utf8String cannot tell from an empty string,
  // and keeps wide characters whole so that the UTF-8 row can be compared.
  auto WideString = [](IMFAttributes* p, REFGUID key) -> std::wstring {
    UINT32 length = 0;
    if (FAILED(p->GetStringLength(key, &length))) return L"(none)";
    std::wstring text(length + 1, L'\0');
    EXPECT_EQ(S_OK, p->GetString(key, &text[0], length + 1, &length));
    // Drops the terminator that GetString wrote into the extra place; left in, it would make the
    // string differ from the expected literal.
    text.resize(length);
    return text;
  };
  struct Case {
    const char* what;
    Bytes entry;
    std::wstring name, language;
  };
  // LanguageBCP47 is chosen first and tested for "und" afterwards. With "eng" and a tag of "und"
  // the result is therefore no language, not a fall back to "eng".
  const Case cases[] = {
      {"none said", {}, L"(none)", L"(none)"},
      {"a name and a language", Str(sid::kName, "Deutsch") + Str(sid::kLanguage, "ger"), L"Deutsch",
       L"ger"},
      {"LanguageBCP47 before Language",
       Str(sid::kLanguage, "ger") + Str(sid::kLanguageBCP47, "de-CH"), L"(none)", L"de-CH"},
      {"undetermined is no language", Str(sid::kLanguage, "und"), L"(none)", L"(none)"},
      {"an undetermined BCP 47 tag as well",
       Str(sid::kLanguage, "eng") + Str(sid::kLanguageBCP47, "und"), L"(none)", L"(none)"},
      {"a name in UTF-8", Str(sid::kName, "caf\xc3\xa9 \xe2\x80\x93 na\xc3\xafve"),
       L"caf\u00e9 \u2013 na\u00efve", L"(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackSpec audio = AudioTrack(2);
    // The names go on the audio track alone, so the video descriptor can show below that they stay
    // with their own track.
    audio.entryExtra = c.entry;
    Loaded l = LoadBytes(BuildWebm(FileWith({VideoTrack(1), audio})));
    ASSERT_EQ(S_OK, l.outcome.status);
    ASSERT_TRUE(l.outcome.source);
    Com<IMFPresentationDescriptor> pPD;
    ASSERT_EQ(S_OK, l.outcome.source->CreatePresentationDescriptor(pPD.Receive()));
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pVideo, pAudio;
    // Descriptors follow the order of the tracks in the file: index 0 is the video track, 1 the
    // audio. The selection flag is a required output that is not looked at.
    ASSERT_EQ(S_OK, pPD->GetStreamDescriptorByIndex(0, &selected, pVideo.Receive()));
    ASSERT_EQ(S_OK, pPD->GetStreamDescriptorByIndex(1, &selected, pAudio.Receive()));
    EXPECT_EQ(c.name, WideString(pAudio.get(), MF_SD_STREAM_NAME));
    EXPECT_EQ(c.language, WideString(pAudio.get(), MF_SD_LANGUAGE));
    EXPECT_EQ(L"(none)", WideString(pVideo.get(), MF_SD_STREAM_NAME));
    EXPECT_EQ(L"(none)", WideString(pVideo.get(), MF_SD_LANGUAGE));
    EXPECT_EQ(L"video/webm", WideString(pPD.get(), MF_PD_MIME_TYPE));
    EXPECT_EQ(S_OK, l.outcome.source->Shutdown());
  }
  // Audio alone is audio/webm; a video track of a codec the source does
  // not play still makes the file a video.
  const std::vector<std::pair<std::vector<TrackSpec>, std::wstring>> files = {
      {{AudioTrack(1)}, L"audio/webm"},
      {{With(VideoTrack(1), [](TrackSpec& t) { t.codec = "V_MPEG4/ISO/AVC"; }), AudioTrack(2)},
       L"video/webm"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(std::string(f.second.begin(), f.second.end()));
    Loaded l = LoadBytes(BuildWebm(FileWith(f.first)));
    ASSERT_EQ(S_OK, l.outcome.status);
    ASSERT_TRUE(l.outcome.source);
    Com<IMFPresentationDescriptor> pPD;
    ASSERT_EQ(S_OK, l.outcome.source->CreatePresentationDescriptor(pPD.Receive()));
    EXPECT_EQ(f.second, WideString(pPD.get(), MF_PD_MIME_TYPE));
    EXPECT_EQ(S_OK, l.outcome.source->Shutdown());
  }
}

// The time (100 ns) of the first sample of track 1 after a start at
// `position`; -1 when a step fails.
LONGLONG FirstSampleAfterStartAt(IMFMediaSource* pSource, LONGLONG position) {
  // Plays the part of a client: it starts the source with its default selection, collects the
  // stream objects from the events and asks track 1 for one sample. The source must not have been
  // started before, because a stream that was already active is announced by a different event
  // than the one awaited here.
  Com<IMFPresentationDescriptor> pPD;
  if (FAILED(pSource->CreatePresentationDescriptor(pPD.Receive()))) return -1;
  DWORD count = 0, selected = 0;
  pPD->GetStreamDescriptorCount(&count);
  for (DWORD i = 0; i < count; ++i) {
    BOOL bSelected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    // Counts the selected streams, as each of them announces itself with one MENewStream. Waiting
    // for more events than that would end in a failure.
    if (SUCCEEDED(pPD->GetStreamDescriptorByIndex(i, &bSelected, pSD.Receive())) && bSelected)
      ++selected;
  }
  PROPVARIANT start;
  PropVariantInit(&start);
  // With GUID_NULL as the time format, the position is a VT_I8 in units of 100 ns. Such a variant
  // owns no memory and needs no clearing.
  start.vt = VT_I8;
  start.hVal.QuadPart = position;
  if (FAILED(pSource->Start(pPD.get(), &GUID_NULL, &start))) return -1;
  Com<IMFMediaStream> pFirst;
  for (DWORD i = 0; i < selected; ++i) {
    Com<IMFMediaEvent> pEvent = WaitEvent(pSource, MENewStream);
    if (!pEvent) return -1;
    Com<IUnknown> pUnknown = EventObject(pEvent.get());
    Com<IMFMediaStream> pStream;
    if (!pUnknown || FAILED(pUnknown.As(pStream))) return -1;
    // The streams may arrive in any order, so track 1 is picked by its identifier; the loop still
    // goes on to take the other announcements off the queue.
    if (StreamId(pStream.get()) == 1) pFirst = pStream;
  }
  // Fails as well when track 1 was not among the selected streams. The sample itself comes later,
  // as an event of the stream and not of the source.
  if (!pFirst || FAILED(pFirst->RequestSample(nullptr))) return -1;
  Com<IMFMediaEvent> pEvent = WaitEvent(pFirst.get(), MEMediaSample);
  if (!pEvent) return -1;
  Com<IUnknown> pUnknown = EventObject(pEvent.get());
  Com<IMFSample> pSample;
  LONGLONG time = -1;
  if (!pUnknown || FAILED(pUnknown.As(pSample)) || FAILED(pSample->GetSampleTime(&time))) return -1;
  return time;
}

// A Cues element is optional: one the seek head points to wrongly, or that
// is not well formed, leaves the seek to the clusters themselves; so does a
// file without video. A start at 250 ms lands where the one cue point
// names (the key frame, or Vorbis's first block, of the first cluster);
// without usable cues, on the key frame (the first block) of the cluster at
// 200 ms.
TEST_F(ModuleDescribe, CuesThatCannotBeUsedLeaveTheSeekToTheClusters) {
  using CuesEntry = FileSpec::CuesEntry;
  using Cues = FileSpec::Cues;
  // The two possible times tell which way the seek went: 0 means that the cue point was used,
  // kCluster2 that the clusters were searched.
  struct Case {
    const char* what;
    CuesEntry entry;
    Cues cues;
    bool video;
    LONGLONG first;  // the first sample of the first track, 100 ns
  };
  // 200 ms in units of 100 ns: the cluster that holds the start position of 250 ms (2500000).
  const LONGLONG kCluster2 = 2000000;
  const Case cases[] = {
      {"cues after the clusters", CuesEntry::Cues, Cues::Good, true, 0},
      {"no seek entry for them", CuesEntry::None, Cues::Good, true, kCluster2},
      {"the entry points at the tracks", CuesEntry::Tracks, Cues::Good, true, kCluster2},
      {"the entry points past the end", CuesEntry::PastEnd, Cues::Good, true, kCluster2},
      {"the entry points at the end, where there are none", CuesEntry::Cues, Cues::None, true,
       kCluster2},
      {"an empty Cues element", CuesEntry::Cues, Cues::Empty, true, kCluster2},
      {"a Cues element larger than the segment", CuesEntry::Cues, Cues::Overlong, true, kCluster2},
      {"no video stream", CuesEntry::Cues, Cues::Good, false, 0},
      {"no video stream, no cues", CuesEntry::None, Cues::None, false, kCluster2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSpec f = AvFile(4);
    // The audio track takes number 1, which FirstSampleAfterStartAt looks for, and the blocks are
    // replaced along with the tracks, so that none refers to a track the file no longer declares.
    if (!c.video) {
      f.tracks = {AudioTrack(1)};
      for (ClusterSpec& cluster : f.clusters) cluster.blocks = {{1, 0, true}, {1, 50, true}};
    }
    f.cuesEntry = c.entry;
    f.cues = c.cues;
    Loaded l = LoadBytes(BuildWebm(f));
    ASSERT_EQ(S_OK, l.outcome.status);
    ASSERT_TRUE(l.outcome.source);
    DWORD flags = 0;
    EXPECT_EQ(S_OK, l.outcome.source->GetCharacteristics(&flags));
    // Broken or missing cues must not cost the source its seek flags, nor mark the seek as slow.
    EXPECT_EQ(kSeek, flags);
    EXPECT_EQ(c.first, FirstSampleAfterStartAt(l.outcome.source.get(), 2500000));
    EXPECT_EQ(S_OK, l.outcome.source->Shutdown());
  }
}

// A file shorter than the ten clusters the first-block search may look at,
// in which a track has no usable block, plays: that stream ends at once,
// the other delivers.
TEST_F(ModuleDescribe, AStreamWithoutAFirstBlockEndsAtOnce) {
  // The expected ending is stored as a stream identifier because the two streams may come in
  // either order.
  struct Case {
    const char* what;
    FileSpec file;
    DWORD ending;  // the stream without a usable block
  };
  FileSpec noKey = AvFile(3);
  for (auto& cluster : noKey.clusters) {
    // Clears the key flag on the video blocks and sets it on the others, so the video has blocks
    // but none that decoding could start from.
    for (auto& block : cluster.blocks) block.key = block.track != 1;
  }
  // Removes the blocks and leaves the track entry, so the audio still becomes a stream; it just
  // never receives data.
  FileSpec noAudio = AvFile(3);
  for (auto& cluster : noAudio.clusters) {
    cluster.blocks.erase(std::remove_if(cluster.blocks.begin(), cluster.blocks.end(),
                                        [](const BlockSpec& b) { return b.track == 2; }),
                         cluster.blocks.end());
  }
  const Case cases[] = {{"no video key frame", noKey, 1}, {"no audio block", noAudio, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l = LoadBytes(BuildWebm(c.file));
    ASSERT_EQ(S_OK, l.outcome.status);
    ASSERT_TRUE(l.outcome.source);
    std::vector<Com<IMFMediaStream>> streams;
    ASSERT_EQ(S_OK, StartDefault(l.outcome.source.get(), streams));
    // Both streams must be announced, the one with nothing to deliver included. Dropping it would
    // pass the loop below without testing anything.
    ASSERT_EQ(2u, streams.size());
    for (auto& pStream : streams) {
      const DWORD id = StreamId(pStream.get());
      SCOPED_TRACE(id);
      ASSERT_EQ(S_OK, pStream->RequestSample(nullptr));
      // The same request is made of both streams. The one without a usable block must answer with
      // its end instead of leaving the client waiting for a sample.
      const MediaEventType want = id == c.ending ? MEEndOfStream : MEMediaSample;
      EXPECT_TRUE(WaitEvent(pStream.get(), want));
    }
    EXPECT_EQ(S_OK, l.outcome.source->Shutdown());
  }
}

}  // namespace
