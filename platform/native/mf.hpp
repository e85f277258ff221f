// Media Foundation: constants, GUIDs, interfaces (methods in the documented
// order) and the creation functions of MFPlat that the module uses.
#ifndef PLATFORM_NATIVE_MF_HPP
#define PLATFORM_NATIVE_MF_HPP
#pragma GCC system_header

#include "platform/native/wintypes.hpp"

// --- results -----------------------------------------------------------------

#define MF_E_BUFFERTOOSMALL _HRESULT_TYPEDEF_(0xc00d36b1)
// The 0xc00d prefix sets the top bit of the 32-bit value, so these results are negative as an
// HRESULT and FAILED() catches them.
#define MF_E_INVALIDREQUEST _HRESULT_TYPEDEF_(0xc00d36b2)
#define MF_E_INVALIDSTREAMNUMBER _HRESULT_TYPEDEF_(0xc00d36b3)
#define MF_E_INVALIDMEDIATYPE _HRESULT_TYPEDEF_(0xc00d36b4)
// Tells the caller that the object cannot take the request in its present state; unlike the
// invalid-argument codes around it, the same call can succeed later.
#define MF_E_NOTACCEPTING _HRESULT_TYPEDEF_(0xc00d36b5)
#define MF_E_NOT_INITIALIZED _HRESULT_TYPEDEF_(0xc00d36b6)
#define MF_E_NO_MORE_TYPES _HRESULT_TYPEDEF_(0xc00d36b9)
#define MF_E_UNSUPPORTED_SERVICE _HRESULT_TYPEDEF_(0xc00d36ba)
#define MF_E_UNEXPECTED _HRESULT_TYPEDEF_(0xc00d36bb)
#define MF_E_BAD_STARTUP_VERSION _HRESULT_TYPEDEF_(0xc00d36e3)
// Stands out of numeric order here: 36b7 belongs between 36b6 and 36b9. Search by value, not by
// position, before adding a code.
#define MF_E_UNSUPPORTED_REPRESENTATION _HRESULT_TYPEDEF_(0xc00d36b7)
// A sample without a time is a normal state, so GetSampleTime reports it with this code instead of
// passing off 0, which is a valid time.
#define MF_E_NO_SAMPLE_TIMESTAMP _HRESULT_TYPEDEF_(0xc00d36c8)
#define MF_E_NO_SAMPLE_DURATION _HRESULT_TYPEDEF_(0xc00d36c9)
#define MF_E_INVALIDTYPE _HRESULT_TYPEDEF_(0xc00d36bd)
#define MF_E_INVALID_FILE_FORMAT _HRESULT_TYPEDEF_(0xc00d36be)
#define MF_E_INVALIDINDEX _HRESULT_TYPEDEF_(0xc00d36bf)
#define MF_E_UNSUPPORTED_SCHEME _HRESULT_TYPEDEF_(0xc00d36c3)
#define MF_E_UNSUPPORTED_BYTESTREAM_TYPE _HRESULT_TYPEDEF_(0xc00d36c4)
#define MF_E_UNSUPPORTED_TIME_FORMAT _HRESULT_TYPEDEF_(0xc00d36c5)
#define MF_E_UNSUPPORTED_RATE _HRESULT_TYPEDEF_(0xc00d36d0)
#define MF_E_THINNING_UNSUPPORTED _HRESULT_TYPEDEF_(0xc00d36d1)
#define MF_E_REVERSE_UNSUPPORTED _HRESULT_TYPEDEF_(0xc00d36d2)
#define MF_E_NOT_FOUND _HRESULT_TYPEDEF_(0xc00d36d5)
// This and the next code tell two clashes on BeginGetEvent apart: here the pending request has the
// same callback but another state object, in the next one it belongs to a different callback.
#define MF_E_MULTIPLE_BEGIN _HRESULT_TYPEDEF_(0xc00d36d9)
#define MF_E_MULTIPLE_SUBSCRIBERS _HRESULT_TYPEDEF_(0xc00d36da)
#define MF_E_STATE_TRANSITION_PENDING _HRESULT_TYPEDEF_(0xc00d36dc)
#define MF_E_INVALID_POSITION _HRESULT_TYPEDEF_(0xc00d36e5)
// The expected answer when a getter of IMFAttributes asks for a key that is not set; callers with
// a fallback treat it as absence rather than as an error.
#define MF_E_ATTRIBUTENOTFOUND _HRESULT_TYPEDEF_(0xc00d36e6)
#define MF_E_OPERATION_CANCELLED _HRESULT_TYPEDEF_(0xc00d36ed)
#define MF_E_BYTESTREAM_NOT_SEEKABLE _HRESULT_TYPEDEF_(0xc00d36ee)
#define MF_E_CANNOT_CREATE_SINK _HRESULT_TYPEDEF_(0xc00d36fa)
#define MF_E_BYTESTREAM_UNKNOWN_LENGTH _HRESULT_TYPEDEF_(0xc00d36fb)
// What GetEvent gives for an empty queue when called with MF_EVENT_FLAG_NO_WAIT; without that flag
// the call blocks instead.
#define MF_E_NO_EVENTS_AVAILABLE _HRESULT_TYPEDEF_(0xc00d3e80)
#define MF_E_INVALID_STATE_TRANSITION _HRESULT_TYPEDEF_(0xc00d3e82)
#define MF_E_END_OF_STREAM _HRESULT_TYPEDEF_(0xc00d3e84)
// The answer of an object after its Shutdown. Callbacks can still arrive at that point, so code
// that re-arms BeginGetEvent has to expect it.
#define MF_E_SHUTDOWN _HRESULT_TYPEDEF_(0xc00d3e85)
#define MF_E_UNSUPPORTED_FORMAT _HRESULT_TYPEDEF_(0xc00d3e98)
#define MF_E_MEDIA_SOURCE_WRONGSTATE _HRESULT_TYPEDEF_(0xc00d3e9b)

// --- startup -----------------------------------------------------------------

#define MF_SDK_VERSION 0x0002
// Low half of the version word; the SDK number goes into the high half.
#define MF_API_VERSION 0x0070
// The shift binds tighter than the OR, so this is (0x0002 << 16) | 0x0070 = 0x00020070, the value
// to hand to MFStartup.
#define MF_VERSION (MF_SDK_VERSION << 16 | MF_API_VERSION)
#define MFSTARTUP_NOSOCKET 0x1
#define MFSTARTUP_LITE MFSTARTUP_NOSOCKET
// Zero, so it cannot be tested as a bit: a full start is the absence of MFSTARTUP_NOSOCKET.
#define MFSTARTUP_FULL 0

// --- GUIDs -------------------------------------------------------------------

TESSEL_GUID(IID_IMFAttributes, 0x2cd2d921, 0xc447, 0x44a7, 0xa1, 0x3c, 0x4a, 0xda, 0xbf, 0xc2, 0x47,
            0xe3);
// Interface identifiers are compared by value in QueryInterface, so one wrong digit makes a
// supported interface look unsupported. The arguments follow the GUID layout: one 32-bit field,
// two 16-bit fields, then eight single bytes.
TESSEL_GUID(IID_IMFMediaType, 0x44ae0fa8, 0xea31, 0x4109, 0x8d, 0x2e, 0x4c, 0xae, 0x49, 0x97, 0xc5,
            0x55);
TESSEL_GUID(IID_IMFStreamDescriptor, 0x56c03d9c, 0x9dbb, 0x45f5, 0xab, 0x4b, 0xd8, 0x0f, 0x47, 0xc0,
            0x59, 0x38);
