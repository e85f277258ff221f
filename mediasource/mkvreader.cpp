#include "mediasource/mkvreader.hpp"

#include <cstring>
#include <new>

namespace TesselSourceLib {

namespace {

// No position or end at or beyond this reaches the cache or the stream, so
// that page ends and request ends can be added without overflow.
const long long kPosLimit = 1LL << 62;

const int32_t kPurgeMax = 16;

// The most pages one read fills: one 64 KiB granule of 4 KiB pages.
const int32_t kRunMax = 16;

// The longest gap before a request that is read with it. Streams read side
// by side leave small gaps, which the next request of the other stream would
// read anyway; a larger one (streams that start far apart after a seek) is
// left for later, so that the nearer stream need not wait for it.
const long long kMaxGapRead = 1024 * 1024;

// A stream's length as a position, or -1 when it cannot be used as one.
long long StreamLength(IMFByteStream* pStream) {
  QWORD len = 0;
  if (FAILED(pStream->GetLength(&len))) return -1;
  if (len >= static_cast<QWORD>(kPosLimit)) return -1;
  return static_cast<long long>(len);
}

}  // namespace

MkvReader::MkvReader(IMFByteStream* pStream)
    : m_avail(0),
      m_async_pos(-1),
      m_async_len(-1),
      m_pStream(pStream),
      m_status(S_OK),
      m_info(),
      m_length(-1),
      m_buffers(nullptr),
      m_lastBuffer(nullptr),
      m_bufferCount(0),
      m_pageCount(0),
      m_cache(nullptr),
      m_cacheHead(0),
      m_cacheCount(0),
      m_free(nullptr),
      m_freeHead(0),
      m_freeCount(0),
      m_capacity(0),
      m_pendingCount(0),
      m_pFill(nullptr),
      m_hint(0) {
  GetSystemInfo(&m_info);
  if (m_info.dwPageSize == 0 || m_info.dwPageSize > 0x40000000u) m_info.dwPageSize = 4096;
  if (m_info.dwAllocationGranularity < m_info.dwPageSize ||
      m_info.dwAllocationGranularity / m_info.dwPageSize > 4096) {
    m_info.dwAllocationGranularity = m_info.dwPageSize;
  }
  if (!m_pStream) {
    m_status = E_INVALIDARG;
    return;
  }
  m_pStream->AddRef();
  DWORD caps = 0;
  HRESULT hr = m_pStream->GetCapabilities(&caps);
  if (FAILED(hr)) {
    m_status = hr;
  } else if (!(caps & MFBYTESTREAM_IS_READABLE)) {
    m_status = MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  } else if (!(caps & MFBYTESTREAM_IS_SEEKABLE)) {
    m_status = MF_E_BYTESTREAM_NOT_SEEKABLE;
  }
  m_length = StreamLength(m_pStream);
}

MkvReader::~MkvReader() {
  m_cacheCount = 0;
  m_freeCount = 0;
  Buffer* pBuffer = m_buffers;
  while (pBuffer) {
    Buffer* pNext = pBuffer->next;
    HeapFree(GetProcessHeap(), 0, pBuffer->ptr);
    delete[] pBuffer->pages;
    delete pBuffer;
    pBuffer = pNext;
  }
  delete[] m_cache;
  delete[] m_free;
  if (m_pStream) m_pStream->Release();
}

// --- cache and free pool -----------------------------------------------------

unsigned char* MkvReader::PageData(const Page* pPage) const {
  const size_t k = static_cast<size_t>(pPage - pPage->buffer->pages);
  return pPage->buffer->ptr + k * m_info.dwPageSize;
}

const MkvReader::Page* MkvReader::GetCachedPage(int32_t idx) const {
  if (idx < 0 || idx >= m_cacheCount) return nullptr;
  return CacheAt(idx);
}

const MkvReader::Page* MkvReader::GetFreePage(int32_t idx) const {
  if (idx < 0 || idx >= m_freeCount) return nullptr;
  return FreeAt(idx).page;
}

int32_t MkvReader::UpperBound(long long pos) const {
  // The parser reads on from where it last read, mostly within one page.
  const int32_t hint = m_hint;
  if (hint > 0 && hint <= m_cacheCount && CacheAt(hint - 1)->pos <= pos &&
      (hint == m_cacheCount || CacheAt(hint)->pos > pos)) {
    return hint;
  }
  int32_t lo = 0;
  int32_t hi = m_cacheCount;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (CacheAt(mid)->pos <= pos) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  m_hint = lo;
  return lo;
}

void MkvReader::CacheInsert(int32_t idx, Page* const* pPages, int32_t count) {
  // Room for every page exists; only the head offset may have to go.
  if (m_cacheHead + m_cacheCount + count > m_capacity) {
    std::memmove(m_cache, m_cache + m_cacheHead, sizeof(Page*) * m_cacheCount);
    m_cacheHead = 0;
  }
  Page** base = m_cache + m_cacheHead;
  std::memmove(base + idx + count, base + idx, sizeof(Page*) * (m_cacheCount - idx));
  for (int32_t i = 0; i < count; ++i) {
    base[idx + i] = pPages[i];
    pPages[i]->bFree = false;
  }
  m_cacheCount += count;
}

void MkvReader::CacheErase(int32_t idx, int32_t count) {
  if (idx == 0) {
    m_cacheHead += count;
    m_cacheCount -= count;
    if (m_cacheCount == 0) m_cacheHead = 0;
    return;
  }
  Page** base = m_cache + m_cacheHead;
  std::memmove(base + idx, base + idx + count, sizeof(Page*) * (m_cacheCount - idx - count));
  m_cacheCount -= count;
}

void MkvReader::CachePopFront() {
  ++m_cacheHead;
  --m_cacheCount;
  if (m_cacheCount == 0) m_cacheHead = 0;
}

int32_t MkvReader::FreeAfter(long long key) const {
  int32_t lo = 0;
  int32_t hi = m_freeCount;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (FreeAt(mid).key <= key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void MkvReader::FreeInsert(long long key, Page* pPage) {
  // After every entry whose key is not above key: pages that share a key
  // (empty ones) are taken in the order they were filed, which for a new
  // buffer is memory order, so that consecutive reads fill it front to back.
  int32_t lo = FreeAfter(key);
  if (lo == 0 && m_freeHead > 0) {
    --m_freeHead;
  } else {
    // Room for every page exists; only the head offset may have to go.
    if (m_freeHead + m_freeCount == m_capacity) {
      std::memmove(m_free, m_free + m_freeHead, sizeof(FreeEntry) * m_freeCount);
      m_freeHead = 0;
    }
    FreeEntry* const base = m_free + m_freeHead;
    std::memmove(base + lo + 1, base + lo, sizeof(FreeEntry) * (m_freeCount - lo));
  }
  FreeAt(lo).key = key;
  FreeAt(lo).page = pPage;
  ++m_freeCount;
  pPage->bFree = true;
}

int32_t MkvReader::FreeFind(long long key) const {
  int32_t lo = 0;
  int32_t hi = m_freeCount;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (FreeAt(mid).key < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < m_freeCount && FreeAt(lo).key == key) return lo;
  return -1;
}

void MkvReader::FreeErase(int32_t idx) {
  FreeAt(idx).page->bFree = false;
  if (idx == 0) {
    ++m_freeHead;
  } else {
    FreeEntry* const base = m_free + m_freeHead;
    std::memmove(base + idx, base + idx + 1, sizeof(FreeEntry) * (m_freeCount - idx - 1));
  }
  if (--m_freeCount == 0) m_freeHead = 0;
}

void MkvReader::FreeRemove(Page* pPage) {
  // A page is filed under the position it holds, -1 when empty; several
  // empty ones share that key.
  int32_t idx = FreeFind(pPage->pos);
  while (idx >= 0 && idx < m_freeCount && FreeAt(idx).page != pPage) ++idx;
  if (idx >= 0 && idx < m_freeCount) FreeErase(idx);
}

HRESULT MkvReader::AllocateBuffer() {
  const uint32_t count = m_info.dwAllocationGranularity / m_info.dwPageSize;
  if (m_pageCount > INT32_MAX / 8 - static_cast<int32_t>(count)) return E_OUTOFMEMORY;
  const int32_t pageCount = m_pageCount + static_cast<int32_t>(count);
  // The arrays keep room for twice the pages, so that their head offsets
  // move a long way before a compaction, and they grow by doubling.
  int32_t capacity = m_capacity;
  if (2 * pageCount > capacity)
    capacity = 2 * pageCount > 2 * capacity ? 2 * pageCount : 2 * capacity;

  Buffer* pBuffer = new (std::nothrow) Buffer();
  Page* pages = new (std::nothrow) Page[count];
  unsigned char* ptr =
      static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, m_info.dwAllocationGranularity));
  Page** cache = nullptr;
  FreeEntry* freeList = nullptr;
  if (capacity != m_capacity) {
    cache = new (std::nothrow) Page*[capacity];
    freeList = new (std::nothrow) FreeEntry[capacity];
  }
  if (!pBuffer || !pages || !ptr || (capacity != m_capacity && (!cache || !freeList))) {
    if (ptr) HeapFree(GetProcessHeap(), 0, ptr);
    delete[] freeList;
    delete[] cache;
    delete[] pages;
    delete pBuffer;
    return E_OUTOFMEMORY;
  }

  if (capacity != m_capacity) {
    if (m_cacheCount > 0) {
      std::memcpy(cache, m_cache + m_cacheHead, sizeof(Page*) * m_cacheCount);
    }
    if (m_freeCount > 0) {
      std::memcpy(freeList, m_free + m_freeHead, sizeof(FreeEntry) * m_freeCount);
    }
    delete[] m_cache;
    delete[] m_free;
    m_cache = cache;
    m_cacheHead = 0;
    m_free = freeList;
    m_freeHead = 0;
    m_capacity = capacity;
  }

  pBuffer->ptr = ptr;
  pBuffer->pages = pages;
  pBuffer->pageCount = count;
  pBuffer->next = nullptr;
  if (m_lastBuffer) {
    m_lastBuffer->next = pBuffer;
  } else {
    m_buffers = pBuffer;
  }
  m_lastBuffer = pBuffer;
  ++m_bufferCount;
  m_pageCount = pageCount;

  for (uint32_t k = 0; k < count; ++k) {
    Page& page = pages[k];
    page.cRef = 0;
    page.pos = -1;
    page.len = 0;
    page.buffer = pBuffer;
    page.bFree = false;
    FreeInsert(-1, &page);
  }
  return S_OK;
}

// --- synchronous reads ---------------------------------------------------------

bool MkvReader::Holds(const Page* pPage, long long pos, bool bFullPage) const {
  if (pPage->cRef < 0 || pPage->pos > pos) return false;
  const long long extent = bFullPage ? m_info.dwPageSize : pPage->len;
  return pos < pPage->pos + extent;
}

int32_t MkvReader::Consume(const Page* pPage, long long pos, int32_t remaining,
                           bool bFullPage) const {
  const long long extent = bFullPage ? m_info.dwPageSize : pPage->len;
  const long long left = pPage->pos + extent - pos;
  return left < remaining ? static_cast<int32_t>(left) : remaining;
}

int MkvReader::Read(long long pos, int32_t len, unsigned char* buf) {
  if (pos < 0) return -1;
  if (m_length >= 0 && pos > m_length) return -1;
  if (len <= 0) return 0;
  if (m_length >= 0 ? len > m_length - pos : pos > kPosLimit - len) return -1;
  if (!buf) return -1;

  int32_t idx = 0;
  if (m_cacheCount > 0 && pos >= CacheAt(0)->pos) {
    idx = UpperBound(pos);
    const Page* pPage = CacheAt(idx - 1);
    if (Holds(pPage, pos, false)) {
      const int32_t n = Consume(pPage, pos, len, false);
      std::memcpy(buf, PageData(pPage) + (pos - pPage->pos), n);
      buf += n;
      pos += n;
      len -= n;
    }
  }
  while (len > 0) {
    if (idx >= m_cacheCount) return mkvparser::E_BUFFER_NOT_FULL;
    const Page* pPage = CacheAt(idx);
    if (!Holds(pPage, pos, false)) return mkvparser::E_BUFFER_NOT_FULL;
    const int32_t n = Consume(pPage, pos, len, false);
    std::memcpy(buf, PageData(pPage) + (pos - pPage->pos), n);
    buf += n;
    pos += n;
    len -= n;
    ++idx;
  }
  return 0;
}

int MkvReader::Length(long long* total, long long* avail) {
  if (!total || !avail) return -1;
  *total = m_length;
  *avail = m_avail;
  return 0;
}

// --- locking and releasing -----------------------------------------------------

bool MkvReader::WalkBlock(long long start, long long size, int32_t delta, bool bLocked) {
  if (start < 0 || size < 0 || start > kPosLimit - size) return false;
  if (size == 0) return true;
  if (m_cacheCount == 0 || start < CacheAt(0)->pos) return false;
  long long pos = start;
  long long remaining = size;
  int32_t idx = UpperBound(pos) - 1;
  while (remaining > 0) {
    if (idx >= m_cacheCount) return false;
    Page* pPage = CacheAt(idx);
    if (!Holds(pPage, pos, true)) return false;
    if (bLocked && pPage->cRef <= 0) return false;
    const int32_t chunk = remaining > INT32_MAX ? INT32_MAX : static_cast<int32_t>(remaining);
    const int32_t n = Consume(pPage, pos, chunk, true);
    pPage->cRef += delta;
    pos += n;
    remaining -= n;
    ++idx;
  }
  return true;
}

int32_t MkvReader::LockPages(const mkvparser::BlockEntry* pBlockEntry) {
  if (!pBlockEntry || pBlockEntry->EOS()) return 0;
  const mkvparser::Block* pBlock = pBlockEntry->GetBlock();
  if (!pBlock) return 0;
  // Check the whole range first so that a missing page locks nothing.
  if (!WalkBlock(pBlock->m_start, pBlock->m_size, 0, false)) return mkvparser::E_BUFFER_NOT_FULL;
  WalkBlock(pBlock->m_start, pBlock->m_size, 1, false);
  return 0;
}

void MkvReader::UnlockPages(const mkvparser::BlockEntry* pBlockEntry) {
  if (!pBlockEntry || pBlockEntry->EOS()) return;
  const mkvparser::Block* pBlock = pBlockEntry->GetBlock();
  if (!pBlock) return;
  // An entry that was never locked must not take locks of other blocks.
  if (!WalkBlock(pBlock->m_start, pBlock->m_size, 0, true)) return;
  WalkBlock(pBlock->m_start, pBlock->m_size, -1, true);
}

void MkvReader::Purge(long long pos) {
  for (int32_t i = 0; i < kPurgeMax && m_cacheCount > 0; ++i) {
    Page* pPage = CacheAt(0);
    if (pPage->cRef != 0) return;
    if (pos >= 0 && pPage->pos + pPage->len > pos) return;
    CachePopFront();
    FreeInsert(pPage->pos, pPage);
  }
}

void MkvReader::Clear() {
  while (m_cacheCount > 0) {
    Page* pPage = CacheAt(0);
    if (pPage->cRef != 0) break;
    CachePopFront();
    FreeInsert(pPage->pos, pPage);
  }
  m_avail = 0;
}

HRESULT MkvReader::EnableBuffering(long long duration) {
  if (!m_pStream) return E_INVALIDARG;
  IMFByteStreamBuffering* pBuffering = nullptr;
  HRESULT hr =
      m_pStream->QueryInterface(IID_IMFByteStreamBuffering, reinterpret_cast<void**>(&pBuffering));
  if (hr == E_NOINTERFACE) return 1;
  if (FAILED(hr)) return hr;
  if (!pBuffering) return E_UNEXPECTED;

  QWORD length = 0;
  const bool bKnown = SUCCEEDED(m_pStream->GetLength(&length));
  if (!bKnown) length = ~static_cast<QWORD>(0);

  MFBYTESTREAM_BUFFERING_PARAMS params{};
  params.cbTotalFileSize = length;
  params.cbPlayableDataSize = length;
  params.qwNetBufferingTime = 0;
  params.qwExtraBufferingTimeDuringSeek = 0;
  params.qwPlayDuration = duration >= 0 ? static_cast<QWORD>(duration) : 0;
  params.dRate = 1.0;

  // A bit rate needs a real length; the all-ones stand-in would give nonsense.
  MF_LEAKY_BUCKET_PAIR bucket{};
  if (bKnown && length != 0 && duration > 0) {
    const double bits = static_cast<double>(length * 8u);
    const double seconds = static_cast<double>(duration) / 10000000.0;
    const double rate = bits / seconds;
    bucket.dwBitrate = rate >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(rate);
    bucket.msBufferWindow = 10000;
    params.cBuckets = 1;
    params.prgBuckets = &bucket;
  } else {
    params.cBuckets = 0;
    params.prgBuckets = nullptr;
  }

  hr = pBuffering->SetBufferingParams(&params);
  if (SUCCEEDED(hr)) hr = pBuffering->EnableBuffering(TRUE);
  pBuffering->Release();
  return FAILED(hr) ? hr : 0;
}

// --- read-ahead ----------------------------------------------------------------

HRESULT MkvReader::AsyncReadInit(long long pos, int32_t len, IMFAsyncCallback* pCB) {
  if (pos < 0 || len <= 0 || !pCB) return E_INVALIDARG;
  if (pos > kPosLimit - len) return E_INVALIDARG;
  if (m_async_pos >= 0 || m_async_len >= 0) return MF_E_INVALIDREQUEST;
  if (FAILED(m_status)) return m_status;

  if (m_length >= 0) {
    if (pos >= m_length) {
      m_avail = m_length;
      return 0;
    }
    if (len > m_length - pos) len = static_cast<int32_t>(m_length - pos);
  }

  QWORD curr = 0;
  const HRESULT hr = m_pStream->GetCurrentPosition(&curr);
  if (FAILED(hr)) return hr;
  // Read a small gap too, so the stream is read front to back. A larger one
  // is left to the page reads, each of which positions the stream itself.
  if (curr < static_cast<QWORD>(pos)) {
    const long long pad = pos - static_cast<long long>(curr);
    if (pad <= kMaxGapRead && pad <= INT32_MAX - len) {
      len += static_cast<int32_t>(pad);
      pos = static_cast<long long>(curr);
    }
  }

  m_async_pos = pos;
  m_async_len = len;
  return AsyncReadContinue(pCB);
}

HRESULT MkvReader::AsyncReadContinue(IMFAsyncCallback* pCB) {
  if (!pCB) return E_INVALIDARG;
  if (m_async_pos < 0 || m_async_len <= 0) return MF_E_INVALIDREQUEST;

  long long last_pos = -1;
  int32_t idx = 0;
  if (m_cacheCount > 0 && m_async_pos >= CacheAt(0)->pos) {
    idx = UpperBound(m_async_pos);
    const Page* pPage = CacheAt(idx - 1);
    // A pending page here means the completion has not been handed over.
    if (pPage->cRef < 0 && m_async_pos < pPage->pos + m_info.dwPageSize) {
      return MF_E_INVALIDREQUEST;
    }
    if (Holds(pPage, m_async_pos, false)) {
      const int32_t n = Consume(pPage, m_async_pos, m_async_len, false);
      m_async_pos += n;
      m_async_len -= n;
    }
    if (pPage->cRef >= 0) {
      last_pos = pPage->pos + pPage->len;
      RaiseAvail(last_pos);
    }
  }

  while (m_async_len > 0) {
    const Page* pPage = nullptr;
    if (idx < m_cacheCount && CacheAt(idx)->pos <= m_async_pos) {
      pPage = CacheAt(idx);
      if (!Holds(pPage, m_async_pos, false)) return MF_E_INVALIDREQUEST;
    } else {
      // Only the last page of the file may be short; one inside it would
      // make this walk fetch the same position again.
      if (idx > 0 && Holds(CacheAt(idx - 1), m_async_pos, true)) return E_FAIL;
      const HRESULT hr = FetchPage(m_async_pos, idx, pCB);
      if (hr != 0) return hr;
      pPage = CacheAt(idx);
    }
    ++idx;
    const int32_t n = Consume(pPage, m_async_pos, m_async_len, false);
    m_async_pos += n;
    m_async_len -= n;
    last_pos = pPage->pos + pPage->len;
    RaiseAvail(last_pos);
  }

  m_async_pos = -1;
  m_async_len = -1;

  QWORD curr = 0;
  if (last_pos >= 0 && SUCCEEDED(m_pStream->GetCurrentPosition(&curr)) &&
      curr < static_cast<QWORD>(last_pos)) {
    // The range is cached either way; a stream that will not move only
    // costs a repositioning at the next page read.
    m_pStream->SetCurrentPosition(static_cast<QWORD>(last_pos));
  }
  return 0;
}

int32_t MkvReader::PagesWanted(long long key, int32_t idx) const {
  const long long page = m_info.dwPageSize;
  long long end = m_async_pos + m_async_len;
  if (idx < m_cacheCount && CacheAt(idx)->pos < end) end = CacheAt(idx)->pos;
  if (m_length >= 0 && m_length < end) end = m_length;
  long long want = (end - key + page - 1) / page;
  const long long granule = m_info.dwAllocationGranularity / m_info.dwPageSize;
  if (want > granule) want = granule;
  if (want > kRunMax) want = kRunMax;
  if (want < 1) want = 1;
  // Pages the pool still holds come back without I/O, when the walk gets
  // there: the read stops before the first of them.
  int32_t lo = FreeAfter(key);
  if (lo < m_freeCount && FreeAt(lo).key < key + want * page) {
    want = (FreeAt(lo).key - key) / page;
  }
  return static_cast<int32_t>(want);
}

MkvReader::Page* MkvReader::ChooseRun(int32_t want, int32_t& count) const {
  // Reads fill the buffers in turn, each front to back: playback purges in
  // file order, so the pages after the last read are the ones freed longest
  // ago, and they lie side by side.
  if (m_pFill && m_pFill->bFree) {
    const Buffer* const pBuffer = m_pFill->buffer;
    const int32_t n = static_cast<int32_t>(pBuffer->pageCount);
    const int32_t first = static_cast<int32_t>(m_pFill - pBuffer->pages);
    int32_t last = first + 1;
    while (last < n && last - first < want && pBuffer->pages[last].bFree) ++last;
    count = last - first;
    if (count == want || last < n) return m_pFill;
    // The buffer ends before the read would: rather than split it, start the
    // next buffer, if it is free that far. The pages left here are taken when
    // the turn comes round again.
    const Buffer* const pNext = pBuffer->next ? pBuffer->next : m_buffers;
    if (pNext != pBuffer && want <= static_cast<int32_t>(pNext->pageCount)) {
      int32_t k = 0;
      while (k < want && pNext->pages[k].bFree) ++k;
      if (k == want) {
        count = want;
        return pNext->pages;
      }
    }
    return m_pFill;
  }
  // Otherwise pages are given up in the pool's order (empty ones, then the
  // lowest positions), at the front of m_free: a run is made of the `want`
  // pages that come first there, taking the longest one found from a few.
  const long long limit = want < m_freeCount ? FreeAt(want - 1).key : kPosLimit;
  const int32_t kTries = 16;
  Page* pBest = nullptr;
  count = 0;
  for (int32_t i = 0; i < m_freeCount && i < want && i < kTries; ++i) {
    Page* const pPage = FreeAt(i).page;
    Page* const pages = pPage->buffer->pages;
    const int32_t n = static_cast<int32_t>(pPage->buffer->pageCount);
    const auto usable = [&](int32_t k) { return pages[k].bFree && pages[k].pos <= limit; };
    int32_t first = static_cast<int32_t>(pPage - pages);
    int32_t last = first + 1;
    while (last < n && last - first < want && usable(last)) ++last;
    while (first > 0 && last - first < want && usable(first - 1)) --first;
    if (last - first > count) {
      count = last - first;
      pBest = pages + first;
      if (count == want) break;
    }
  }
  return pBest;
}

HRESULT MkvReader::FetchPage(long long pos, int32_t idx, IMFAsyncCallback* pCB) {
  if (m_freeCount == 0) {
    const HRESULT hr = AllocateBuffer();
    if (FAILED(hr)) return hr;
  }
  const long long key = (pos / m_info.dwPageSize) * m_info.dwPageSize;

  const int32_t pooled = FreeFind(key);
  if (pooled >= 0 && FreeAt(pooled).page->pos == key && FreeAt(pooled).page->len > 0) {
    Page* const pPage = FreeAt(pooled).page;
    FreeErase(pooled);
    CacheInsert(idx, &pPage, 1);
    return 0;
  }

  int32_t count = 0;
  Page* const pFirst = ChooseRun(PagesWanted(key, idx), count);
  HRESULT hr = m_pStream->SetCurrentPosition(static_cast<QWORD>(key));
  if (FAILED(hr)) return hr;

  // The pages are in the cache, pending, before BeginRead: the completion
  // may be handed over as soon as the owner's lock allows. Until the read
  // has started they keep what they held, to go back as they were.
  struct Held {
    long long pos;
    uint32_t len;
  };
  Held held[kRunMax];
  Page* run[kRunMax];
  for (int32_t i = 0; i < count; ++i) {
    Page* const pPage = pFirst + i;
    held[i] = Held{pPage->pos, pPage->len};
    FreeRemove(pPage);
    pPage->pos = key + i * static_cast<long long>(m_info.dwPageSize);
    pPage->len = 0;
    pPage->cRef = -1;
    run[i] = pPage;
  }
  CacheInsert(idx, run, count);
  // A stream may complete the read inside BeginRead.
  m_pendingCount = count;

  hr = m_pStream->BeginRead(PageData(pFirst), static_cast<ULONG>(count) * m_info.dwPageSize, pCB,
                            nullptr);
  if (FAILED(hr)) {
    m_pendingCount = 0;
    CacheErase(idx, count);
    for (int32_t i = 0; i < count; ++i) {
      Page* const pPage = pFirst + i;
      pPage->pos = held[i].pos;
      pPage->len = held[i].len;
      pPage->cRef = 0;
      FreeInsert(pPage->pos, pPage);
    }
    return hr;
  }
  Page* const pAfter = pFirst + count;
  Buffer* const pBuffer = pFirst->buffer;
  if (pAfter < pBuffer->pages + pBuffer->pageCount) {
    m_pFill = pAfter;
  } else {
    m_pFill = pBuffer->next ? pBuffer->next->pages : m_buffers->pages;
  }
  return 1;
}

int32_t MkvReader::KeepFilled(int32_t idx, int32_t count, uint32_t cbRead) {
  const uint32_t page = m_info.dwPageSize;
  const int32_t kept = static_cast<int32_t>((cbRead + page - 1) / page);
  for (int32_t i = 0; i < kept; ++i) {
    const uint32_t left = cbRead - static_cast<uint32_t>(i) * page;
    CacheAt(idx + i)->len = left < page ? left : page;
  }
  if (kept < count) DropPages(idx + kept, count - kept);
  return kept;
}

void MkvReader::DropPages(int32_t idx, int32_t count) {
  Page* pages[kRunMax];
  for (int32_t i = 0; i < count; ++i) pages[i] = CacheAt(idx + i);
  CacheErase(idx, count);
  for (int32_t i = 0; i < count; ++i) {
    pages[i]->cRef = 0;
    pages[i]->pos = -1;
    pages[i]->len = 0;
    FreeInsert(-1, pages[i]);
  }
}

void MkvReader::DropPending(int32_t idx, int32_t count) {
  DropPages(idx, count);
  m_async_pos = -1;
  m_async_len = -1;
}

HRESULT MkvReader::AsyncReadCompletion(IMFAsyncResult* pResult) {
  if (!pResult) return E_INVALIDARG;
  if (m_cacheCount == 0 || m_async_pos < 0 || m_async_len <= 0) return MF_E_INVALIDREQUEST;
  if (m_async_pos < CacheAt(0)->pos) return MF_E_INVALIDREQUEST;
  const int32_t idx = UpperBound(m_async_pos) - 1;
  Page* const pFirst = CacheAt(idx);
  if (pFirst->cRef >= 0 || m_pendingCount <= 0 || idx + m_pendingCount > m_cacheCount) {
    return MF_E_INVALIDREQUEST;
  }
  const int32_t count = m_pendingCount;
  m_pendingCount = 0;
  for (int32_t i = 0; i < count; ++i) CacheAt(idx + i)->cRef = 0;

  const uint32_t page = m_info.dwPageSize;
  const uint32_t asked = static_cast<uint32_t>(count) * page;
  ULONG cbRead = 0;
  HRESULT hr = m_pStream->EndRead(pResult, &cbRead);
  if (FAILED(hr)) {
    DropPending(idx, count);
    return hr;
  }
  if (cbRead > asked) {
    DropPending(idx, count);
    return E_FAIL;
  }
  // Bytes beyond a known end are not part of the file as the parser knows it.
  if (m_length >= 0 && pFirst->pos + cbRead > m_length) {
    cbRead = static_cast<ULONG>(m_length - pFirst->pos);
  }

  if (cbRead < asked) {
    const long long end = pFirst->pos + cbRead;
    if (m_length < 0) {
      m_length = end;
      if (m_async_pos >= m_length) {
        // The file ends before the request begins: what it holds is cached.
        if (cbRead == 0) {
          DropPending(idx, count);
          return S_OK;
        }
        KeepFilled(idx, count, cbRead);
        RaiseAvail(end);
        m_async_pos = -1;
        m_async_len = -1;
        return 0;
      }
      if (m_async_len > m_length - m_async_pos) {
        m_async_len = static_cast<int32_t>(m_length - m_async_pos);
      }
    } else if (end < m_length) {
      // Short of the known end: the whole pages stay, the request goes on
      // from the first one that was not filled. Not even the first page
      // filled is a failed read.
      if (cbRead < page) {
        DropPending(idx, count);
        return E_FAIL;
      }
      cbRead -= cbRead % page;
    }
  }
  if (cbRead == 0) {
    DropPending(idx, count);
    return hr;
  }

  const int32_t kept = KeepFilled(idx, count, cbRead);
  RaiseAvail(pFirst->pos + cbRead);
  for (int32_t i = 0; i < kept && m_async_len > 0; ++i) {
    const Page* const pPage = CacheAt(idx + i);
    if (!Holds(pPage, m_async_pos, false)) break;
    const int32_t n = Consume(pPage, m_async_pos, m_async_len, false);
    m_async_pos += n;
    m_async_len -= n;
  }
  if (m_async_len > 0) return 1;
  m_async_pos = -1;
  m_async_len = -1;
  return 0;
}

HRESULT MkvReader::Seek(long long pos) {
  if (!m_pStream) return E_INVALIDARG;
  if (pos < 0 || pos >= kPosLimit) return E_INVALIDARG;
  if (m_length >= 0 && pos > m_length) return E_INVALIDARG;
  const long long page_pos = (pos / m_info.dwPageSize) * m_info.dwPageSize;
  QWORD current = 0;
  const HRESULT hr =
      m_pStream->Seek(msoBegin, page_pos, MFBYTESTREAM_SEEK_FLAG_CANCEL_PENDING_IO, &current);
  if (FAILED(hr)) return hr;
  if (current != static_cast<QWORD>(page_pos)) return E_FAIL;
  return S_OK;
}

}  // namespace TesselSourceLib
