/*
 * Turns a byte stream into a loaded media source for the resolver, asynchronously.
 * BeginCreateObject checks the stream, creates the source, stores it in an async result and starts
 * the load. When the load ends, CAsyncLoad::Invoke passes its status to OnLoad, which completes
 * the caller's result and clears the handler for the next creation. EndCreateObject then takes the
 * source out of that result. The creation state is shared by these calls and CancelObjectCreation,
 * and is touched under the handler's lock.
 */
#include "mediasource/tesselbytestreamhandler.hpp"

#include "mediasource/tesselsource.hpp"

namespace TesselSourceLib {

namespace {

// The header the first read must hold: enough for the resolver's sniffing.
const QWORD kBytesForResolution = 1024;

}  // namespace

// The count starts at 1, which is the creator's reference. The callback member stores only a plain
// pointer back, so it adds none.
TesselByteStreamHandler::TesselByteStreamHandler(IClassFactory* pClassFactory)
    : m_pClassFactory(pClassFactory), m_cRef(1), m_bCancel(FALSE), m_async_load(this) {
  if (m_pClassFactory) m_pClassFactory->LockServer(TRUE);
  // Without its mutex every method answers VFW_E_WRONG_STATE.
  CLockable::Init();
}

TesselByteStreamHandler::~TesselByteStreamHandler() {
  m_pByteStream.Reset();
  m_pResult.Reset();
  // The server lock goes in Release, after the last member is gone.
}

HRESULT TesselByteStreamHandler::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMFByteStreamHandler) {
    *ppv = static_cast<IMFByteStreamHandler*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG TesselByteStreamHandler::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

ULONG TesselByteStreamHandler::Release() {
  const LONG count = InterlockedDecrement(&m_cRef);
  if (count == 0) {
    // Copied to a local because the member is gone once the object is deleted.
    IClassFactory* const pFactory = m_pClassFactory;
    delete this;
    // Only now may the module be unloaded (see TesselSource::Release).
    if (pFactory) pFactory->LockServer(FALSE);
  }
  return static_cast<ULONG>(count);
}

HRESULT TesselByteStreamHandler::BeginCreateObject(IMFByteStream* pByteStream, LPCWSTR,
                                                   DWORD dwFlags, IPropertyStore*,
                                                   IUnknown** ppIUnknownCancelCookie,
                                                   IMFAsyncCallback* pCallback,
                                                   IUnknown* punkState) {
  CLockable::ScopedLock lock;
  HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  // No cookie is handed out: with one creation at a time, CancelObjectCreation needs none and
  // ignores its argument.
  if (ppIUnknownCancelCookie) *ppIUnknownCancelCookie = nullptr;
  if (!pByteStream || !pCallback || !(dwFlags & MF_RESOLUTION_MEDIASOURCE)) return E_INVALIDARG;
  // A held result marks a creation in progress; OnLoad clears it.
  if (m_pResult) return MF_E_UNEXPECTED;

  DWORD caps = 0;
  // Only flags actually reported can rule a stream out here; a failing GetCapabilities does not
  // end the creation.
  if (SUCCEEDED(pByteStream->GetCapabilities(&caps))) {
    if (!(caps & MFBYTESTREAM_IS_READABLE)) return E_FAIL;
    if (!(caps & MFBYTESTREAM_IS_SEEKABLE)) return MF_E_BYTESTREAM_NOT_SEEKABLE;
  }
  QWORD length = 0;
  hr = pByteStream->GetLength(&length);
  // A length the stream cannot tell (a download in progress) is taken, as
  // is the all-ones value some streams give for it.
  if (FAILED(hr) && hr != MF_E_BYTESTREAM_UNKNOWN_LENGTH) return hr;
  // Testing hr matters: with an unknown length the variable is still 0, and a download in progress
  // would be refused as an empty file.
  if (SUCCEEDED(hr) && length == 0) return MF_E_INVALID_FILE_FORMAT;

  TesselSource* pRaw = nullptr;
  hr = TesselSource::CreateSource(m_pClassFactory, pByteStream, &pRaw);
  if (FAILED(hr)) return hr;
  Com<IMFMediaSource> pSource;
  // Takes over the reference CreateSource returned, so every early return below releases it. pRaw
  // stays valid as a borrowed pointer.
  pSource.Attach(pRaw);

  Com<IMFAsyncResult> pResult;
  hr = MFCreateAsyncResult(pSource.get(), pCallback, punkState, pResult.Receive());
  if (FAILED(hr)) {
    // The source's worker thread is already running by now. Shutdown also closes the caller's byte
    // stream, unlike the failures above, which leave it open.
    pSource->Shutdown();
    return hr;
  }
  // The members are set only after this succeeds, so a failed start leaves the handler ready for
  // another try. Invoke needs the lock held here, so a completion on another thread cannot see
  // them half set.
  hr = pRaw->BeginLoad(&m_async_load);
  if (FAILED(hr)) {
    pSource->Shutdown();
    return hr;
  }
  // The result holds the source from here on; ours goes with pSource.
  m_pResult = pResult;
  m_bCancel = FALSE;
  m_pByteStream = Com<IMFByteStream>(pByteStream);
  return S_OK;
}

// Runs under the lock taken in Invoke.
HRESULT TesselByteStreamHandler::OnLoad(IMFAsyncResult* pLoadResult) {
  if (!m_pResult) return MF_E_UNEXPECTED;
  // A cancellation outranks the load's own status: if the load succeeded but CancelObjectCreation
  // got the lock before Invoke, the caller still gets MF_E_OPERATION_CANCELLED.
  const HRESULT status = m_bCancel ? MF_E_OPERATION_CANCELLED : pLoadResult->GetStatus();
  m_pResult->SetStatus(status);
  if (FAILED(status)) {
    Com<IUnknown> pObject;
    Com<IMFMediaSource> pSource;
    // EndCreateObject returns a failed status without handing out the object, so the caller could
    // not shut this source down itself.
    if (SUCCEEDED(m_pResult->GetObject(pObject.Receive())) && SUCCEEDED(pObject.As(pSource))) {
      pSource->Shutdown();
    }
  }
  const HRESULT hr = MFInvokeCallback(m_pResult.get());
  m_pByteStream.Reset();
  m_pResult.Reset();
  return hr;
}

HRESULT TesselByteStreamHandler::EndCreateObject(IMFAsyncResult* pResult,
                                                 MF_OBJECT_TYPE* pObjectType, IUnknown** ppObject) {
  CLockable::ScopedLock lock;
  HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!ppObject) return E_POINTER;
  *ppObject = nullptr;
  if (!pObjectType) return E_POINTER;
  *pObjectType = MF_OBJECT_INVALID;
  if (!pResult) return E_INVALIDARG;
  // Works from the caller's result alone, since OnLoad has dropped the handler's own reference to
  // it.
  hr = pResult->GetStatus();
  if (FAILED(hr)) return hr;
  Com<IUnknown> pObject;
  hr = pResult->GetObject(pObject.Receive());
  if (FAILED(hr)) return hr;
  if (!pObject) return E_UNEXPECTED;
  hr = pObject->QueryInterface(IID_IMFMediaSource, reinterpret_cast<void**>(ppObject));
  if (FAILED(hr)) return hr;
  *pObjectType = MF_OBJECT_MEDIASOURCE;
  return S_OK;
}