TESSEL_GUID(IID_IMFPresentationDescriptor, 0x03cb2711, 0x24d7, 0x4db6, 0xa1, 0x7f, 0xf3, 0xa7, 0xa4,
            0x79, 0xa5, 0x36);
TESSEL_GUID(IID_IMFMediaEvent, 0xdf598932, 0xf10c, 0x4e39, 0xbb, 0xa2, 0xc3, 0x08, 0xf1, 0x01, 0xda,
            0xa3);
TESSEL_GUID(IID_IMFSample, 0xc40a00f2, 0xb93a, 0x4d80, 0xae, 0x8c, 0x5a, 0x1c, 0x63, 0x4f, 0x58,
            0xe4);
TESSEL_GUID(IID_IMFMediaBuffer, 0x045fa593, 0x8799, 0x42b8, 0xbc, 0x8d, 0x89, 0x68, 0xc6, 0x45,
            0x35, 0x07);
TESSEL_GUID(IID_IMFMediaTypeHandler, 0xe93dcf6c, 0x4b07, 0x4e1e, 0x81, 0x23, 0xaa, 0x16, 0xed, 0x6e,
            0xad, 0xf5);
// Sources and streams answer to this one too, since IMFMediaSource and IMFMediaStream derive from
// the generator; their QueryInterface has to accept the base identifier beside their own.
TESSEL_GUID(IID_IMFMediaEventGenerator, 0x2cd0bd52, 0xbcd5, 0x4b89, 0xb6, 0x2c, 0xea, 0xdc, 0x0c,
            0x03, 0x1e, 0x7d);
// Not interchangeable with the generator's identifier: the queue repeats some of its methods but
// does not derive from it.
TESSEL_GUID(IID_IMFMediaEventQueue, 0x36f846fc, 0x2256, 0x48b6, 0xb5, 0x8e, 0xe2, 0xb6, 0x38, 0x31,
            0x65, 0x81);
TESSEL_GUID(IID_IMFAsyncResult, 0xac6b7889, 0x0740, 0x4d51, 0x86, 0x19, 0x90, 0x59, 0x94, 0xa5,
            0x5c, 0xc6);
TESSEL_GUID(IID_IMFAsyncCallback, 0xa27003cf, 0x2354, 0x4f2a, 0x8d, 0x6a, 0xab, 0x7c, 0xff, 0x15,
            0x43, 0x7e);
TESSEL_GUID(IID_IMFByteStream, 0xad4c1b00, 0x4bf7, 0x422f, 0x91, 0x75, 0x75, 0x66, 0x93, 0xd9, 0x13,
            0x0d);
TESSEL_GUID(IID_IMFByteStreamBuffering, 0x6d66d782, 0x1d4f, 0x4db7, 0x8c, 0x63, 0xcb, 0x8c, 0x77,
            0xf1, 0xef, 0x5e);
TESSEL_GUID(IID_IMFMediaSource, 0x279a808d, 0xaec7, 0x40c8, 0x9c, 0x6b, 0xa6, 0xb4, 0x92, 0xc7,
            0x8a, 0x66);
TESSEL_GUID(IID_IMFMediaStream, 0xd182108f, 0x4ec6, 0x443f, 0xaa, 0x42, 0xa7, 0x11, 0x06, 0xec,
            0x82, 0x5f);
TESSEL_GUID(IID_IMFRateControl, 0x88ddcd21, 0x03c3, 0x4275, 0x91, 0xed, 0x55, 0xee, 0x39, 0x29,
            0x32, 0x8f);
TESSEL_GUID(IID_IMFRateSupport, 0x0a9ccdbc, 0xd797, 0x4563, 0x96, 0x67, 0x94, 0xec, 0x5d, 0x79,
            0x29, 0x2d);
TESSEL_GUID(IID_IMFGetService, 0xfa993888, 0x4383, 0x415a, 0xa9, 0x30, 0xdd, 0x47, 0x2a, 0x8c, 0xf6,
            0xf7);
TESSEL_GUID(IID_IMFByteStreamHandler, 0xbb420aa4, 0x765b, 0x4a1f, 0x91, 0xfe, 0xd6, 0xa8, 0xa1,
            0x43, 0x92, 0x4c);

// From here on the GUIDs are mostly attribute keys, not interface identifiers. A key fixes which
// typed getter fits: this one and the subtype hold a GUID, so GetUINT32 on them fails.
TESSEL_GUID(MF_MT_MAJOR_TYPE, 0x48eba18e, 0xf8c9, 0x4687, 0xbf, 0x11, 0x0a, 0x74, 0xc9, 0xf9, 0x6a,
            0x8f);
TESSEL_GUID(MF_MT_SUBTYPE, 0xf7e34c9a, 0x42e8, 0x4714, 0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35,
            0xe5);
TESSEL_GUID(MF_MT_ALL_SAMPLES_INDEPENDENT, 0xc9173739, 0x5e56, 0x461c, 0xb7, 0x13, 0x46, 0xfb, 0x99,
            0x5c, 0xb9, 0x5f);
TESSEL_GUID(MF_MT_COMPRESSED, 0x3afd0cee, 0x18f2, 0x4ba5, 0xa1, 0x10, 0x8b, 0xea, 0x50, 0x2e, 0x1f,
            0x92);
// Holds two 32-bit numbers in one UINT64, numerator in the high half; write and read it with the
// MFSetAttributeRatio and MFGetAttributeRatio helpers below.
TESSEL_GUID(MF_MT_FRAME_RATE, 0xc459a2e8, 0x3d2c, 0x4e44, 0xb1, 0x32, 0xfe, 0xe5, 0x15, 0x6c, 0x7b,
            0xb0);
// Packed like the frame rate, but as width (high half) and height (low half); MFSetAttributeSize
// keeps that order.
TESSEL_GUID(MF_MT_FRAME_SIZE, 0x1652c33d, 0xd6b2, 0x4012, 0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3,
            0x7d);
// A ratio of pixel width to height, not of the picture: 1:1 means square pixels whatever the frame
// size is.
TESSEL_GUID(MF_MT_PIXEL_ASPECT_RATIO, 0xc6376a1e, 0x8d0a, 0x4027, 0xbe, 0x45, 0x6d, 0x9a, 0x0a,
            0xd3, 0x9b, 0xb6);
TESSEL_GUID(MF_MT_AUDIO_NUM_CHANNELS, 0x37e48bf5, 0x645e, 0x4c5b, 0x89, 0xde, 0xad, 0xa9, 0xe2,
            0x9b, 0x69, 0x6a);
// The sample rate as a double, a separate key from the integer rate that follows. Setting one does
// not set the other, so a reader must know which it asks for.
TESSEL_GUID(MF_MT_AUDIO_FLOAT_SAMPLES_PER_SECOND, 0xfb3b724a, 0xcfb5, 0x4319, 0xae, 0xfe, 0x6e,
            0x42, 0xb2, 0x40, 0x61, 0x32);
TESSEL_GUID(MF_MT_AUDIO_SAMPLES_PER_SECOND, 0x5faeeae7, 0x0290, 0x4c31, 0x9e, 0x8a, 0xc5, 0x34,
            0xf6, 0x8d, 0x9d, 0xba);
TESSEL_GUID(MF_MT_AUDIO_BITS_PER_SAMPLE, 0xf2deb57f, 0x40fa, 0x4764, 0xaa, 0x33, 0xed, 0x4f, 0x2d,
            0x1f, 0xf6, 0x69);
TESSEL_GUID(MF_MT_AM_FORMAT_TYPE, 0x73d1072d, 0x1870, 0x4174, 0xa0, 0x63, 0x29, 0xff, 0x4f, 0xf6,
            0xc1, 0x1e);
