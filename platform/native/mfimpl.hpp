// Implementation pieces shared by the stand-in's Media Foundation objects.
#ifndef PLATFORM_NATIVE_MFIMPL_HPP
#define PLATFORM_NATIVE_MFIMPL_HPP

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/native/native.hpp"

namespace tessel_platform {

// Reference counting and QueryInterface over a list of interface ids that
// all map to the object's primary interface `I` (or one of its bases).
template <class I>
class ComObject : public I {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  // The count is decremented atomically, so just one thread can see it reach zero and delete the
  // object. The result is kept in a local because m_cRef is gone once the delete has run.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --m_cRef;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // Virtual so that the delete in Release runs the destructor of the concrete class, which is
  // where streams, buffers and stored values are let go.
  virtual ~ComObject() = default;
  HRESULT Query(REFIID riid, void** ppv, std::initializer_list<const IID*> ids) {
    if (!ppv) return E_POINTER;
    for (const IID* id : ids) {
      if (IsEqualGUID(riid, *id)) {
        *ppv = static_cast<I*>(this);
        AddRef();
        return S_OK;
      }
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

 private:
  // Starts at one: the creator already owns a reference, so the factory functions hand out a new
  // object without calling AddRef.
  std::atomic<ULONG> m_cRef{1};
};

// The attribute store behind every IMFAttributes-derived object. Items keep
// the order in which they were first set.
template <class I>
class Attributes : public ComObject<I> {
 public:
  // Takes no lock, since the last reference is gone by now. Clearing frees strings, GUIDs and
  // blobs and releases stored interfaces.
  ~Attributes() override {
    for (auto& item : m_items) PropVariantClear(&item.second);
  }

  // With a null pValue this only tests whether the key exists. Otherwise the caller gets its own
  // copy and has to clear it with PropVariantClear.
  HRESULT STDMETHODCALLTYPE GetItem(REFGUID key, PROPVARIANT* pValue) override {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const PROPVARIANT* v = Find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    return pValue ? PropVariantCopy(pValue, v) : S_OK;
  }
  // The variant tag can be returned directly because the MF_ATTRIBUTE_TYPE constants are defined
  // as the matching VT_ values, for example MF_ATTRIBUTE_UINT32 is VT_UI4.
  HRESULT STDMETHODCALLTYPE GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* pType) override {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!pType) return E_POINTER;
    const PROPVARIANT* v = Find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    *pType = static_cast<MF_ATTRIBUTE_TYPE>(v->vt);
    return S_OK;
  }
  // A missing key is not an error here: the call succeeds and the result is FALSE, the same answer
  // as for a different value.
  HRESULT STDMETHODCALLTYPE CompareItem(REFGUID key, REFPROPVARIANT value,
                                        BOOL* pbResult) override {
    if (!pbResult) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const PROPVARIANT* v = Find(key);
    *pbResult = v && Equal(*v, value);
    return S_OK;
  }
  // Both directions of comparison are built as lambdas, and the match type picks which of them
  // runs. The other store is reached only through its interface, so it may be any implementation
  // of IMFAttributes.
  HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* pTheirs, MF_ATTRIBUTES_MATCH_TYPE type,
                                    BOOL* pbResult) override {
    if (!pTheirs || !pbResult) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    UINT32 theirCount = 0;
    pTheirs->GetCount(&theirCount);
    // Checks our items against the other store. With intersection set, keys the other side lacks
    // are skipped; without it, the first such key ends the check with false.
    auto oursInTheirs = [&](bool intersection) {
      for (auto& item : m_items) {
        BOOL same = FALSE;
        PROPVARIANT pv;
        PropVariantInit(&pv);
        // Presence has to be asked separately because CompareItem answers FALSE both for a missing
        // key and for a different value. The fetched value itself is not needed and is cleared at
        // once.
        bool present = SUCCEEDED(pTheirs->GetItem(item.first, &pv));
        PropVariantClear(&pv);
        if (!present) {
          if (intersection) continue;
          return false;
        }
        pTheirs->CompareItem(item.first, item.second, &same);
        if (!same) return false;
      }
      // Reached with nothing to object to, so an empty store matches, and so does an intersection
      // without shared keys.
      return true;
    };
    // The reverse check walks the other store by index, as its keys are not known beforehand. A
    // failing index, for instance after an item was removed since the count was taken, counts as a
    // mismatch.
    auto theirsInOurs = [&]() {
      for (UINT32 i = 0; i < theirCount; ++i) {
        GUID k;
        PROPVARIANT pv;
        PropVariantInit(&pv);
        if (FAILED(pTheirs->GetItemByIndex(i, &k, &pv))) return false;
        const PROPVARIANT* ours = Find(k);
        bool same = ours && Equal(*ours, pv);
        PropVariantClear(&pv);
        if (!same) return false;
      }
      return true;
    };
    bool r = false;
    switch (type) {
      case MF_ATTRIBUTES_MATCH_OUR_ITEMS:
        r = oursInTheirs(false);
        break;
      case MF_ATTRIBUTES_MATCH_THEIR_ITEMS:
        r = theirsInOurs();
        break;
      case MF_ATTRIBUTES_MATCH_ALL_ITEMS:
        // Equal counts plus one direction are enough because keys are unique within a store. With
        // 3 items here and 4 there, the answer is false without a single lookup.
        r = m_items.size() == theirCount && oursInTheirs(false);
        break;
      case MF_ATTRIBUTES_MATCH_INTERSECTION:
        r = oursInTheirs(true);
        break;
      case MF_ATTRIBUTES_MATCH_SMALLER:
        // The store with fewer items decides: with 2 items here and 5 there, only our 2 are looked
        // up. A tie checks our items.
        r = m_items.size() <= theirCount ? oursInTheirs(false) : theirsInOurs();
        break;
      default:
        return E_INVALIDARG;
    }
    *pbResult = r;
    return S_OK;
  }
  // The typed getters pass their output pointer to GetScalar as well as capturing it, so the
  // lambda dereferences it only after the null check there.
  HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID key, UINT32* p) override {
    return GetScalar(
        key, VT_UI4, [&](const PROPVARIANT& v) { *p = v.ulVal; }, p);
  }
  HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID key, UINT64* p) override {
    return GetScalar(
        key, VT_UI8, [&](const PROPVARIANT& v) { *p = v.uhVal.QuadPart; }, p);
  }
  HRESULT STDMETHODCALLTYPE GetDouble(REFGUID key, double* p) override {
    return GetScalar(
        key, VT_R8, [&](const PROPVARIANT& v) { *p = v.dblVal; }, p);
  }
  HRESULT STDMETHODCALLTYPE GetGUID(REFGUID key, GUID* p) override {
    return GetScalar(
        key, VT_CLSID, [&](const PROPVARIANT& v) { *p = *v.puuid; }, p);
  }
  // The length excludes the terminating null, so a buffer for GetString needs one more character
  // than this reports.
  HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID key, UINT32* pcch) override {
    return GetScalar(
        key, VT_LPWSTR,
        [&](const PROPVARIANT& v) { *pcch = static_cast<UINT32>(std::wcslen(v.pwszVal)); }, pcch);
  }
  HRESULT STDMETHODCALLTYPE GetString(REFGUID key, LPWSTR buf, UINT32 cch, UINT32* pcch) override {
    if (!buf) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const PROPVARIANT* v = Find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    if (v->vt != VT_LPWSTR) return MF_E_INVALIDTYPE;
    size_t n = std::wcslen(v->pwszVal);
    // The length is stored before the size check so that a caller whose buffer is too small still
    // learns what it needs. For "abc" n is 3, and cch must be at least 4.
    if (pcch) *pcch = static_cast<UINT32>(n);
    if (n + 1 > cch) return E_NOT_SUFFICIENT_BUFFER;
    std::wmemcpy(buf, v->pwszVal, n + 1);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID key, LPWSTR* pp, UINT32* pcch) override {
    if (!pp || !pcch) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const PROPVARIANT* v = Find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    if (v->vt != VT_LPWSTR) return MF_E_INVALIDTYPE;
    // SHStrDupW allocates with the COM task allocator, so the caller frees the string with
    // CoTaskMemFree. The length is written only when the copy succeeded.
    HRESULT hr = SHStrDupW(v->pwszVal, pp);
    if (SUCCEEDED(hr)) *pcch = static_cast<UINT32>(std::wcslen(*pp));
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID key, UINT32* pcb) override {
    return GetScalar(
        key, VT_VECTOR | VT_UI1, [&](const PROPVARIANT& v) { *pcb = v.caub.cElems; }, pcb);
  }
  HRESULT STDMETHODCALLTYPE GetBlob(REFGUID key, UINT8* buf, UINT32 cb, UINT32* pcb) override {
    if (!buf) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const PROPVARIANT* v = Find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    if (v->vt != (VT_VECTOR | VT_UI1)) return MF_E_INVALIDTYPE;
    if (pcb) *pcb = v->caub.cElems;
    // Blobs have no terminator, so 16 stored bytes fit a buffer of exactly 16. As with strings,
    // the needed size has already been reported.
    if (v->caub.cElems > cb) return E_NOT_SUFFICIENT_BUFFER;
    // An empty blob may carry a null data pointer, since SetBlob accepts null with a size of zero,
    // so memcpy is skipped.
    if (v->caub.cElems) std::memcpy(buf, v->caub.pElems, v->caub.cElems);
    return S_OK;
  }
  // The caller owns the returned block and frees it with CoTaskMemFree. The size is written only
  // after the allocation succeeded.
  HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID key, UINT8** pp, UINT32* pcb) override {
    if (!pp || !pcb) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const PROPVARIANT* v = Find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    if (v->vt != (VT_VECTOR | VT_UI1)) return MF_E_INVALIDTYPE;
    *pp = static_cast<UINT8*>(CoTaskMemAlloc(v->caub.cElems));
    if (!*pp) return E_OUTOFMEMORY;
    if (v->caub.cElems) std::memcpy(*pp, v->caub.pElems, v->caub.cElems);
    *pcb = v->caub.cElems;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const PROPVARIANT* v = Find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    if (v->vt != VT_UNKNOWN) return MF_E_INVALIDTYPE;
    // QueryInterface gives the caller its own reference. A stored null interface is legal and
    // reports E_NOINTERFACE rather than a missing attribute.
    return v->punkVal ? v->punkVal->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  // The typed setters all end here, so this is the one place that adds or replaces values. The
  // accepted types are the same ones Equal can compare; a new type has to be added to both.
  HRESULT STDMETHODCALLTYPE SetItem(REFGUID key, REFPROPVARIANT value) override {
    switch (value.vt) {
      case VT_UI4:
      case VT_UI8:
      case VT_R8:
      case VT_CLSID:
      case VT_LPWSTR:
      case VT_VECTOR | VT_UI1:
      case VT_UNKNOWN:
        break;
      default:
        return MF_E_INVALIDTYPE;
    }
    PROPVARIANT copy;
    // The deep copy is made before the old value is touched, so a failed copy leaves the store as
    // it was.
    HRESULT hr = PropVariantCopy(&copy, &value);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (auto& item : m_items) {
      if (IsEqualGUID(item.first, key)) {
        PropVariantClear(&item.second);
        // Replacing in place keeps the item's position, so indexes used with GetItemByIndex stay
        // the same. The entry now owns the copy, which is why the local is not cleared.
        item.second = copy;
        return S_OK;
      }
    }
    m_items.emplace_back(key, copy);
    return S_OK;
  }
  // Deleting a key that is not present also succeeds.
  HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID key) override {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (auto it = m_items.begin(); it != m_items.end(); ++it) {
      if (IsEqualGUID(it->first, key)) {
        PropVariantClear(&it->second);
        // Erasing invalidates the iterator, so the loop must stop here; unique keys mean there is
        // nothing further to find. Later items move down, so index 2 becomes index 1.
        m_items.erase(it);
        break;
      }
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DeleteAllItems() override {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (auto& item : m_items) PropVariantClear(&item.second);
    m_items.clear();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID key, UINT32 v) override {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UI4;
    pv.ulVal = v;
    return SetItem(key, pv);
  }
  HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID key, UINT64 v) override {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UI8;
    pv.uhVal.QuadPart = v;
    return SetItem(key, pv);
  }
  HRESULT STDMETHODCALLTYPE SetDouble(REFGUID key, double v) override {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_R8;
    pv.dblVal = v;
    return SetItem(key, pv);
  }
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID key, REFGUID v) override {
    // puuid is a non-const pointer, so it is aimed at a local copy that lives until SetItem has
    // duplicated it.
    GUID copy = v;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_CLSID;
    pv.puuid = &copy;
    return SetItem(key, pv);
  }
  HRESULT STDMETHODCALLTYPE SetString(REFGUID key, LPCWSTR s) override {
    if (!s) return E_INVALIDARG;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_LPWSTR;
    // Casting const away is harmless to the caller's string because SetItem only reads it to make
    // its own copy.
    pv.pwszVal = const_cast<LPWSTR>(s);
    return SetItem(key, pv);
  }
  HRESULT STDMETHODCALLTYPE SetBlob(REFGUID key, const UINT8* buf, UINT32 cb) override {
    if (!buf && cb) return E_INVALIDARG;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_VECTOR | VT_UI1;
    pv.caub.cElems = cb;
    pv.caub.pElems = const_cast<UINT8*>(buf);
    return SetItem(key, pv);
  }
  HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID key, IUnknown* p) override {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UNKNOWN;
    // The local variant borrows the pointer without a reference and must not be cleared. The copy
    // made in SetItem takes the reference that the store keeps.
    pv.punkVal = p;
    return SetItem(key, pv);
  }
  // The lock stays held after returning. The same thread can go on calling the store because the
  // mutex is recursive, and that thread must call UnlockStore once for each LockStore.
  HRESULT STDMETHODCALLTYPE LockStore() override {
    m_lock.lock();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnlockStore() override {
    m_lock.unlock();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCount(UINT32* pc) override {
    if (!pc) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    *pc = static_cast<UINT32>(m_items.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 index, GUID* pKey, PROPVARIANT* pValue) override {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (index >= m_items.size()) return E_INVALIDARG;
    if (pKey) *pKey = m_items[index].first;
    return pValue ? PropVariantCopy(pValue, &m_items[index].second) : S_OK;
  }
  // The destination is emptied first, so this replaces rather than merges. The copy stops at the
  // first failure and leaves the items copied so far in place.
  HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* pDest) override {
    if (!pDest) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    HRESULT hr = pDest->DeleteAllItems();
    for (auto& item : m_items) {
      if (FAILED(hr)) break;
      hr = pDest->SetItem(item.first, item.second);
    }
    return hr;
  }

 protected:
  // Recursive because locked methods call one another: Clone calls CopyAllItems, and Sample joins
  // buffers through its own public methods. Derived classes guard their own fields with it too.
  std::recursive_mutex m_lock;

  // Identity for the attribute interfaces, to be extended by each object.
  HRESULT QueryAttributes(REFIID riid, void** ppv, std::initializer_list<const IID*> more) {
    // Works like Query, but the two ids shared by these objects are put in front, so a derived
    // class passes only its own.
    std::vector<const IID*> ids{&IID_IUnknown, &IID_IMFAttributes};
    ids.insert(ids.end(), more.begin(), more.end());
    if (!ppv) return E_POINTER;
    for (const IID* id : ids) {
      if (IsEqualGUID(riid, *id)) {
        *ppv = static_cast<I*>(this);
        this->AddRef();
        return S_OK;
      }
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::vector<std::pair<GUID, PROPVARIANT>> m_items;

  // Call with m_lock held and use the pointer before releasing it, because a later set or delete
  // can move or free the item. Returns null when the key is absent.
  const PROPVARIANT* Find(REFGUID key) const {
    for (auto& item : m_items)
      if (IsEqualGUID(item.first, key)) return &item.second;
    return nullptr;
  }

  // Shared body of the fixed-type getters. The tag must match exactly, with no conversion: reading
  // a VT_UI8 item through GetUINT32 gives MF_E_INVALIDTYPE. The value is taken while the lock is
  // held.
  template <class F, class P>
  HRESULT GetScalar(REFGUID key, VARTYPE vt, F take, P* out) {
    if (!out) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const PROPVARIANT* v = Find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    if (v->vt != vt) return MF_E_INVALIDTYPE;
    take(*v);
    return S_OK;
  }

  // Types are compared before values, so 5 stored as VT_UI4 differs from 5 stored as VT_UI8.
  // Strings are case-sensitive, and interfaces are equal only if the pointers are.
  static bool Equal(const PROPVARIANT& a, const PROPVARIANT& b) {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
      case VT_UI4:
        return a.ulVal == b.ulVal;
      case VT_UI8:
        return a.uhVal.QuadPart == b.uhVal.QuadPart;
      case VT_R8:
        return a.dblVal == b.dblVal;
      case VT_CLSID:
        return IsEqualGUID(*a.puuid, *b.puuid);
      case VT_LPWSTR:
        return std::wcscmp(a.pwszVal, b.pwszVal) == 0;
      case VT_VECTOR | VT_UI1:
        return a.caub.cElems == b.caub.cElems &&
               (a.caub.cElems == 0 ||
                std::memcmp(a.caub.pElems, b.caub.pElems, a.caub.cElems) == 0);
      case VT_UNKNOWN:
        return a.punkVal == b.punkVal;
    }
    // Reached for types that SetItem refuses, which a caller of CompareItem can still pass in;
    // they compare as unequal.
    return false;
  }
};

// Puts a result made by MFCreateAsyncResult on the given work queue.
HRESULT QueueResult(DWORD queue, IMFAsyncResult* pResult);
// The work queue a callback asks for; the standard one when it names none.
DWORD CallbackQueue(IMFAsyncCallback* pCallback);

}  // namespace tessel_platform

#endif  // PLATFORM_NATIVE_MFIMPL_HPP
