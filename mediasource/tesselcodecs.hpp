// Which codec makes which kind of stream: the one table of the codecs this
// source plays, and the creation of a track's descriptor and stream by it.
#ifndef MEDIASOURCE_TESSELCODECS_HPP
#define MEDIASOURCE_TESSELCODECS_HPP

#include <cstddef>

#include "mkvparser/mkvparser.hpp"
#include "platform/platform.hpp"

namespace TesselSourceLib {

class TesselSource;
class TesselStream;

enum class StreamKind {
  kVideo,   // one sample a block
  kVorbis,  // a quarter second of packets a sample
  kOpus,    // one sample a packet
};

struct CodecInfo {
  const char* codecId;  // as stored, compared without regard to ASCII case
  long long trackType;  // 1 video, 2 audio
  StreamKind kind;
  const GUID* subtype;
  // The frame rate from DefaultDuration before the FrameRate element.
  bool bDefaultDurationFirst;
  // What the codec private data adds to the media type (video kinds).
  void (*describePrivate)(IMFMediaType* pType, const unsigned char* pData, size_t size);
};

// MF_MT_VIDEO_PROFILE from a VP9 CodecPrivate's profile feature (a list of
// id, length, value); nothing when it has none that is well formed.
void DescribeVp9Private(IMFMediaType* pType, const unsigned char* pData, size_t size);
// MF_MT_USER_DATA: the av1C record and its configuration OBUs, as stored.
void DescribeAv1Private(IMFMediaType* pType, const unsigned char* pData, size_t size);

// The codec of a track this source plays, or null.
const CodecInfo* FindCodec(const mkvparser::Track* pTrack);
// The track's descriptor (the track number as its identifier, its one
// media type current); E_FAIL when the source does not play the track.
HRESULT CreateStreamDescriptor(const mkvparser::Track* pTrack, IMFStreamDescriptor*& pDesc);
HRESULT CreateStream(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                     const mkvparser::Track* pTrack, TesselStream*& pStream);

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_TESSELCODECS_HPP