HRESULT TesselByteStreamHandler::CancelObjectCreation(IUnknown*) {
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  // A repeated cancel, or one with no creation in progress, succeeds and does nothing.
  if (m_bCancel || !m_pByteStream) return S_OK;
  m_bCancel = TRUE;
  // Closing the stream ends the source's pending read; the load then
  // completes, and OnLoad reports the cancellation.
  return m_pByteStream->Close();
}

HRESULT TesselByteStreamHandler::GetMaxNumberOfBytesRequiredForResolution(QWORD* pqwBytes) {
  if (!pqwBytes) return E_POINTER;
  *pqwBytes = kBytesForResolution;
  return S_OK;
}

// --- CAsyncLoad ----------------------------------------------------------------------

HRESULT TesselByteStreamHandler::CAsyncLoad::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
    *ppv = static_cast<IMFAsyncCallback*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG TesselByteStreamHandler::CAsyncLoad::AddRef() {
  return m_pHandler->AddRef();
}

ULONG TesselByteStreamHandler::CAsyncLoad::Release() {
  return m_pHandler->Release();
}

HRESULT TesselByteStreamHandler::CAsyncLoad::GetParameters(DWORD*, DWORD*) {
  return E_NOTIMPL;
}

HRESULT TesselByteStreamHandler::CAsyncLoad::Invoke(IMFAsyncResult* pResult) {
  if (!pResult) return E_INVALIDARG;
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(m_pHandler);
  if (FAILED(hr)) return hr;
  return m_pHandler->OnLoad(pResult);
}

}  // namespace TesselSourceLib