// A blob whose layout depends on the subtype, so its size has to come from GetBlobSize and its
// bytes mean nothing without the subtype.
TESSEL_GUID(MF_MT_USER_DATA, 0xb6bc765f, 0x4c3b, 0x40a4, 0xbd, 0x51, 0x25, 0x35, 0xb6, 0x6f, 0xe0,
            0x9d);
TESSEL_GUID(MF_MT_INTERLACE_MODE, 0xe2724bb8, 0xe676, 0x4806, 0xb4, 0xb2, 0xa8, 0xd6, 0xef, 0xb4,
            0x4c, 0xcd);
TESSEL_GUID(MF_MT_TRANSFER_FUNCTION, 0x5fb0fce9, 0xbe5c, 0x4935, 0xa8, 0x11, 0xec, 0x83, 0x8f, 0x8e,
            0xed, 0x93);
TESSEL_GUID(MF_MT_VIDEO_PRIMARIES, 0xdbfbe4d7, 0x0740, 0x4ee0, 0x81, 0x92, 0x85, 0x0a, 0xb0, 0xe2,
            0x19, 0x35);
TESSEL_GUID(MF_MT_YUV_MATRIX, 0x3e23d450, 0x2c75, 0x4d25, 0xa0, 0x0e, 0xb9, 0x16, 0x70, 0xd1, 0x23,
            0x27);
TESSEL_GUID(MF_MT_VIDEO_NOMINAL_RANGE, 0xc21b8ee5, 0xb956, 0x4071, 0x8d, 0xaf, 0x32, 0x5e, 0xdf,
            0x5c, 0xab, 0x11);
TESSEL_GUID(MF_MT_MPEG2_PROFILE, 0xad76a80b, 0x2d5c, 0x4e0b, 0xb3, 0x75, 0x64, 0xe5, 0x20, 0x13,
            0x70, 0x36);
// Another name for the same key, not a second attribute: a value set under one name is read, and
// overwritten, under the other.
#define MF_MT_VIDEO_PROFILE MF_MT_MPEG2_PROFILE
// One bit per speaker position, so the number of set bits should agree with
// MF_MT_AUDIO_NUM_CHANNELS: a mask of 0x3 goes with two channels.
TESSEL_GUID(MF_MT_AUDIO_CHANNEL_MASK, 0x55fb5765, 0x644a, 0x4caf, 0x84, 0x79, 0x93, 0x89, 0x83,
            0xbb, 0x15, 0x88);
TESSEL_GUID(MF_MT_MAX_LUMINANCE_LEVEL, 0x50253128, 0xc110, 0x4de4, 0x98, 0xae, 0x46, 0xa3, 0x24,
            0xfa, 0xe6, 0xda);
TESSEL_GUID(MF_MT_MAX_FRAME_AVERAGE_LUMINANCE_LEVEL, 0x58d4bf57, 0x6f52, 0x4733, 0xa1, 0x95, 0xa9,
            0xe2, 0x9e, 0xcf, 0x9e, 0x27);
TESSEL_GUID(MF_MT_MAX_MASTERING_LUMINANCE, 0xd6c6b997, 0x272f, 0x4ca1, 0x8d, 0x00, 0x80, 0x42, 0x11,
            0x1a, 0x0f, 0xf6);
TESSEL_GUID(MF_MT_MIN_MASTERING_LUMINANCE, 0x839a4460, 0x4e7e, 0x4b4f, 0xae, 0x79, 0xcc, 0x08, 0x90,
            0x5c, 0x7b, 0x27);
// The MF_SD_ keys belong on a stream descriptor and the MF_PD_ keys on the presentation
// descriptor; set on the wrong object they are stored without complaint and not found by a reader.
TESSEL_GUID(MF_SD_LANGUAGE, 0x00af2180, 0xbdc2, 0x423c, 0xab, 0xca, 0xf5, 0x03, 0x59, 0x3b, 0xc1,
            0x21);
TESSEL_GUID(MF_SD_STREAM_NAME, 0x4f1b099d, 0xd314, 0x41e5, 0xa7, 0x81, 0x7f, 0xef, 0xaa, 0x4c, 0x50,
            0x1f);
TESSEL_GUID(MF_PD_MIME_TYPE, 0x6c990d37, 0xbb8e, 0x477a, 0x85, 0x98, 0x0d, 0x5d, 0x96, 0xfc, 0xd8,
            0x8a);
// The major types share their last three parts and differ in the first field alone, so a
// comparison has to include that field.
TESSEL_GUID(MFMediaType_Video, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b,
            0x71);
TESSEL_GUID(MFMediaType_Audio, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b,
            0x71);
// Key under which the token given to RequestSample travels back on the sample, so that the
// requester can match the delivery to its request.
TESSEL_GUID(MFSampleExtension_Token, 0x8294da66, 0xf328, 0x4805, 0xb5, 0x51, 0x00, 0xde, 0xb4, 0xc5,
            0x7a, 0x61);
// Differs from the discontinuity key below in the last digit of the first field (d8 against d9);
// take care when copying either.
TESSEL_GUID(MFSampleExtension_CleanPoint, 0x9cdf01d8, 0xa0f0, 0x43ba, 0xb0, 0x77, 0xea, 0xa0, 0x6c,
            0xbd, 0x72, 0x8a);
TESSEL_GUID(MFSampleExtension_Discontinuity, 0x9cdf01d9, 0xa0f0, 0x43ba, 0xb0, 0x77, 0xea, 0xa0,
            0x6c, 0xbd, 0x72, 0x8a);
// Duration in 100-nanosecond units, stored as a UINT64: 90 seconds is 900000000. A presentation of
// unknown length leaves the key out.
TESSEL_GUID(MF_PD_DURATION, 0x6c990d33, 0xbb8e, 0x477a, 0x85, 0x98, 0x0d, 0x5d, 0x96, 0xfc, 0xd8,
            0x8a);
TESSEL_GUID(MF_PD_TOTAL_FILE_SIZE, 0x6c990d34, 0xbb8e, 0x477a, 0x85, 0x98, 0x0d, 0x5d, 0x96, 0xfc,
            0xd8, 0x8a);
// Goes on the event, not on a descriptor: it carries the time at which a source really started
// when that differs from the one asked for.
TESSEL_GUID(MF_EVENT_SOURCE_ACTUAL_START, 0xa8cc55a9, 0x6b31, 0x419f, 0x84, 0x5d, 0xff, 0xb3, 0x51,
            0xa2, 0x43, 0x4b);
// Names a service rather than an interface: it is the first argument of IMFGetService::GetService,
// with IMFRateControl or IMFRateSupport as the interface wanted.
TESSEL_GUID(MF_RATE_CONTROL_SERVICE, 0x866fa297, 0xb802, 0x4bf8, 0x9d, 0xc9, 0x5e, 0x3b, 0x6a, 0x9f,
            0x53, 0xc9);

// --- enumerations and structures ---------------------------------------------

typedef LONGLONG MFTIME;
// A plain DWORD rather than the enumeration's own type, so its width in method signatures is fixed
// and values not listed below can pass through.
typedef DWORD MediaEventType;
// Unnamed on purpose of the typedef above: the constants convert to MediaEventType without a cast.
// The numbers have gaps, so they cannot index a table directly.
enum {
  MEUnknown = 0,
  MEError = 1,
  MENonFatalError = 3,
  // Source and stream events come in pairs with neighbouring numbers (201 and 202, 203 and 204,
  // 207 and 208, 209 and 210). The source's event goes out on the source's own queue, the stream's
  // on the stream's.
  MESourceStarted = 201,
  MEStreamStarted = 202,
  MESourceSeeked = 203,
  MEStreamSeeked = 204,
  // MENewStream announces a stream selected for the first time and MEUpdatedStream one that was
  // already known; in both cases the event's value is the stream object.
  MENewStream = 205,
  MEUpdatedStream = 206,
  MESourceStopped = 207,
  MEStreamStopped = 208,
  MESourcePaused = 209,
  MEStreamPaused = 210,
  // Sent by the source once its selected streams have sent MEEndOfStream, which has the higher
  // number although it comes first.
  MEEndOfPresentation = 211,
  MEEndOfStream = 212,
  MEMediaSample = 213,
  MEStreamTick = 214,
  MESourceRateChanged = 217,
};

