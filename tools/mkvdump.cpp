// mkvdump: prints what the parser knows of a WebM/Matroska file.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <vector>

#include "filereader.hpp"
#include "md5.hpp"
#include "mkvparser/mkvparser.hpp"

namespace {

// A frame the reader could not deliver (the file changed under us).
const long long E_FRAME_UNREADABLE = -4;

// Fail is its one caller, so the statuses that reach it are failures. E_FRAME_UNREADABLE has no
// case of its own and reads "reader failure" through the default, like a status this switch does
// not know.
const char* StatusName(long long status) {
  switch (status) {
    case mkvparser::E_PARSE_FAILED:
      return "failed";
    case mkvparser::E_BAD_FORMAT:
      return "bad format";
    case mkvparser::E_BUFFER_NOT_FULL:
      return "buffer not full";
    default:
      return "reader failure";
  }
}

// One line, so that scripts can tell a bad file from a good one by the exit
// code and a person can tell why from the message.
int Fail(const char* path, const char* what, long long status, long long pos) {
  // Goes to stderr, so that what was already printed on stdout stays a plain listing. The number
  // is printed beside the name because several statuses can share the default name.
  std::fprintf(stderr, "mkvdump: %s: %s: %s (status %lld) at position %lld\n", path, what,
               StatusName(status), status, pos);
  return 1;
}

// For the positive results of the parser's calls in main: there the value is no error code but the
// position up to which bytes are needed. Returns 1 like Fail, so a cut file and a malformed one
// give the same exit code.
int Truncated(const char* path, const char* what, long long needed, long long size) {
  std::fprintf(stderr,
               "mkvdump: %s: %s: truncated (needs bytes up to position %lld, the file has "
               "%lld)\n",
               path, what, needed, size);
  return 1;
}

// The ids are compared without the length marker bit that Matroska stores in an id's first byte:
// Tags, 0x1254C367 in the file, is 0x0254C367 here. A new literal case has to be written in the
// same form or it will not match.
const char* ElementName(long long id) {
  switch (static_cast<uint32_t>(id)) {
    case mkvparser::id::kSeekHead:
      return "SeekHead";
    case mkvparser::id::kInfo:
      return "Info";
    case mkvparser::id::kTracks:
      return "Tracks";
    case mkvparser::id::kCues:
      return "Cues";
    case mkvparser::id::kCluster:
      return "Cluster";
    case 0x0254C367:
      return "Tags";
    case 0x0043A770:
      return "Chapters";
    case 0x0941A469:
      return "Attachments";
    default:
      return "other";
  }
}

// Passing a null pointer to printf's %s is undefined, so strings that may be absent go through
// here. An empty string is not absent and still prints as empty.
const char* OrNone(const char* s) {
  return s != nullptr ? s : "(none)";
}

// The parser's "absent" (-1 for an unsigned value, NaN for a float) reads
// "(none)", so that an absent value is never taken for a stored one.
void PrintValue(const char* label, long long value, const char* unit = "") {
  // Zero counts as a stored value: a flag of 0 prints "0", and only a negative value prints
  // "(none)".
  if (value >= 0)
    std::printf("    %s: %lld%s\n", label, value, unit);
  else
    std::printf("    %s: (none)\n", label);
}

// NaN compares false with everything, so a test on the sign, as in PrintValue, would not do.
// Seventeen significant digits are enough to give back the exact double; 0.1 prints as
// 0.10000000000000001.
void PrintFloat(const char* label, double value) {
  if (std::isnan(value))
    std::printf("    %s: (none)\n", label);
  else
    std::printf("    %s: %.17g\n", label, value);
}

// The labels carry their own leading spaces to nest the values: PrintValue indents by four and the
// label adds two, which puts them at six, under the "colour:" heading at four. The mastering
// values add four and stand at eight.
void PrintColour(const mkvparser::Colour* pColour) {
  if (pColour == nullptr) {
    std::printf("    colour: (none)\n");
    return;
  }
  const mkvparser::Colour& k = *pColour;
  std::printf("    colour:\n");
  PrintValue("  matrix coefficients", k.matrixCoefficients);
  PrintValue("  bits per channel", k.bitsPerChannel);
  PrintValue("  chroma subsampling horz", k.chromaSubsamplingHorz);
  PrintValue("  chroma subsampling vert", k.chromaSubsamplingVert);
  PrintValue("  cb subsampling horz", k.cbSubsamplingHorz);
  PrintValue("  cb subsampling vert", k.cbSubsamplingVert);
  PrintValue("  chroma siting horz", k.chromaSitingHorz);
  PrintValue("  chroma siting vert", k.chromaSitingVert);
  PrintValue("  range", k.range);
  PrintValue("  transfer characteristics", k.transferCharacteristics);
  PrintValue("  primaries", k.primaries);
  PrintValue("  max CLL", k.maxCLL);
  PrintValue("  max FALL", k.maxFALL);
  // The flag, not the values, tells whether the mastering element was there, so it is tested
  // before the struct is read.
  if (!k.bMasteringMetadata) {
    std::printf("      mastering metadata: (none)\n");
    return;
  }
  const mkvparser::Colour::MasteringMetadata& m = k.mastering;
  std::printf("      mastering metadata:\n");
  PrintFloat("    primary R chromaticity x", m.primaryRChromaticityX);
  PrintFloat("    primary R chromaticity y", m.primaryRChromaticityY);
  PrintFloat("    primary G chromaticity x", m.primaryGChromaticityX);
  PrintFloat("    primary G chromaticity y", m.primaryGChromaticityY);
  PrintFloat("    primary B chromaticity x", m.primaryBChromaticityX);
  PrintFloat("    primary B chromaticity y", m.primaryBChromaticityY);
  PrintFloat("    white point chromaticity x", m.whitePointChromaticityX);
  PrintFloat("    white point chromaticity y", m.whitePointChromaticityY);
  PrintFloat("    luminance max", m.luminanceMax);
  PrintFloat("    luminance min", m.luminanceMin);
}

// main calls this only after ParseHeaders returned 0. The segment info and the tracks are used
// without a null test and so must exist by then; the seek head may be missing and is tested.
void PrintSegment(const mkvparser::Segment& segment) {
  if (segment.m_size >= 0)
    std::printf("segment: payload at %lld, size %lld\n", segment.m_start, segment.m_size);
  else
    std::printf("segment: payload at %lld, size unknown\n", segment.m_start);

  const mkvparser::SeekHead* const pSeekHead = segment.GetSeekHead();
  if (pSeekHead == nullptr) {
    std::printf("seek head: (none)\n");
  } else {
    std::printf("seek head: %d entries\n", pSeekHead->GetCount());
    for (int32_t i = 0; i < pSeekHead->GetCount(); ++i) {
      const mkvparser::SeekHead::Entry* const e = pSeekHead->GetEntry(i);
      // Entry positions count from the start of the segment's payload, not of the file: with the
      // payload at 48, an entry at 200 lies at absolute position 248.
      std::printf("  %-8s id 0x%llX at %lld (absolute %lld)\n", ElementName(e->id),
                  static_cast<unsigned long long>(e->id), e->pos, segment.m_start + e->pos);
    }
  }

  const mkvparser::SegmentInfo* const pInfo = segment.GetInfo();
  std::printf("segment info:\n");
  std::printf("  timecode scale: %lld ns\n", pInfo->GetTimeCodeScale());
  if (pInfo->GetDuration() >= 0)
    std::printf("  duration: %lld ns\n", pInfo->GetDuration());
  else
    std::printf("  duration: unknown\n");
  std::printf("  muxing app: %s\n", OrNone(pInfo->GetMuxingAppAsUTF8()));
  std::printf("  writing app: %s\n", OrNone(pInfo->GetWritingAppAsUTF8()));
  std::printf("  title: %s\n", OrNone(pInfo->GetTitleAsUTF8()));

  const mkvparser::Tracks* const pTracks = segment.GetTracks();
  std::printf("tracks: %d\n", pTracks->GetTracksCount());
  for (int32_t i = 0; i < pTracks->GetTracksCount(); ++i) {
    const mkvparser::Track* const t = pTracks->GetTrackByIndex(i);
    size_t privateSize;
    // Called for the size it stores through its reference argument; the pointer to the bytes is
    // not needed, as only their count is printed.
    t->GetCodecPrivate(privateSize);
    std::printf("  track %lld: %s\n", t->GetNumber(), t->GetType() == 1 ? "video" : "audio");
    std::printf("    uid: %llu\n", t->GetUid());
    std::printf("    codec id: %s\n", OrNone(t->GetCodecId()));
    std::printf("    codec private: %zu bytes\n", privateSize);
    std::printf("    lacing: %s\n", t->GetLacing() ? "yes" : "no");
    std::printf("    name: %s\n", OrNone(t->GetNameAsUTF8()));
    std::printf("    language: %s\n", OrNone(t->GetLanguage()));
    std::printf("    language BCP47: %s\n", OrNone(t->GetLanguageBCP47()));
    PrintValue("default duration", t->GetDefaultDuration(), " ns");
    PrintValue("codec delay", t->GetCodecDelay(), " ns");
    PrintValue("seek pre-roll", t->GetSeekPreRoll(), " ns");
    // The type number decides the cast: 1 is taken as a VideoTrack and everything else as an
    // AudioTrack. A further kind of track would need its own branch here and its own word in the
    // "track" line above.
    if (t->GetType() == 1) {
      const auto* const v = static_cast<const mkvparser::VideoTrack*>(t);
      std::printf("    width: %lld\n", v->GetWidth());
      std::printf("    height: %lld\n", v->GetHeight());
      if (v->GetFrameRate() >= 0)
        std::printf("    frame rate: %g\n", v->GetFrameRate());
      else
        std::printf("    frame rate: (none)\n");
      PrintValue("flag interlaced", v->GetFlagInterlaced());
      PrintValue("field order", v->GetFieldOrder());
      PrintValue("display width", v->GetDisplayWidth());
      PrintValue("display height", v->GetDisplayHeight());
      PrintValue("display unit", v->GetDisplayUnit());
      PrintValue("pixel crop bottom", v->GetPixelCropBottom());
      PrintValue("pixel crop top", v->GetPixelCropTop());
      PrintValue("pixel crop left", v->GetPixelCropLeft());
      PrintValue("pixel crop right", v->GetPixelCropRight());
      PrintValue("alpha mode", v->GetAlphaMode());
      PrintColour(v->GetColour());
    } else {
      const auto* const a = static_cast<const mkvparser::AudioTrack*>(t);
      std::printf("    sampling frequency: %g Hz\n", a->GetSamplingRate());
      std::printf("    channels: %lld\n", a->GetChannels());
      if (a->GetBitDepth() >= 0)
        std::printf("    bit depth: %lld\n", a->GetBitDepth());
      else
        std::printf("    bit depth: (none)\n");
    }
  }
}

// `pos` must be the position the header's Parse left behind, which is also where main goes on to
// look for the segment.
void PrintHeader(const char* path, tools::FileReader& reader, const mkvparser::EBMLHeader& header,
                 long long pos) {
  std::printf("file: %s (%lld bytes)\n", path, reader.size());
  std::printf("EBML header: ends at %lld\n", pos);
  std::printf("  version: %lld\n", header.m_version);
  std::printf("  read version: %lld\n", header.m_readVersion);
  std::printf("  max id length: %lld\n", header.m_maxIdLength);
  std::printf("  max size length: %lld\n", header.m_maxSizeLength);
  std::printf("  doc type: %s\n", header.m_docType ? header.m_docType : "(none)");
  std::printf("  doc type version: %lld\n", header.m_docTypeVersion);
  std::printf("  doc type read version: %lld\n", header.m_docTypeReadVersion);
}

// Exit code 2 keeps a wrong command line apart from a file that could not be dumped, which gives
// 1.
int Usage() {
  std::fprintf(stderr, "usage: mkvdump [--frames | --cues] FILE\n");
  return 2;
}

// One line per frame: track, block time (ns), key, invisible, lacing, index
// in the block, size, md5 of the bytes; then, for a BlockGroup that has them,
// "duration=TICKS" and "discard=NS" (the line's fields stay in place).
int PrintFrames(const char* path, mkvparser::Segment& segment, tools::FileReader& reader) {
  long long pos;
  int32_t len;
  long long status;
  std::vector<unsigned char> bytes;
  // Each 0 means that one more cluster was loaded, and GetLast then returns it. A positive status
  // ends the walk normally and a negative one is reported after the loop.
  while ((status = segment.LoadCluster(pos, len)) == 0) {
    const mkvparser::Cluster* const pCluster = segment.GetLast();
    long long parsed;
    // Parse takes the cluster in steps, 0 meaning that there may be more, so the entry count is
    // read only once it has stopped. `parsed` is kept and judged after the entries are printed.
    while ((parsed = pCluster->Parse(pos, len)) == 0) {
    }
    for (int32_t i = 0; i < pCluster->GetEntryCount(); ++i) {
      const mkvparser::BlockEntry* pEntry;
      pCluster->GetEntry(i, pEntry);
      const mkvparser::Block* const pBlock = pEntry->GetBlock();
      for (int32_t f = 0; f < pBlock->GetFrameCount(); ++f) {
        const mkvparser::Block::Frame& frame = pBlock->GetFrame(f);
        // One buffer serves all frames; it is resized to each frame's length, so that its size is
        // also the length the digest covers.
        bytes.resize(static_cast<size_t>(frame.len));
        if (reader.Read(frame.pos, frame.len, bytes.data()) != 0)
          return Fail(path, "frame", E_FRAME_UNREADABLE, frame.pos);
        std::printf("%lld\t%lld\t%d\t%d\t%d\t%d\t%d\t%s", pBlock->GetTrackNumber(),
                    pBlock->GetTime(pCluster), pBlock->IsKey() ? 1 : 0,
                    pBlock->IsInvisible() ? 1 : 0, pBlock->GetLacing(), f, frame.len,
                    tools::Md5Hex(bytes.data(), bytes.size()).c_str());
        // Null when the entry is not a BlockGroup; the line then ends after the digest.
        if (const mkvparser::BlockGroup* const pGroup = pEntry->GetBlockGroup()) {
          if (pGroup->GetBlockDuration() >= 0)
            std::printf("\tduration=%lld", pGroup->GetBlockDuration());
          // Asks for presence instead of testing the sign as for the duration, because discard
          // padding is a signed value in Matroska and a negative one is valid.
          if (pGroup->HasDiscardPadding())
            std::printf("\tdiscard=%lld", pGroup->GetDiscardPadding());
        }
        std::printf("\n");
      }
    }
    // Checked only here so that the frames parsed before the damage are still listed ahead of the
    // error.
    if (parsed < 0) return Fail(path, "cluster", parsed, pos);
  }
  if (status < 0) return Fail(path, "clusters", status, pos);
  return 0;
}

// One line per cue point: time (ns), then track, cluster position and block
// number for each of its track positions.
int PrintCues(const char* path, mkvparser::Segment& segment) {
  const mkvparser::SeekHead* const pSeekHead = segment.GetSeekHead();
  // Needed only if ParseHeaders has not met the cues already. It stops at the first entry that
  // yields them; when none does, the cluster walk below is the last resort.
  for (int32_t i = 0;
       segment.GetCues() == nullptr && pSeekHead != nullptr && i < pSeekHead->GetCount(); ++i) {
    if (pSeekHead->GetEntry(i)->id != mkvparser::id::kCues) continue;
    long long pos;
    int32_t len;
    const long long status = segment.ParseCuesAt(pSeekHead->GetEntry(i)->pos, pos, len);
    if (status < 0) return Fail(path, "cues", status, pos);
  }
  if (segment.GetCues() == nullptr) {
    // Cues after the clusters without a seek head entry: the walk meets them.
    long long pos;
    int32_t len;
    while (segment.GetCues() == nullptr && segment.LoadCluster(pos, len) == 0) {
    }
  }
  const mkvparser::Cues* const pCues = segment.GetCues();
  // Cues are optional, so a file without them prints nothing and still succeeds.
  if (pCues == nullptr) return 0;
  // Loads one cue point per call. This has to finish before the listing, so that Find and GetNext
  // run over all the points that could be loaded.
  while (pCues->LoadNextCuePoint()) {
  }
  const mkvparser::CuePoint* pCP = nullptr;
  const mkvparser::CuePoint::TrackPosition* pTP;
  const mkvparser::Track* pAny = segment.GetTracks()->GetTrackByIndex(0);
  // Time -1 lies before any cue time, so the search lands on the first cue point. Find wants a
  // track, and the first one serves; pTP is filled in but not used, since the loop prints all
  // positions of each point.
  if (pAny != nullptr) pCues->Find(-1, pAny, pCP, pTP);
  for (; pCP != nullptr; pCP = pCues->GetNext(pCP)) {
    std::printf("%lld", pCP->GetTime(&segment));
    for (uint32_t i = 0; i < pCP->m_track_positions_count; ++i) {
      const mkvparser::CuePoint::TrackPosition& tp = pCP->m_track_positions[i];
      std::printf("\t%lld\t%lld\t%lld", tp.m_track, tp.m_pos, tp.m_block);
    }
    std::printf("\n");
  }
  // Comes after the listing, so the points that did load are printed first. The 0 is no real
  // position: none is at hand here.
  if (!pCues->IsFullyParsed()) return Fail(path, "cue points", mkvparser::E_BAD_FORMAT, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  enum { kHeaders, kFrames, kCues } mode = kHeaders;
  // An option counts only with a file after it. "mkvdump --cues" alone has argc 2 and a leading
  // dash, so it ends in Usage, as does an unknown option before a file. A file name that starts
  // with a dash is accepted only after an option.
  if (argc == 3 && std::strcmp(argv[1], "--frames") == 0)
    mode = kFrames;
  else if (argc == 3 && std::strcmp(argv[1], "--cues") == 0)
    mode = kCues;
  else if (argc != 2 || argv[1][0] == '-')
    return Usage();
  const char* const path = argv[argc - 1];

  tools::FileReader reader;
  if (!reader.Open(path)) {
    std::fprintf(stderr, "mkvdump: %s: cannot open the file\n", path);
    return 1;
  }

  mkvparser::EBMLHeader header;
  long long pos = 0;
  const long long status = header.Parse(&reader, pos);
  if (status < 0) return Fail(path, "EBML header", status, pos);
  // The whole file is there from the start, so a request for more bytes cannot be met by waiting
  // and means that the file is cut short.
  if (status > 0) return Truncated(path, "EBML header", status, reader.size());

  // Printed before the segment is looked at, so a file with a broken segment still shows its
  // header ahead of the error.
  if (mode == kHeaders) PrintHeader(path, reader, header, pos);

  mkvparser::Segment* pCreated = nullptr;
  const long long created = mkvparser::Segment::Create(&reader, pos, pCreated);
  if (created < 0) return Fail(path, "segment", created, pos);
  if (created > 0) return Truncated(path, "segment", created, reader.size());
  // Owns the segment on every return below. The segment reads through `reader`, which is declared
  // earlier and is therefore destroyed after it.
  const std::unique_ptr<mkvparser::Segment> pSegment(pCreated);

  // All three modes need this first: the frame and cue listings go on from the state it leaves in
  // the segment.
  const long long parsed = pSegment->ParseHeaders();
  if (parsed < 0) return Fail(path, "segment headers", parsed, pSegment->GetPos());
  if (parsed > 0) return Truncated(path, "segment headers", parsed, reader.size());
  if (mode == kFrames) return PrintFrames(path, *pSegment, reader);
  if (mode == kCues) return PrintCues(path, *pSegment);
  PrintSegment(*pSegment);
  return 0;
}
