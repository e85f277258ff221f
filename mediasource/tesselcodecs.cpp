#include "mediasource/tesselcodecs.hpp"

#include "mediasource/tesselguids.hpp"
#include "mediasource/tesselstream.hpp"
#include "mediasource/tesselstreamaudio.hpp"
#include "mediasource/tesselstreamvideo.hpp"

namespace TesselSourceLib {

namespace {

const long long kTrackVideo = 1;
const long long kTrackAudio = 2;

const CodecInfo kCodecs[] = {
    {"V_VP8", kTrackVideo, StreamKind::kVideo, &TesselMediaSubtype_VP80, false},
    {"A_VORBIS", kTrackAudio, StreamKind::kVorbis, &TesselMediaSubtype_Vorbis, false},
};

}  // namespace

const CodecInfo* FindCodec(const mkvparser::Track* pTrack) {
  if (!pTrack) return nullptr;
  for (const CodecInfo& codec : kCodecs) {
    if (pTrack->GetType() == codec.trackType && CodecIs(pTrack, codec.codecId)) return &codec;
  }
  return nullptr;
}

HRESULT CreateStreamDescriptor(const mkvparser::Track* pTrack, IMFStreamDescriptor*& pDesc) {
  pDesc = nullptr;
  const CodecInfo* const pCodec = FindCodec(pTrack);
  if (!pCodec) return E_FAIL;
  switch (pCodec->kind) {
    case StreamKind::kVideo:
      return TesselStreamVideo::CreateStreamDescriptor(pTrack, *pCodec, pDesc);
    case StreamKind::kVorbis:
      return TesselStreamAudio::CreateStreamDescriptor(pTrack, pDesc);
  }
  return E_FAIL;
}

HRESULT CreateStream(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                     const mkvparser::Track* pTrack, TesselStream*& pStream) {
  pStream = nullptr;
  const CodecInfo* const pCodec = FindCodec(pTrack);
  if (!pCodec) return E_FAIL;
  switch (pCodec->kind) {
    case StreamKind::kVideo:
      return TesselStreamVideo::CreateStream(pDesc, pSource, pTrack, *pCodec, pStream);
    case StreamKind::kVorbis:
      return TesselStreamAudio::CreateStream(pDesc, pSource, pTrack, pStream);
  }
  return E_FAIL;
}

}  // namespace TesselSourceLib
