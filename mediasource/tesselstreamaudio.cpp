/*
 * Describes a Vorbis track to Media Foundation and packs its blocks into samples. The descriptor
 * code checks the codec private data and copies its three header packets into the media type. For
 * playback, a first block is located, then GetNextBlock and GetNextBlockInCluster gather blocks
 * until one falls outside the time window; that one is kept in m_pQuota. IsSampleReady and
 * OnSampleExtentRead then step through the gathered blocks' byte ranges, and GetSample builds the
 * sample and makes m_pQuota the current block. The gathering state survives between calls, so a
 * search cut short by unparsed data resumes where it stopped.
 */
#include "mediasource/tesselstreamaudio.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "mediasource/tesselguids.hpp"
#include "mediasource/tesselsource.hpp"

namespace TesselSourceLib {

namespace {

const uint32_t kIdentificationLength = 30;
const uint32_t kMinHeaderLength = 7;  // the packet type and "vorbis"
// Six 32-bit fields precede the headers: channels, rate, bit depth and the three packet lengths, 6
// * 4 = 24 bytes.
const size_t kFormatPrefix = 24;

// Reads seven bytes, so the caller must have checked that at least kMinHeaderLength remain.
bool IsVorbisPacket(const unsigned char* p, unsigned char type) {
  return p[0] == type && std::memcmp(p + 1, "vorbis", 6) == 0;
}

// Shifts make the layout independent of host byte order: 44100 (0xAC44) is stored as 44 AC 00 00.
void PutLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

// The first two packet lengths are read from the lacing; the third is whatever remains.
// headersOffset is where the packets begin: with a comment packet of 300 bytes, laced as 255 and
// 45, it is 4. It is written before the packets are checked, so the outputs count only on S_OK.
HRESULT TesselStreamAudio::ParseVorbisHeaders(const unsigned char* pData, size_t size,
                                              uint32_t& idLength, uint32_t& commentLength,
                                              uint32_t& setupLength, size_t& headersOffset) {
  if (!pData || size < 2) return E_FAIL;
  const unsigned char* p = pData;
  const unsigned char* const end = pData + size;
  if (*p++ != 2) return E_FAIL;  // three packets, Xiph-laced
  if (*p++ != kIdentificationLength) return E_FAIL;
  if (p >= end) return E_FAIL;
  size_t comment = 0;
  // A byte of 255 means the length goes on, so a length of exactly 255 is laced as 255, 0. The
  // bounds check follows the read, which guarantees a byte for the next round or for the packets.
  for (;;) {
    const unsigned char b = *p++;
    comment += b;
    if (p >= end) return E_FAIL;
    if (b < 255) break;
  }
  if (comment < kMinHeaderLength) return E_FAIL;
  headersOffset = static_cast<size_t>(p - pData);
  if (static_cast<size_t>(end - p) < kIdentificationLength) return E_FAIL;
  if (!IsVorbisPacket(p, 0x01)) return E_FAIL;
  p += kIdentificationLength;
  // Comparing lengths rather than advancing first keeps p inside the buffer. The minimum checked
  // above makes the seven-byte signature read valid here.
  if (static_cast<size_t>(end - p) < comment) return E_FAIL;
  if (!IsVorbisPacket(p, 0x03)) return E_FAIL;
  p += comment;
  const size_t setup = static_cast<size_t>(end - p);
  if (setup < kMinHeaderLength || !IsVorbisPacket(p, 0x05)) return E_FAIL;
  idLength = kIdentificationLength;
  commentLength = static_cast<uint32_t>(comment);
  setupLength = static_cast<uint32_t>(setup);
  return S_OK;
}

HRESULT TesselStreamAudio::CreateStreamDescriptor(const mkvparser::Track* pTrack,
                                                  IMFStreamDescriptor*& pDesc) {
  pDesc = nullptr;
  if (!pTrack || pTrack->GetType() != 2) return E_FAIL;
  const auto* const pAudio = static_cast<const mkvparser::AudioTrack*>(pTrack);
  const long long channels = pAudio->GetChannels();
  const double rate = pAudio->GetSamplingRate();
  if (channels <= 0 || channels > 0xFFFFFFFFLL) return E_FAIL;
  // The integer rate is rounded: a fractional one (rare, and no decoder's
  // business beyond the float attribute) must still fit 32 bits.
  if (!(rate > 0) || !(rate < 4294967295.5)) return E_FAIL;
  // The bound above keeps the rounded value within 32 bits, and its negated comparisons also
  // reject NaN. A rate of 0.4 passes them but rounds to 0, hence the check that follows.
  const uint32_t rate_int = static_cast<uint32_t>(std::llround(rate));
  if (rate_int == 0) return E_FAIL;
  // Only a depth of whole bytes is a depth a decoder can use.
  const long long depth = pAudio->GetBitDepth();
  // Zero stands for an unusable depth: 16 is kept, 12 becomes 0. The format block still carries
  // the zero, while the media type attribute is left out.
  const uint32_t bits =
      (depth > 0 && depth % 8 == 0 && depth <= 0xFFFFFFFFLL) ? static_cast<uint32_t>(depth) : 0;

  size_t privateSize = 0;
  const unsigned char* const pPrivate = pTrack->GetCodecPrivate(privateSize);
  uint32_t idLength = 0, commentLength = 0, setupLength = 0;
  size_t offset = 0;
  if (!pPrivate || privateSize == 0 ||
      FAILED(ParseVorbisHeaders(pPrivate, privateSize, idLength, commentLength, setupLength,
                                offset))) {
    return E_FAIL;
  }
  // The packet count and lacing bytes are dropped; what remains equals the sum of the three
  // lengths.
  const size_t headers = privateSize - offset;
  // Keeps prefix plus headers within the 32-bit size that SetBlob takes.
  if (headers > 0xFFFFFFFFu - kFormatPrefix) return E_FAIL;
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kFormatPrefix + headers]);
  if (!block) return E_OUTOFMEMORY;
  PutLE32(&block[0], static_cast<uint32_t>(channels));
  PutLE32(&block[4], rate_int);
  PutLE32(&block[8], bits);
  PutLE32(&block[12], idLength);
  PutLE32(&block[16], commentLength);
  PutLE32(&block[20], setupLength);
  std::memcpy(&block[kFormatPrefix], pPrivate + offset, headers);

