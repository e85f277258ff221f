// Media Foundation data objects: attribute stores behind media types and
// descriptors, media type handlers, presentation descriptors, media events,
// samples and memory buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/platform/helpers.hpp"

namespace {

using platformtest::MfTest;

// Drives the Media Foundation data objects through their COM interfaces: state goes in through one
// method and comes back through another, beside the calls that must be refused. Objects come from
// the MFCreate functions and live in Com holders, so leaving a scope releases them. The test
// bodies assert each creation, because the following lines dereference the new object. No object
// is shared between tests, but order matters inside one, since later checks build on counts,
// selections and lengths left by earlier steps.
class Attributes : public MfTest {};

TEST_F(Attributes, TypedValuesRoundTripAndMismatchesAreRefused) {
  Com<IMFMediaType> t;
  ASSERT_EQ(MFCreateMediaType(t.Receive()), S_OK);
  // The store does not tie a key to its documented type. MF_PD_DURATION holds a string here and a
  // UINT64 in the presentation descriptor test. What matters is that the six keys differ, since
  // the item count below depends on it.
  const GUID kUint32 = MF_MT_COMPRESSED, kUint64 = MF_MT_FRAME_SIZE,
             kDouble = MF_MT_AUDIO_FLOAT_SAMPLES_PER_SECOND, kGuid = MF_MT_MAJOR_TYPE,
             kBlob = MF_MT_USER_DATA, kString = MF_PD_DURATION;
  // The zero in the middle shows that a blob is measured by its size and not ended by a zero byte.
  const UINT8 blob[] = {1, 2, 3, 0, 5};
  ASSERT_EQ(t->SetUINT32(kUint32, 1), S_OK);
  // A frame size is one UINT64 with the width in the high 32 bits and the height in the low 32.
  // MFGetAttributeSize splits this value back into 640 and 360.
  ASSERT_EQ(t->SetUINT64(kUint64, (UINT64(640) << 32) | 360), S_OK);
  ASSERT_EQ(t->SetDouble(kDouble, 44100.5), S_OK);
  ASSERT_EQ(t->SetGUID(kGuid, MFMediaType_Audio), S_OK);
  ASSERT_EQ(t->SetBlob(kBlob, blob, sizeof blob), S_OK);
  ASSERT_EQ(t->SetString(kString, L"text"), S_OK);

  UINT32 u32 = 0;
  UINT64 u64 = 0;
  double d = 0;
  GUID g = GUID_NULL;
  EXPECT_EQ(t->GetUINT32(kUint32, &u32), S_OK);
  EXPECT_EQ(u32, 1u);
  EXPECT_EQ(t->GetUINT64(kUint64, &u64), S_OK);
  EXPECT_EQ(u64, (UINT64(640) << 32) | 360);
  UINT32 w = 0, h = 0;
  EXPECT_EQ(MFGetAttributeSize(t.get(), kUint64, &w, &h), S_OK);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 360u);
  EXPECT_EQ(t->GetDouble(kDouble, &d), S_OK);
  // 44100.5 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(d, 44100.5);
  EXPECT_EQ(t->GetGUID(kGuid, &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, MFMediaType_Audio));
  UINT32 size = 0;
  EXPECT_EQ(t->GetBlobSize(kBlob, &size), S_OK);
  EXPECT_EQ(size, sizeof blob);
  UINT8 out[8] = {};
  EXPECT_EQ(t->GetBlob(kBlob, out, sizeof out, &size), S_OK);
  EXPECT_EQ(std::memcmp(out, blob, sizeof blob), 0);
  // Two bytes cannot take the five stored ones, and the call must fail instead of returning a
  // shortened blob.
  EXPECT_NE(t->GetBlob(kBlob, out, 2, &size), S_OK) << "buffer too small";
  UINT32 len = 0;
  EXPECT_EQ(t->GetStringLength(kString, &len), S_OK);
  // The length counts characters without the terminator, so a caller needs room for len + 1.
  EXPECT_EQ(len, 4u);

  // The getters run while this array is being filled, and the loop below only compares the stored
  // results. Each asks for an existing key with the wrong type, and none may convert the value.
  struct Mismatch {
    const char* what;
    HRESULT hr;
  } mismatches[] = {
      {"UINT32 of a UINT64", t->GetUINT32(kUint64, &u32)},
      {"UINT64 of a UINT32", t->GetUINT64(kUint32, &u64)},
      {"double of a GUID", t->GetDouble(kGuid, &d)},
      {"GUID of a blob", t->GetGUID(kBlob, &g)},
      {"blob size of a string", t->GetBlobSize(kString, &size)},
  };
  for (const auto& m : mismatches) EXPECT_EQ(m.hr, MF_E_INVALIDTYPE) << m.what;
  // A key that was never set has its own error, distinct from that of a wrong type.
  EXPECT_EQ(t->GetUINT32(MF_MT_SUBTYPE, &u32), MF_E_ATTRIBUTENOTFOUND);

