/*
 * Describes a video track to Media Foundation and turns each of its blocks into one sample.
 * CreateStream stores the frame period that GetSample falls back on when neither the next block
 * nor the segment gives a duration. GetSample reads both m_curr and m_pNextBlock, so the next
 * block, or the end-of-stream entry, must be found before it is called; it then makes that entry
 * the current one and clears the search.
 */
#include "mediasource/tesselstreamvideo.hpp"

#include <cmath>
#include <new>

#include "mediasource/tesselguids.hpp"
#include "mediasource/tesselmediatype.hpp"
#include "mediasource/tesselsource.hpp"

namespace TesselSourceLib {

namespace {

// Sample durations when neither the next block nor the file says better.
const double kFallbackFrameRate = 10.0;

}  // namespace

HRESULT TesselStreamVideo::CreateStreamDescriptor(const mkvparser::Track* pTrack,
                                                  const CodecInfo& codec,
                                                  IMFStreamDescriptor*& pDesc) {
  pDesc = nullptr;
  if (!pTrack || pTrack->GetType() != 1) return E_FAIL;
  // The cast rests on the type check above: type 1 is a video track.
  const auto* const pVideo = static_cast<const mkvparser::VideoTrack*>(pTrack);
  const long long width = pVideo->GetWidth();
  const long long height = pVideo->GetHeight();
  // The frame size holds each dimension in 32 bits, and a decoder needs both.
  if (width <= 0 || height <= 0 || width > 0xFFFFFFFFLL || height > 0xFFFFFFFFLL) return E_FAIL;

  Com<IMFMediaType> pType;
  HRESULT hr = MFCreateMediaType(pType.Receive());
  if (FAILED(hr)) return hr;
  pType->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  pType->SetGUID(MF_MT_SUBTYPE, *codec.subtype);
  pType->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 0);
  pType->SetUINT32(MF_MT_COMPRESSED, 1);
  SetVideoAttributes(pType.get(), pVideo, codec.bDefaultDurationFirst);
  if (codec.describePrivate) {
    size_t size = 0;
    const unsigned char* const pPrivate = pTrack->GetCodecPrivate(size);
    codec.describePrivate(pType.get(), pPrivate, size);
  }
  return DescribeTrack(pTrack, pType.get(), pDesc);
}

HRESULT TesselStreamVideo::CreateStream(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                                        const mkvparser::Track* pTrack, const CodecInfo& codec,
                                        TesselStream*& pStream) {
  const HRESULT hr = Create<TesselStreamVideo>(pDesc, pSource, pTrack, pStream);
  if (SUCCEEDED(hr)) {
    // SetVideoAttributes gets the same flag, so the period here follows the same preference as the
    // media type.
    static_cast<TesselStreamVideo*>(pStream)->m_frame_period_ns = FramePeriodNs(
        static_cast<const mkvparser::VideoTrack*>(pTrack), codec.bDefaultDurationFirst);
  }
  return hr;
}

TesselStreamVideo::TesselStreamVideo(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                                     const mkvparser::Track* pTrack)
    : TesselStream(pDesc, pSource, pTrack), m_frame_period_ns(-1) {}

void TesselStreamVideo::Reset() {
  ResetNextBlock();
  ResetSeek();
}

bool TesselStreamVideo::IsSampleReady(LONGLONG&, LONG&) {
  return true;
}

// --- the sample ------------------------------------------------------------------------------

HRESULT TesselStreamVideo::GetSample(IUnknown* pToken) {
  const mkvparser::Block* const pBlock = m_curr.pBE->GetBlock();
  const mkvparser::Cluster* const pCluster = m_curr.pBE->GetCluster();
  const long long curr_ns = pBlock->GetTime(pCluster);

  Com<IMFSample> pSample;
  HRESULT hr = MFCreateSample(pSample.Receive());
  if (FAILED(hr)) return hr;
  if (pToken) pSample->SetUnknown(MFSampleExtension_Token, pToken);
  // A laced block stays one sample, with its frames added in order; a failure returns before
  // m_curr moves, so the block remains current.
  for (int32_t i = 0; i < pBlock->GetFrameCount(); ++i) {
    hr = AddFrame(pSample.get(), pBlock->GetFrame(i));
    if (FAILED(hr)) return hr;
  }
  if (pBlock->IsKey()) pSample->SetUINT32(MFSampleExtension_CleanPoint, 1);
  if (m_bDiscontinuity) {
    pSample->SetUINT32(MFSampleExtension_Discontinuity, 1);
    m_bDiscontinuity = false;
  }
  pSample->SetSampleTime(curr_ns / 100);
  const LONGLONG preroll_ns = m_pSource->GetPrerollNs();
  // Frames that are not to be shown are marked along with those before the pre-roll time; a
  // negative pre-roll time marks none by time.
  if (pBlock->IsInvisible() || (preroll_ns >= 0 && curr_ns < preroll_ns)) {
    pSample->SetUINT32(TesselSampleExtension_Preroll, 1);
  }

  long long duration = -1;
  // The end-of-stream entry has no block to take a time from. Otherwise blocks at 1000 ms and 1040
  // ms give 40 ms.
  if (!m_pNextBlock->EOS()) {
    duration = m_pNextBlock->GetBlock()->GetTime(m_pNextBlock->GetCluster()) - curr_ns;
  } else {
    const long long segment_ns = Segment()->GetDuration();
    if (segment_ns > curr_ns) duration = segment_ns - curr_ns;
  }
  // Also reached when the next block is timed earlier than this one, as with reordered frames: 960
  // ms after 1000 ms gives -40 ms.
  if (duration < 0) {
    const double period = m_frame_period_ns > 0 ? static_cast<double>(m_frame_period_ns)
                                                : std::trunc(1e9 / kFallbackFrameRate);
    // Without a known period each frame counts 100 ms, so a block of two gets 200 ms.
    const double frames_ns = pBlock->GetFrameCount() * period;
    // A period near the largest time would give none that fits.
    if (frames_ns < 9.0e18) duration = static_cast<long long>(frames_ns);
  }
  if (duration >= 0) pSample->SetSampleDuration(duration / 100);

  Unlock();
  // Copied before ResetNextBlock sets m_pNextBlock to null.
  m_curr = Position{-1, nullptr, m_pNextBlock, nullptr, nullptr};
  ResetNextBlock();
  return ProcessSample(pSample.get());
}

}  // namespace TesselSourceLib