  Com<IMFMediaType> pType;
  HRESULT hr = MFCreateMediaType(pType.Receive());
  if (FAILED(hr)) return hr;
  pType->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  pType->SetGUID(MF_MT_SUBTYPE, TesselMediaSubtype_Vorbis);
  pType->SetUINT32(MF_MT_COMPRESSED, 1);
  pType->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, static_cast<UINT32>(channels));
  pType->SetDouble(MF_MT_AUDIO_FLOAT_SAMPLES_PER_SECOND, rate);
  pType->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate_int);
  if (bits > 0) pType->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
  pType->SetGUID(MF_MT_AM_FORMAT_TYPE, TesselFormatType_Vorbis);
  hr = pType->SetBlob(MF_MT_USER_DATA, block.get(), static_cast<UINT32>(kFormatPrefix + headers));
  if (FAILED(hr)) return hr;
  return DescribeTrack(pTrack, pType.get(), pDesc);
}

HRESULT TesselStreamAudio::CreateStream(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                                        const mkvparser::Track* pTrack, TesselStream*& pStream) {
  return Create<TesselStreamAudio>(pDesc, pSource, pTrack, pStream);
}

TesselStreamAudio::TesselStreamAudio(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                                     const mkvparser::Track* pTrack)
    : TesselStream(pDesc, pSource, pTrack), m_pQuota(nullptr), m_next_index(-1), m_extent_next(0) {}

void TesselStreamAudio::Reset() {
  m_pQuota = nullptr;
  m_next_index = -1;
  m_sample_blocks.clear();
  m_extent_next = 0;
}

// --- positioning after a seek: the first block of the track from the cluster on ---------

void TesselStreamAudio::SetCurrBlockInit(const mkvparser::Cluster* pCluster) {
  ClearCurr();
  if (!pCluster || pCluster->EOS()) {
    // No cluster where the video's cue pointed: play the track from its start.
    m_curr.pBE = m_pBaseEntry ? m_pBaseEntry : m_pTrack->GetEOS();
    return;
  }
  m_curr.pCluster = pCluster;
  m_curr.index = 0;
}

// Unlike in SetCurrBlockInit, running out of clusters here ends the track: the null stored makes
// SetCurrBlockCompletion choose the end-of-stream entry.
void TesselStreamAudio::SetSeekCluster(const mkvparser::Cluster* pCluster) {
  m_curr.pCluster = (pCluster && !pCluster->EOS()) ? pCluster : nullptr;
  m_curr.index = 0;
}

// Takes the first block of this track from the starting cluster on, without comparing times
// against the seek target.
TesselStream::SeekStep TesselStreamAudio::SetCurrBlockCompletion() {
  if (m_curr.pBE) return SeekStep::kDone;
  if (!m_curr.pCluster) {
    m_curr.pBE = m_pTrack->GetEOS();
    return SeekStep::kDone;
  }
  for (;;) {
    const mkvparser::BlockEntry* pEntry = nullptr;
    const long long status = m_curr.pCluster->GetEntry(m_curr.index, pEntry);
    // The index is not advanced, so after more parsing the scan resumes at the same entry.
    if (status < 0) return SeekStep::kParseCurrent;
    if (status == 0) return SeekStep::kNextCluster;
    if (pEntry->GetBlock()->GetTrackNumber() == m_pTrack->GetNumber()) {
      m_curr.pBE = pEntry;
      return SeekStep::kDone;
    }
    ++m_curr.index;
  }
}

// --- gathering a sample --------------------------------------------------------------------

