// The identifiers this module defines or relies on beyond the platform's own.
#ifndef MEDIASOURCE_TESSELGUIDS_HPP
#define MEDIASOURCE_TESSELGUIDS_HPP

#include "platform/platform.hpp"

namespace TesselSourceLib {

// {DB9B38E5-E0F5-403C-8668-35D3578BBF8B}: the module's one creatable class.
inline constexpr CLSID CLSID_TesselByteStreamHandler = {
    0xdb9b38e5, 0xe0f5, 0x403c, {0x86, 0x68, 0x35, 0xd3, 0x57, 0x8b, 0xbf, 0x8b}};

// {03871662-DEF3-403A-BB77-03F2731F11B8}: UINT32 1 on a video sample that is
// decoded only to reach a later one (invisible, or before the seek target).
inline constexpr GUID TesselSampleExtension_Preroll = {
    0x03871662, 0xdef3, 0x403a, {0xbb, 0x77, 0x03, 0xf2, 0x73, 0x1f, 0x11, 0xb8}};

// The subtype made from the FOURCC "VP80".
inline constexpr GUID TesselMediaSubtype_VP80 = {
    0x30385056, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The subtypes made from the FOURCCs "VP90" and "AV01".
inline constexpr GUID TesselMediaSubtype_VP90 = {
    0x30395056, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID TesselMediaSubtype_AV01 = {
    0x31305641, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Opus packets: the subtype of the wave format tag 0x704F.
inline constexpr GUID TesselMediaSubtype_Opus = {
    0x0000704f, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Vorbis packets, the three header packets in the type's user data.
inline constexpr GUID TesselMediaSubtype_Vorbis = {
    0x8d2fd10b, 0x5841, 0x4a6b, {0x89, 0x05, 0x58, 0x8f, 0xec, 0x1a, 0xde, 0xd9}};

// The format type that announces that user data layout.
inline constexpr GUID TesselFormatType_Vorbis = {
    0xb36e107f, 0xa938, 0x4387, {0x93, 0xc7, 0x55, 0xe9, 0x66, 0x75, 0x74, 0x73}};

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_TESSELGUIDS_HPP