  UINT32 count = 0;
  EXPECT_EQ(t->GetCount(&count), S_OK);
  // Six keys were set, and the refused reads added nothing.
  EXPECT_EQ(count, 6u);
  ASSERT_EQ(t->SetUINT32(kUint32, 0), S_OK);  // replaced, not added
  EXPECT_EQ(t->GetCount(&count), S_OK);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(t->DeleteItem(kUint32), S_OK);
  // Deleting removes the item altogether: the read reports a missing key, not the 0 stored just
  // before.
  EXPECT_EQ(t->GetUINT32(kUint32, &u32), MF_E_ATTRIBUTENOTFOUND);
}

TEST_F(Attributes, UnknownValuesHoldAReference) {
  // Declared outside the block so that it outlives the sample and its count can still be read
  // afterwards.
  platformtest::Token token;
  {
    Com<IMFSample> s;
    ASSERT_EQ(MFCreateSample(s.Receive()), S_OK);
    ASSERT_EQ(s->SetUnknown(MFSampleExtension_Token, &token), S_OK);
    // One reference is the token's own and one the sample's. This has to be checked before
    // GetUnknown, which hands out a further one.
    EXPECT_EQ(token.refs(), 2u);
    Com<IUnknown> back;
    EXPECT_EQ(s->GetUnknown(MFSampleExtension_Token, IID_IUnknown, back.ReceiveVoid()), S_OK);
    EXPECT_EQ(back.get(), static_cast<IUnknown*>(&token));
  }
  // At the end of the block back lets go first, then the sample drops its stored reference, which
  // leaves the token's own.
  EXPECT_EQ(token.refs(), 1u) << "released with the sample";
}

