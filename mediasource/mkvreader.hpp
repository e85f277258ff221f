// The parser's reader over an IMFByteStream. Synchronous reads are served
// only from a cache of pages in memory and never touch the byte stream; bytes
// that are not cached are reported as E_BUFFER_NOT_FULL. The owner fills the
// cache with the asynchronous read-ahead, one read outstanding at a time, and
// releases pages behind the playback position with Purge. A read fills as
// many pages of the request as lie side by side in one allocation granule
// (up to 16 of 4 KiB), so that a large block costs a few reads, not one per
// page.
//
// The reader has no lock of its own: every call, the read completion on the
// work-queue thread included, is made under the owning source's lock.
#ifndef MEDIASOURCE_MKVREADER_HPP
#define MEDIASOURCE_MKVREADER_HPP

#include <cstdint>

#include "mkvparser/mkvparser.hpp"
#include "platform/platform.hpp"

namespace TesselSourceLib {

class MkvReader : public mkvparser::IMkvReader {
 public:
  struct Buffer;

  struct Page {
    int32_t cRef;   // -1: read pending; 0: cached unlocked, or free; > 0: locks held
    long long pos;  // multiple of the page size; -1 when the page holds nothing
    uint32_t len;   // valid bytes; 0 while empty or pending
    Buffer* buffer;
    bool bFree;  // in the free pool (else in the cache)
  };

  // One allocation granule of page memory and the pages that divide it.
  struct Buffer {
    unsigned char* ptr;
    Page* pages;
    uint32_t pageCount;
    Buffer* next;  // allocation order
  };

  // Takes a reference on the stream. Status() tells whether it can be used.
  // Not to be destroyed while a page read is pending: the stream still
  // writes into the page.
  explicit MkvReader(IMFByteStream* pStream);
  ~MkvReader() override;
  MkvReader(const MkvReader&) = delete;
  MkvReader& operator=(const MkvReader&) = delete;

  // S_OK when the stream is readable and seekable; otherwise the failure of
  // GetCapabilities, MF_E_UNSUPPORTED_BYTESTREAM_TYPE (not readable),
  // MF_E_BYTESTREAM_NOT_SEEKABLE, or E_INVALIDARG for no stream. A reader
  // that is not usable starts no read.
  HRESULT Status() const { return m_status; }

  // IMkvReader. Read: 0, -1 for bad arguments, E_BUFFER_NOT_FULL for bytes
  // not cached (the bytes before the first missing one may have been copied).
  int Read(long long pos, int32_t len, unsigned char* buf) override;
  int Length(long long* total, long long* avail) override;

  // Adds one lock to every page that holds a byte of the entry's block: 0, or
  // E_BUFFER_NOT_FULL with nothing locked when a byte is not cached. Null and
  // end-of-stream entries: 0, nothing done.
  int32_t LockPages(const mkvparser::BlockEntry* pBlockEntry);
  // Removes the locks LockPages added; nothing happens unless every page of
  // the block is cached and locked.
  void UnlockPages(const mkvparser::BlockEntry* pBlockEntry);

  // Moves at most 16 unlocked pages from the front of the cache to the free
  // pool, stopping at the first page that ends after pos (pos >= 0).
  void Purge(long long pos);
  // Moves every leading unlocked page to the free pool; nothing is available.
  void Clear();

  // Configures the stream's own buffering for a presentation of duration
  // (100 ns units, negative when unknown). 1: the stream has no buffering;
  // 0: configured; negative: the stream's failure.
  HRESULT EnableBuffering(long long duration);

  // The read-ahead. 0: [pos, pos + len) is cached and the reader idle; 1: a
  // read was started (of one page, or of the pages that follow it in one
  // granule) and pCB is invoked with its completion, which a stream may
  // already have done inside BeginRead; negative: a failure. When a read could
  // not be started the request stays open between pages, and the owner
  // abandons it (m_async_pos and m_async_len back to -1).
  HRESULT AsyncReadInit(long long pos, int32_t len, IMFAsyncCallback* pCB);
  HRESULT AsyncReadContinue(IMFAsyncCallback* pCB);
  // From the callback's Invoke. 0: done; 1: call AsyncReadContinue; negative:
  // the read failed and the reader is idle. A read that delivers whole pages
  // but stops short of the known end keeps those pages, and the request
  // goes on from the first page it did not fill.
  HRESULT AsyncReadCompletion(IMFAsyncResult* pResult);
  // Positions the stream at the page boundary at or below pos and cancels
  // its pending I/O. Neither the cache nor m_avail changes.
  HRESULT Seek(long long pos);