// There is no value 1, so a range check from Unknown to the last member would let an undefined
// mode through.
typedef enum _MFVideoInterlaceMode {
  MFVideoInterlace_Unknown = 0,
  MFVideoInterlace_Progressive = 2,
  MFVideoInterlace_FieldInterleavedUpperFirst = 3,
  MFVideoInterlace_FieldInterleavedLowerFirst = 4,
  MFVideoInterlace_FieldSingleUpper = 5,
  MFVideoInterlace_FieldSingleLower = 6,
  MFVideoInterlace_MixedInterlaceOrProgressive = 7
} MFVideoInterlaceMode;

// These are the platform's own numbers, not the code points of video standards: BT.709 is 5 here,
// so a value read from a bitstream needs a mapping and not a cast.
typedef enum _MFVideoTransferFunction {
  MFVideoTransFunc_Unknown = 0,
  MFVideoTransFunc_10 = 1,
  MFVideoTransFunc_18 = 2,
  MFVideoTransFunc_20 = 3,
  MFVideoTransFunc_22 = 4,
  MFVideoTransFunc_709 = 5,
  MFVideoTransFunc_240M = 6,
  MFVideoTransFunc_sRGB = 7,
  MFVideoTransFunc_28 = 8,
  MFVideoTransFunc_Log_100 = 9,
  MFVideoTransFunc_Log_316 = 10,
  MFVideoTransFunc_709_sym = 11,
  MFVideoTransFunc_2020_const = 12,
  MFVideoTransFunc_2020 = 13,
  MFVideoTransFunc_26 = 14,
  MFVideoTransFunc_2084 = 15,
  MFVideoTransFunc_HLG = 16,
  MFVideoTransFunc_10_rel = 17
} MFVideoTransferFunction;

// Numbered apart from the transfer functions and matrices: BT.709 is 2 here, 5 as a transfer
// function and 1 as a matrix. Mixing the enumerations up compiles once the values are passed as
// UINT32.
typedef enum _MFVideoPrimaries {
  MFVideoPrimaries_Unknown = 0,
  MFVideoPrimaries_reserved = 1,
  MFVideoPrimaries_BT709 = 2,
  MFVideoPrimaries_BT470_2_SysM = 3,
  MFVideoPrimaries_BT470_2_SysBG = 4,
  MFVideoPrimaries_SMPTE170M = 5,
  MFVideoPrimaries_SMPTE240M = 6,
  MFVideoPrimaries_EBU3213 = 7,
  MFVideoPrimaries_SMPTE_C = 8,
  MFVideoPrimaries_BT2020 = 9,
  MFVideoPrimaries_XYZ = 10,
  MFVideoPrimaries_DCI_P3 = 11,
  MFVideoPrimaries_ACES = 12
} MFVideoPrimaries;

typedef enum _MFVideoTransferMatrix {
  MFVideoTransferMatrix_Unknown = 0,
  MFVideoTransferMatrix_BT709 = 1,
  MFVideoTransferMatrix_BT601 = 2,
  MFVideoTransferMatrix_SMPTE240M = 3,
  MFVideoTransferMatrix_BT2020_10 = 4,
  MFVideoTransferMatrix_BT2020_12 = 5
} MFVideoTransferMatrix;

// The names give the luma limits for 8-bit samples; deeper formats scale them, so 16 to 235
// becomes 64 to 940 at 10 bits.
typedef enum _MFNominalRange {
  MFNominalRange_Unknown = 0,
  MFNominalRange_0_255 = 1,
  MFNominalRange_16_235 = 2,
  MFNominalRange_48_208 = 3,
  MFNominalRange_64_127 = 4
} MFNominalRange;

// The members are the variant tags themselves, so an attribute type and the vt field of the
// PROPVARIANT that holds the item can be compared directly.
typedef enum _MF_ATTRIBUTE_TYPE {
  MF_ATTRIBUTE_UINT32 = VT_UI4,
  MF_ATTRIBUTE_UINT64 = VT_UI8,
  MF_ATTRIBUTE_DOUBLE = VT_R8,
  MF_ATTRIBUTE_GUID = VT_CLSID,
  MF_ATTRIBUTE_STRING = VT_LPWSTR,
  // A flag combined with an element type: a counted vector of bytes. Testing for VT_UI1 alone
  // would miss it.
  MF_ATTRIBUTE_BLOB = VT_VECTOR | VT_UI1,
  MF_ATTRIBUTE_IUNKNOWN = VT_UNKNOWN
} MF_ATTRIBUTE_TYPE;

// Says whose items Compare goes through. With items {A, B} here and {A} there, equal in A,
// THEIR_ITEMS matches, while OUR_ITEMS and ALL_ITEMS do not, because B is missing on the other
// side.
typedef enum _MF_ATTRIBUTES_MATCH_TYPE {
  MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0,
  MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,
  MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2,
  MF_ATTRIBUTES_MATCH_INTERSECTION = 3,
  MF_ATTRIBUTES_MATCH_SMALLER = 4
} MF_ATTRIBUTES_MATCH_TYPE;

// Bits that IMFMediaType::IsEqual sets for the aspects that agree. They are separate, so 0x3 means
// same major type and subtype but different format details.
#define MF_MEDIATYPE_EQUAL_MAJOR_TYPES 0x1
#define MF_MEDIATYPE_EQUAL_FORMAT_TYPES 0x2
#define MF_MEDIATYPE_EQUAL_FORMAT_DATA 0x4
#define MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA 0x8

typedef GUID AM_MEDIA_TYPE_REPRESENTATION;

// Passed in dwFlags of GetEvent; a value of 0 there means wait until an event arrives.
#define MF_EVENT_FLAG_NO_WAIT 0x00000001

// The two MFASYNC flags go out through pdwFlags of GetParameters, the queue numbers below through
// pdwQueue. Both sets use 1 and 2, so a swap is not caught by the compiler.
#define MFASYNC_FAST_IO_PROCESSING_CALLBACK 0x00000001
#define MFASYNC_SIGNAL_CALLBACK 0x00000002
// Queue numbers are alternatives, not bits: STANDARD | RT would give 3, which is the I/O queue.
#define MFASYNC_CALLBACK_QUEUE_UNDEFINED 0x00000000
#define MFASYNC_CALLBACK_QUEUE_STANDARD 0x00000001
#define MFASYNC_CALLBACK_QUEUE_RT 0x00000002
#define MFASYNC_CALLBACK_QUEUE_IO 0x00000003
#define MFASYNC_CALLBACK_QUEUE_TIMER 0x00000004
// Work items here can run side by side, so a callback that chose this queue needs its own locking;
// the order of submission is no order of execution.
#define MFASYNC_CALLBACK_QUEUE_MULTITHREADED 0x00000005
#define MFASYNC_CALLBACK_QUEUE_LONG_FUNCTION 0x00000007

