// Types, result codes, GUIDs, PROPVARIANT and the COM and shell helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tests/platform/helpers.hpp"

namespace {

using platformtest::Hex;

// LONG and its relatives must stay 32 bits even where the compiler's own long has 64, because
// structures built from them and HRESULT's sign bit depend on the width.
TEST(Types, WidthsFollowTheWindowsAbi) {
  EXPECT_EQ(sizeof(LONG), 4u);
  EXPECT_EQ(sizeof(ULONG), 4u);
  EXPECT_EQ(sizeof(DWORD), 4u);
  EXPECT_EQ(sizeof(HRESULT), 4u);
  EXPECT_EQ(sizeof(LONGLONG), 8u);
  EXPECT_EQ(sizeof(QWORD), 8u);
  // A GUID is 4 + 2 + 2 + 8 bytes, so there is no room for padding.
  EXPECT_EQ(sizeof(GUID), 16u);
  // Eight bytes of type and padding, then a union as wide as two pointers.
  EXPECT_EQ(sizeof(PROPVARIANT), 8 + 2 * sizeof(void*));
  // Thirteen 32-bit fields make 52 bytes, and the five of DLLVERSIONINFO make 20.
  EXPECT_EQ(sizeof(VS_FIXEDFILEINFO), 52u);
  EXPECT_EQ(sizeof(DLLVERSIONINFO), 20u);
  // DLLVERSIONINFO2 embeds the 20-byte structure, then adds a 4-byte flags field and a 64-bit
  // version. The version lands at offset 24, already a multiple of 8, so no padding appears: 20 +
  // 4 + 8 = 32.
  EXPECT_EQ(sizeof(DLLVERSIONINFO2), 32u);
}

// HRESULT is signed, so a failure code is a negative number: E_FAIL, 0x80004005, is -2147467259.
// The loop casts each value to unsigned before comparing it with the hexadecimal form.
TEST(Results, CodesHaveTheirDocumentedValues) {
  struct Case {
    const char* name;
    HRESULT value;
    // Unsigned, because literals from 0x80000000 up would be a narrowing error in a braced
    // initializer for a signed 32-bit field.
    uint32_t expected;
  } cases[] = {
      {"S_FALSE", S_FALSE, 1},
      {"E_NOTIMPL", E_NOTIMPL, 0x80004001},
      {"E_NOINTERFACE", E_NOINTERFACE, 0x80004002},
      {"E_POINTER", E_POINTER, 0x80004003},
      {"E_FAIL", E_FAIL, 0x80004005},
      {"E_OUTOFMEMORY", E_OUTOFMEMORY, 0x8007000E},
      {"E_INVALIDARG", E_INVALIDARG, 0x80070057},
      {"CLASS_E_NOAGGREGATION", CLASS_E_NOAGGREGATION, 0x80040110},
      {"CLASS_E_CLASSNOTAVAILABLE", CLASS_E_CLASSNOTAVAILABLE, 0x80040111},
      {"RPC_S_CALLPENDING", RPC_S_CALLPENDING, 0x80010115},
      {"VFW_E_WRONG_STATE", VFW_E_WRONG_STATE, 0x80040227},
      {"VFW_E_TIMEOUT", VFW_E_TIMEOUT, 0x8004022E},
      {"MF_E_SHUTDOWN", MF_E_SHUTDOWN, 0xC00D3E85},
      {"MF_E_UNEXPECTED", MF_E_UNEXPECTED, 0xC00D36BB},
      {"MF_E_INVALID_STATE_TRANSITION", MF_E_INVALID_STATE_TRANSITION, 0xC00D3E82},
      {"MF_E_THINNING_UNSUPPORTED", MF_E_THINNING_UNSUPPORTED, 0xC00D36D1},
      {"MF_E_REVERSE_UNSUPPORTED", MF_E_REVERSE_UNSUPPORTED, 0xC00D36D2},
      {"MF_E_INVALIDREQUEST", MF_E_INVALIDREQUEST, 0xC00D36B2},
      {"MF_E_UNSUPPORTED_TIME_FORMAT", MF_E_UNSUPPORTED_TIME_FORMAT, 0xC00D36C5},
      {"MF_E_UNSUPPORTED_SERVICE", MF_E_UNSUPPORTED_SERVICE, 0xC00D36BA},
      {"MF_E_UNSUPPORTED_RATE", MF_E_UNSUPPORTED_RATE, 0xC00D36D0},
      {"MF_E_OPERATION_CANCELLED", MF_E_OPERATION_CANCELLED, 0xC00D36ED},
      {"MF_E_MEDIA_SOURCE_WRONGSTATE", MF_E_MEDIA_SOURCE_WRONGSTATE, 0xC00D3E9B},
      {"MF_E_INVALID_FILE_FORMAT", MF_E_INVALID_FILE_FORMAT, 0xC00D36BE},
      {"MF_E_BYTESTREAM_UNKNOWN_LENGTH", MF_E_BYTESTREAM_UNKNOWN_LENGTH, 0xC00D36FB},
      {"MF_E_BYTESTREAM_NOT_SEEKABLE", MF_E_BYTESTREAM_NOT_SEEKABLE, 0xC00D36EE},
      {"MF_E_NO_EVENTS_AVAILABLE", MF_E_NO_EVENTS_AVAILABLE, 0xC00D3E80},
      {"MF_E_MULTIPLE_BEGIN", MF_E_MULTIPLE_BEGIN, 0xC00D36D9},
      {"MF_E_ATTRIBUTENOTFOUND", MF_E_ATTRIBUTENOTFOUND, 0xC00D36E6},
      {"MF_E_INVALIDTYPE", MF_E_INVALIDTYPE, 0xC00D36BD},
  };
  // The name is streamed so that a failure identifies its row, as every row shares this one line.
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(c.value), c.expected) << c.name;
}

