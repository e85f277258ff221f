// The Tracks element and its track entries.
#include <cmath>
#include <new>

#include "internal.hpp"
#include "mkvparser.hpp"

namespace mkvparser {

using internal::Refused;

namespace {

// Releases what a TrackEntry's parse gathered unless a track took it over.
struct InfoHolder {
  // Holds the parsed fields until a Track's constructor copies them and resets this one.
  Track::Info info;
  // The pointers must be null before parsing starts, since the destructor deletes them even when
  // the entry fails at its first child.
  InfoHolder() { info.Init(); }
  ~InfoHolder() { info.Clear(); }
  // A copy would hold the same pointers, and both destructors would delete them.
  InfoHolder(const InfoHolder&) = delete;
  InfoHolder& operator=(const InfoHolder&) = delete;
};

// A track of kind T from a TrackEntry that carries its own settings child
// (own) and not the other kind's.
template <class T>
long long CreateKind(Segment* pSegment, Track::Info& info, const Track::Settings& own,
                     const Track::Settings& other, long long element_start, long long element_size,
                     Track*& pTrack) {
  // A start of -1 means the child was absent. A video entry with no Video child, or with an Audio
  // child beside it, is refused here before anything is allocated.
  if (own.start < 0 || other.start >= 0) return E_BAD_FORMAT;
  info.settings = own;
  T* pKind = nullptr;
  const long long status = T::Create(pSegment, info, element_start, element_size, pKind);
  // On failure Create leaves pKind null, so pTrack is null as well.
  pTrack = pKind;
  return status;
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
  language = nullptr;
  languageBCP47 = nullptr;
  defaultDuration = -1;
  codecDelay = -1;
  seekPreRoll = -1;
  lacing = true;
  settings.start = -1;
  settings.size = -1;
}

void Track::Info::Clear() {
  delete[] nameAsUTF8;
  delete[] codecId;
  delete[] codecPrivate;
  delete[] codecNameAsUTF8;
  delete[] language;
  delete[] languageBCP47;
  Init();
}

// Takes over the arrays: m_info copies the pointers and info is then reset, which leaves one
// owner.
Track::Track(Segment* pSegment, Info& info, long long element_start, long long element_size)
    : m_pSegment(pSegment),
      m_element_start(element_start),
      m_element_size(element_size),
      m_info(info) {
  // Without this reset, both ~Track and the caller's InfoHolder would delete the same arrays.
  info.Init();
}

Track::~Track() {
  m_info.Clear();
}

// Walks the clusters in order and returns 0 with the first entry that VetEntry accepts, 1 with the
// end-of-stream entry when there is none, or a negative status when data is missing or a parse
// fails.
long long Track::GetFirst(const BlockEntry*& pBlockEntry) const {
  pBlockEntry = nullptr;
  const Cluster* pCluster = m_pSegment->GetFirst();
  // A track with no usable block among the first clusters is taken to have
  // none, rather than have the whole file searched.
  int32_t searched = 0;
  while (pCluster != nullptr) {
    // Running out of clusters is final only once the segment is fully parsed. Before that the
    // caller has to load more and call again.
    if (pCluster->EOS()) {
      if (m_pSegment->IsFullyParsed()) {
        pBlockEntry = GetEOS();
        return 1;
      }
      return E_BUFFER_NOT_FULL;
    }
    // The cluster's entries, parsed as far as needed; a parse that fails
    // (bytes missing, a reader failure) is the answer.
    int32_t index = 0;
    for (;;) {
      const BlockEntry* pEntry;
      long long status = pCluster->GetEntry(index, pEntry);
      if (status == E_BUFFER_NOT_FULL) {
        long long pos;
        int32_t len;
        const long long parsed = pCluster->Parse(pos, len);
        if (parsed < 0) return parsed;
        // index is not advanced, so the next round asks for the same entry that was missing before
        // this Parse.
        if (parsed == 0) continue;                   // one more entry to look at
        status = pCluster->GetEntry(index, pEntry);  // completely parsed
      }
      // A status other than 1 ends this cluster, and index then equals the number of entries
      // looked at.
      if (status != 1) break;
      // VetEntry depends on the kind of track: for video it also demands a key frame, so earlier
      // blocks of the track that are not key frames are passed over.
      if (pEntry->GetBlock()->GetTrackNumber() == m_info.number && VetEntry(pEntry)) {
        pBlockEntry = pEntry;
        return 0;
      }
      ++index;
    }
    // Clusters without entries do not use up the limit; the search gives up after the hundredth
    // cluster that had some.
    if (index > 0 && ++searched >= 100) break;
    pCluster = m_pSegment->GetNext(pCluster);
  }
  pBlockEntry = GetEOS();
  return 1;
}

// GetFirst puts the first usable entry in pResult, so the early returns of 0 below answer with
// that entry. Otherwise a binary search finds the last cluster that may hold the time, and a walk
// backwards from there takes the first entry that fits.
long long Track::SeekIn(long long time_ns, bool bKeyFrames, const BlockEntry*& pResult) const {
  long long status = GetFirst(pResult);
  if (status < 0) return status;
  // A track without usable blocks is no error for a seek: GetFirst's 1 becomes 0 and pResult stays
  // the end-of-stream entry.
  if (pResult == GetEOS()) return 0;

  const Cluster* const pFirst = pResult->GetCluster();
  const int32_t first = pFirst->GetIndex();
  const int32_t count = m_pSegment->GetCount();
  // The first entry may lie in a cluster that is only preloaded; a seek by
  // the loaded clusters then has nothing to search.
  if (first < 0 || first >= count || m_pSegment->GetLoadedCluster(first) != pFirst) return 0;
  if (time_ns <= pResult->GetBlock()->GetTime(pFirst)) return 0;

  // A block may lie up to 32768 ticks before its cluster's timecode, so a
  // cluster that starts after time_ns may still hold an entry at or before
  // it: the search takes in every cluster that starts before time_ns plus
  // that reach. The first entry's cluster is always in.
  const long long reach = 32768 * internal::TimecodeScale(m_pSegment);
  // Clusters below lo are within reach and those from hi on start too late, so the loop ends with
  // lo - 1 as the last candidate. At 1000000 ns a tick the reach is 32.768 s, and a seek to 10 s
  // takes in clusters that start up to 42.768 s.
  int32_t lo = first + 1, hi = count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const Cluster* const pMid = m_pSegment->GetLoadedCluster(mid);
    long long pos;
    int32_t len;
    // Load comes before GetTime is asked. If it fails, the seek ends with that status.
    if ((status = pMid->Load(pos, len)) < 0) return status;
    // Cluster times are bounded so that this does not overflow.
    if (pMid->GetTime() - reach <= time_ns)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Going from the latest candidate to the earliest makes the first match the one in the latest
  // cluster.
  for (int32_t i = lo - 1; i >= first; --i) {
    const Cluster* const pCluster = m_pSegment->GetLoadedCluster(i);
    long long pos;
    int32_t len;
    if ((status = pCluster->Load(pos, len)) < 0) return status;
    const BlockEntry* pEntry;
    // Without key frames the time is not passed on, and the test further down compares the entry
    // with it instead.
    status = pCluster->FindEntry(this, bKeyFrames ? time_ns : -1, pEntry);
    if (status < 0) return status;
    // The end-of-stream entry means this cluster has nothing suitable, so the one before it is
    // tried.
    if (pEntry->EOS()) continue;
    // A cluster's first entry will do for a time the cluster has reached;
    // before its timecode only one at or before the time.
    if (!bKeyFrames && pCluster->GetTime() > time_ns &&
        pEntry->GetBlock()->GetTime(pCluster) > time_ns)
      continue;
    pResult = pEntry;
    return 0;
  }
  // This replaces the first entry, which pResult has held since GetFirst.
  pResult = GetEOS();
  return 0;
}

// The track keeps ownership of the bytes and frees them in its destructor. Without a CodecPrivate
// child this gives null and size 0.
const unsigned char* Track::GetCodecPrivate(size_t& size) const {
  size = m_info.codecPrivateSize;
  return m_info.codecPrivate;
}

// Shared by both kinds of track. Constructing T moves info into the track, and only then can
// ParseSettings read the settings child through m_info. A negative status comes with a null
// pTrack.
template <class T>
long long Track::Create(Segment* pSegment, Info& info, long long element_start,
                        long long element_size, T*& pTrack) {
  pTrack = new (std::nothrow) T(pSegment, info, element_start, element_size);
  if (pTrack == nullptr) {
    // The constructor did not run, so info still owns its arrays; the holder's own Clear later
    // finds them null.
    info.Clear();
    return E_PARSE_FAILED;
  }
  const long long status = pTrack->ParseSettings();
  if (status < 0) {
    // Also frees the strings and codec data, which the track has owned since its constructor.
    delete pTrack;
    pTrack = nullptr;
  }
  return status;
}

// --- VideoTrack ------------------------------------------------------------------

namespace {

void NoMasteringValues(Colour::MasteringMetadata& m) {
  const double none = std::nan("");
  m = {none, none, none, none, none, none, none, none, none, none};
}

}  // namespace

void Colour::Init() {
  matrixCoefficients = -1;
  bitsPerChannel = -1;
  chromaSubsamplingHorz = -1;
  chromaSubsamplingVert = -1;
  cbSubsamplingHorz = -1;
  cbSubsamplingVert = -1;
  chromaSitingHorz = -1;
  chromaSitingVert = -1;
  range = -1;
  transferCharacteristics = -1;
  primaries = -1;
  maxCLL = -1;
  maxFALL = -1;
  bMasteringMetadata = false;
  NoMasteringValues(mastering);
}

VideoTrack::VideoTrack(Segment* pSegment, Info& info, long long element_start,
                       long long element_size)
    : Track(pSegment, info, element_start, element_size),
      m_width(-1),
      m_height(-1),
      m_rate(-1.0),
      m_interlaced(-1),
      m_fieldOrder(-1),
      m_displayWidth(-1),
      m_displayHeight(-1),
      m_displayUnit(-1),
      m_cropBottom(-1),
      m_cropTop(-1),
      m_cropLeft(-1),
      m_cropRight(-1),
      m_alphaMode(-1),
      m_bColour(false) {
  m_colour.Init();
}

long long VideoTrack::Create(Segment* pSegment, Info& info, long long element_start,
                             long long element_size, VideoTrack*& pTrack) {
  // The qualified name picks the base template, with T deduced from pTrack, rather than calling
  // this function again.
  return Track::Create(pSegment, info, element_start, element_size, pTrack);
}

long long VideoTrack::ParseSettings() {
  // The empty values are the elements' defaults (0 where there is none).
  const internal::NumberField fields[] = {{id::kPixelWidth, &m_width, nullptr, 0},
                                          {id::kPixelHeight, &m_height, nullptr, 0},
                                          {id::kFrameRate, nullptr, &m_rate, 0},
                                          {id::kFlagInterlaced, &m_interlaced, nullptr, 0},
                                          {id::kFieldOrder, &m_fieldOrder, nullptr, 2},
                                          {id::kDisplayWidth, &m_displayWidth, nullptr, 0},
                                          {id::kDisplayHeight, &m_displayHeight, nullptr, 0},
                                          {id::kDisplayUnit, &m_displayUnit, nullptr, 0},
                                          {id::kPixelCropBottom, &m_cropBottom, nullptr, 0},
                                          {id::kPixelCropTop, &m_cropTop, nullptr, 0},
                                          {id::kPixelCropLeft, &m_cropLeft, nullptr, 0},
                                          {id::kPixelCropRight, &m_cropRight, nullptr, 0},
                                          {id::kAlphaMode, &m_alphaMode, nullptr, 0}};
  IMkvReader* const pReader = m_pSegment->m_pReader;
  const long long start = m_info.settings.start;
  internal::Children c(pReader, start, start + m_info.settings.size);
  while (c.Next()) {
    long long status =
        internal::ReadNumberField(pReader, c, fields, sizeof fields / sizeof *fields);
    if (status == 0 && c.id == id::kColour) status = ParseColour(c.payload, c.End());
    if (status < 0) return status;
  }
  return c.status;
}

// A later Colour replaces an earlier one whole, as a repeated value does.
long long VideoTrack::ParseColour(long long start, long long stop) {
  Colour& k = m_colour;
  k.Init();
  m_bColour = true;
  const internal::NumberField fields[] = {
      {id::kMatrixCoefficients, &k.matrixCoefficients, nullptr, 2},
      {id::kBitsPerChannel, &k.bitsPerChannel, nullptr, 0},
      {id::kChromaSubsamplingHorz, &k.chromaSubsamplingHorz, nullptr, 0},
      {id::kChromaSubsamplingVert, &k.chromaSubsamplingVert, nullptr, 0},
      {id::kCbSubsamplingHorz, &k.cbSubsamplingHorz, nullptr, 0},
      {id::kCbSubsamplingVert, &k.cbSubsamplingVert, nullptr, 0},
      {id::kChromaSitingHorz, &k.chromaSitingHorz, nullptr, 0},
      {id::kChromaSitingVert, &k.chromaSitingVert, nullptr, 0},
      {id::kRange, &k.range, nullptr, 0},
      {id::kTransferCharacteristics, &k.transferCharacteristics, nullptr, 2},
      {id::kPrimaries, &k.primaries, nullptr, 2},
      {id::kMaxCLL, &k.maxCLL, nullptr, 0},
      {id::kMaxFALL, &k.maxFALL, nullptr, 0}};
  Colour::MasteringMetadata& m = k.mastering;
  const internal::NumberField mastering[] = {
      {id::kPrimaryRChromaticityX, nullptr, &m.primaryRChromaticityX, 0},
      {id::kPrimaryRChromaticityY, nullptr, &m.primaryRChromaticityY, 0},
      {id::kPrimaryGChromaticityX, nullptr, &m.primaryGChromaticityX, 0},
      {id::kPrimaryGChromaticityY, nullptr, &m.primaryGChromaticityY, 0},
      {id::kPrimaryBChromaticityX, nullptr, &m.primaryBChromaticityX, 0},
      {id::kPrimaryBChromaticityY, nullptr, &m.primaryBChromaticityY, 0},
      {id::kWhitePointChromaticityX, nullptr, &m.whitePointChromaticityX, 0},
      {id::kWhitePointChromaticityY, nullptr, &m.whitePointChromaticityY, 0},
      {id::kLuminanceMax, nullptr, &m.luminanceMax, 0},
      {id::kLuminanceMin, nullptr, &m.luminanceMin, 0}};

  IMkvReader* const pReader = m_pSegment->m_pReader;
  internal::Children c(pReader, start, stop);
  while (c.Next()) {
    long long status =
        internal::ReadNumberField(pReader, c, fields, sizeof fields / sizeof *fields);
    if (status == 0 && c.id == id::kMasteringMetadata) {
      NoMasteringValues(m);
      k.bMasteringMetadata = true;
      status = internal::ReadNumberFields(pReader, c.payload, c.End(), mastering,
                                          sizeof mastering / sizeof *mastering);
    }
    if (status < 0) return status;
  }
  return c.status;
}

// GetFirst relies on this test, so the first entry of a video track is a key frame. A null entry
// or block is refused.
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
  return Track::Create(pSegment, info, element_start, element_size, pTrack);
}

long long AudioTrack::ParseSettings() {
  const internal::NumberField fields[] = {{id::kSamplingFrequency, nullptr, &m_rate, 0},
                                          {id::kChannels, &m_channels, nullptr, 1},
                                          {id::kBitDepth, &m_bitDepth, nullptr, 0}};
  const long long start = m_info.settings.start;
  const long long status = internal::ReadNumberFields(m_pSegment->m_pReader, start,
                                                      start + m_info.settings.size, fields, 3);
  // Done whatever the status: a channel count of 0 or less becomes 1. On a failed read Create
  // deletes the track anyway.
  if (m_channels <= 0) m_channels = 1;
  return status;
}

// Unlike the video test this asks for no key frame, so a block with the track's number is enough.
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
    : SegmentElement(pSegment, start, size, element_start, element_size),
      m_trackEntries(nullptr),
      m_trackEntriesEnd(nullptr) {}

Tracks::~Tracks() {
  Release();
}

// Deletes only up to m_trackEntriesEnd, since the slots after it were not filled. Parse uses it
// both to start afresh and to clean up after a failure.
void Tracks::Release() {
  for (Track** p = m_trackEntries; p != m_trackEntriesEnd; ++p) delete *p;
  delete[] m_trackEntries;
  m_trackEntries = nullptr;
  m_trackEntriesEnd = nullptr;
}

// Makes two passes over the children: the first allocates the array for the TrackEntry elements,
// the second parses them and stores the tracks.
long long Tracks::Parse() {
  Release();
  IMkvReader* const pReader = m_pSegment->m_pReader;
  const long long stop = m_start + m_size;

  long long status =
      internal::AllocateForChildren(pReader, m_start, stop, id::kTrackEntry, m_trackEntries);
  // With no array there is nothing to fill, and both pointers stay null from Release.
  if (status < 0 || m_trackEntries == nullptr) return status;
  // The end moves only when a track is stored, so Release and the lookups do not read an unfilled
  // slot.
  m_trackEntriesEnd = m_trackEntries;

  internal::Children c(pReader, m_start, stop);
  while (c.Next()) {
    if (static_cast<uint32_t>(c.id) != id::kTrackEntry) continue;
    Track* pTrack = nullptr;
    status = ParseTrackEntry(c.payload, c.size, c.pos, c.End() - c.pos, pTrack);
    if (status < 0) break;
    // An entry of another kind gives no track and takes no slot. Entries of types 1, 3 and 2
    // therefore end up as index 0 for the first and 1 for the last.
    if (pTrack != nullptr) *m_trackEntriesEnd++ = pTrack;
  }
  // Next stops both at the end and on a failure; c.status tells which it was.
  if (status >= 0) status = c.status;
  if (status < 0) {
    // One bad entry discards the tracks parsed before it too.
    Release();
    return status;
  }
  return 0;
}

long long Tracks::ParseTrackEntry(long long start, long long size, long long element_start,
                                  long long element_size, Track*& pTrack) const {
  pTrack = nullptr;
  IMkvReader* const pReader = m_pSegment->m_pReader;

  InfoHolder holder;
  Track::Info& info = holder.info;
  Track::Settings video = {-1, -1};
  Track::Settings audio = {-1, -1};
  long long lacing = -1;  // absent
  const internal::StringField strings[] = {{id::kName, &info.nameAsUTF8},
                                           {id::kCodecID, &info.codecId},
                                           {id::kCodecName, &info.codecNameAsUTF8},
                                           {id::kLanguage, &info.language},
                                           {id::kLanguageBCP47, &info.languageBCP47}};
  // DefaultDuration has no default: an empty one is 0.
  const internal::NumberField numbers[] = {
      {id::kDefaultDuration, &info.defaultDuration, nullptr, 0},
      {id::kCodecDelay, &info.codecDelay, nullptr, 0},
      {id::kSeekPreRoll, &info.seekPreRoll, nullptr, 0}};

  internal::Children c(pReader, start, start + size);
  while (c.Next()) {
    long long status =
        internal::ReadStringField(pReader, c, strings, sizeof strings / sizeof *strings);
    if (status == 0)
      status = internal::ReadNumberField(pReader, c, numbers, sizeof numbers / sizeof *numbers);
    if (status < 0) return status;
    if (status > 0) continue;

    long long pos = c.pos;
    switch (static_cast<uint32_t>(c.id)) {
      case id::kTrackNumber:
        if (!MatchUnsigned(pReader, pos, id::kTrackNumber, info.number, &status))
          return Refused(status);
        if (info.number == 0) return E_BAD_FORMAT;
        break;
      case id::kTrackType:
        if (!MatchUnsigned(pReader, pos, id::kTrackType, info.type, &status))
          return Refused(status);
        break;
      case id::kFlagLacing:
        if (!MatchUnsigned(pReader, pos, id::kFlagLacing, lacing, &status, 1))
          return Refused(status);
        if (lacing > 1) return E_BAD_FORMAT;
        break;
      case id::kCodecPrivate: {
        unsigned char* data = nullptr;
        size_t dataSize = 0;
        if (!MatchBinary(pReader, pos, id::kCodecPrivate, data, dataSize, &status))
          return Refused(status);
        delete[] info.codecPrivate;
        info.codecPrivate = data;
        info.codecPrivateSize = static_cast<uint32_t>(dataSize);  // below 2^31: one Read
        break;
      }
      case id::kVideo:
        video = {c.payload, c.size};
        break;
      case id::kAudio:
        audio = {c.payload, c.size};
        break;
      case id::kTrackUID:
        // Unsigned and may use all 64 bits, which ReadUnsigned cannot tell
        // apart from a failure.
        if (c.size > 8) return E_BAD_FORMAT;
        if ((status = internal::ReadBigEndian(pReader, c.payload, c.size, info.uid)) < 0)
          return status;
        break;
      default:
        break;
    }
  }
  if (c.status < 0) return c.status;

  if (info.number <= 0) return E_BAD_FORMAT;
  info.lacing = lacing != 0;

  if (info.type == 1) {
    return CreateKind<VideoTrack>(m_pSegment, info, video, audio, element_start, element_size,
                                  pTrack);
  }
  if (info.type == 2) {
    return CreateKind<AudioTrack>(m_pSegment, info, audio, video, element_start, element_size,
                                  pTrack);
  }
  return 0;  // other kinds of track are not played
}

// Searches in file order, so the first of two tracks with the same number is found. Gives null
// when none matches.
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