int32_t TesselStreamAudio::Gather(const mkvparser::Cluster* pCluster) {
  // The window is measured from the sample's first block, not from the block before, so a sample
  // cannot keep growing through closely spaced blocks.
  const long long curr_ns = m_curr.pBE->GetBlock()->GetTime(m_curr.pBE->GetCluster());
  for (;;) {
    const mkvparser::BlockEntry* pEntry = nullptr;
    const long long status = pCluster->GetEntry(m_next_index, pEntry);
    if (status < 0) return -1;
    if (status == 0) {
      // The search goes on in the following cluster, whose entries count from 0 again.
      m_next_index = 0;
      return 0;
    }
    const mkvparser::Block* const pBlock = pEntry->GetBlock();
    if (pBlock->GetTrackNumber() == m_pTrack->GetNumber()) {
      // A block exactly kSampleWindowNs after the first still joins; the first one later than that
      // opens the next sample.
      if (pBlock->GetTime(pCluster) - curr_ns > kSampleWindowNs) {
        m_pQuota = pEntry;
        m_extent_next = 0;
        return 1;
      }
      // A failed push_back leaves the list as it was, and the block becomes m_pQuota, so it starts
      // the next sample instead of being lost.
      try {
        m_sample_blocks.push_back(pEntry);
      } catch (...) {
        // Out of memory: end the sample here; what is gathered is delivered.
        m_pQuota = pEntry;
        m_extent_next = 0;
        return 1;
      }
    }
    ++m_next_index;
  }
}

int32_t TesselStreamAudio::GetNextBlock() {
  if (m_pQuota) return 1;
  // A negative index means no gathering is under way: the current block opens the sample and the
  // search starts at the entry after it. Otherwise an earlier, interrupted search continues.
  if (m_next_index < 0) {
    m_next_index = m_curr.pBE->GetIndex() + 1;
    m_sample_blocks.clear();
    m_extent_next = 0;
    try {
      m_sample_blocks.push_back(m_curr.pBE);
    } catch (...) {
      return -1;
    }
  }
  return Gather(m_curr.pBE->GetCluster());
}

int32_t TesselStreamAudio::GetNextBlockInCluster(const mkvparser::Cluster* pNext) {
  if (!pNext || pNext->EOS()) {
    // The end-of-stream entry closes the sample, so the blocks gathered so far are still delivered
    // before the track ends.
    m_pQuota = m_pTrack->GetEOS();
    m_extent_next = 0;
    return 1;
  }
  return Gather(pNext);
}

// Reports one block's range at a time; the source calls OnSampleExtentRead once it is cached and
// asks again. Three gathered blocks take three such rounds before this returns true.
bool TesselStreamAudio::IsSampleReady(LONGLONG& pos, LONG& len) {
  if (!m_pQuota || m_extent_next >= m_sample_blocks.size()) return true;
  const mkvparser::Block* const pBlock = m_sample_blocks[m_extent_next]->GetBlock();
  pos = pBlock->m_start;
  // No read can hold a block beyond 32 bits; the source refuses the range.
  len = pBlock->m_size > INT32_MAX ? -1 : static_cast<LONG>(pBlock->m_size);
  return false;
}

void TesselStreamAudio::OnSampleExtentRead() {
  if (m_extent_next < m_sample_blocks.size()) ++m_extent_next;
}

// Needs a completed gathering: m_pQuota becomes the current block at the end, so it must be set.
HRESULT TesselStreamAudio::GetSample(IUnknown* pToken) {
  // Every block of the sample was made available just before; the pages
  // stay cached while the lock is held.
  Unlock();
  const long long curr_ns = m_curr.pBE->GetBlock()->GetTime(m_curr.pBE->GetCluster());

  Com<IMFSample> pSample;
  HRESULT hr = MFCreateSample(pSample.Receive());
  if (FAILED(hr)) return hr;
  if (pToken) pSample->SetUnknown(MFSampleExtension_Token, pToken);
  pSample->SetUINT32(MFSampleExtension_CleanPoint, 1);
  if (m_bDiscontinuity) {
    pSample->SetUINT32(MFSampleExtension_Discontinuity, 1);
    m_bDiscontinuity = false;
  }
  // Block times are in nanoseconds, sample times in 100 ns units: 1,234,567 becomes 12,345.
  pSample->SetSampleTime(curr_ns / 100);

  for (const mkvparser::BlockEntry* pEntry : m_sample_blocks) {
    const mkvparser::Block* const pBlock = pEntry->GetBlock();
    // A laced block holds several frames; each non-empty one gets its own buffer, which preserves
    // the packet boundaries.
    for (int32_t i = 0; i < pBlock->GetFrameCount(); ++i) {
      const mkvparser::Block::Frame& frame = pBlock->GetFrame(i);
      if (frame.len <= 0) continue;
      hr = AddFrame(pSample.get(), frame);
      if (FAILED(hr)) {
        // The partly filled sample is dropped and the stream is moved to the track's end, with the
        // gathering state cleared to match.
        m_curr.pBE = m_pTrack->GetEOS();
        m_next_index = -1;
        m_pQuota = nullptr;
        m_sample_blocks.clear();
        return hr;
      }
    }
  }
  m_sample_blocks.clear();
  m_extent_next = 0;
  m_curr.pBE = m_pQuota;
  m_pQuota = nullptr;
  // Makes the next GetNextBlock start a new sample from the block just made current.
  m_next_index = -1;
  return ProcessSample(pSample.get());
}

}  // namespace TesselSourceLib