// A positive Win32 code keeps its low 16 bits and gains the failure bit and facility 7, so 2
// becomes 0x80070002. Zero and negative values pass through unchanged, which keeps success a
// success and avoids wrapping an HRESULT twice.
TEST(Results, Win32ErrorsMapIntoFacility7) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), 0x80070002u);
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)), 0x80070008u);
  // ERROR_MORE_DATA is 234, or 0xEA, a code that fills more than one hexadecimal digit.
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_MORE_DATA)), 0x800700EAu);
  EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<LONG>(E_FAIL)), E_FAIL);  // already an HRESULT
  // HRESULT_CODE takes the low 16 bits back out: 5 becomes 0x80070005 and then 5 again.
  EXPECT_EQ(HRESULT_CODE(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), ERROR_ACCESS_DENIED);
  // SUCCEEDED tests only the sign, so S_FALSE, which is 1, counts as success although it differs
  // from S_OK.
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_FALSE(FAILED(S_OK));
}

// The constants come from the system headers in the Windows build, so the
// texts below tie the stand-in's values to them. (IID_IMFByteStreamHandler and
// MF_PD_TOTAL_FILE_SIZE are missing there and declared by the umbrella header
// in both builds alike, so a table entry for them would prove nothing.)
TEST(Guids, StringFormAndComparison) {
  struct Case {
    GUID guid;
    const wchar_t* text;
  } cases[] = {
      {GUID_NULL, L"{00000000-0000-0000-0000-000000000000}"},
      {IID_IUnknown, L"{00000000-0000-0000-C000-000000000046}"},
      {IID_IClassFactory, L"{00000001-0000-0000-C000-000000000046}"},
      {IID_IMFAttributes, L"{2CD2D921-C447-44A7-A13C-4ADABFC247E3}"},
      {IID_IMFMediaType, L"{44AE0FA8-EA31-4109-8D2E-4CAE4997C555}"},
      {IID_IMFStreamDescriptor, L"{56C03D9C-9DBB-45F5-AB4B-D80F47C05938}"},
      {IID_IMFPresentationDescriptor, L"{03CB2711-24D7-4DB6-A17F-F3A7A479A536}"},
      {IID_IMFMediaEvent, L"{DF598932-F10C-4E39-BBA2-C308F101DAA3}"},
      {IID_IMFSample, L"{C40A00F2-B93A-4D80-AE8C-5A1C634F58E4}"},
      {IID_IMFMediaBuffer, L"{045FA593-8799-42B8-BC8D-8968C6453507}"},
      {IID_IMFMediaTypeHandler, L"{E93DCF6C-4B07-4E1E-8123-AA16ED6EADF5}"},
      {IID_IMFMediaEventGenerator, L"{2CD0BD52-BCD5-4B89-B62C-EADC0C031E7D}"},
      {IID_IMFMediaEventQueue, L"{36F846FC-2256-48B6-B58E-E2B638316581}"},
      {IID_IMFAsyncResult, L"{AC6B7889-0740-4D51-8619-905994A55CC6}"},
      {IID_IMFAsyncCallback, L"{A27003CF-2354-4F2A-8D6A-AB7CFF15437E}"},
      {IID_IMFByteStream, L"{AD4C1B00-4BF7-422F-9175-756693D9130D}"},
      {IID_IMFByteStreamBuffering, L"{6D66D782-1D4F-4DB7-8C63-CB8C77F1EF5E}"},
      {IID_IMFMediaSource, L"{279A808D-AEC7-40C8-9C6B-A6B492C78A66}"},
      {IID_IMFMediaStream, L"{D182108F-4EC6-443F-AA42-A71106EC825F}"},
      {IID_IMFRateControl, L"{88DDCD21-03C3-4275-91ED-55EE3929328F}"},
      {IID_IMFRateSupport, L"{0A9CCDBC-D797-4563-9667-94EC5D79292D}"},
      {IID_IMFGetService, L"{FA993888-4383-415A-A930-DD472A8CF6F7}"},
      {MF_MT_MAJOR_TYPE, L"{48EBA18E-F8C9-4687-BF11-0A74C9F96A8F}"},
      {MF_MT_SUBTYPE, L"{F7E34C9A-42E8-4714-B74B-CB29D72C35E5}"},
      {MF_MT_ALL_SAMPLES_INDEPENDENT, L"{C9173739-5E56-461C-B713-46FB995CB95F}"},
      {MF_MT_COMPRESSED, L"{3AFD0CEE-18F2-4BA5-A110-8BEA502E1F92}"},
      {MF_MT_FRAME_RATE, L"{C459A2E8-3D2C-4E44-B132-FEE5156C7BB0}"},
      {MF_MT_FRAME_SIZE, L"{1652C33D-D6B2-4012-B834-72030849A37D}"},
      {MF_MT_PIXEL_ASPECT_RATIO, L"{C6376A1E-8D0A-4027-BE45-6D9A0AD39BB6}"},
      {MF_MT_AUDIO_NUM_CHANNELS, L"{37E48BF5-645E-4C5B-89DE-ADA9E29B696A}"},
      {MF_MT_AUDIO_FLOAT_SAMPLES_PER_SECOND, L"{FB3B724A-CFB5-4319-AEFE-6E42B2406132}"},
      {MF_MT_AUDIO_SAMPLES_PER_SECOND, L"{5FAEEAE7-0290-4C31-9E8A-C534F68D9DBA}"},
      {MF_MT_AUDIO_BITS_PER_SAMPLE, L"{F2DEB57F-40FA-4764-AA33-ED4F2D1FF669}"},
      {MF_MT_AM_FORMAT_TYPE, L"{73D1072D-1870-4174-A063-29FF4FF6C11E}"},
      {MF_MT_USER_DATA, L"{B6BC765F-4C3B-40A4-BD51-2535B66FE09D}"},
      {MFMediaType_Video, L"{73646976-0000-0010-8000-00AA00389B71}"},
      {MFMediaType_Audio, L"{73647561-0000-0010-8000-00AA00389B71}"},
      {MFSampleExtension_Token, L"{8294DA66-F328-4805-B551-00DEB4C57A61}"},
      {MFSampleExtension_CleanPoint, L"{9CDF01D8-A0F0-43BA-B077-EAA06CBD728A}"},
      {MFSampleExtension_Discontinuity, L"{9CDF01D9-A0F0-43BA-B077-EAA06CBD728A}"},
      {MF_PD_DURATION, L"{6C990D33-BB8E-477A-8598-0D5D96FCD88A}"},
      {MF_EVENT_SOURCE_ACTUAL_START, L"{A8CC55A9-6B31-419F-845D-FFB351A2434B}"},
      {MF_RATE_CONTROL_SERVICE, L"{866FA297-B802-4BF8-9DC9-5E3B6A9F53C9}"},
  };
  for (const auto& c : cases) {
    WCHAR buf[40] = {};
    // The result counts characters including the terminator: 32 digits, 4 hyphens and 2 braces
    // make 38, plus the null makes 39. The text comes out in upper case, so the table must be
    // upper case too.
    EXPECT_EQ(StringFromGUID2(c.guid, buf, 40), 39);
    EXPECT_EQ(std::wstring(buf), std::wstring(c.text));
  }
  // Room for the 38 visible characters but not for the null, which must give 0 rather than a
  // truncated string.
  WCHAR small[38];
  EXPECT_EQ(StringFromGUID2(IID_IUnknown, small, 38), 0) << "one character short";
  EXPECT_TRUE(IsEqualGUID(IID_IUnknown, IID_IUnknown));
  EXPECT_FALSE(IsEqualGUID(IID_IUnknown, IID_IClassFactory));
  GUID g = MF_PD_DURATION;
  // Flips the lowest bit of the last byte, so a comparison that stopped before the sixteenth byte
  // would still report equality. Only the local copy changes.
  g.Data4[7] ^= 1;
  EXPECT_FALSE(IsEqualGUID(g, MF_PD_DURATION));
}

