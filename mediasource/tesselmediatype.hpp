// What a track's elements say in media type and stream descriptor
// attributes: the picture's geometry and timing, its colour, the track's
// name and language. Values from the file go through one table each; a
// value a table does not hold, or one out of range, leaves its attribute
// unset.
#ifndef MEDIASOURCE_TESSELMEDIATYPE_HPP
#define MEDIASOURCE_TESSELMEDIATYPE_HPP

#include <cstddef>
#include <cstdint>

#include "mkvparser/mkvparser.hpp"
#include "platform/platform.hpp"

namespace TesselSourceLib {

// A value of the file and the attribute value it stands for.
struct CodePoint {
  long long code;
  UINT32 value;
};

// ITU-T H.273 MatrixCoefficients, ColourPrimaries, TransferCharacteristics
// and Matroska's Range, as MF_MT_YUV_MATRIX, MF_MT_VIDEO_PRIMARIES,
// MF_MT_TRANSFER_FUNCTION and MF_MT_VIDEO_NOMINAL_RANGE.
struct CodeTable {
  const CodePoint* rows;
  size_t count;
  // The value for code; false for one the table does not hold.
  bool Find(long long code, UINT32& value) const;
};
extern const CodeTable kMatrixTable;
extern const CodeTable kPrimariesTable;
extern const CodeTable kTransferTable;
extern const CodeTable kRangeTable;

// DisplayWidth x cropped height : DisplayHeight x cropped width, reduced;
// false (1:1) for display units other than pixels, and values that are 0
// or do not fit.
bool PixelAspectRatio(const mkvparser::VideoTrack* pTrack, UINT32& numerator, UINT32& denominator);
// 1e9 / DefaultDuration as a reduced fraction; false when there is none
// that fits.
bool FrameRateFromDefaultDuration(long long ns, UINT32& numerator, UINT32& denominator);
// MF_MT_INTERLACE_MODE from FlagInterlaced and FieldOrder.
UINT32 InterlaceMode(const mkvparser::VideoTrack* pTrack);

// Frame size, pixel aspect ratio, frame rate (from the FrameRate element or
// DefaultDuration, in the order bDefaultDurationFirst says), interlacing,
// colour and light levels.
void SetVideoAttributes(IMFMediaType* pType, const mkvparser::VideoTrack* pTrack,
                        bool bDefaultDurationFirst);

// The time between frames in nanoseconds, from the same elements in the
// same order; -1 when the track tells none.
long long FramePeriodNs(const mkvparser::VideoTrack* pTrack, bool bDefaultDurationFirst);

// MF_SD_STREAM_NAME from Name, MF_SD_LANGUAGE from LanguageBCP47, else
// Language ("und" and absent leave it unset).
void SetStreamNameAndLanguage(IMFStreamDescriptor* pSD, const mkvparser::Track* pTrack);

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_TESSELMEDIATYPE_HPP