  // What the cache holds, for tools and tests.
  int32_t GetBufferCount() const { return m_bufferCount; }
  int32_t GetCacheCount() const { return m_cacheCount; }
  int32_t GetFreeCount() const { return m_freeCount; }
  // The idx-th cached page in position order (0 to GetCacheCount() - 1).
  const Page* GetCachedPage(int32_t idx) const;
  // The idx-th page of the free pool (0 to GetFreeCount() - 1), in no set order.
  const Page* GetFreePage(int32_t idx) const;
  uint32_t GetPageSize() const { return m_info.dwPageSize; }
  // Pages the outstanding read fills (0 when none is).
  int32_t GetPendingCount() const { return m_pendingCount; }

  // The owner reads and resets these (the available mark when it repositions
  // the stream; the request pair when it abandons a request between pages).
  long long m_avail;
  long long m_async_pos;
  int32_t m_async_len;

 private:
  struct FreeEntry {
    long long key;
    Page* page;
  };

  unsigned char* PageData(const Page* pPage) const;
  // Index into the cache of the first page whose pos is greater than pos.
  int32_t UpperBound(long long pos) const;
  Page* CacheAt(int32_t idx) const { return m_cache[m_cacheHead + idx]; }
  void CacheInsert(int32_t idx, Page* const* pPages, int32_t count);
  void CacheErase(int32_t idx, int32_t count = 1);
  void CachePopFront();

  // m_free is sorted by ascending key, so the entry to recycle (-1 first,
  // then the lowest position) is the first one, and a page purged behind
  // playback, which holds the highest position yet, goes at the end.
  FreeEntry& FreeAt(int32_t idx) const { return m_free[m_freeHead + idx]; }
  // The index of the first free entry whose key is above key.
  int32_t FreeAfter(long long key) const;
  void FreeInsert(long long key, Page* pPage);
  int32_t FreeFind(long long key) const;
  void FreeErase(int32_t idx);
  // Takes a page out of the free pool, wherever it is filed.
  void FreeRemove(Page* pPage);

  // Consumes from a page that holds pos (by len when !bFullPage, by the page
  // size otherwise): the number of bytes of [pos, pos + remaining) it holds.
  int32_t Consume(const Page* pPage, long long pos, int32_t remaining, bool bFullPage) const;
  bool Holds(const Page* pPage, long long pos, bool bFullPage) const;
  // Walks the pages of [start, start + size) by the full page size. With
  // delta 0 only checks that each is cached, not pending and, for delta -1
  // later, locked (bLocked); otherwise adds delta to each page's cRef.
  bool WalkBlock(long long start, long long size, int32_t delta, bool bLocked);

  HRESULT AllocateBuffer();
  // 0 with the page cached at idx; 1 with its read pending (and those of the
  // pages after it, at idx + 1 on); negative.
  HRESULT FetchPage(long long pos, int32_t idx, IMFAsyncCallback* pCB);
  // How many pages from key on one read may fill for the open request, the
  // next cached page being at idx.
  int32_t PagesWanted(long long key, int32_t idx) const;
  // Up to `want` free pages side by side in one buffer, the first page to
  // recycle among them: the first of them, and their number.
  Page* ChooseRun(int32_t want, int32_t& count) const;
  // Puts count cached pages from idx back into the free pool, empty.
  // The pages from idx that cbRead bytes filled keep their lengths; the rest
  // of the count go. Returns how many were kept.
  int32_t KeepFilled(int32_t idx, int32_t count, uint32_t cbRead);
  void DropPages(int32_t idx, int32_t count);
  // The same for a failed read, which also ends the request.
  void DropPending(int32_t idx, int32_t count);
  void RaiseAvail(long long end) {
    if (end > m_avail) m_avail = end;
  }

  IMFByteStream* m_pStream;
  HRESULT m_status;
  SYSTEM_INFO m_info;
  long long m_length;

  Buffer* m_buffers;
  Buffer* m_lastBuffer;
  int32_t m_bufferCount;
  int32_t m_pageCount;  // pages in all buffers; every one is cached or free

  // Both arrays hold room for every page, so moving a page never allocates.
  Page** m_cache;
  int32_t m_cacheHead;
  int32_t m_cacheCount;
  FreeEntry* m_free;
  int32_t m_freeHead;
  int32_t m_freeCount;
  int32_t m_capacity;
  int32_t m_pendingCount;
  // Where the next read would best go: the page after the last one read.
  Page* m_pFill;
  // UpperBound's last answer, tried first.
  mutable int32_t m_hint;
};

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_MKVREADER_HPP