TEST(Guids, UuidOfAndIidPpvArgs) {
  EXPECT_TRUE(IsEqualGUID(__uuidof(IMFMediaSource), IID_IMFMediaSource));
  EXPECT_TRUE(IsEqualGUID(__uuidof(IClassFactory), IID_IClassFactory));
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  {
    // The inner block ends the lifetime of these Com objects before MFShutdown runs.
    Com<IMFMediaType> type;
    ASSERT_EQ(MFCreateMediaType(type.Receive()), S_OK);
    EXPECT_TRUE(IsEqualGUID(__uuidof(*type.get()), IID_IMFMediaType)) << "of an expression";
    Com<IMFAttributes> attributes;
    // IID_PPV_ARGS derives both the interface ID and the void** from one typed pointer, so the two
    // cannot disagree.
    EXPECT_EQ(type->QueryInterface(IID_PPV_ARGS(attributes.Receive())), S_OK);
    // IMFMediaType derives from IMFAttributes, so both interfaces are expected at the same
    // address.
    EXPECT_EQ(static_cast<void*>(attributes.get()), static_cast<void*>(type.get()));
    Com<IMFMediaSource> notOne;
    EXPECT_EQ(type->QueryInterface(IID_PPV_ARGS(notOne.Receive())), E_NOINTERFACE);
    // A refused QueryInterface has to leave the output pointer null.
    EXPECT_EQ(notOne.get(), nullptr);
  }
  MFShutdown();
}

