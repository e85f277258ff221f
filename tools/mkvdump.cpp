// mkvdump: prints what the parser knows of a WebM/Matroska file.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "filereader.hpp"
#include "mkvparser/mkvparser.hpp"

namespace {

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
  std::fprintf(stderr, "mkvdump: %s: %s: %s (status %lld) at position %lld\n", path, what,
               StatusName(status), status, pos);
  return 1;
}

int Truncated(const char* path, const char* what, long long needed, long long size) {
  std::fprintf(stderr,
               "mkvdump: %s: %s: truncated (needs bytes up to position %lld, the file has "
               "%lld)\n",
               path, what, needed, size);
  return 1;
}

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

const char* OrNone(const char* s) {
  return s != nullptr ? s : "(none)";
}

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
    t->GetCodecPrivate(privateSize);
    std::printf("  track %lld: %s\n", t->GetNumber(), t->GetType() == 1 ? "video" : "audio");
    std::printf("    uid: %llu\n", t->GetUid());
    std::printf("    codec id: %s\n", OrNone(t->GetCodecId()));
    std::printf("    codec private: %zu bytes\n", privateSize);
    std::printf("    lacing: %s\n", t->GetLacing() ? "yes" : "no");
    std::printf("    name: %s\n", OrNone(t->GetNameAsUTF8()));
    if (t->GetType() == 1) {
      const auto* const v = static_cast<const mkvparser::VideoTrack*>(t);
      std::printf("    width: %lld\n", v->GetWidth());
      std::printf("    height: %lld\n", v->GetHeight());
      if (v->GetFrameRate() >= 0)
        std::printf("    frame rate: %g\n", v->GetFrameRate());
      else
        std::printf("    frame rate: (none)\n");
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

int Usage() {
  std::fprintf(stderr, "usage: mkvdump FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') return Usage();
  const char* const path = argv[1];

  tools::FileReader reader;
  if (!reader.Open(path)) {
    std::fprintf(stderr, "mkvdump: %s: cannot open the file\n", path);
    return 1;
  }

  mkvparser::EBMLHeader header;
  long long pos = 0;
  const long long status = header.Parse(&reader, pos);
  if (status < 0) return Fail(path, "EBML header", status, pos);
  if (status > 0) return Truncated(path, "EBML header", status, reader.size());

  std::printf("file: %s (%lld bytes)\n", path, reader.size());
  std::printf("EBML header: ends at %lld\n", pos);
  std::printf("  version: %lld\n", header.m_version);
  std::printf("  read version: %lld\n", header.m_readVersion);
  std::printf("  max id length: %lld\n", header.m_maxIdLength);
  std::printf("  max size length: %lld\n", header.m_maxSizeLength);
  std::printf("  doc type: %s\n", header.m_docType ? header.m_docType : "(none)");
  std::printf("  doc type version: %lld\n", header.m_docTypeVersion);
  std::printf("  doc type read version: %lld\n", header.m_docTypeReadVersion);

  mkvparser::Segment* pCreated = nullptr;
  const long long created = mkvparser::Segment::Create(&reader, pos, pCreated);
  if (created < 0) return Fail(path, "segment", created, pos);
  if (created > 0) return Truncated(path, "segment", created, reader.size());
  const std::unique_ptr<mkvparser::Segment> pSegment(pCreated);

  const long long parsed = pSegment->ParseHeaders();
  if (parsed < 0) return Fail(path, "segment headers", parsed, pSegment->GetPos());
  if (parsed > 0) return Truncated(path, "segment headers", parsed, reader.size());
  PrintSegment(*pSegment);
  return 0;
}
