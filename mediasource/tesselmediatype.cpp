#include "mediasource/tesselmediatype.hpp"

#include <cmath>
#include <string>

namespace TesselSourceLib {

namespace {

const unsigned long long kMaxUInt32 = 0xFFFFFFFFull;
// Display units: only pixels say what a pixel's shape is.
const long long kDisplayUnitPixels = 0;
const long long kInterlaced = 1;
// FieldOrder: which field comes first in time (the "swapped" orders store
// the other one first).
const long long kTopFieldFirst = 1;
const long long kBottomFieldFirst = 6;
const long long kBottomFieldFirstSwapped = 9;
const long long kTopFieldFirstSwapped = 14;

// H.273 MatrixCoefficients. BT.2020 constant luminance (10), YCgCo (8),
// FCC (4) and the rest have no transfer matrix here.
const CodePoint kMatrixRows[] = {
    {1, MFVideoTransferMatrix_BT709},      // BT.709
    {5, MFVideoTransferMatrix_BT601},      // BT.470 System B, G (the BT.601 matrix)
    {6, MFVideoTransferMatrix_BT601},      // SMPTE 170M (the BT.601 matrix)
    {7, MFVideoTransferMatrix_SMPTE240M},  // SMPTE 240M
    {9, MFVideoTransferMatrix_BT2020_10},  // BT.2020 non-constant luminance
};

// H.273 ColourPrimaries. Generic film (8) and Display P3 (12, D65 white,
// unlike DCI-P3) have none.
const CodePoint kPrimariesRows[] = {
    {1, MFVideoPrimaries_BT709},         {4, MFVideoPrimaries_BT470_2_SysM},
    {5, MFVideoPrimaries_BT470_2_SysBG}, {6, MFVideoPrimaries_SMPTE170M},
    {7, MFVideoPrimaries_SMPTE240M},     {9, MFVideoPrimaries_BT2020},
    {10, MFVideoPrimaries_XYZ},          {11, MFVideoPrimaries_DCI_P3},
    {22, MFVideoPrimaries_EBU3213},
};

// H.273 TransferCharacteristics. xvYCC (11) and BT.1361 (12) have none.
const CodePoint kTransferRows[] = {
    {1, MFVideoTransFunc_709},       // BT.709
    {4, MFVideoTransFunc_22},        // BT.470 System M: gamma 2.2
    {5, MFVideoTransFunc_28},        // BT.470 System B, G: gamma 2.8
    {6, MFVideoTransFunc_709},       // SMPTE 170M: the BT.709 curve
    {7, MFVideoTransFunc_240M},      // SMPTE 240M
    {8, MFVideoTransFunc_10},        // linear
    {9, MFVideoTransFunc_Log_100},   // logarithmic, 100:1
    {10, MFVideoTransFunc_Log_316},  // logarithmic, 316:1
    {13, MFVideoTransFunc_sRGB},     // IEC 61966-2-1
    {14, MFVideoTransFunc_2020},     // BT.2020, 10 bits
    {15, MFVideoTransFunc_2020},     // BT.2020, 12 bits
    {16, MFVideoTransFunc_2084},     // SMPTE ST 2084 (PQ)
    {17, MFVideoTransFunc_26},       // SMPTE ST 428-1: gamma 2.6
    {18, MFVideoTransFunc_HLG},      // ARIB STD-B67 (HLG)
};

// Matroska's Range: 1 broadcast, 2 full. Unspecified (0) and "derived from
// the other values" (3) leave it to the decoder.
const CodePoint kRangeRows[] = {
    {1, MFNominalRange_16_235},
    {2, MFNominalRange_0_255},
};

unsigned long long Gcd(unsigned long long a, unsigned long long b) {
  while (b != 0) {
    const unsigned long long t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// a / b reduced, when both are positive and the result fits 32 bits.
bool Reduce(unsigned long long a, unsigned long long b, UINT32& numerator, UINT32& denominator) {
  if (a == 0 || b == 0) return false;
  const unsigned long long g = Gcd(a, b);
  a /= g;
  b /= g;
  if (a > kMaxUInt32 || b > kMaxUInt32) return false;
  numerator = static_cast<UINT32>(a);
  denominator = static_cast<UINT32>(b);
  return true;
}

// An absent crop is none.
long long Crop(long long value) {
  return value < 0 ? 0 : value;
}

// A whole number of nits (or of units of 1/scale nit) that fits the
// attribute; 0 means unknown in the HDR metadata these come from.
bool Luminance(double value, double scale, UINT32& out) {
  if (!std::isfinite(value) || value < 0) return false;
  const double scaled = std::round(value * scale);
  if (!(scaled > 0) || scaled > static_cast<double>(kMaxUInt32)) return false;
  out = static_cast<UINT32>(scaled);
  return true;
}

void SetLevel(IMFMediaType* pType, REFGUID key, long long value) {
  // MaxCLL and MaxFALL of 0 are "unknown".
  if (value > 0 && static_cast<unsigned long long>(value) <= kMaxUInt32)
    pType->SetUINT32(key, static_cast<UINT32>(value));
}

void SetCode(IMFMediaType* pType, REFGUID key, const CodeTable& table, long long code) {
  UINT32 value = 0;
  if (table.Find(code, value)) pType->SetUINT32(key, value);
}

void SetColour(IMFMediaType* pType, const mkvparser::Colour* pColour) {
  if (!pColour) return;
  SetCode(pType, MF_MT_YUV_MATRIX, kMatrixTable, pColour->matrixCoefficients);
  SetCode(pType, MF_MT_VIDEO_PRIMARIES, kPrimariesTable, pColour->primaries);
  SetCode(pType, MF_MT_TRANSFER_FUNCTION, kTransferTable, pColour->transferCharacteristics);
  SetCode(pType, MF_MT_VIDEO_NOMINAL_RANGE, kRangeTable, pColour->range);
  SetLevel(pType, MF_MT_MAX_LUMINANCE_LEVEL, pColour->maxCLL);
  SetLevel(pType, MF_MT_MAX_FRAME_AVERAGE_LUMINANCE_LEVEL, pColour->maxFALL);
  if (!pColour->bMasteringMetadata) return;
  UINT32 value = 0;
  // The attributes follow CTA-861.3: the maximum in nits, the minimum in
  // units of 0.0001 nit.
  if (Luminance(pColour->mastering.luminanceMax, 1.0, value))
    pType->SetUINT32(MF_MT_MAX_MASTERING_LUMINANCE, value);
  if (Luminance(pColour->mastering.luminanceMin, 10000.0, value))
    pType->SetUINT32(MF_MT_MIN_MASTERING_LUMINANCE, value);
}

// The frame-rate fraction of the FrameRate element, with a power of ten as
// denominator; false when the rate gives none.
bool FrameRateFraction(double rate, UINT32& numerator, UINT32& denominator) {
  const double kMax = static_cast<double>(kMaxUInt32);
  if (!(rate > 0) || rate > kMax) return false;
  UINT32 den = 1;
  double n = std::floor(rate);
  double f = rate - n;
  while (f != 0) {
    if (den == 1000000000u || n * 10 > kMax) break;
    den *= 10;
    const double scaled = rate * den;
    n = std::floor(scaled);
    f = scaled - n;
  }
  if (n < 1) return false;
  numerator = static_cast<UINT32>(n);
  denominator = den;
  return true;
}

// The file's UTF-8 as the platform's wide characters (UTF-16 on Windows);
// a byte that begins no valid sequence becomes U+FFFD.
std::wstring Wide(const char* utf8) {
  std::wstring out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
  while (*p) {
    unsigned long cp = 0xFFFD;
    int extra = 0;
    if (*p < 0x80) {
      cp = *p;
    } else if ((*p & 0xE0) == 0xC0) {
      cp = *p & 0x1F, extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      cp = *p & 0x0F, extra = 2;
    } else if ((*p & 0xF8) == 0xF0) {
      cp = *p & 0x07, extra = 3;
    }
    const unsigned char* const lead = p++;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) {
        cp = 0xFFFD, p = lead + 1, extra = 0;
        break;
      }
      cp = (cp << 6) | (*p & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not characters.
    const unsigned long least[] = {0, 0x80, 0x800, 0x10000};
    if (extra > 0 && (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      cp = 0xFFFD;
    if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
  }
  return out;
}

}  // namespace

const CodeTable kMatrixTable = {kMatrixRows, sizeof kMatrixRows / sizeof kMatrixRows[0]};
const CodeTable kPrimariesTable = {kPrimariesRows,
                                   sizeof kPrimariesRows / sizeof kPrimariesRows[0]};
const CodeTable kTransferTable = {kTransferRows, sizeof kTransferRows / sizeof kTransferRows[0]};
const CodeTable kRangeTable = {kRangeRows, sizeof kRangeRows / sizeof kRangeRows[0]};

bool CodeTable::Find(long long code, UINT32& value) const {
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].code == code) {
      value = rows[i].value;
      return true;
    }
  }
  return false;
}

bool PixelAspectRatio(const mkvparser::VideoTrack* pTrack, UINT32& numerator, UINT32& denominator) {
  const long long unit = pTrack->GetDisplayUnit();
  if (unit >= 0 && unit != kDisplayUnitPixels) return false;
  // The picture shown is the frame less its crop.
  const long long width =
      pTrack->GetWidth() - Crop(pTrack->GetPixelCropLeft()) - Crop(pTrack->GetPixelCropRight());
  const long long height =
      pTrack->GetHeight() - Crop(pTrack->GetPixelCropTop()) - Crop(pTrack->GetPixelCropBottom());
  if (width <= 0 || height <= 0) return false;
  const long long displayWidth = pTrack->GetDisplayWidth() < 0 ? width : pTrack->GetDisplayWidth();
  const long long displayHeight =
      pTrack->GetDisplayHeight() < 0 ? height : pTrack->GetDisplayHeight();
  if (displayWidth <= 0 || displayHeight <= 0) return false;
  // Values of 32 bits multiply without overflow.
  const unsigned long long values[] = {static_cast<unsigned long long>(width),
                                       static_cast<unsigned long long>(height),
                                       static_cast<unsigned long long>(displayWidth),
                                       static_cast<unsigned long long>(displayHeight)};
  for (unsigned long long v : values)
    if (v > kMaxUInt32) return false;
  return Reduce(values[2] * values[1], values[3] * values[0], numerator, denominator);
}

bool FrameRateFromDefaultDuration(long long ns, UINT32& numerator, UINT32& denominator) {
  if (ns <= 0) return false;
  return Reduce(1000000000ull, static_cast<unsigned long long>(ns), numerator, denominator);
}

UINT32 InterlaceMode(const mkvparser::VideoTrack* pTrack) {
  if (pTrack->GetFlagInterlaced() != kInterlaced) return MFVideoInterlace_Progressive;
  switch (pTrack->GetFieldOrder()) {
    case kTopFieldFirst:
    case kTopFieldFirstSwapped:
      return MFVideoInterlace_FieldInterleavedUpperFirst;
    case kBottomFieldFirst:
    case kBottomFieldFirstSwapped:
      return MFVideoInterlace_FieldInterleavedLowerFirst;
  }
  // Interlaced, without a field order to tell.
  return MFVideoInterlace_MixedInterlaceOrProgressive;
}

void SetVideoAttributes(IMFMediaType* pType, const mkvparser::VideoTrack* pTrack,
                        bool bDefaultDurationFirst) {
  MFSetAttributeSize(pType, MF_MT_FRAME_SIZE, static_cast<UINT32>(pTrack->GetWidth()),
                     static_cast<UINT32>(pTrack->GetHeight()));
  UINT32 num = 1, den = 1;
  if (!PixelAspectRatio(pTrack, num, den)) num = den = 1;
  MFSetAttributeRatio(pType, MF_MT_PIXEL_ASPECT_RATIO, num, den);
  UINT32 rateNum = 0, rateDen = 0, durationNum = 0, durationDen = 0;
  const bool bRate = FrameRateFraction(pTrack->GetFrameRate(), rateNum, rateDen);
  const bool bDuration =
      FrameRateFromDefaultDuration(pTrack->GetDefaultDuration(), durationNum, durationDen);
  if (bRate && !(bDuration && bDefaultDurationFirst)) {
    MFSetAttributeRatio(pType, MF_MT_FRAME_RATE, rateNum, rateDen);
  } else if (bDuration) {
    MFSetAttributeRatio(pType, MF_MT_FRAME_RATE, durationNum, durationDen);
  }
  pType->SetUINT32(MF_MT_INTERLACE_MODE, InterlaceMode(pTrack));
  SetColour(pType, pTrack->GetColour());
}

long long FramePeriodNs(const mkvparser::VideoTrack* pTrack, bool bDefaultDurationFirst) {
  const double rate = pTrack->GetFrameRate();
  // A rate near zero gives no period that fits.
  const long long fromRate =
      rate > 0 && 1e9 / rate < 9.0e18 ? static_cast<long long>(std::trunc(1e9 / rate)) : -1;
  const long long fromDuration =
      pTrack->GetDefaultDuration() > 0 ? pTrack->GetDefaultDuration() : -1;
  if (fromRate > 0 && !(fromDuration > 0 && bDefaultDurationFirst)) return fromRate;
  return fromDuration;
}

void SetStreamNameAndLanguage(IMFStreamDescriptor* pSD, const mkvparser::Track* pTrack) {
  const char* const name = pTrack->GetNameAsUTF8();
  if (name && *name) pSD->SetString(MF_SD_STREAM_NAME, Wide(name).c_str());
  const char* language = pTrack->GetLanguageBCP47();
  if (!language || !*language) language = pTrack->GetLanguage();
  if (language && *language && std::string(language) != "und")
    pSD->SetString(MF_SD_LANGUAGE, Wide(language).c_str());
}

}  // namespace TesselSourceLib