TEST(Strings, CaseInsensitiveComparison) {
  EXPECT_EQ(_stricmp("V_VP8", "v_vp8"), 0);
  // With case folded, the strings first differ at the last letter, s before z. Only the sign of
  // the result is checked, not its size.
  EXPECT_LT(_stricmp("A_VORBIS", "a_vorbiz"), 0);
  EXPECT_GT(_stricmp("b", "A"), 0);
  EXPECT_EQ(_wcsicmp(L".WebM", L".webm"), 0);
  EXPECT_NE(_wcsicmp(L"video/webm", L"audio/webm"), 0);
  // ARRAYSIZE counts the terminating null: three letters give 4.
  EXPECT_EQ(ARRAYSIZE(L"abc"), 4u);
}

TEST(Strings, SHStrDupWCopiesIntoTaskMemory) {
  LPWSTR copy = nullptr;
  ASSERT_EQ(SHStrDupW(L"Tessel", &copy), S_OK);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::wstring(copy), L"Tessel");
  // The copy belongs to the caller and has to go back to the COM task allocator, not to free or
  // delete.
  CoTaskMemFree(copy);
  // A non-null marker that is never dereferenced: the null check below passes only if the failing
  // call itself cleared the output.
  copy = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(SHStrDupW(nullptr, &copy), E_OUTOFMEMORY);
  EXPECT_EQ(copy, nullptr);
}

