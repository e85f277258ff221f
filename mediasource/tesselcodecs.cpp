/*
 * Matches a track to one row of a constant table by track type and codec ID, and lets the row's
 * stream kind pick the class that builds the descriptor or the stream. Both creation functions
 * look the track up anew, so they share no state beyond the constant table. Video kinds also get
 * the row itself, which carries the subtype, the frame rate order and the function that adds codec
 * private data to the media type.
 */
#include "mediasource/tesselcodecs.hpp"

#include "mediasource/tesselguids.hpp"
#include "mediasource/tesselstream.hpp"
#include "mediasource/tesselstreamaudio.hpp"
#include "mediasource/tesselstreamopus.hpp"
#include "mediasource/tesselstreamvideo.hpp"

namespace TesselSourceLib {

namespace {

const long long kTrackVideo = 1;
const long long kTrackAudio = 2;

const unsigned char kVp9Profile = 1;

// VP8's frame rate follows its FrameRate element first, as it always has;
// the later codecs follow DefaultDuration, which muxers write.
const CodecInfo kCodecs[] = {
    {"V_VP8", kTrackVideo, StreamKind::kVideo, &TesselMediaSubtype_VP80, false, nullptr},
    {"V_VP9", kTrackVideo, StreamKind::kVideo, &TesselMediaSubtype_VP90, true, &DescribeVp9Private},
    {"V_AV1", kTrackVideo, StreamKind::kVideo, &TesselMediaSubtype_AV01, true, &DescribeAv1Private},
    {"A_VORBIS", kTrackAudio, StreamKind::kVorbis, &TesselMediaSubtype_Vorbis, false, nullptr},
    {"A_OPUS", kTrackAudio, StreamKind::kOpus, &TesselMediaSubtype_Opus, false, nullptr},
};

}  // namespace

void DescribeVp9Private(IMFMediaType* pType, const unsigned char* pData, size_t size) {
  for (size_t i = 0; pData && i + 2 <= size;) {
    // The loop condition guarantees both header bytes, so the subtraction below cannot wrap. With
    // the bytes 2, 1, 10, 1, 1, 0, the first feature is skipped (i goes from 0 to 3) and the
    // second sets profile 0.
    const unsigned char id = pData[i], length = pData[i + 1];
    if (length > size - i - 2) return;  // a feature past the end: none can be trusted
    if (id == kVp9Profile && length == 1) {
      pType->SetUINT32(MF_MT_VIDEO_PROFILE, pData[i + 2]);
      return;
    }
    // A profile feature of another length is skipped like an unknown id, and the search goes on.
    i += 2 + length;
  }
}

void DescribeAv1Private(IMFMediaType* pType, const unsigned char* pData, size_t size) {
  if (pData && size > 0) pType->SetBlob(MF_MT_USER_DATA, pData, static_cast<UINT32>(size));
}

// The result points into the static table: it stays valid and is not the caller's to free.
const CodecInfo* FindCodec(const mkvparser::Track* pTrack) {
  if (!pTrack) return nullptr;
  for (const CodecInfo& codec : kCodecs) {
    if (pTrack->GetType() == codec.trackType && CodecIs(pTrack, codec.codecId)) return &codec;
  }
  return nullptr;
}

HRESULT CreateStreamDescriptor(const mkvparser::Track* pTrack, IMFStreamDescriptor*& pDesc) {
  // Cleared first, so that a track without a codec leaves null behind E_FAIL.
  pDesc = nullptr;
  const CodecInfo* const pCodec = FindCodec(pTrack);
  if (!pCodec) return E_FAIL;
  switch (pCodec->kind) {
    case StreamKind::kVideo:
      return TesselStreamVideo::CreateStreamDescriptor(pTrack, *pCodec, pDesc);
    case StreamKind::kVorbis:
      return TesselStreamAudio::CreateStreamDescriptor(pTrack, pDesc);
    case StreamKind::kOpus:
      return TesselStreamOpus::CreateStreamDescriptor(pTrack, pDesc);
  }
  // Reached only by a kind that has no case above.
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
    case StreamKind::kOpus:
      return TesselStreamOpus::CreateStream(pDesc, pSource, pTrack, pStream);
  }
  return E_FAIL;
}

}  // namespace TesselSourceLib
