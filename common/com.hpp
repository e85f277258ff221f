// Com<T>: holds one COM reference and releases it when it goes, so that no
// early return can leak a reference or release one twice. No exceptions.
//
//   Com<IMFSample> pSample;
//   HRESULT hr = MFCreateSample(pSample.Receive());   // adopts the out-reference
//   Com<IMFMediaBuffer> pBuffer;
//   hr = pSample->GetBufferByIndex(0, pBuffer.Receive());
//   Com<IMFMediaSource> pSource;
//   hr = pUnknown.As(pSource);                         // QueryInterface
#ifndef COMMON_COM_HPP
#define COMMON_COM_HPP

#include "platform/platform.hpp"

template <class T>
class Com {
 public:
  Com() : m_p(nullptr) {}
  // Takes a reference of its own (the caller keeps its reference).
  explicit Com(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  Com(const Com& other) : Com(other.m_p) {}
  Com(Com&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~Com() { Reset(); }

  Com& operator=(const Com& other) {
    if (this != &other) {
      T* const p = other.m_p;
      if (p) p->AddRef();
      Reset();
      m_p = p;
    }
    return *this;
  }
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      Reset();
      m_p = other.m_p;
      other.m_p = nullptr;
    }
    return *this;
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

  // Releases what is held and hands out the slot for a call that returns a
  // new reference through a T** out-parameter.
  T** Receive() {
    Reset();
    return &m_p;
  }
  // The same for calls typed void** (QueryInterface and its relatives).
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

  // Takes over a reference the caller owned.
  void Attach(T* p) {
    Reset();
    m_p = p;
  }
  // Gives up the reference without releasing it.
  T* Detach() {
    T* const p = m_p;
    m_p = nullptr;
    return p;
  }
  void Reset() {
    T* const p = m_p;
    m_p = nullptr;
    if (p) p->Release();
  }

  // Hands a new reference to an out-parameter (which may be null: E_POINTER).
  HRESULT CopyTo(T** pp) const {
    if (!pp) return E_POINTER;
    *pp = m_p;
    if (m_p) m_p->AddRef();
    return S_OK;
  }

  // QueryInterface for U into other; other is empty unless S_OK.
  template <class U>
  HRESULT As(Com<U>& other) const {
    if (!m_p) {
      other.Reset();
      return E_POINTER;
    }
    return m_p->QueryInterface(__uuidof(U), other.ReceiveVoid());
  }

 private:
  T* m_p;
};

#endif  // COMMON_COM_HPP
