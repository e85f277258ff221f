// Media Foundation data objects: attribute stores, media types, stream and
// presentation descriptors, media events, samples and memory buffers.
#include <cstdlib>
#include <memory>

#include "platform/native/faults.hpp"
#include "platform/native/mfimpl.hpp"

namespace tessel_platform {
namespace {

// Common factory for objects whose constructor cannot fail halfway. The output is nulled before
// allocating, and the object's initial reference passes to the caller.
template <class T, class I, class... A>
HRESULT Create(I** pp, A&&... args) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  T* p = new (std::nothrow) T(std::forward<A>(args)...);
  if (!p) return E_OUTOFMEMORY;
  *pp = p;
  return S_OK;
}

// The plain store: it adds no interface beyond the two that QueryAttributes already answers.
class AttributeStore : public Attributes<IMFAttributes> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryAttributes(riid, ppv, {});
  }
};

// A media type is an attribute store with a few questions answered from its attributes; it has no
// fields of its own, so setting an attribute changes the answers at once.
class MediaType : public Attributes<IMFMediaType> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryAttributes(riid, ppv, {&IID_IMFMediaType});
  }
  HRESULT STDMETHODCALLTYPE GetMajorType(GUID* p) override {
    // Checked here because GetGUID would report a null pointer as E_POINTER instead of
    // E_INVALIDARG.
    if (!p) return E_INVALIDARG;
    return GetGUID(MF_MT_MAJOR_TYPE, p);
  }
  // A type counts as compressed unless MF_MT_ALL_SAMPLES_INDEPENDENT is present and nonzero. When
  // the attribute is missing the default of 0 applies and the answer is TRUE.
  HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* p) override {
    if (!p) return E_INVALIDARG;
    *p = MFGetAttributeUINT32(this, MF_MT_ALL_SAMPLES_INDEPENDENT, 0) ? FALSE : TRUE;
    return S_OK;
  }
  // Builds the flags from three checks: major type, subtype, then the full attribute sets. S_FALSE
  // is a success code, so callers wanting an exact match must compare with S_OK or read the flags.
  HRESULT STDMETHODCALLTYPE IsEqual(IMFMediaType* other, DWORD* pdwFlags) override {
    if (!other || !pdwFlags) return E_INVALIDARG;
    *pdwFlags = 0;
    GUID a, b;
    HRESULT ha = GetGUID(MF_MT_MAJOR_TYPE, &a), hb = other->GetGUID(MF_MT_MAJOR_TYPE, &b);
    // Both types need a major type to be comparable; without one the call fails with the flags
    // left at zero.
    if (FAILED(ha) || FAILED(hb)) return E_INVALIDARG;
    if (a == b) *pdwFlags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
    ha = GetGUID(MF_MT_SUBTYPE, &a);
    hb = other->GetGUID(MF_MT_SUBTYPE, &b);
    // A missing subtype on either side leaves this flag clear, even when it is missing on both.
    if (SUCCEEDED(ha) && SUCCEEDED(hb) && a == b) *pdwFlags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
    BOOL same = FALSE;
    Compare(other, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same);
    // Both data flags depend on the one full comparison, so they are set or cleared together.
    if (same) *pdwFlags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA | MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    // 0xF is the four flags combined. Two types that differ only in frame size give 0x3 and
    // S_FALSE; two identical types without a subtype give 0xD, also S_FALSE.
    return *pdwFlags == 0xF ? S_OK : S_FALSE;
  }
  // Conversions to DirectShow media types are not offered: nothing here uses them.
  HRESULT STDMETHODCALLTYPE GetRepresentation(GUID, LPVOID*) override {
    return MF_E_UNSUPPORTED_REPRESENTATION;
  }
  HRESULT STDMETHODCALLTYPE FreeRepresentation(GUID, LPVOID) override {
    return MF_E_UNSUPPORTED_REPRESENTATION;
  }
};