// Capabilities are bits to be tested with &. A readable, seekable local stream reports at least
// 0x1 | 0x4 = 0x5, and an equality test against one flag would fail on it.
#define MFBYTESTREAM_IS_READABLE 0x00000001
#define MFBYTESTREAM_IS_WRITABLE 0x00000002
#define MFBYTESTREAM_IS_SEEKABLE 0x00000004
#define MFBYTESTREAM_IS_REMOTE 0x00000008
#define MFBYTESTREAM_IS_DIRECTORY 0x00000080
// Comes in addition to IS_SEEKABLE: seeking works but is costly, so a reader should prefer reading
// forward.
#define MFBYTESTREAM_HAS_SLOW_SEEK 0x00000100
#define MFBYTESTREAM_IS_PARTIALLY_DOWNLOADED 0x00000200
#define MFBYTESTREAM_SHARE_WRITE 0x00000400
#define MFBYTESTREAM_DOES_NOT_USE_NETWORK 0x00000800
// A flag for Seek, not a capability, though it has the same value as MFBYTESTREAM_IS_READABLE.
#define MFBYTESTREAM_SEEK_FLAG_CANCEL_PENDING_IO 0x00000001

// There is no origin for the end of the stream; a position counted from the end has to be worked
// out from GetLength first.
typedef enum _MFBYTESTREAM_SEEK_ORIGIN { msoBegin = 0, msoCurrent = 1 } MFBYTESTREAM_SEEK_ORIGIN;

// READWRITE is READ | WRITE (1 | 2 = 3), so the access asked for can be tested bit by bit.
typedef enum {
  MF_ACCESSMODE_READ = 1,
  MF_ACCESSMODE_WRITE = 2,
  MF_ACCESSMODE_READWRITE = 3
} MF_FILE_ACCESSMODE;
// Alternatives for a file that exists or not, not bits: RESET_IF_EXIST | FAIL_IF_EXIST would read
// as APPEND_IF_EXIST.
typedef enum {
  MF_OPENMODE_FAIL_IF_NOT_EXIST = 0,
  MF_OPENMODE_FAIL_IF_EXIST = 1,
  MF_OPENMODE_RESET_IF_EXIST = 2,
  MF_OPENMODE_APPEND_IF_EXIST = 3,
  MF_OPENMODE_DELETE_IF_EXIST = 4
} MF_FILE_OPENMODE;
typedef enum {
  MF_FILEFLAGS_NONE = 0x0,
  MF_FILEFLAGS_NOBUFFERING = 0x1,
  MF_FILEFLAGS_ALLOW_WRITE_SHARING = 0x2
} MF_FILE_FLAGS;

typedef struct _MF_LEAKY_BUCKET_PAIR {
  DWORD dwBitrate;
  DWORD msBufferWindow;
} MF_LEAKY_BUCKET_PAIR;

// Field order and types are part of the binary interface. The structure does not own prgBuckets;
// cBuckets says how many pairs it points to.
typedef struct _MFBYTESTREAM_BUFFERING_PARAMS {
  QWORD cbTotalFileSize;
  QWORD cbPlayableDataSize;
  MF_LEAKY_BUCKET_PAIR* prgBuckets;
  DWORD cBuckets;
  QWORD qwNetBufferingTime;
  QWORD qwExtraBufferingTimeDuringSeek;
  QWORD qwPlayDuration;
  float dRate;
} MFBYTESTREAM_BUFFERING_PARAMS;

// Bits returned by GetCharacteristics. They can change while a source lives, so a caller asks
// again instead of keeping an old answer; a source that can seek and pause reports 0x2 | 0x4 =
// 0x6.
typedef enum _MFMEDIASOURCE_CHARACTERISTICS {
  MFMEDIASOURCE_IS_LIVE = 0x1,
  MFMEDIASOURCE_CAN_SEEK = 0x2,
  MFMEDIASOURCE_CAN_PAUSE = 0x4,
  MFMEDIASOURCE_HAS_SLOW_SEEK = 0x8,
  MFMEDIASOURCE_HAS_MULTIPLE_PRESENTATIONS = 0x10,
  MFMEDIASOURCE_CAN_SKIPFORWARD = 0x20,
  MFMEDIASOURCE_CAN_SKIPBACKWARD = 0x40,
  MFMEDIASOURCE_DOES_NOT_USE_NETWORK = 0x80
} MFMEDIASOURCE_CHARACTERISTICS;

typedef enum _MFRATE_DIRECTION { MFRATE_FORWARD = 0, MFRATE_REVERSE = 1 } MFRATE_DIRECTION;

// The result of EndCreateObject, telling how the IUnknown handed back is to be queried. These are
// consecutive numbers, unlike the MF_RESOLUTION_ bits for the request.
typedef enum MF_OBJECT_TYPE {
  MF_OBJECT_MEDIASOURCE = 0,
  MF_OBJECT_BYTESTREAM = 1,
  MF_OBJECT_INVALID = 2
} MF_OBJECT_TYPE;

// Request bits for BeginCreateObject. The kind of object sits in the low bits and the access in
// the high half, so a media source opened for reading is 0x1 | 0x10000 = 0x10001.
enum {
  MF_RESOLUTION_MEDIASOURCE = 0x1,
  MF_RESOLUTION_BYTESTREAM = 0x2,
  MF_RESOLUTION_CONTENT_DOES_NOT_HAVE_TO_MATCH_EXTENSION_OR_MIME_TYPE = 0x10,
  // Changes ownership on failure: with it the byte stream stays open so that another handler can
  // be tried.
  MF_RESOLUTION_KEEP_BYTE_STREAM_ALIVE_ON_FAIL = 0x20,
  MF_RESOLUTION_READ = 0x10000,
  MF_RESOLUTION_WRITE = 0x20000
};

// --- interfaces --------------------------------------------------------------

struct IPropertyStore;

// The virtual methods form a table whose order is the binary contract, so nothing may be inserted,
// removed or reordered. Five interfaces below derive from this one, and a change here would shift
// their methods too.
struct IMFAttributes : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetItem(REFGUID guidKey, PROPVARIANT* pValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetItemType(REFGUID guidKey, MF_ATTRIBUTE_TYPE* pType) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareItem(REFGUID guidKey, REFPROPVARIANT Value,
                                                BOOL* pbResult) = 0;
  // The verdict goes to pbResult; the HRESULT says only whether the comparison could be made.
  virtual HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* pTheirs,
                                            MF_ATTRIBUTES_MATCH_TYPE MatchType, BOOL* pbResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID guidKey, UINT32* punValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID guidKey, UINT64* punValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDouble(REFGUID guidKey, double* pfValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGUID(REFGUID guidKey, GUID* pguidValue) = 0;
  // The length leaves out the terminating null, so the buffer for GetString needs one more
  // character: for a length of 5, pass cchBufSize of at least 6.
  virtual HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID guidKey, UINT32* pcchLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetString(REFGUID guidKey, LPWSTR pwszValue, UINT32 cchBufSize,
                                              UINT32* pcchLength) = 0;
  // The string is allocated for the caller, who frees it with CoTaskMemFree; the same holds for
  // GetAllocatedBlob.
  virtual HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID guidKey, LPWSTR* ppwszValue,
                                                       UINT32* pcchLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID guidKey, UINT32* pcbBlobSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBlob(REFGUID guidKey, UINT8* pBuf, UINT32 cbBufSize,
                                            UINT32* pcbBlobSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID guidKey, UINT8** ppBuf,
                                                     UINT32* pcbSize) = 0;
  // Asks the stored object for riid, so it can fail although the key is set. On success the caller
  // owns a reference and must release it.
  virtual HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID guidKey, REFIID riid, LPVOID* ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetItem(REFGUID guidKey, REFPROPVARIANT Value) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID guidKey) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteAllItems() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID guidKey, UINT32 unValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID guidKey, UINT64 unValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDouble(REFGUID guidKey, double fValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guidKey, REFGUID guidValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetString(REFGUID guidKey, LPCWSTR wszValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBlob(REFGUID guidKey, const UINT8* pBuf,
                                            UINT32 cbBufSize) = 0;
  // The store keeps a reference until the item is replaced or deleted; storing an object that in
  // turn holds this store makes a cycle that reference counting cannot free.
  virtual HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID guidKey, IUnknown* pUnknown) = 0;
  // Must be matched by UnlockStore on every path, or other threads stay shut out of the store.
  virtual HRESULT STDMETHODCALLTYPE LockStore() = 0;
  virtual HRESULT STDMETHODCALLTYPE UnlockStore() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCount(UINT32* pcItems) = 0;
  // Indexes run from 0 to the count minus 1 and shift when items change, so hold LockStore around
  // GetCount and the loop if other threads can write.
  virtual HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 unIndex, GUID* pguidKey,
                                                   PROPVARIANT* pValue) = 0;
  // Replaces the contents of pDest instead of merging into them; items that were set there
  // beforehand are lost.
  virtual HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* pDest) = 0;
};

