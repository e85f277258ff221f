// The one header through which the module, its tests and its tools reach
// Windows services. On Windows they are the system's own; elsewhere they come
// from our stand-in in platform/native/. No other file tests _WIN32.
#ifndef PLATFORM_PLATFORM_HPP
#define PLATFORM_PLATFORM_HPP

#ifdef _WIN32
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <objbase.h>
#include <process.h>
#include <propidl.h>
#include <shlwapi.h>
#include <vfwmsgs.h>
#include <windows.h>
#include <winver.h>

// What the mingw-w64 headers lack, declared from the documented interface.
inline constexpr GUID MF_PD_TOTAL_FILE_SIZE = {
    0x6c990d34, 0xbb8e, 0x477a, {0x85, 0x98, 0x0d, 0x5d, 0x96, 0xfc, 0xd8, 0x8a}};
inline constexpr GUID MF_PD_MIME_TYPE = {
    0x6c990d37, 0xbb8e, 0x477a, {0x85, 0x98, 0x0d, 0x5d, 0x96, 0xfc, 0xd8, 0x8a}};
inline constexpr GUID MF_MT_MAX_LUMINANCE_LEVEL = {
    0x50253128, 0xc110, 0x4de4, {0x98, 0xae, 0x46, 0xa3, 0x24, 0xfa, 0xe6, 0xda}};
inline constexpr GUID MF_MT_MAX_FRAME_AVERAGE_LUMINANCE_LEVEL = {
    0x58d4bf57, 0x6f52, 0x4733, {0xa1, 0x95, 0xa9, 0xe2, 0x9e, 0xcf, 0x9e, 0x27}};
inline constexpr GUID MF_MT_MAX_MASTERING_LUMINANCE = {
    0xd6c6b997, 0x272f, 0x4ca1, {0x8d, 0x00, 0x80, 0x42, 0x11, 0x1a, 0x0f, 0xf6}};
inline constexpr GUID MF_MT_MIN_MASTERING_LUMINANCE = {
    0x839a4460, 0x4e7e, 0x4b4f, {0xae, 0x79, 0xcc, 0x08, 0x90, 0x5c, 0x7b, 0x27}};
// The profile of a video type, whatever its codec: MPEG-2's identifier.
#ifndef MF_MT_VIDEO_PROFILE
#define MF_MT_VIDEO_PROFILE MF_MT_MPEG2_PROFILE
#endif
inline constexpr IID IID_IMFByteStreamHandler = {
    0xbb420aa4, 0x765b, 0x4a1f, {0x91, 0xfe, 0xd6, 0xa8, 0xa1, 0x43, 0x92, 0x4c}};

MIDL_INTERFACE("bb420aa4-765b-4a1f-91fe-d6a8a143924c")
IMFByteStreamHandler : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE BeginCreateObject(
      IMFByteStream * pByteStream, LPCWSTR pwszURL, DWORD dwFlags, IPropertyStore * pProps,
      IUnknown * *ppIUnknownCancelCookie, IMFAsyncCallback * pCallback, IUnknown * punkState) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndCreateObject(
      IMFAsyncResult * pResult, MF_OBJECT_TYPE * pObjectType, IUnknown * *ppObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE CancelObjectCreation(IUnknown * pIUnknownCancelCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMaxNumberOfBytesRequiredForResolution(QWORD * pqwBytes) = 0;
};
__CRT_UUID_DECL(IMFByteStreamHandler, 0xbb420aa4, 0x765b, 0x4a1f, 0x91, 0xfe, 0xd6, 0xa8, 0xa1,
                0x43, 0x92, 0x4c)
#else
#include "platform/native/native.hpp"
#endif

#endif  // PLATFORM_PLATFORM_HPP