// A stream descriptor and its media type handler share the type list.
struct TypeList {
  // Guards the list and the current type. It is not recursive, so handler methods must not call
  // each other while holding it.
  std::mutex lock;
  std::vector<IMFMediaType*> types;
  // Null until SetCurrentMediaType is called. It holds its own reference, separate from the one in
  // the list even when both point to the same type.
  IMFMediaType* current = nullptr;
  ~TypeList() {
    for (auto* t : types) t->Release();
    if (current) current->Release();
  }
};

// Several methods lock the shared list rather than the handler, so the list stays valid for as
// long as either the handler or the descriptor is alive.
class TypeHandler : public ComObject<IMFMediaTypeHandler> {
 public:
  explicit TypeHandler(std::shared_ptr<TypeList> list) : m_list(std::move(list)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return Query(riid, ppv, {&IID_IUnknown, &IID_IMFMediaTypeHandler});
  }
  HRESULT STDMETHODCALLTYPE IsMediaTypeSupported(IMFMediaType* type,
                                                 IMFMediaType** ppType) override {
    if (!type) return E_POINTER;
    // No nearest match is suggested, so the optional output is null whatever the result.
    if (ppType) *ppType = nullptr;
    std::lock_guard<std::mutex> g(m_list->lock);
    for (auto* t : m_list->types) {
      DWORD flags = 0;
      // Only S_OK counts: a partial match returns S_FALSE, which SUCCEEDED would let through.
      if (type->IsEqual(t, &flags) == S_OK) return S_OK;
    }
    return MF_E_INVALIDMEDIATYPE;
  }
  HRESULT STDMETHODCALLTYPE GetMediaTypeCount(DWORD* pc) override {
    if (!pc) return E_POINTER;
    std::lock_guard<std::mutex> g(m_list->lock);
    *pc = static_cast<DWORD>(m_list->types.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMediaTypeByIndex(DWORD index, IMFMediaType** pp) override {
    if (!pp) return E_POINTER;
    std::lock_guard<std::mutex> g(m_list->lock);
    // Lets a caller enumerate by raising the index until this code comes back.
    if (index >= m_list->types.size()) return MF_E_NO_MORE_TYPES;
    *pp = m_list->types[index];
    (*pp)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentMediaType(IMFMediaType* type) override {
    if (!type) return E_POINTER;
    std::lock_guard<std::mutex> g(m_list->lock);
    // The new type is referenced before the old one is released, so setting the type that is
    // already current cannot destroy it in between.
    type->AddRef();
    if (m_list->current) m_list->current->Release();
    m_list->current = type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentMediaType(IMFMediaType** pp) override {
    if (!pp) return E_POINTER;
    std::lock_guard<std::mutex> g(m_list->lock);
    if (!m_list->current) return MF_E_NOT_INITIALIZED;
    *pp = m_list->current;
    (*pp)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMajorType(GUID* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> g(m_list->lock);
    // Falls back to the first listed type while none is current, so the major type is available
    // right after creation.
    IMFMediaType* t =
        m_list->current ? m_list->current : (m_list->types.empty() ? nullptr : m_list->types[0]);
    if (!t) return MF_E_ATTRIBUTENOTFOUND;
    return t->GetGUID(MF_MT_MAJOR_TYPE, p);
  }

 private:
  std::shared_ptr<TypeList> m_list;
};

class StreamDescriptor : public Attributes<IMFStreamDescriptor> {
 public:
  // Takes over the caller's reference to the handler instead of adding one; the destructor
  // releases it.
  StreamDescriptor(DWORD id, std::shared_ptr<TypeList> list, TypeHandler* handler)
      : m_id(id), m_list(std::move(list)), m_handler(handler) {}
  ~StreamDescriptor() override { m_handler->Release(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryAttributes(riid, ppv, {&IID_IMFStreamDescriptor});
  }
  // Needs no lock because the identifier is fixed at construction.
  HRESULT STDMETHODCALLTYPE GetStreamIdentifier(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = m_id;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMediaTypeHandler(IMFMediaTypeHandler** pp) override {
    if (!pp) return E_POINTER;
    *pp = m_handler;
    m_handler->AddRef();
    return S_OK;
  }

 private:
  DWORD m_id;
  std::shared_ptr<TypeList> m_list;
  TypeHandler* m_handler;
};

// Holds one reference to each stream descriptor together with its selected flag. The selection
// lives here, not in the stream, so two presentations can share a stream and select it
// differently.
class PresentationDescriptor : public Attributes<IMFPresentationDescriptor> {
 public:
  ~PresentationDescriptor() override {
    for (auto& s : m_streams) s.first->Release();
  }
  // Takes no lock: its callers, Clone and MFCreatePresentationDescriptor, fill an object that has
  // not been handed out yet. After that the number of streams stays fixed and only the flags
  // change.
  void Add(IMFStreamDescriptor* sd, bool selected) {
    sd->AddRef();
    m_streams.emplace_back(sd, selected);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryAttributes(riid, ppv, {&IID_IMFPresentationDescriptor});
  }
  HRESULT STDMETHODCALLTYPE GetStreamDescriptorCount(DWORD* p) override {
    if (!p) return E_INVALIDARG;
    *p = static_cast<DWORD>(m_streams.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStreamDescriptorByIndex(DWORD i, BOOL* pfSelected,
                                                       IMFStreamDescriptor** pp) override {
    if (!pfSelected || !pp) return E_INVALIDARG;
    // The lock covers the flag, which SelectStream and DeselectStream may change from another
    // thread.
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (i >= m_streams.size()) return E_INVALIDARG;
    *pfSelected = m_streams[i].second;
    *pp = m_streams[i].first;
    (*pp)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SelectStream(DWORD i) override { return Select(i, true); }
  HRESULT STDMETHODCALLTYPE DeselectStream(DWORD i) override { return Select(i, false); }
  // The clone gets its own attributes and selection flags but shares the stream descriptors, so
  // changing a stream's current media type shows through both.
  HRESULT STDMETHODCALLTYPE Clone(IMFPresentationDescriptor** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    auto* c = new (std::nothrow) PresentationDescriptor;
    if (!c) return E_OUTOFMEMORY;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (auto& s : m_streams) c->Add(s.first, s.second);
    // Takes the same lock a second time on this thread, which the recursive mutex allows.
    HRESULT hr = CopyAllItems(c);
    if (FAILED(hr)) {
      // Dropping the only reference destroys the half-built clone and releases the streams added
      // to it.
      c->Release();
      return hr;
    }
    *pp = c;
    return S_OK;
  }

 private:
  std::vector<std::pair<IMFStreamDescriptor*, bool>> m_streams;
  HRESULT Select(DWORD i, bool on) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (i >= m_streams.size()) return E_INVALIDARG;
    m_streams[i].second = on;
    return S_OK;
  }
};

// Type, extended type, status and value are settled before the event is handed out, so their
// getters take no lock. Only the inherited attributes can change later.
class MediaEvent : public Attributes<IMFMediaEvent> {
 public:
  MediaEvent(MediaEventType met, REFGUID ext, HRESULT status)
      : m_type(met), m_ext(ext), m_status(status) {
    // The value must be a valid empty variant from the start, because the destructor clears it
    // even if SetValue failed or was given null.
    PropVariantInit(&m_value);
  }
  ~MediaEvent() override { PropVariantClear(&m_value); }
  // Called once, straight after construction, while the value is still empty: PropVariantCopy
  // overwrites its destination without clearing it. A null pv leaves the event with an empty
  // value.
  HRESULT SetValue(const PROPVARIANT* pv) { return pv ? PropVariantCopy(&m_value, pv) : S_OK; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryAttributes(riid, ppv, {&IID_IMFMediaEvent});
  }
  HRESULT STDMETHODCALLTYPE GetType(MediaEventType* p) override {
    if (!p) return E_POINTER;
    *p = m_type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetExtendedType(GUID* p) override {
    if (!p) return E_POINTER;
    *p = m_ext;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* p) override {
    if (!p) return E_POINTER;
    *p = m_status;
    return S_OK;
  }
  // The caller receives a copy to clear; an event without a value yields VT_EMPTY.
  HRESULT STDMETHODCALLTYPE GetValue(PROPVARIANT* p) override {
    if (!p) return E_POINTER;
    return PropVariantCopy(p, &m_value);
  }

 private:
  MediaEventType m_type;
  GUID m_ext;
  HRESULT m_status;
  PROPVARIANT m_value;
};

class MemoryBuffer : public ComObject<IMFMediaBuffer> {
 public:
  // Takes ownership of data, which must come from an allocator that std::free can release. The
  // size is reported to CountBuffer here and taken back in the destructor.
  MemoryBuffer(BYTE* data, DWORD max) : m_data(data), m_max(max) { CountBuffer(max); }
  ~MemoryBuffer() override {
    std::free(m_data);
    // Widened to a signed type before negating, since a DWORD would wrap: minus 1024 would become
    // 4294966272.
    CountBuffer(-static_cast<int64_t>(m_max));
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return Query(riid, ppv, {&IID_IUnknown, &IID_IMFMediaBuffer});
  }
  // Hands out the block itself, not a copy, so there is nothing to write back and Unlock has no
  // work. The pointer is good only while the buffer object lives.
  HRESULT STDMETHODCALLTYPE Lock(BYTE** pp, DWORD* pMax, DWORD* pCur) override {
    if (!pp) return E_INVALIDARG;
    *pp = m_data;
    if (pMax) *pMax = m_max;
    if (pCur) *pCur = m_cur.load();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* p) override {
    if (!p) return E_INVALIDARG;
    *p = m_cur.load();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD n) override {
    // The current length can never exceed the capacity. It is only a number: changing it neither
    // moves nor clears data.
    if (n > m_max) return E_INVALIDARG;
    m_cur = n;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* p) override {
    if (!p) return E_INVALIDARG;
    *p = m_max;
    return S_OK;
  }

 private:
  BYTE* m_data;
  DWORD m_max;
  // Atomic because this class has no mutex. A new buffer reports a length of 0 until
  // SetCurrentLength is called, whatever its capacity.
  std::atomic<DWORD> m_cur{0};
};

// A sample is an attribute store plus an ordered list of buffers, each entry holding one
// reference. Its own fields are guarded by the store's lock.
class Sample : public Attributes<IMFSample> {
 public:
  ~Sample() override { RemoveAllBuffers(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryAttributes(riid, ppv, {&IID_IMFSample});
  }
  HRESULT STDMETHODCALLTYPE GetSampleFlags(DWORD* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    *p = m_flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSampleFlags(DWORD f) override {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_flags = f;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSampleTime(LONGLONG* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // The flag separates a time that was never set from a real time of 0.
    if (!m_hasTime) return MF_E_NO_SAMPLE_TIMESTAMP;
    *p = m_time;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSampleTime(LONGLONG t) override {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_time = t;
    m_hasTime = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSampleDuration(LONGLONG* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!m_hasDuration) return MF_E_NO_SAMPLE_DURATION;
    *p = m_duration;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSampleDuration(LONGLONG d) override {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_duration = d;
    m_hasDuration = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBufferCount(DWORD* p) override {
    if (!p) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    *p = static_cast<DWORD>(m_buffers.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBufferByIndex(DWORD i, IMFMediaBuffer** pp) override {
    if (!pp) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (i >= m_buffers.size()) return E_INVALIDARG;
    *pp = m_buffers[i];
    (*pp)->AddRef();
    return S_OK;
  }
  // Joins several buffers into one and keeps the result as the sample's only buffer: lengths of
  // 100 and 50 become a single 150-byte buffer. With just one buffer nothing is copied, and a null
  // pp still does the joining.
  HRESULT STDMETHODCALLTYPE ConvertToContiguousBuffer(IMFMediaBuffer** pp) override {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_buffers.empty()) return E_UNEXPECTED;
    if (m_buffers.size() > 1) {
      DWORD total = 0;
      HRESULT hr = GetTotalLength(&total);
      if (FAILED(hr)) return hr;
      IMFMediaBuffer* joined = nullptr;
      hr = MFCreateMemoryBuffer(total, &joined);
      if (FAILED(hr)) return hr;
      hr = CopyToBuffer(joined);
      if (FAILED(hr)) {
        joined->Release();
        return hr;
      }
      // The old buffers go only after the copy has succeeded, so a failure before this point
      // leaves the sample unchanged. The list then takes over the reference from creating the
      // joined buffer.
      RemoveAllBuffers();
      m_buffers.push_back(joined);
    }
    if (pp) {
      *pp = m_buffers[0];
      (*pp)->AddRef();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddBuffer(IMFMediaBuffer* b) override {
    if (!b) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // One reference per list entry, so a buffer added twice is also released twice.
    b->AddRef();
    m_buffers.push_back(b);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveBufferByIndex(DWORD i) override {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (i >= m_buffers.size()) return E_INVALIDARG;
    m_buffers[i]->Release();
    // Later buffers move down by one index.
    m_buffers.erase(m_buffers.begin() + i);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveAllBuffers() override {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (auto* b : m_buffers) b->Release();
    m_buffers.clear();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTotalLength(DWORD* p) override {
    if (!p) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    DWORD total = 0;
    for (auto* b : m_buffers) {
      DWORD n = 0;
      HRESULT hr = b->GetCurrentLength(&n);
      if (FAILED(hr)) return hr;
      // Tests for overflow before adding. With a total of 4000000000 there is room for 294967295
      // more, so a buffer of 300000000 is refused.
      if (n > 0xFFFFFFFFu - total) return E_UNEXPECTED;
      total += n;
    }
    *p = total;
    return S_OK;
  }
  // Appends the used part of each buffer in list order, then sets the destination's length. The
  // destination's own lock is held during the copying and is released on each path that leaves
  // after taking it.
  HRESULT STDMETHODCALLTYPE CopyToBuffer(IMFMediaBuffer* dst) override {
    if (!dst) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    DWORD total = 0;
    HRESULT hr = GetTotalLength(&total);
    if (FAILED(hr)) return hr;
    BYTE* out = nullptr;
    DWORD max = 0;
    hr = dst->Lock(&out, &max, nullptr);
    if (FAILED(hr)) return hr;
    // Capacity is checked for the whole sample up front, so a destination that is too small is not
    // written to at all.
    if (max < total) {
      dst->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    DWORD at = 0;
    for (auto* b : m_buffers) {
      BYTE* in = nullptr;
      DWORD n = 0;
      hr = b->Lock(&in, nullptr, &n);
      // Leaves the loop rather than the method so that the destination is still unlocked below.
      // Its length is then not updated, although some bytes may have been written.
      if (FAILED(hr)) break;
      std::memcpy(out + at, in, n);
      at += n;
      b->Unlock();
    }
    dst->Unlock();
    if (SUCCEEDED(hr)) hr = dst->SetCurrentLength(total);
    return hr;
  }

 private:
  std::vector<IMFMediaBuffer*> m_buffers;
  DWORD m_flags = 0;
  LONGLONG m_time = 0;
  LONGLONG m_duration = 0;
  bool m_hasTime = false;
  bool m_hasDuration = false;
};

}  // namespace
}  // namespace tessel_platform

using namespace tessel_platform;

// The size hint is ignored because the store grows as items are set.
HRESULT MFCreateAttributes(IMFAttributes** pp, UINT32) {
  return Create<AttributeStore>(pp);
}

HRESULT MFCreateMediaType(IMFMediaType** pp) {
  return Create<MediaType>(pp);
}

HRESULT MFCreateStreamDescriptor(DWORD id, DWORD cTypes, IMFMediaType** apTypes,
                                 IMFStreamDescriptor** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (cTypes == 0 || !apTypes) return E_INVALIDARG;
  // All pointers are checked before a reference is taken, so a bad entry needs no undoing.
  for (DWORD i = 0; i < cTypes; ++i)
    if (!apTypes[i]) return E_INVALIDARG;
  std::shared_ptr<TypeList> list(new (std::nothrow) TypeList);
  if (!list) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < cTypes; ++i) {
    // The list owns these references. If a later allocation fails, they are released when the last
    // shared_ptr to the list goes.
    apTypes[i]->AddRef();
    list->types.push_back(apTypes[i]);
  }
  auto* handler = new (std::nothrow) TypeHandler(list);
  if (!handler) return E_OUTOFMEMORY;
  auto* sd = new (std::nothrow) StreamDescriptor(id, list, handler);
  if (!sd) {
    // Needed because the descriptor that would have taken over the handler's reference was not
    // created.
    handler->Release();
    return E_OUTOFMEMORY;
  }
  *pp = sd;
  return S_OK;
}

HRESULT MFCreatePresentationDescriptor(DWORD count, IMFStreamDescriptor** apSDs,
                                       IMFPresentationDescriptor** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (count && !apSDs) return E_INVALIDARG;
  // Zero streams is allowed, and the array may then be null; a null entry in a non-empty array is
  // refused before anything is built.
  for (DWORD i = 0; i < count; ++i)
    if (!apSDs[i]) return E_INVALIDARG;
  auto* pd = new (std::nothrow) PresentationDescriptor;
  if (!pd) return E_OUTOFMEMORY;
  // Streams start out deselected, as Windows creates them.
  for (DWORD i = 0; i < count; ++i) pd->Add(apSDs[i], false);
  *pp = pd;
  return S_OK;
}

HRESULT MFCreateMediaEvent(MediaEventType met, REFGUID ext, HRESULT status, const PROPVARIANT* pv,
                           IMFMediaEvent** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  auto* e = new (std::nothrow) MediaEvent(met, ext, status);
  if (!e) return E_OUTOFMEMORY;
  HRESULT hr = e->SetValue(pv);
  if (FAILED(hr)) {
    // The event was not handed out, so releasing the initial reference destroys it.
    e->Release();
    return hr;
  }
  *pp = e;
  return S_OK;
}

HRESULT MFCreateSample(IMFSample** pp) {
  // The null test comes first because this branch writes through pp; a null pointer goes on to
  // Create, which returns E_POINTER.
  if (pp && FaultDue(Fault::kSample)) {
    *pp = nullptr;
    return E_OUTOFMEMORY;
  }
  return Create<Sample>(pp);
}

HRESULT MFCreateMemoryBuffer(DWORD cbMax, IMFMediaBuffer** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (FaultDue(Fault::kMemoryBuffer)) return E_OUTOFMEMORY;
  // Data aligned as Windows aligns it (16 bytes), never a null pointer.
  size_t rounded = (static_cast<size_t>(cbMax) + 15) & ~size_t(15);
  // aligned_alloc wants a size that is a multiple of the alignment: 100 becomes 112, and 0 is
  // raised to 16. The buffer still reports cbMax as its capacity, not the rounded size.
  void* data = std::aligned_alloc(16, rounded ? rounded : 16);
  if (!data) return E_OUTOFMEMORY;
  auto* b = new (std::nothrow) MemoryBuffer(static_cast<BYTE*>(data), cbMax);
  if (!b) {
    // No buffer object exists to own the block yet, so it has to be freed by hand.
    std::free(data);
    return E_OUTOFMEMORY;
  }
  *pp = b;
  return S_OK;
}