// Adds no storage of its own to the contract: the type is described by attributes, so a media type
// can be filled with the inherited setters.
struct IMFMediaType : public IMFAttributes {
  virtual HRESULT STDMETHODCALLTYPE GetMajorType(GUID* pguidMajorType) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) = 0;
  // A partial match is S_FALSE, which SUCCEEDED() accepts. Compare with S_OK for full equality, or
  // look at the MF_MEDIATYPE_EQUAL_ bits in pdwFlags.
  virtual HRESULT STDMETHODCALLTYPE IsEqual(IMFMediaType* pIMediaType, DWORD* pdwFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRepresentation(GUID guidRepresentation,
                                                      LPVOID* ppvRepresentation) = 0;
  // Needs the same GUID as the GetRepresentation call that made the block, since the GUID tells
  // how to free it.
  virtual HRESULT STDMETHODCALLTYPE FreeRepresentation(GUID guidRepresentation,
                                                       LPVOID pvRepresentation) = 0;
};

struct IMFMediaTypeHandler : public IUnknown {
  // The second argument is optional and can receive a close match when the type is refused, so a
  // caller that passes it must release what comes back.
  virtual HRESULT STDMETHODCALLTYPE IsMediaTypeSupported(IMFMediaType* pMediaType,
                                                         IMFMediaType** ppMediaType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMediaTypeCount(DWORD* pdwTypeCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMediaTypeByIndex(DWORD dwIndex, IMFMediaType** ppType) = 0;
  // Chooses the format of the stream; done before the source is started, so that the samples that
  // follow are in that format.
  virtual HRESULT STDMETHODCALLTYPE SetCurrentMediaType(IMFMediaType* pMediaType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentMediaType(IMFMediaType** ppMediaType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMajorType(GUID* pguidMajorType) = 0;
};

struct IMFStreamDescriptor : public IMFAttributes {
  virtual HRESULT STDMETHODCALLTYPE GetStreamIdentifier(DWORD* pdwStreamIdentifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  GetMediaTypeHandler(IMFMediaTypeHandler** ppMediaTypeHandler) = 0;
};

// Streams are addressed by their index in the descriptor, not by the identifier from
// GetStreamIdentifier: a stream with identifier 7 may well be at index 0.
struct IMFPresentationDescriptor : public IMFAttributes {
  virtual HRESULT STDMETHODCALLTYPE GetStreamDescriptorCount(DWORD* pdwDescriptorCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamDescriptorByIndex(
      DWORD dwIndex, BOOL* pfSelected, IMFStreamDescriptor** ppDescriptor) = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectStream(DWORD dwDescriptorIndex) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeselectStream(DWORD dwDescriptorIndex) = 0;
  // A shallow copy: the selection belongs to the copy, but the stream descriptors are shared, so a
  // media type chosen through one is seen through the other.
  virtual HRESULT STDMETHODCALLTYPE Clone(IMFPresentationDescriptor** ppPresentationDescriptor) = 0;
};

struct IMFMediaEvent : public IMFAttributes {
  virtual HRESULT STDMETHODCALLTYPE GetType(MediaEventType* pmet) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetExtendedType(GUID* pguidExtendedType) = 0;
  // Two results: the return value tells whether the call worked, phrStatus whether the operation
  // that the event reports did. An MEError event gives S_OK and a failure in phrStatus.
  virtual HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* phrStatus) = 0;
  // The caller initialises the PROPVARIANT and clears it afterwards; the value may hold a
  // reference, as with MENewStream.
  virtual HRESULT STDMETHODCALLTYPE GetValue(PROPVARIANT* pvValue) = 0;
};

struct IMFMediaBuffer : public IUnknown {
  // The pointer is valid until the matching Unlock. Either length pointer may be null when the
  // caller does not need it.
  virtual HRESULT STDMETHODCALLTYPE Lock(BYTE** ppbBuffer, DWORD* pcbMaxLength,
                                         DWORD* pcbCurrentLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unlock() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* pcbCurrentLength) = 0;
  // Writing through Lock does not move the length: after copying 100 bytes into a fresh buffer the
  // length has to be set to 100, or readers see it as empty. It may not exceed the maximum length.
  virtual HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD cbCurrentLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcbMaxLength) = 0;
};

struct IMFSample : public IMFAttributes {
  virtual HRESULT STDMETHODCALLTYPE GetSampleFlags(DWORD* pdwSampleFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSampleFlags(DWORD dwSampleFlags) = 0;
  // Times and durations are in 100-nanosecond units, so 40 ms is 400000. Keep them signed, as a
  // time can be negative.
  virtual HRESULT STDMETHODCALLTYPE GetSampleTime(LONGLONG* phnsSampleTime) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSampleTime(LONGLONG hnsSampleTime) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSampleDuration(LONGLONG* phnsSampleDuration) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSampleDuration(LONGLONG hnsSampleDuration) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBufferCount(DWORD* pdwBufferCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBufferByIndex(DWORD dwIndex, IMFMediaBuffer** ppBuffer) = 0;
  // With several buffers this copies them into one new buffer that replaces them; with one it can
  // hand that buffer back. The caller gets a reference in either case.
  virtual HRESULT STDMETHODCALLTYPE ConvertToContiguousBuffer(IMFMediaBuffer** ppBuffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddBuffer(IMFMediaBuffer* pBuffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveBufferByIndex(DWORD dwIndex) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAllBuffers() = 0;
  // Adds up the current lengths, not the capacities, so it gives the room that CopyToBuffer needs
  // in its target.
  virtual HRESULT STDMETHODCALLTYPE GetTotalLength(DWORD* pcbTotalLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyToBuffer(IMFMediaBuffer* pBuffer) = 0;
};

struct IMFAsyncResult : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetState(IUnknown** ppunkState) = 0;
  // Returns the status of the operation itself instead of through a pointer, so a failure here is
  // the outcome of the operation and not of the call.
  virtual HRESULT STDMETHODCALLTYPE GetStatus() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetStatus(HRESULT hrStatus) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObject(IUnknown** ppObject) = 0;
  // The one method here that lends its pointer: the caller must not release it, and it is valid as
  // long as the result object holds the state.
  virtual IUnknown* STDMETHODCALLTYPE GetStateNoAddRef() = 0;
};

struct IMFAsyncCallback : public IUnknown {
  // May answer E_NOTIMPL, in which case the standard queue with default behaviour is used.
  virtual HRESULT STDMETHODCALLTYPE GetParameters(DWORD* pdwFlags, DWORD* pdwQueue) = 0;
  // Runs on a work-queue thread, so it should not block; it finishes the operation by passing this
  // result to the matching End method.
  virtual HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* pAsyncResult) = 0;
};

struct IMFMediaEventGenerator : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) = 0;
  // Asks for one event. A listener calls EndGetEvent in its callback and then BeginGetEvent again;
  // without the second step, no further events reach it.
  virtual HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* pCallback,
                                                  IUnknown* punkState) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* pResult,
                                                IMFMediaEvent** ppEvent) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType met, REFGUID guidExtendedType,
                                               HRESULT hrStatus, const PROPVARIANT* pvValue) = 0;
};

// Has the generator's event methods but does not derive from it. A source or stream typically owns
// one and forwards its generator methods to it, which spares it the waiting and callback logic.
struct IMFMediaEventQueue : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* pCallback,
                                                  IUnknown* punkState) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* pResult,
                                                IMFMediaEvent** ppEvent) = 0;
  // Takes a finished event, while the generator's method of this name takes its parts; those go to
  // QueueEventParamVar here.
  virtual HRESULT STDMETHODCALLTYPE QueueEvent(IMFMediaEvent* pEvent) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueueEventParamVar(MediaEventType met, REFGUID guidExtendedType,
                                                       HRESULT hrStatus,
                                                       const PROPVARIANT* pvValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueueEventParamUnk(MediaEventType met, REFGUID guidExtendedType,
                                                       HRESULT hrStatus, IUnknown* pUnk) = 0;
  // Needed before the last release: it drops the queued events and the pending callback, which may
  // hold a reference back to the owner and keep both alive.
  virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};