TEST(Memory, CoTaskMemRoundTrip) {
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(64));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 64);
  // Growing the block may move it, so the old pointer must not be used after this call.
  p = static_cast<BYTE*>(CoTaskMemRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  // The last of the original 64 bytes, showing that the contents survived the growth to their end.
  EXPECT_EQ(p[63], 0xAB);
  CoTaskMemFree(p);
  // Freeing null is allowed and does nothing.
  CoTaskMemFree(nullptr);
}

TEST(PropVariant, CopyIsDeepAndClearReleases) {
  platformtest::Token token;
  PROPVARIANT src, dst;
  PropVariantInit(&src);
  src.vt = VT_UNKNOWN;
  // src borrows the token without taking a reference, so it must never be cleared. The copy adds
  // its own reference, raising the count from 1 to 2, and clearing dst gives back just that one.
  src.punkVal = &token;
  ASSERT_EQ(PropVariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(token.refs(), 2u);
  EXPECT_EQ(PropVariantClear(&dst), S_OK);
  EXPECT_EQ(dst.vt, VT_EMPTY);
  EXPECT_EQ(token.refs(), 1u);

  // Init only resets the fields and releases nothing, which suits src because it owns nothing.
  PropVariantInit(&src);
  src.vt = VT_LPWSTR;
  WCHAR text[] = L"event message";
  // The string is an array on the stack, so PropVariantClear on src would hand a stack address to
  // the task allocator. Only dst, which has its own allocation, is cleared.
  src.pwszVal = text;
  ASSERT_EQ(PropVariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.pwszVal, text);
  EXPECT_EQ(std::wstring(dst.pwszVal), text);
  EXPECT_EQ(PropVariantClear(&dst), S_OK);

  struct Scalar {
    VARTYPE vt;
    LONGLONG bits;
  } scalars[] = {{VT_EMPTY, 0}, {VT_I8, -123456789012345LL}, {VT_UI8, 42}, {VT_UI4, 7}};
  // Each value is written and read through the 64-bit member whatever its type, so the whole eight
  // bytes must be copied. The negative VT_I8 value needs more than 32 bits, so a truncated copy
  // would show.
  for (const auto& s : scalars) {
    PropVariantInit(&src);
    src.vt = s.vt;
    src.hVal.QuadPart = s.bits;
    ASSERT_EQ(PropVariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(dst.vt, s.vt);
    EXPECT_EQ(dst.hVal.QuadPart, s.bits);
    EXPECT_EQ(PropVariantClear(&dst), S_OK);
  }
  PropVariantInit(&src);
  src.vt = VT_R4;
  src.fltVal = 1.5f;
  ASSERT_EQ(PropVariantCopy(&dst, &src), S_OK);
  // 1.5 is exact in binary floating point, so plain equality is sound.
  EXPECT_EQ(dst.fltVal, 1.5f);
}

// Each pass adds two and takes one away, a net gain of one: 4 threads times 10000 passes give
// 40000. A single lost update would change the total.
TEST(Interlocked, ConcurrentIncrementsAndDecrementsBalance) {
  LONG count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&count] {
      for (int i = 0; i < 10000; ++i) {
        InterlockedIncrement(&count);
        InterlockedIncrement(&count);
        InterlockedDecrement(&count);
      }
    });
  }
  // Joining comes before the plain read of count, which would otherwise race with the threads that
  // hold it by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 40000);
  // Increment and decrement return the new value, whereas the two exchange calls return the value
  // from before.
  EXPECT_EQ(InterlockedIncrement(&count), 40001);
  EXPECT_EQ(InterlockedDecrement(&count), 40000);
  EXPECT_EQ(InterlockedExchange(&count, 5), 40000);
  // The new value comes before the comparand: count is 5, not 4, so 9 is not stored. The next call
  // compares with 5 and stores it.
  EXPECT_EQ(InterlockedCompareExchange(&count, 9, 4), 5) << "no exchange when unequal";
  EXPECT_EQ(InterlockedCompareExchange(&count, 9, 5), 5);
  EXPECT_EQ(count, 9);
}

}  // namespace
