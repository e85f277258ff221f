// The Tracks element and its track entries.
#include <new>

#include "internal.hpp"
#include "mkvparser.hpp"

namespace mkvparser {

namespace {

long long Refused(long long status) {
  return status < 0 ? status : E_BAD_FORMAT;
}

// Releases what a TrackEntry's parse gathered unless a track took it over.
struct InfoHolder {
  Track::Info info;
  InfoHolder() { info.Init(); }
  ~InfoHolder() { info.Clear(); }
  InfoHolder(const InfoHolder&) = delete;
  InfoHolder& operator=(const InfoHolder&) = delete;
};

// A TrackUID is unsigned and may use all 64 bits, which ReadUnsigned cannot
// tell apart from a failure.
long long ReadUid(IMkvReader* pReader, long long pos, long long size, unsigned long long& uid) {
  unsigned long long value = 0;
  for (long long i = 0; i < size; ++i) {
    unsigned char b;
    const int status = pReader->Read(pos + i, 1, &b);
    if (status != 0) return status > 0 ? E_BUFFER_NOT_FULL : status;
    value = (value << 8) | b;
  }
  uid = value;
  return 0;
}

}  // namespace

// --- Track -----------------------------------------------------------------------

void Track::Info::Init() {
  type = -1;
  number = -1;
  uid = ~0ULL;
  nameAsUTF8 = nullptr;
  codecId = nullptr;
  codecPrivate = nullptr;
  codecPrivateSize = 0;
  codecNameAsUTF8 = nullptr;
  lacing = true;
  settings.start = -1;
  settings.size = -1;
}

void Track::Info::Clear() {
  delete[] nameAsUTF8;
  delete[] codecId;
  delete[] codecPrivate;
  delete[] codecNameAsUTF8;
  Init();
}

Track::Track(Segment* pSegment, Info& info, long long element_start, long long element_size)
    : m_pSegment(pSegment),
      m_element_start(element_start),
      m_element_size(element_size),
      m_info(info) {
  info.Init();
}

Track::~Track() {
  m_info.Clear();
}

long long Track::GetFirst(const BlockEntry*& pBlockEntry) const {
  pBlockEntry = nullptr;
  const Cluster* pCluster = m_pSegment->GetFirst();
  // A track with no usable block among the first clusters is taken to have
  // none, rather than have the whole file searched.
  int32_t searched = 0;
  while (pCluster != nullptr) {
    if (pCluster->EOS()) {
      if (m_pSegment->IsFullyParsed()) {
        pBlockEntry = GetEOS();
        return 1;
      }
      return E_BUFFER_NOT_FULL;
    }
    const BlockEntry* pEntry = pCluster->GetFirst();
    if (pEntry != nullptr) {
      for (; pEntry != nullptr; pEntry = pCluster->GetNext(pEntry)) {
        if (pEntry->GetBlock()->GetTrackNumber() == m_info.number && VetEntry(pEntry)) {
          pBlockEntry = pEntry;
          return 0;
        }
      }
      if (++searched >= 100) break;
    }
    pCluster = m_pSegment->GetNext(pCluster);
  }
  pBlockEntry = GetEOS();
  return 1;
}

long long Track::SeekIn(long long time_ns, bool bKeyFrames, const BlockEntry*& pResult) const {
  long long status = GetFirst(pResult);
  if (status < 0) return status;
  if (pResult == GetEOS()) return 0;

  const Cluster* const pFirst = pResult->GetCluster();
  const int32_t first = pFirst->GetIndex();
  const int32_t count = m_pSegment->GetCount();
  // The first entry may lie in a cluster that is only preloaded; a seek by
  // the loaded clusters then has nothing to search.
  if (first < 0 || first >= count || m_pSegment->GetLoadedCluster(first) != pFirst) return 0;
  if (time_ns <= pResult->GetBlock()->GetTime(pFirst)) return 0;

  int32_t lo = first, hi = count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (m_pSegment->GetLoadedCluster(mid)->GetTime() <= time_ns)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (int32_t i = lo - 1; i >= first; --i) {
    const Cluster* const pCluster = m_pSegment->GetLoadedCluster(i);
    const BlockEntry* const pEntry = pCluster->GetEntry(this, bKeyFrames ? time_ns : -1);
    if (pEntry != nullptr && !pEntry->EOS()) {
      pResult = pEntry;
      return 0;
    }
  }
  pResult = GetEOS();
  return 0;
}

const unsigned char* Track::GetCodecPrivate(size_t& size) const {
  size = m_info.codecPrivateSize;
  return m_info.codecPrivate;
}

// --- VideoTrack ------------------------------------------------------------------

VideoTrack::VideoTrack(Segment* pSegment, Info& info, long long element_start,
                       long long element_size)
    : Track(pSegment, info, element_start, element_size), m_width(-1), m_height(-1), m_rate(-1.0) {}

long long VideoTrack::Create(Segment* pSegment, Info& info, long long element_start,
                             long long element_size, VideoTrack*& pTrack) {
  pTrack = new (std::nothrow) VideoTrack(pSegment, info, element_start, element_size);
  if (pTrack == nullptr) {
    info.Clear();
    return E_PARSE_FAILED;
  }
  const long long status = pTrack->ParseSettings();
  if (status < 0) {
    delete pTrack;
    pTrack = nullptr;
  }
  return status;
}

long long VideoTrack::ParseSettings() {
  IMkvReader* const pReader = m_pSegment->m_pReader;
  const long long stop = m_info.settings.start + m_info.settings.size;
  long long pos = m_info.settings.start;
  while (pos < stop) {
    long long id, size;
    int32_t headerLen;
    long long status = ReadElementHeader(pReader, pos, stop, id, size, headerLen);
    if (status < 0) return status;

    status = 0;
    switch (static_cast<uint32_t>(id)) {
      case id::kPixelWidth:
        if (!MatchUnsigned(pReader, pos, id::kPixelWidth, m_width, &status)) return Refused(status);
        continue;
      case id::kPixelHeight:
        if (!MatchUnsigned(pReader, pos, id::kPixelHeight, m_height, &status))
          return Refused(status);
        continue;
      case id::kFrameRate:
        if (MatchFloat(pReader, pos, id::kFrameRate, m_rate, &status)) continue;
        if (status < 0) return status;
        break;  // neither 4 nor 8 bytes: stepped over
      default:
        break;
    }
    pos += headerLen + size;
  }
  return 0;
}

bool VideoTrack::VetEntry(const BlockEntry* pEntry) const {
  const Block* const pBlock = pEntry != nullptr ? pEntry->GetBlock() : nullptr;
  return pBlock != nullptr && pBlock->GetTrackNumber() == m_info.number && pBlock->IsKey();
}

long long VideoTrack::Seek(long long time_ns, const BlockEntry*& pResult) const {
  return SeekIn(time_ns, true, pResult);
}

// --- AudioTrack ------------------------------------------------------------------

AudioTrack::AudioTrack(Segment* pSegment, Info& info, long long element_start,
                       long long element_size)
    : Track(pSegment, info, element_start, element_size),
      m_rate(0.0),
      m_channels(0),
      m_bitDepth(-1) {}

long long AudioTrack::Create(Segment* pSegment, Info& info, long long element_start,
                             long long element_size, AudioTrack*& pTrack) {
  pTrack = new (std::nothrow) AudioTrack(pSegment, info, element_start, element_size);
  if (pTrack == nullptr) {
    info.Clear();
    return E_PARSE_FAILED;
  }
  const long long status = pTrack->ParseSettings();
  if (status < 0) {
    delete pTrack;
    pTrack = nullptr;
  }
  return status;
}

long long AudioTrack::ParseSettings() {
  IMkvReader* const pReader = m_pSegment->m_pReader;
  const long long stop = m_info.settings.start + m_info.settings.size;
  long long pos = m_info.settings.start;
  while (pos < stop) {
    long long id, size;
    int32_t headerLen;
    long long status = ReadElementHeader(pReader, pos, stop, id, size, headerLen);
    if (status < 0) return status;

    status = 0;
    switch (static_cast<uint32_t>(id)) {
      case id::kSamplingFrequency:
        if (MatchFloat(pReader, pos, id::kSamplingFrequency, m_rate, &status)) continue;
        if (status < 0) return status;
        break;  // neither 4 nor 8 bytes: stepped over
      case id::kChannels:
        if (!MatchUnsigned(pReader, pos, id::kChannels, m_channels, &status))
          return Refused(status);
        continue;
      case id::kBitDepth:
        if (!MatchUnsigned(pReader, pos, id::kBitDepth, m_bitDepth, &status))
          return Refused(status);
        continue;
      default:
        break;
    }
    pos += headerLen + size;
  }
  if (m_channels <= 0) m_channels = 1;
  return 0;
}

bool AudioTrack::VetEntry(const BlockEntry* pEntry) const {
  const Block* const pBlock = pEntry != nullptr ? pEntry->GetBlock() : nullptr;
  return pBlock != nullptr && pBlock->GetTrackNumber() == m_info.number;
}

long long AudioTrack::Seek(long long time_ns, const BlockEntry*& pResult) const {
  // Audio resumes anywhere: the cluster's first block of the track will do.
  return SeekIn(time_ns, false, pResult);
}

// --- Tracks ----------------------------------------------------------------------

Tracks::Tracks(Segment* pSegment, long long start, long long size, long long element_start,
               long long element_size)
    : m_pSegment(pSegment),
      m_start(start),
      m_size(size),
      m_element_start(element_start),
      m_element_size(element_size),
      m_trackEntries(nullptr),
      m_trackEntriesEnd(nullptr) {}

Tracks::~Tracks() {
  Release();
}

void Tracks::Release() {
  for (Track** p = m_trackEntries; p != m_trackEntriesEnd; ++p) delete *p;
  delete[] m_trackEntries;
  m_trackEntries = nullptr;
  m_trackEntriesEnd = nullptr;
}

long long Tracks::Parse() {
  Release();
  IMkvReader* const pReader = m_pSegment->m_pReader;
  const long long stop = m_start + m_size;

  int32_t count;
  long long status = internal::CountChildren(pReader, m_start, stop, id::kTrackEntry, count);
  if (status < 0) return status;
  if (count == 0) return 0;

  m_trackEntries = new (std::nothrow) Track*[count];
  if (m_trackEntries == nullptr) return E_PARSE_FAILED;
  m_trackEntriesEnd = m_trackEntries;

  for (long long pos = m_start; pos < stop;) {
    long long id, size;
    int32_t headerLen;
    if ((status = ReadElementHeader(pReader, pos, stop, id, size, headerLen)) < 0) break;
    if (static_cast<uint32_t>(id) == id::kTrackEntry) {
      Track* pTrack = nullptr;
      status = ParseTrackEntry(pos + headerLen, size, pos, headerLen + size, pTrack);
      if (status < 0) break;
      if (pTrack != nullptr) *m_trackEntriesEnd++ = pTrack;
    }
    pos += headerLen + size;
    status = 0;
  }
  if (status < 0) {
    Release();
    return status;
  }
  return 0;
}

long long Tracks::ParseTrackEntry(long long start, long long size, long long element_start,
                                  long long element_size, Track*& pTrack) const {
  pTrack = nullptr;
  IMkvReader* const pReader = m_pSegment->m_pReader;
  const long long stop = start + size;

  InfoHolder holder;
  Track::Info& info = holder.info;
  Track::Settings video = {-1, -1};
  Track::Settings audio = {-1, -1};
  long long lacing = -1;  // absent

  long long pos = start;
  while (pos < stop) {
    long long id, childSize;
    int32_t headerLen;
    long long status = ReadElementHeader(pReader, pos, stop, id, childSize, headerLen);
    if (status < 0) return status;
    const long long payload = pos + headerLen;

    status = 0;
    char** ppString = nullptr;
    switch (static_cast<uint32_t>(id)) {
      case id::kTrackNumber:
        if (!MatchUnsigned(pReader, pos, id::kTrackNumber, info.number, &status))
          return Refused(status);
        if (info.number == 0) return E_BAD_FORMAT;
        continue;
      case id::kTrackType:
        if (!MatchUnsigned(pReader, pos, id::kTrackType, info.type, &status))
          return Refused(status);
        continue;
      case id::kFlagLacing:
        if (!MatchUnsigned(pReader, pos, id::kFlagLacing, lacing, &status)) return Refused(status);
        if (lacing > 1) return E_BAD_FORMAT;
        continue;
      case id::kCodecPrivate: {
        unsigned char* data = nullptr;
        size_t dataSize = 0;
        if (!MatchBinary(pReader, pos, id::kCodecPrivate, data, dataSize, &status))
          return Refused(status);
        delete[] info.codecPrivate;
        info.codecPrivate = data;
        info.codecPrivateSize = static_cast<uint32_t>(dataSize);  // below 2^31: one Read
        continue;
      }
      case id::kName:
        ppString = &info.nameAsUTF8;
        break;
      case id::kCodecID:
        ppString = &info.codecId;
        break;
      case id::kCodecName:
        ppString = &info.codecNameAsUTF8;
        break;
      case id::kVideo:
        video.start = payload;
        video.size = childSize;
        break;
      case id::kAudio:
        audio.start = payload;
        audio.size = childSize;
        break;
      case id::kTrackUID:
        if (childSize > 8) return E_BAD_FORMAT;
        if ((status = ReadUid(pReader, payload, childSize, info.uid)) < 0) return status;
        break;
      default:
        break;
    }

    if (ppString != nullptr) {
      char* str = nullptr;
      if (!MatchString(pReader, pos, static_cast<uint32_t>(id), str, &status))
        return Refused(status);
      delete[] * ppString;
      *ppString = str;
      continue;
    }
    pos = payload + childSize;
  }

  if (info.number <= 0) return E_BAD_FORMAT;
  info.lacing = lacing != 0;

  if (info.type == 1) {
    if (video.start < 0 || audio.start >= 0) return E_BAD_FORMAT;
    info.settings = video;
    VideoTrack* pVideo = nullptr;
    const long long status =
        VideoTrack::Create(m_pSegment, info, element_start, element_size, pVideo);
    pTrack = pVideo;
    return status;
  }
  if (info.type == 2) {
    if (audio.start < 0 || video.start >= 0) return E_BAD_FORMAT;
    info.settings = audio;
    AudioTrack* pAudio = nullptr;
    const long long status =
        AudioTrack::Create(m_pSegment, info, element_start, element_size, pAudio);
    pTrack = pAudio;
    return status;
  }
  return 0;  // other kinds of track are not played
}

const Track* Tracks::GetTrackByNumber(uint32_t tn) const {
  for (Track** p = m_trackEntries; p != m_trackEntriesEnd; ++p)
    if ((*p)->GetNumber() == static_cast<long long>(tn)) return *p;
  return nullptr;
}

const Track* Tracks::GetTrackByIndex(int32_t idx) const {
  if (idx < 0 || idx >= GetTracksCount()) return nullptr;
  return m_trackEntries[idx];
}

}  // namespace mkvparser