struct IMFByteStream : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* pdwCapabilities) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLength(QWORD* pqwLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetLength(QWORD qwLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPosition(QWORD* pqwPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCurrentPosition(QWORD qwPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsEndOfStream(BOOL* pfEndOfStream) = 0;
  virtual HRESULT STDMETHODCALLTYPE Read(BYTE* pb, ULONG cb, ULONG* pcbRead) = 0;
  // The buffer must stay valid and untouched until EndRead, because the data may be written there
  // from another thread after this call has returned.
  virtual HRESULT STDMETHODCALLTYPE BeginRead(BYTE* pb, ULONG cb, IMFAsyncCallback* pCallback,
                                              IUnknown* punkState) = 0;
  // May report fewer bytes than were asked for, so a reader that needs an exact amount loops; 0
  // bytes means the end of the stream.
  virtual HRESULT STDMETHODCALLTYPE EndRead(IMFAsyncResult* pResult, ULONG* pcbRead) = 0;
  virtual HRESULT STDMETHODCALLTYPE Write(const BYTE* pb, ULONG cb, ULONG* pcbWritten) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginWrite(const BYTE* pb, ULONG cb,
                                               IMFAsyncCallback* pCallback,
                                               IUnknown* punkState) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndWrite(IMFAsyncResult* pResult, ULONG* pcbWritten) = 0;
  // The offset is signed so that msoCurrent can step back: from position 100, an offset of -20
  // leads to 80.
  virtual HRESULT STDMETHODCALLTYPE Seek(MFBYTESTREAM_SEEK_ORIGIN SeekOrigin, LONGLONG llSeekOffset,
                                         DWORD dwSeekFlags, QWORD* pqwCurrentPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE Flush() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

struct IMFByteStreamBuffering : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetBufferingParams(MFBYTESTREAM_BUFFERING_PARAMS* pParams) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnableBuffering(BOOL fEnable) = 0;
  virtual HRESULT STDMETHODCALLTYPE StopBuffering() = 0;
};

// The generator's methods come first in the table and the source's own after them, so one object
// pointer serves as both.
struct IMFMediaSource : public IMFMediaEventGenerator {
  virtual HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* pdwCharacteristics) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  CreatePresentationDescriptor(IMFPresentationDescriptor** ppPresentationDescriptor) = 0;
  // Asynchronous: success means that the request was accepted, and the outcome arrives as an
  // event. A start position of type VT_EMPTY means go on from the current one, VT_I8 gives a time
  // in 100-nanosecond units.
  virtual HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor* pPresentationDescriptor,
                                          const GUID* pguidTimeFormat,
                                          const PROPVARIANT* pvarStartPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
  // Must be called by the owner before the last reference goes, as source, streams and queues
  // often refer to each other.
  virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};

struct IMFMediaStream : public IMFMediaEventGenerator {
  virtual HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** ppMediaSource) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  GetStreamDescriptor(IMFStreamDescriptor** ppStreamDescriptor) = 0;
  // One call asks for one sample, which arrives later as MEMediaSample. A token that is not null
  // goes onto that sample under MFSampleExtension_Token.
  virtual HRESULT STDMETHODCALLTYPE RequestSample(IUnknown* pToken) = 0;
};

struct IMFByteStreamHandler : public IUnknown {
  // The cookie is optional and is what CancelObjectCreation takes; a cancelled creation still ends
  // through the callback and EndCreateObject.
  virtual HRESULT STDMETHODCALLTYPE BeginCreateObject(IMFByteStream* pByteStream, LPCWSTR pwszURL,
                                                      DWORD dwFlags, IPropertyStore* pProps,
                                                      IUnknown** ppIUnknownCancelCookie,
                                                      IMFAsyncCallback* pCallback,
                                                      IUnknown* punkState) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndCreateObject(IMFAsyncResult* pResult,
                                                    MF_OBJECT_TYPE* pObjectType,
                                                    IUnknown** ppObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE CancelObjectCreation(IUnknown* pIUnknownCancelCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMaxNumberOfBytesRequiredForResolution(QWORD* pqwBytes) = 0;
};

struct IMFRateControl : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetRate(BOOL fThin, float flRate) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRate(BOOL* pfThin, float* pflRate) = 0;
};

struct IMFRateSupport : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetSlowestRate(MFRATE_DIRECTION eDirection, BOOL fThin,
                                                   float* pflRate) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFastestRate(MFRATE_DIRECTION eDirection, BOOL fThin,
                                                   float* pflRate) = 0;
  // The last argument is optional; when given it receives the nearest rate that can be played, so
  // a refused rate can be replaced without probing.
  virtual HRESULT STDMETHODCALLTYPE IsRateSupported(BOOL fThin, float flRate,
                                                    float* pflNearestSupportedRate) = 0;
};

// Unlike QueryInterface, the object returned may be a different one, so it need not lead back to
// the object that was asked.
struct IMFGetService : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetService(REFGUID guidService, REFIID riid,
                                               LPVOID* ppvObject) = 0;
};

// These lines tie each interface type to its identifier, so that code can get the one from the
// other. A new interface needs its line here as well as its GUID above; a mismatched pair would
// have a pointer used as the wrong type.
TESSEL_UUIDOF(IMFAttributes, IID_IMFAttributes);
TESSEL_UUIDOF(IMFMediaType, IID_IMFMediaType);
TESSEL_UUIDOF(IMFMediaTypeHandler, IID_IMFMediaTypeHandler);
TESSEL_UUIDOF(IMFStreamDescriptor, IID_IMFStreamDescriptor);
TESSEL_UUIDOF(IMFPresentationDescriptor, IID_IMFPresentationDescriptor);
TESSEL_UUIDOF(IMFMediaEvent, IID_IMFMediaEvent);
TESSEL_UUIDOF(IMFMediaBuffer, IID_IMFMediaBuffer);
TESSEL_UUIDOF(IMFSample, IID_IMFSample);
TESSEL_UUIDOF(IMFAsyncResult, IID_IMFAsyncResult);
TESSEL_UUIDOF(IMFAsyncCallback, IID_IMFAsyncCallback);
TESSEL_UUIDOF(IMFMediaEventGenerator, IID_IMFMediaEventGenerator);
TESSEL_UUIDOF(IMFMediaEventQueue, IID_IMFMediaEventQueue);
TESSEL_UUIDOF(IMFByteStream, IID_IMFByteStream);
TESSEL_UUIDOF(IMFByteStreamBuffering, IID_IMFByteStreamBuffering);
TESSEL_UUIDOF(IMFMediaSource, IID_IMFMediaSource);
TESSEL_UUIDOF(IMFMediaStream, IID_IMFMediaStream);
TESSEL_UUIDOF(IMFByteStreamHandler, IID_IMFByteStreamHandler);
TESSEL_UUIDOF(IMFRateControl, IID_IMFRateControl);
TESSEL_UUIDOF(IMFRateSupport, IID_IMFRateSupport);
TESSEL_UUIDOF(IMFGetService, IID_IMFGetService);

// --- functions ---------------------------------------------------------------

EXTERN_C HRESULT MFStartup(ULONG Version, DWORD dwFlags = MFSTARTUP_FULL);
// To be called once for each successful MFStartup, after the objects made in between have been
// shut down.
EXTERN_C HRESULT MFShutdown();
// The initial size is a hint for the allocation and no limit; more items can be set later.
EXTERN_C HRESULT MFCreateAttributes(IMFAttributes** ppMFAttributes, UINT32 cInitialSize);
EXTERN_C HRESULT MFCreateMediaType(IMFMediaType** ppMFType);
// cMediaTypes is the length of apMediaTypes, whose entries must be non-null. The types become
// those that the descriptor's handler lists by index.
EXTERN_C HRESULT MFCreateStreamDescriptor(DWORD dwStreamIdentifier, DWORD cMediaTypes,
                                          IMFMediaType** apMediaTypes,
                                          IMFStreamDescriptor** ppDescriptor);
EXTERN_C HRESULT
MFCreatePresentationDescriptor(DWORD cStreamDescriptors, IMFStreamDescriptor** apStreamDescriptors,
                               IMFPresentationDescriptor** ppPresentationDescriptor);
// A null pvValue makes an event without a value, whose GetValue gives VT_EMPTY.
EXTERN_C HRESULT MFCreateMediaEvent(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                    const PROPVARIANT* pvValue, IMFMediaEvent** ppEvent);
// A test can make this fail with E_OUTOFMEMORY through Fault::kEventQueue, so callers must cope
// without a queue.
EXTERN_C HRESULT MFCreateEventQueue(IMFMediaEventQueue** ppMediaEventQueue);
// The sample starts without buffers, time or duration. Fault::kSample covers its failure.
EXTERN_C HRESULT MFCreateSample(IMFSample** ppIMFSample);
// Sets the capacity; the current length starts at 0. Fault::kMemoryBuffer makes the n-th call
// fail, for instance FailNth(Fault::kMemoryBuffer, 2) lets one buffer through and refuses the
// next.
EXTERN_C HRESULT MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** ppBuffer);
// punkObject and punkState may be null. The result object only carries the operation's data;
// nothing runs until it goes to MFInvokeCallback.
EXTERN_C HRESULT MFCreateAsyncResult(IUnknown* punkObject, IMFAsyncCallback* pCallback,
                                     IUnknown* punkState, IMFAsyncResult** ppAsyncResult);