TEST_F(Attributes, CopyAllItemsAndCompare) {
  Com<IMFMediaType> a, b;
  ASSERT_EQ(MFCreateMediaType(a.Receive()), S_OK);
  ASSERT_EQ(MFCreateMediaType(b.Receive()), S_OK);
  a->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  a->SetUINT32(MF_MT_COMPRESSED, 1);
  // A key that a does not have. If copying merged the two stores, b would end with three items
  // instead of two.
  b->SetUINT32(MF_MT_FRAME_RATE, 3);
  ASSERT_EQ(a->CopyAllItems(b.get()), S_OK);
  UINT32 count = 0;
  b->GetCount(&count);
  EXPECT_EQ(count, 2u) << "the destination's own items are replaced";
  BOOL same = FALSE;
  EXPECT_EQ(a->Compare(b.get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
  EXPECT_TRUE(same);
  // The keys and the count stay equal and only one value goes from 1 to 0, so the answer has to
  // come from comparing values. A difference is reported through same, while Compare itself still
  // succeeds.
  b->SetUINT32(MF_MT_COMPRESSED, 0);
  EXPECT_EQ(a->Compare(b.get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
  EXPECT_FALSE(same);
}

TEST_F(Attributes, MediaTypeMajorTypeAndCompression) {
  Com<IMFMediaType> t;
  ASSERT_EQ(MFCreateMediaType(t.Receive()), S_OK);
  GUID major;
  // The major type is read from the attribute store, so a new type reports the missing attribute.
  EXPECT_EQ(t->GetMajorType(&major), MF_E_ATTRIBUTENOTFOUND);
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  EXPECT_EQ(t->GetMajorType(&major), S_OK);
  EXPECT_TRUE(IsEqualGUID(major, MFMediaType_Video));
  BOOL compressed = FALSE;
  // The answer follows MF_MT_ALL_SAMPLES_INDEPENDENT. While that is absent the type counts as
  // compressed, and setting it to 1 below turns the answer round.
  EXPECT_EQ(t->IsCompressedFormat(&compressed), S_OK);
  EXPECT_TRUE(compressed) << "not all samples independent";
  t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  EXPECT_EQ(t->IsCompressedFormat(&compressed), S_OK);
  EXPECT_FALSE(compressed);
}

// Adds a maker of one-type streams for tests that need several descriptors.
class Descriptors : public MfTest {
 protected:
  // The local holder lets go of the media type on return, so the descriptor has to keep its own
  // reference. The checks are EXPECT because ASSERT can only be used in functions that return
  // void.
  Com<IMFStreamDescriptor> MakeStream(DWORD id, const GUID& major) {
    Com<IMFMediaType> t;
    EXPECT_EQ(MFCreateMediaType(t.Receive()), S_OK);
    t->SetGUID(MF_MT_MAJOR_TYPE, major);
    IMFMediaType* types[] = {t.get()};
    Com<IMFStreamDescriptor> sd;
    EXPECT_EQ(MFCreateStreamDescriptor(id, 1, types, sd.Receive()), S_OK);
    return sd;
  }
};

TEST_F(Descriptors, StreamDescriptorIdentifierAndTypeHandler) {
  Com<IMFMediaType> t;
  ASSERT_EQ(MFCreateMediaType(t.Receive()), S_OK);
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  IMFMediaType* types[] = {t.get()};
  Com<IMFStreamDescriptor> sd;
  ASSERT_EQ(MFCreateStreamDescriptor(7, 1, types, sd.Receive()), S_OK);
  DWORD id = 0;
  EXPECT_EQ(sd->GetStreamIdentifier(&id), S_OK);
  EXPECT_EQ(id, 7u);
  Com<IMFMediaTypeHandler> h;
  ASSERT_EQ(sd->GetMediaTypeHandler(h.Receive()), S_OK);
  DWORD count = 0;
  EXPECT_EQ(h->GetMediaTypeCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  Com<IMFMediaType> got;
  EXPECT_EQ(h->GetMediaTypeByIndex(0, got.Receive()), S_OK);
  // The handler gives back the very object passed in, not an equal copy.
  EXPECT_EQ(got.get(), t.get());
  EXPECT_EQ(h->GetMediaTypeByIndex(1, got.Receive()), MF_E_NO_MORE_TYPES);
  // Being in the list does not make a type current. Until SetCurrentMediaType is called there is
  // none, even with a single candidate.
  EXPECT_EQ(h->GetCurrentMediaType(got.Receive()), MF_E_NOT_INITIALIZED);
  ASSERT_EQ(h->SetCurrentMediaType(t.get()), S_OK);
  EXPECT_EQ(h->GetCurrentMediaType(got.Receive()), S_OK);
  EXPECT_EQ(got.get(), t.get());
  GUID major;
  EXPECT_EQ(h->GetMajorType(&major), S_OK);
  EXPECT_TRUE(IsEqualGUID(major, MFMediaType_Video));
  // A second request for the handler must show the current type set through the first one.
  Com<IMFMediaTypeHandler> again;
  ASSERT_EQ(sd->GetMediaTypeHandler(again.Receive()), S_OK);
  EXPECT_EQ(again->GetCurrentMediaType(got.Receive()), S_OK)
      << "the handler's state is the descriptor's";
}

TEST_F(Descriptors, PresentationDescriptorSelectionAndClone) {
  Com<IMFStreamDescriptor> video = MakeStream(1, MFMediaType_Video);
  Com<IMFStreamDescriptor> audio = MakeStream(2, MFMediaType_Audio);
  // The order here fixes the stream indexes: video is 0 and audio is 1. The loop below compares
  // against the same array.
  IMFStreamDescriptor* sds[] = {video.get(), audio.get()};
  Com<IMFPresentationDescriptor> pd;
  ASSERT_EQ(MFCreatePresentationDescriptor(2, sds, pd.Receive()), S_OK);
  DWORD count = 0;
  EXPECT_EQ(pd->GetStreamDescriptorCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  BOOL selected = TRUE;
  Com<IMFStreamDescriptor> sd;
  for (DWORD i = 0; i < 2; ++i) {
    ASSERT_EQ(pd->GetStreamDescriptorByIndex(i, &selected, sd.Receive()), S_OK);
    EXPECT_FALSE(selected) << "streams start deselected";
    EXPECT_EQ(sd.get(), sds[i]);
  }
  EXPECT_EQ(pd->GetStreamDescriptorByIndex(2, &selected, sd.Receive()), E_INVALIDARG);
  // Selection goes by index, not by stream identifier. Index 1 is the audio stream, whose
  // identifier is 2, so selecting 2 fails although a stream with that identifier exists.
  EXPECT_EQ(pd->SelectStream(1), S_OK);
  EXPECT_EQ(pd->SelectStream(2), E_INVALIDARG);
  EXPECT_EQ(pd->DeselectStream(5), E_INVALIDARG);
  ASSERT_EQ(pd->SetUINT64(MF_PD_DURATION, 12345), S_OK);

  Com<IMFPresentationDescriptor> clone;
  ASSERT_EQ(pd->Clone(clone.Receive()), S_OK);
  // The original changes after the clone was taken. The clone must still report the stream as
  // selected, and the last check shows that the original does not.
  pd->DeselectStream(1);
  ASSERT_EQ(clone->GetStreamDescriptorByIndex(1, &selected, sd.Receive()), S_OK);
  EXPECT_TRUE(selected) << "a clone has its own selection";
  EXPECT_EQ(sd.get(), audio.get()) << "and shares the stream descriptors";
  UINT64 duration = 0;
  EXPECT_EQ(clone->GetUINT64(MF_PD_DURATION, &duration), S_OK);
  EXPECT_EQ(duration, 12345u);
  ASSERT_EQ(pd->GetStreamDescriptorByIndex(1, &selected, sd.Receive()), S_OK);
  EXPECT_FALSE(selected);
}

class MediaEvents : public MfTest {};

TEST_F(MediaEvents, MediaEventCarriesTypeStatusValueAndAttributes) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_I8;
  v.hVal.QuadPart = 25000000;
  Com<IMFMediaEvent> e;
  // The failing status is only data carried by the event, so creating it still succeeds.
  ASSERT_EQ(MFCreateMediaEvent(MESourceSeeked, GUID_NULL, E_FAIL, &v, e.Receive()), S_OK);
  // These starting values differ from the expected ones, so a getter that succeeds without writing
  // its result is caught.
  MediaEventType met = 0;
  GUID ext = IID_IUnknown;
  HRESULT status = S_OK;
  EXPECT_EQ(e->GetType(&met), S_OK);
  EXPECT_EQ(met, static_cast<MediaEventType>(MESourceSeeked));
  EXPECT_EQ(e->GetExtendedType(&ext), S_OK);
  EXPECT_TRUE(IsEqualGUID(ext, GUID_NULL));
  EXPECT_EQ(e->GetStatus(&status), S_OK);
  EXPECT_EQ(status, E_FAIL);
  PROPVARIANT out;
  PropVariantInit(&out);
  EXPECT_EQ(e->GetValue(&out), S_OK);
  EXPECT_EQ(out.vt, VT_I8);
  EXPECT_EQ(out.hVal.QuadPart, 25000000);
  PropVariantClear(&out);
  // An event is an attribute store as well, separate from its single value.
  EXPECT_EQ(e->SetUINT64(MF_EVENT_SOURCE_ACTUAL_START, 40), S_OK);
  UINT64 start = 0;
  EXPECT_EQ(e->GetUINT64(MF_EVENT_SOURCE_ACTUAL_START, &start), S_OK);
  EXPECT_EQ(start, 40u);

  Com<IMFMediaEvent> empty;
  // A null value pointer is allowed and reads back as VT_EMPTY.
  ASSERT_EQ(MFCreateMediaEvent(MESourceStarted, GUID_NULL, S_OK, nullptr, empty.Receive()), S_OK);
  EXPECT_EQ(empty->GetValue(&out), S_OK);
  EXPECT_EQ(out.vt, VT_EMPTY);
}

TEST_F(MediaEvents, ErrorEventOwnsACopyOfItsMessage) {
  WCHAR message[] = L"Tessel: read failed";
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_LPWSTR;
  // The variant borrows a local array. It must not be passed to PropVariantClear, which would free
  // memory that does not come from the COM allocator.
  v.pwszVal = message;
  Com<IMFMediaEvent> e;
  ASSERT_EQ(MFCreateMediaEvent(MEError, GUID_NULL, E_ABORT, &v, e.Receive()), S_OK);
  message[0] = L'X';  // the caller's buffer may change or go away
  PROPVARIANT out;
  PropVariantInit(&out);
  ASSERT_EQ(e->GetValue(&out), S_OK);
  ASSERT_EQ(out.vt, VT_LPWSTR);
  EXPECT_EQ(std::wstring(out.pwszVal), L"Tessel: read failed");
  EXPECT_NE(out.pwszVal, message);
  // Frees the string that GetValue allocated for this caller.
  PropVariantClear(&out);
}

class Samples : public MfTest {};

TEST_F(Samples, MemoryBufferLengths) {
  Com<IMFMediaBuffer> b;
  ASSERT_EQ(MFCreateMemoryBuffer(100, b.Receive()), S_OK);
  // cur starts at 1 so that the expected 0 has to be written by the call.
  DWORD max = 0, cur = 1;
  EXPECT_EQ(b->GetMaxLength(&max), S_OK);
  EXPECT_EQ(max, 100u);
  EXPECT_EQ(b->GetCurrentLength(&cur), S_OK);
  EXPECT_EQ(cur, 0u);
  BYTE* p = nullptr;
  ASSERT_EQ(b->Lock(&p, &max, &cur), S_OK);
  ASSERT_NE(p, nullptr);
  // The whole maximum length is writable even while the current length is 0. Writing does not move
  // the current length, which the caller sets separately.
  std::memset(p, 0x5A, 100);
  EXPECT_EQ(b->Unlock(), S_OK);
  EXPECT_EQ(b->SetCurrentLength(60), S_OK);
  // One more than the maximum of 100. The refused call must leave the earlier 60 in place.
  EXPECT_EQ(b->SetCurrentLength(101), E_INVALIDARG);
  EXPECT_EQ(b->GetCurrentLength(&cur), S_OK);
  EXPECT_EQ(cur, 60u);
}

TEST_F(Samples, BuffersTimesAndDurations) {
  Com<IMFSample> s;
  ASSERT_EQ(MFCreateSample(s.Receive()), S_OK);
  LONGLONG t = 0;
  // A time or duration that was never set is an error and not 0, since 0 is a valid time.
  EXPECT_EQ(s->GetSampleTime(&t), MF_E_NO_SAMPLE_TIMESTAMP);
  EXPECT_EQ(s->GetSampleDuration(&t), MF_E_NO_SAMPLE_DURATION);
  // Times are signed 100-nanosecond units, so this is 40 ms before zero.
  ASSERT_EQ(s->SetSampleTime(-400000), S_OK);
  ASSERT_EQ(s->SetSampleDuration(333667), S_OK);
  EXPECT_EQ(s->GetSampleTime(&t), S_OK);
  EXPECT_EQ(t, -400000);
  EXPECT_EQ(s->GetSampleDuration(&t), S_OK);
  EXPECT_EQ(t, 333667);

  const char* parts[] = {"first-", "second"};
  for (const char* part : parts) {
    Com<IMFMediaBuffer> b;
    // The terminator is left out: 6 bytes for each part, 12 in total.
    DWORD n = static_cast<DWORD>(std::strlen(part));
    ASSERT_EQ(MFCreateMemoryBuffer(n, b.Receive()), S_OK);
    BYTE* p = nullptr;
    ASSERT_EQ(b->Lock(&p, nullptr, nullptr), S_OK);
    std::memcpy(p, part, n);
    b->Unlock();
    // A new buffer has a current length of 0. Without this call the sample would count and copy no
    // bytes.
    b->SetCurrentLength(n);
    // b goes out of scope on each round, so the sample's own reference keeps the buffer alive.
    ASSERT_EQ(s->AddBuffer(b.get()), S_OK);
  }
  DWORD count = 0, total = 0;
  EXPECT_EQ(s->GetBufferCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(s->GetTotalLength(&total), S_OK);
  EXPECT_EQ(total, 12u);
  Com<IMFMediaBuffer> second;
  EXPECT_EQ(s->GetBufferByIndex(1, second.Receive()), S_OK);
  EXPECT_EQ(s->GetBufferByIndex(2, second.Receive()), E_INVALIDARG);

  Com<IMFMediaBuffer> small, dst;
  // One byte short of the 12 that the sample holds.
  ASSERT_EQ(MFCreateMemoryBuffer(11, small.Receive()), S_OK);
  EXPECT_EQ(s->CopyToBuffer(small.get()), MF_E_BUFFERTOOSMALL);
  ASSERT_EQ(MFCreateMemoryBuffer(64, dst.Receive()), S_OK);
  ASSERT_EQ(s->CopyToBuffer(dst.get()), S_OK);
  BYTE* p = nullptr;
  DWORD cur = 0;
  ASSERT_EQ(dst->Lock(&p, nullptr, &cur), S_OK);
  // cur must be 12 and not the capacity of 64, so the copy also has to set the destination's
  // current length. The parts are joined in the order they were added.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), cur), "first-second");
  dst->Unlock();

  Com<IMFMediaBuffer> joined;
  // Joins the parts into one buffer, which is both returned and put in place of the two old ones.
  ASSERT_EQ(s->ConvertToContiguousBuffer(joined.Receive()), S_OK);
  EXPECT_EQ(s->GetBufferCount(&count), S_OK);
  EXPECT_EQ(count, 1u) << "the sample now holds the joined buffer";
  EXPECT_EQ(joined->GetCurrentLength(&cur), S_OK);
  EXPECT_EQ(cur, 12u);
  EXPECT_EQ(s->RemoveAllBuffers(), S_OK);
  EXPECT_EQ(s->GetTotalLength(&total), S_OK);
  // A sample without buffers is valid and has length 0.
  EXPECT_EQ(total, 0u);
}

}  // namespace