// Puts the callback on the work queue that its GetParameters names, so set the status on the
// result before this call.
EXTERN_C HRESULT MFInvokeCallback(IMFAsyncResult* pAsyncResult);
EXTERN_C HRESULT MFPutWorkItem(DWORD dwQueue, IMFAsyncCallback* pCallback, IUnknown* pState);
EXTERN_C HRESULT MFCreateFile(MF_FILE_ACCESSMODE AccessMode, MF_FILE_OPENMODE OpenMode,
                              MF_FILE_FLAGS fFlags, LPCWSTR pwszFileURL,
                              IMFByteStream** ppIByteStream);

// Packs two 32-bit values into one attribute with uh in the high half, so that a pair is stored
// and replaced in one step and no reader sees half of it.
inline HRESULT MFSetAttribute2UINT32asUINT64(IMFAttributes* pattr, REFGUID guid, UINT32 uh,
                                             UINT32 ul) {
  // The cast has to come before the shift, as shifting a 32-bit value by 32 is undefined. For 1920
  // and 1080 (0x780 and 0x438) the stored value is 0x0000078000000438.
  return pattr->SetUINT64(guid, (UINT64(uh) << 32) | ul);
}
// Undoes the packing above. Both output pointers are written whatever the result of the lookup, so
// neither may be null.
inline HRESULT MFGetAttribute2UINT32asUINT64(IMFAttributes* pattr, REFGUID guid, UINT32* puh,
                                             UINT32* pul) {
  // Starts at 0 so that the outputs are defined, as 0 and 0, when the lookup fails without writing
  // a value.
  UINT64 v = 0;
  // The result is kept rather than acted on here: the halves are split in either case, by shifting
  // for the high one and truncating for the low one.
  HRESULT hr = pattr->GetUINT64(guid, &v);
  *puh = UINT32(v >> 32);
  *pul = UINT32(v);
  // Callers must check this before they trust the outputs, since on failure a previous value in
  // *puh or *pul is gone.
  return hr;
}
// Fixes the order for sizes: width goes to the high half. Swapped arguments would compile and give
// a 1080 by 1920 picture.
inline HRESULT MFSetAttributeSize(IMFAttributes* pattr, REFGUID guid, UINT32 w, UINT32 h) {
  return MFSetAttribute2UINT32asUINT64(pattr, guid, w, h);
}
inline HRESULT MFGetAttributeSize(IMFAttributes* pattr, REFGUID guid, UINT32* w, UINT32* h) {
  return MFGetAttribute2UINT32asUINT64(pattr, guid, w, h);
}
// Numerator in the high half. For 30000/1001 (0x7530 and 0x3e9) the value is 0x00007530000003e9.
// The fraction is not reduced, so 60/2 and 30/1 are stored as different values and do not compare
// equal.
inline HRESULT MFSetAttributeRatio(IMFAttributes* pattr, REFGUID guid, UINT32 n, UINT32 d) {
  return MFSetAttribute2UINT32asUINT64(pattr, guid, n, d);
}
// A stored denominator of 0 comes back with a success code, so test *d as well as the result
// before dividing.
inline HRESULT MFGetAttributeRatio(IMFAttributes* pattr, REFGUID guid, UINT32* n, UINT32* d) {
  return MFGetAttribute2UINT32asUINT64(pattr, guid, n, d);
}
// Folds failures into the default: a missing key and a key of another type look the same to the
// caller. Use GetUINT32 directly where that difference matters.
inline UINT32 MFGetAttributeUINT32(IMFAttributes* pattr, REFGUID guid, UINT32 def) {
  UINT32 v = def;
  // Returns def itself on failure rather than v, so the outcome does not depend on what a failing
  // getter wrote to v.
  return SUCCEEDED(pattr->GetUINT32(guid, &v)) ? v : def;
}
// The 64-bit form of the helper above, not a wider reader: an item stored with SetUINT32 has
// another type, so asking for it here gives the default.
inline UINT64 MFGetAttributeUINT64(IMFAttributes* pattr, REFGUID guid, UINT64 def) {
  UINT64 v = def;
  return SUCCEEDED(pattr->GetUINT64(guid, &v)) ? v : def;
}

#endif  // PLATFORM_NATIVE_MF_HPP
