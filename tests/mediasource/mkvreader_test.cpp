// The byte-stream reader against the scriptable byte stream: the page cache,
// synchronous reads, locking and purging, buffering setup and the read-ahead
// with its faults. The work queue is the platform's (Wine's in mingw64).
#include "mediasource/mkvreader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <vector>

#include "tests/mediasource/readerdriver.hpp"
#include "tests/support/scriptbytestream.hpp"

namespace {

using Call = testsupport::ScriptByteStream::Call;
using TesselSourceLib::MkvReader;
using testsupport::ScriptByteStream;

// As a long long it makes products such as 18 * P 64-bit, the type the reader takes positions in.
const long long P = 4096;  // the page size these cases are written for

// Every byte differs from its neighbours and from the same offset in other pages.
std::vector<uint8_t> Bytes(size_t n) {
  // Each value depends on its index alone, so a shorter vector is a prefix of a longer one:
  // Bytes(5001)[5000] is the byte at 5000 in a stream of any greater size.
  std::vector<uint8_t> v(n);
  // 7 * 4096 is a multiple of 256, so i * 7 alone would repeat from page to page. The page term
  // adds 3 per page: byte 0 is 1 and byte 4096 is 4, which exposes a page served for another one.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 4096 * 3 + 1);
  return v;
}

// A block entry over a bare block range, as a cluster would hand one out.
class TestEntry : public mkvparser::BlockEntry {
 public:
  // The range is taken as given, without any check, so a case can pass one that no file could
  // hold, such as a start near LLONG_MAX.
  TestEntry(long long start, long long size) : m_block(start, size) {}
  bool EOS() const override { return false; }
  const mkvparser::Cluster* GetCluster() const override { return nullptr; }
  int32_t GetIndex() const override { return 0; }
  // The pointer leads into the entry itself, so the entry has to outlive any use of its block.
  const mkvparser::Block* GetBlock() const override { return &m_block; }

 private:
  mkvparser::Block m_block;
};

// The entry at the end of a stream: it has no block, so LockPages and UnlockPages have to notice
// EOS before they look at a range.
class EosEntry : public mkvparser::BlockEntry {
 public:
  bool EOS() const override { return true; }
  const mkvparser::Cluster* GetCluster() const override { return nullptr; }
  int32_t GetIndex() const override { return 0; }
  const mkvparser::Block* GetBlock() const override { return nullptr; }
};

// Keeps the order of the log, so comparing the result checks the order of the calls as well as
// their positions.
std::vector<long long> Positions(const std::vector<Call>& calls) {
  std::vector<long long> out;
  for (const auto& c : calls) out.push_back(c.pos);
  return out;
}

// Holds one stream, the reader over it and the driver that runs requests to their end. Tests look
// at the reader's public state directly: the page lists, m_async_pos and m_async_len for the
// request under way, and m_avail for how far data is available.
class Reader : public platformtest::MfTest {
 protected:
  void SetUp() override {
    MfTest::SetUp();
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    // The literals 4096 and 16 in the cases rest on these two values: a granule of 65536 bytes is
    // 16 pages of 4096. On a system with other values the expected positions and counts would not
    // hold.
    ASSERT_EQ(si.dwPageSize, 4096u) << "the cases assume 4 KiB pages";
    ASSERT_EQ(si.dwAllocationGranularity, 65536u);
  }
  void TearDown() override {
    // The driver holds a bare pointer to the reader, and the reader was built on the stream, so
    // they go in that order. The fixture's own stream reference is given back last.
    m_driver.reset();
    m_reader.reset();
    if (m_s) m_s->Release();
    m_s = nullptr;
    MfTest::TearDown();
  }

  // Can be called repeatedly in one test, as the table-driven cases do; each call drops the
  // previous driver, reader and stream in the order TearDown uses and starts with an empty cache.
  void Make(size_t size, ScriptByteStream::Length mode = ScriptByteStream::Length::Known) {
    m_driver.reset();
    m_reader.reset();
    if (m_s) m_s->Release();
    m_s = new ScriptByteStream(Bytes(size));
    // Has to come before the reader is built, because the reader takes the length at construction.
    m_s->SetLength(mode);
    m_reader = std::make_unique<MkvReader>(m_s);
    m_driver = std::make_unique<readertest::Driver>(m_reader.get());
  }

  // Runs a request through the driver and gives its final result: 0 when it was served, also if it
  // was shortened to the end of the file, or else the failure code.
  HRESULT Fetch(long long pos, int32_t len) { return m_driver->Fetch(pos, len); }
  // Start positions of the reads asked of the stream since the log was last cleared, oldest first.
  std::vector<long long> BeginReads() const { return Positions(m_s->LogOf(Call::BeginRead)); }
  // Lists the positions in cache order without sorting, so a comparison also checks that the cache
  // is ordered by position.
  std::vector<long long> Cached() const {
    std::vector<long long> out;
    for (int32_t i = 0; i < m_reader->GetCacheCount(); ++i) {
      out.push_back(m_reader->GetCachedPage(i)->pos);
    }
    return out;
  }
  // The reference count of a cached page: -1 while its read is pending, 0 when unlocked, otherwise
  // the number of locks. INT_MIN stands for a page that is not cached, so that it can't be
  // mistaken for a pending one.
  int32_t Locks(long long pagePos) const {
    for (int32_t i = 0; i < m_reader->GetCacheCount(); ++i) {
      if (m_reader->GetCachedPage(i)->pos == pagePos) return m_reader->GetCachedPage(i)->cRef;
    }
    return INT_MIN;
  }
  // Between requests both members are -1. A read that fails in BeginRead leaves them set, and
  // tests that provoke this reset them by hand.
  bool Idle() const { return m_reader->m_async_pos == -1 && m_reader->m_async_len == -1; }
  long long StreamPos() const {
    QWORD q = 0;
    m_s->GetCurrentPosition(&q);
    return static_cast<long long>(q);
  }

  ScriptByteStream* m_s = nullptr;
  std::unique_ptr<MkvReader> m_reader;
  std::unique_ptr<readertest::Driver> m_driver;
};

TEST_F(Reader, ConstructionTakesLengthAndCapabilities) {
  struct Case {
    ScriptByteStream::Length mode;
    long long total;
  } cases[] = {{ScriptByteStream::Length::Known, 10000},
               {ScriptByteStream::Length::Unknown, -1},
               {ScriptByteStream::Length::Zero, 0}};
  for (const auto& c : cases) {
    Make(10000, c.mode);
    // -2 is none of the expected results, so an output that was left untouched would show.
    long long total = -2;
    long long avail = -2;
    ASSERT_EQ(m_reader->Length(&total, &avail), 0);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(avail, 0);
    EXPECT_EQ(m_reader->Status(), S_OK);
    unsigned char b = 0;
    EXPECT_EQ(m_reader->Read(0, 0, &b), 0) << "nothing cached, nothing asked";
    // Building the reader allocates no pages; the first buffer comes with the first read that
    // needs one.
    EXPECT_EQ(m_reader->GetBufferCount(), 0);
    EXPECT_EQ(m_reader->Length(nullptr, &avail), -1);
    EXPECT_EQ(m_reader->Length(&total, nullptr), -1);
  }

  // Each row offers one of the two capabilities and lacks the other. The reader reports which one
  // is missing through Status, and a later request returns that same status.
  struct Caps {
    DWORD caps;
    HRESULT status;
  } caps[] = {{MFBYTESTREAM_IS_READABLE, MF_E_BYTESTREAM_NOT_SEEKABLE},
              {MFBYTESTREAM_IS_SEEKABLE, MF_E_UNSUPPORTED_BYTESTREAM_TYPE}};
  for (const auto& c : caps) {
    auto* s = new ScriptByteStream(Bytes(100));
    s->SetCapabilities(c.caps);
    {
      // The inner scope ends the driver and the reader before the stream's last reference is given
      // back below.
      MkvReader reader(s);
      EXPECT_EQ(reader.Status(), c.status);
      readertest::Driver driver(&reader);
      EXPECT_EQ(driver.Fetch(0, 10), c.status);
    }
    EXPECT_TRUE(s->LogOf(Call::BeginRead).empty());
    s->Release();
  }
}

TEST_F(Reader, ReadServesCachedBytesOnly) {
  Make(10000);
  // Moving the stream first matters: a request starts reading at the stream position if that lies
  // before the wanted page. From position 0 this fetch would fill pages 0 and 4096 too, and there
  // would be no hole to test.
  ASSERT_EQ(m_reader->Seek(8192), S_OK);
  ASSERT_EQ(Fetch(8192, 100), 0);
  ASSERT_EQ(m_reader->Seek(0), S_OK);
  ASSERT_EQ(Fetch(0, 100), 0);
  ASSERT_EQ(Cached(), (std::vector<long long>{0, 8192})) << "page 4096 left out";

  const auto all = Bytes(10000);
  // The length is 10000 and page 4096 is missing. A range outside the file gives -1: 9999 + 2 ends
  // at 10001. An empty read at 10000 is still in range, at 10001 it is not. 4000 + 96 ends exactly
  // at 4096 and needs page 0 alone, while 4000 + 200 runs into the hole and 8000 + 300 starts in
  // it.
  struct Case {
    long long pos;
    int32_t len;
    bool nullBuf;
    int expect;
  } cases[] = {
      {-1, 1, false, -1},
      {10000, 1, false, -1},
      {10001, 0, false, -1},
      {9999, 2, false, -1},
      {100, 10, true, -1},
      {10000, 0, false, 0},
      {4000, 96, false, 0},
      {9990, 10, false, 0},
      {4000, 200, false, mkvparser::E_BUFFER_NOT_FULL},
      {5000, 1, false, mkvparser::E_BUFFER_NOT_FULL},
      {8000, 300, false, mkvparser::E_BUFFER_NOT_FULL},
  };
  for (const auto& c : cases) {
    // At least one byte is allocated, so that an empty read still passes a real pointer and the
    // null case stays the one marked for it.
    std::vector<unsigned char> buf(c.len > 0 ? c.len : 1, 0);
    EXPECT_EQ(m_reader->Read(c.pos, c.len, c.nullBuf ? nullptr : buf.data()), c.expect)
        << c.pos << "+" << c.len;
    if (c.expect == 0 && c.len > 0) {
      EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + c.len),
                std::vector<unsigned char>(all.begin() + c.pos, all.begin() + c.pos + c.len));
    }
  }

  // Fills the hole, so that the three pages now cover the whole file.
  ASSERT_EQ(Fetch(4096, 1), 0);
  std::vector<unsigned char> buf(6000);
  // The 6000 bytes come from three pages: 96 from the end of page 0, 4096 from the middle one and
  // 1808 from the short last one.
  ASSERT_EQ(m_reader->Read(4000, 6000, buf.data()), 0) << "across both boundaries";
  EXPECT_EQ(buf, std::vector<unsigned char>(all.begin() + 4000, all.end()));

  // Page 0 ends at 4096 and is released; the page that starts there stays. Position 100 then lies
  // below the first cached page, a different path from the hole between two pages above.
  m_reader->Purge(4096);
  EXPECT_EQ(m_reader->Read(100, 1, buf.data()), mkvparser::E_BUFFER_NOT_FULL)
      << "before the first cached page";
  EXPECT_EQ(m_reader->Read(4096, 1, buf.data()), 0);
}

// The read-ahead's main scenarios, each from a fresh reader. A read fills
// the pages the request needs, up to one granule (16 pages) at a time.
TEST_F(Reader, ReadAheadReadsWholePagesFromTheStreamPosition) {
  using L = ScriptByteStream::Length;
  // One expected BeginRead, its size counted in pages. The loop below checks first that the size
  // is a whole number of pages, so the division loses nothing.
  struct Read {
    long long pos;
    uint32_t pages;
    bool operator==(const Read& o) const { return pos == o.pos && pages == o.pages; }
  };
  // The read starts at the lower of the stream position and the first wanted page. For 10000 + 100
  // the wanted page is 8192: with the stream at 4096 two pages are read, at 20000 just one. In the
  // last case 1000 + 81920 ends at 82920, inside the 21st page, hence reads of 16 and 5 pages. A
  // request at the known end reads nothing and still moves avail to the end.
  struct Case {
    const char* what;
    size_t size;
    L mode;
    long long streamAt;
    long long pos;
    int32_t len;
    std::vector<Read> reads;
    long long length;  // the reader's after the request
    long long avail;
  } cases[] = {
      {"the gap to the stream position is read first",
       30000,
       L::Known,
       4096,
       10000,
       100,
       {{4096, 2}},
       30000,
       12288},
      {"no extension when the stream stands beyond",
       30000,
       L::Known,
       20000,
       10000,
       100,
       {{8192, 1}},
       30000,
       12288},
      {"a short last page at a known end", 10000, L::Known, 0, 8192, 1808, {{0, 3}}, 10000, 10000},
      {"an unknown end is learned and the request shortened",
       10000,
       L::Unknown,
       8192,
       9000,
       3000,
       {{8192, 1}},
       10000,
       10000},
      {"at the known end nothing is read", 10000, L::Known, 0, 10000, 1, {}, 10000, 10000},
      {"an empty stream", 10000, L::Zero, 0, 0, 1024, {}, 0, 0},
      {"a request past a known end is shortened",
       10000,
       L::Known,
       8192,
       9000,
       100000,
       {{8192, 1}},
       10000,
       10000},
      {"no more than a granule per read",
       40 * 4096,
       L::Known,
       0,
       1000,
       20 * 4096,
       {{0, 16}, {16 * 4096, 5}},
       40 * 4096,
       21 * 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make(c.size, c.mode);
    // Set on the stream behind the reader's back, so each row decides where the stream stands when
    // the request begins. The log is cleared afterwards to hold the request's own calls.
    ASSERT_EQ(m_s->SetCurrentPosition(static_cast<QWORD>(c.streamAt)), S_OK);
    m_s->ClearLog();
    EXPECT_EQ(Fetch(c.pos, c.len), 0);
    std::vector<Read> reads;
    std::vector<long long> pages;
    for (const auto& r : m_s->LogOf(Call::BeginRead)) {
      EXPECT_EQ(r.size % 4096, 0u);
      reads.push_back(Read{r.pos, r.size / 4096});
      // Spreads each read into the pages it covers. The cache was empty before, so this list has
      // to equal the cached positions, in the same order.
      for (uint32_t k = 0; k < r.size / 4096; ++k) pages.push_back(r.pos + k * P);
    }
    EXPECT_TRUE(reads == c.reads);
    long long total = 0;
    long long avail = 0;
    m_reader->Length(&total, &avail);
    EXPECT_EQ(total, c.length);
    EXPECT_EQ(avail, c.avail);
    EXPECT_TRUE(Idle());
    EXPECT_EQ(Cached(), pages) << "every page read is cached";
    EXPECT_EQ(m_reader->GetPendingCount(), 0);
  }
}

TEST_F(Reader, UnknownLengthIsLearnedFromTheFirstShortRead) {
  Make(10000, ScriptByteStream::Length::Unknown);
  // 20000 bytes need five pages, 20480 bytes. The stream delivers 10000: two full pages, 1808
  // bytes in the third and nothing for the last two. Where the data stops becomes the length.
  ASSERT_EQ(Fetch(0, 20000), 0);
  EXPECT_EQ(BeginReads(), (std::vector<long long>{0})) << "one read of five pages";
  EXPECT_EQ(Cached(), (std::vector<long long>{0, 4096, 8192})) << "the empty ones went back";
  long long total = 0;
  long long avail = 0;
  m_reader->Length(&total, &avail);
  EXPECT_EQ(total, 10000);
  EXPECT_EQ(avail, 10000);
  unsigned char b[2];
  EXPECT_EQ(m_reader->Read(9999, 1, b), 0);
  EXPECT_EQ(m_reader->Read(9999, 2, b), -1) << "beyond the learned end";
  m_s->ClearLog();
  // The length is known by now, so a request that starts past it is settled without asking the
  // stream.
  EXPECT_EQ(Fetch(12000, 10), 0) << "at or beyond the end: nothing to read";
  EXPECT_TRUE(BeginReads().empty());
}

TEST_F(Reader, ShortReadThatEndsBeforeTheRequestOnAnUnknownLength) {
  Make(5000, ScriptByteStream::Length::Unknown);
  // The read begins at the page boundary 4096, below the request. It ends at 5000, before the
  // first byte asked for, and the request still has to finish instead of waiting for bytes that
  // don't exist.
  ASSERT_EQ(m_s->SetCurrentPosition(6000), S_OK);
  // The page at 4096 holds 904 bytes; the request began at 6000.
  EXPECT_EQ(Fetch(6000, 100), 0);
  EXPECT_TRUE(Idle());
  long long total = 0;
  long long avail = 0;
  m_reader->Length(&total, &avail);
  EXPECT_EQ(total, 5000);
  EXPECT_EQ(avail, 5000);
  unsigned char b = 0;
  EXPECT_EQ(m_reader->Read(4999, 1, &b), 0);

  Make(4096, ScriptByteStream::Length::Unknown);
  // Here the data ends exactly on a page boundary, so the read at 4096 delivers no bytes at all.
  // The length learned is the read's start plus nothing, 4096.
  ASSERT_EQ(m_s->SetCurrentPosition(4096), S_OK);
  EXPECT_EQ(Fetch(4096, 10), 0) << "an empty read at the end";
  EXPECT_EQ(m_reader->GetCacheCount(), 0) << "the empty page went back";
  m_reader->Length(&total, &avail);
  EXPECT_EQ(total, 4096);
}

TEST_F(Reader, CachedRangeNeedsNoReadAndMovesTheStreamOn) {
  Make(30000);
  ASSERT_EQ(Fetch(0, 8192), 0);
  // The fetch left the stream behind the cached pages; it is moved back so that the step forward
  // to 8192 can be seen in the log.
  ASSERT_EQ(m_reader->Seek(0), S_OK);
  m_s->ClearLog();
  {
    std::lock_guard<std::mutex> g(m_driver->lock());
    // 100 + 5000 ends at 5100, inside page 4096, and both pages needed are cached. The stream is
    // set to 8192, the end of the last page used, where a following read would go on.
    EXPECT_EQ(m_reader->AsyncReadInit(100, 5000, m_driver->callback()), 0)
        << "satisfied at once, no callback";
  }
  EXPECT_TRUE(BeginReads().empty());
  EXPECT_EQ(Positions(m_s->LogOf(Call::SetCurrentPosition)), (std::vector<long long>{8192}));
  EXPECT_EQ(StreamPos(), 8192);
  EXPECT_TRUE(Idle());
}

TEST_F(Reader, FreePoolGivesBackPagesWithTheirDataAndRecyclesTheLowest) {
  Make(200000);
  ASSERT_EQ(Fetch(0, 3 * 4096), 0);
  // With -1 no position limits the purge. The three pages go to the free pool but keep their
  // position and data; with the 13 never used they make up the one granule.
  m_reader->Purge(-1);
  EXPECT_EQ(m_reader->GetCacheCount(), 0);
  EXPECT_EQ(m_reader->GetFreeCount(), 16);

  // Without the seek the stream would stand at a place the last fetch left, and the test is about
  // page 4096 alone.
  ASSERT_EQ(m_reader->Seek(4096), S_OK);
  m_s->ClearLog();
  EXPECT_EQ(Fetch(5000, 10), 0);
  EXPECT_TRUE(BeginReads().empty()) << "page 4096 came back from the pool";
  EXPECT_EQ(Cached(), (std::vector<long long>{4096}));
  unsigned char b = 0;
  ASSERT_EQ(m_reader->Read(5000, 1, &b), 0);
  EXPECT_EQ(b, Bytes(5001)[5000]);
  m_reader->Purge(-1);

  // 13 empty pages, then the lowest position (0) is given up; 8192 survives.
  ASSERT_EQ(m_reader->Seek(12288), S_OK);
  // Fourteen pages are needed and the pool has 13 empty ones, so one page with data must be
  // reused. The count of one buffer shows that the pool is used up before more memory is taken.
  ASSERT_EQ(Fetch(12288, 14 * 4096), 0);
  EXPECT_EQ(m_reader->GetBufferCount(), 1);
  m_reader->Purge(-1);
  ASSERT_EQ(m_reader->GetCacheCount(), 0);
  ASSERT_EQ(m_reader->Seek(4096), S_OK);
  m_s->ClearLog();
  ASSERT_EQ(Fetch(4096, 2 * 4096), 0);
  EXPECT_TRUE(BeginReads().empty()) << "4096 and 8192 were still pooled";
  ASSERT_EQ(m_reader->Seek(0), S_OK);
  // Position 0 lost its page to the large fetch, so it has to be read again, this time into a page
  // of the pool.
  ASSERT_EQ(Fetch(0, 1), 0);
  EXPECT_EQ(BeginReads(), (std::vector<long long>{0})) << "0 was given up first";
  EXPECT_EQ(m_reader->GetBufferCount(), 1);
}

// A page recycled for another position whose read cannot start goes back to
// the pool as it was: usable, not pending, with the data it held.
TEST_F(Reader, BeginReadFailingOnARecycledPageKeepsItsData) {
  Make(20 * 4096);
  // Sixteen pages use up the granule, so after the purge every free page holds data and none is
  // empty.
  ASSERT_EQ(Fetch(0, 16 * 4096), 0);  // the whole buffer
  m_reader->Purge(-1);
  ASSERT_EQ(m_reader->GetFreeCount(), 16);

  // No empty page: the one holding position 0 is chosen, and its read fails.
  m_s->FailReadsAt(18 * P, E_ABORT, true);
  ASSERT_EQ(m_reader->Seek(18 * P), S_OK);
  EXPECT_EQ(Fetch(18 * P, 10), E_ABORT);
  // The read never started, so no completion ends the request. Resetting both members makes the
  // reader idle and lets it take the next request.
  m_reader->m_async_pos = -1;
  m_reader->m_async_len = -1;
  m_s->FailReadsAt(-1, S_OK);
  EXPECT_EQ(m_reader->GetCacheCount(), 0);
  ASSERT_EQ(m_reader->GetFreeCount(), 16);
  bool bHeldZero = false;
  for (int32_t i = 0; i < m_reader->GetFreeCount(); ++i) {
    // The pending mark of -1 must be gone from each free page; a page left with it could be
    // neither locked nor freed later.
    const MkvReader::Page* page = m_reader->GetFreePage(i);
    EXPECT_EQ(page->cRef, 0) << "free page " << i;
    bHeldZero = bHeldZero || (page->pos == 0 && page->len == 4096u);
  }
  EXPECT_TRUE(bHeldZero) << "the page kept position 0";

  m_s->ClearLog();
  // Puts the stream at the wanted page, so that an empty log means the pool served it.
  ASSERT_EQ(m_reader->Seek(0), S_OK);
  ASSERT_EQ(Fetch(0, 4096), 0);
  EXPECT_TRUE(BeginReads().empty()) << "position 0 came back from the pool";
  std::vector<unsigned char> bytes(4096);
  ASSERT_EQ(m_reader->Read(0, 4096, bytes.data()), 0);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), Bytes(4096).begin()));
  // And the other position can be read now, with a page of the pool.
  ASSERT_EQ(m_reader->Seek(18 * P), S_OK);
  EXPECT_EQ(Fetch(18 * P, 10), 0);
  // Cached and free pages add up to the one granule: no page was lost on the failed start and no
  // second buffer was taken.
  EXPECT_EQ(m_reader->GetCacheCount() + m_reader->GetFreeCount(), 16);
}

TEST_F(Reader, KnownLengthStreamThatReadsShortFails) {
  Make(10000);
  // Each read now delivers at most 1000 bytes. Page 0 must be full in a file of 10000 bytes, so
  // this is an error and not the end, even though the 100 bytes asked for did arrive.
  m_s->SetShortReads(1000);
  EXPECT_EQ(Fetch(0, 100), E_FAIL);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(m_reader->GetCacheCount(), 0);
  EXPECT_EQ(m_reader->GetFreeCount(), 16) << "the page is back in the pool";
  m_s->SetShortReads(0);
  // The failure leaves nothing behind: the same request succeeds once the stream delivers whole
  // pages.
  EXPECT_EQ(Fetch(0, 100), 0);
  unsigned char b = 0;
  EXPECT_EQ(m_reader->Read(99, 1, &b), 0);
}

// A failed read loses its own pages only; those of the reads before stay.
TEST_F(Reader, ReadFailureAtAnyReadLeavesTheReaderReusable) {
  const long long kRead = 16 * P;  // what one read fills
  for (int read = 0; read < 3; ++read) {
    for (bool atBegin : {false, true}) {
      SCOPED_TRACE(testing::Message() << "read " << read << (atBegin ? " at BeginRead" : ""));
      Make(41 * 4096);
      // The request of 40 pages is read in parts of 16, 16 and 8. The failing byte lies in the
      // sixth page of the chosen part, which exists in the last part too, so each round hits
      // exactly the read it names.
      m_s->FailReadsAt(read * kRead + 5 * P + 10, E_ABORT, atBegin);
      EXPECT_EQ(Fetch(0, 40 * 4096), E_ABORT);
      if (atBegin) {
        // A read that could not be started leaves the request between pages.
        EXPECT_EQ(m_reader->m_async_pos, read * kRead);
        m_reader->m_async_pos = -1;
        m_reader->m_async_len = -1;
      }
      EXPECT_TRUE(Idle());
      // The reads before the failing one had filled 16 pages each: 0, 16 or 32 remain.
      EXPECT_EQ(m_reader->GetCacheCount(), read * 16);
      for (int32_t i = 0; i < m_reader->GetCacheCount(); ++i) {
        EXPECT_GE(m_reader->GetCachedPage(i)->cRef, 0);
      }
      EXPECT_EQ(m_reader->GetPendingCount(), 0);
      m_s->FailReadsAt(-1, S_OK);
      m_s->ClearLog();
      // The same request again finds the kept pages and starts reading where the failed part
      // began.
      EXPECT_EQ(Fetch(0, 40 * 4096), 0);
      ASSERT_FALSE(BeginReads().empty());
      EXPECT_EQ(BeginReads().front(), read * kRead) << "the pages before were kept";
      EXPECT_EQ(m_reader->GetCacheCount(), 40);
    }
  }
}

// Whole pages that a read delivers short of the known end are kept, and the
// request goes on from the first page it left empty.
TEST_F(Reader, ShortReadOfWholePagesGoesOnFromWhereItStopped) {
  Make(10 * 4096);
  // A read delivers at most three pages and 100 bytes. The 100 bytes don't fill the fourth page,
  // which is read again from its start: the reads begin at 0, 3P and 6P, and the last needs two
  // pages and gets them in full.
  m_s->SetShortReads(3 * 4096 + 100);
  EXPECT_EQ(Fetch(0, 8 * 4096), 0);
  EXPECT_EQ(BeginReads(), (std::vector<long long>{0, 3 * P, 6 * P}));
  EXPECT_EQ(Cached(), (std::vector<long long>{0, P, 2 * P, 3 * P, 4 * P, 5 * P, 6 * P, 7 * P}));
  std::vector<unsigned char> bytes(8 * 4096);
  ASSERT_EQ(m_reader->Read(0, 8 * 4096, bytes.data()), 0);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), Bytes(8 * 4096).begin()));
  EXPECT_EQ(m_reader->GetCacheCount() + m_reader->GetFreeCount(), 16);
}

// An IMFByteStream that reports a shorter length than it delivers: a file
// still growing while it is read.
class GrowingStream : public IMFByteStream {
 public:
  // Takes a reference of its own on the inner stream, given back in the destructor; the caller
  // still has to release the one it holds.
  GrowingStream(ScriptByteStream* pInner, QWORD reported) : m_pInner(pInner), m_reported(reported) {
    m_pInner->AddRef();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMFByteStream)) {
      *ppv = static_cast<IMFByteStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is copied first, because after delete this the member can no longer be read.
    const ULONG n = --m_cRef;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetLength(QWORD* pqwLength) override {
    if (!pqwLength) return E_POINTER;
    *pqwLength = m_reported;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* p) override {
    return m_pInner->GetCapabilities(p);
  }
  HRESULT STDMETHODCALLTYPE SetLength(QWORD q) override { return m_pInner->SetLength(q); }
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(QWORD* p) override {
    return m_pInner->GetCurrentPosition(p);
  }
  HRESULT STDMETHODCALLTYPE SetCurrentPosition(QWORD q) override {
    return m_pInner->SetCurrentPosition(q);
  }
  HRESULT STDMETHODCALLTYPE IsEndOfStream(BOOL* p) override { return m_pInner->IsEndOfStream(p); }
  HRESULT STDMETHODCALLTYPE Read(BYTE* pb, ULONG cb, ULONG* pcb) override {
    return m_pInner->Read(pb, cb, pcb);
  }
  HRESULT STDMETHODCALLTYPE BeginRead(BYTE* pb, ULONG cb, IMFAsyncCallback* pCallback,
                                      IUnknown* punkState) override {
    // The callback and state go straight through, so the result handed to the callback was made by
    // the inner stream, which is also where EndRead takes it.
    return m_pInner->BeginRead(pb, cb, pCallback, punkState);
  }
  HRESULT STDMETHODCALLTYPE EndRead(IMFAsyncResult* pResult, ULONG* pcb) override {
    return m_pInner->EndRead(pResult, pcb);
  }
  HRESULT STDMETHODCALLTYPE Write(const BYTE* pb, ULONG cb, ULONG* pcb) override {
    return m_pInner->Write(pb, cb, pcb);
  }
  HRESULT STDMETHODCALLTYPE BeginWrite(const BYTE* pb, ULONG cb, IMFAsyncCallback* pCallback,
                                       IUnknown* punkState) override {
    return m_pInner->BeginWrite(pb, cb, pCallback, punkState);
  }
  HRESULT STDMETHODCALLTYPE EndWrite(IMFAsyncResult* pResult, ULONG* pcb) override {
    return m_pInner->EndWrite(pResult, pcb);
  }
  HRESULT STDMETHODCALLTYPE Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD flags,
                                 QWORD* pCurrent) override {
    return m_pInner->Seek(origin, offset, flags, pCurrent);
  }
  HRESULT STDMETHODCALLTYPE Flush() override { return m_pInner->Flush(); }
  HRESULT STDMETHODCALLTYPE Close() override { return m_pInner->Close(); }

 private:
  // Private, so that the object can be ended by Release alone and not by a delete or as a local
  // variable.
  virtual ~GrowingStream() { m_pInner->Release(); }
  ScriptByteStream* const m_pInner;
  const QWORD m_reported;
  // Starts at 1, the reference of whoever creates the object. It is atomic because a byte stream
  // may be referenced and released from different threads.
  std::atomic<ULONG> m_cRef{1};
};

// The reader keeps to the length it was told: the available mark never
// passes it, and neither does a read.
TEST_F(Reader, BytesBeyondTheKnownLengthAreNotTheFiles) {
  const long long kReported = 2 * P + 100;
  // The inner stream holds 12388 bytes, but 8292 are reported. The three pages read reach to
  // 12288, so the last one arrives full although the file ends 100 bytes into it.
  auto* pInner = new ScriptByteStream(Bytes(3 * 4096 + 100));
  auto* pStream = new GrowingStream(pInner, static_cast<QWORD>(kReported));
  {
    MkvReader reader(pStream);
    readertest::Driver driver(&reader);
    ASSERT_EQ(driver.Fetch(0, static_cast<int32_t>(kReported)), 0);
    long long total = 0, avail = 0;
    ASSERT_EQ(reader.Length(&total, &avail), 0);
    EXPECT_EQ(total, kReported);
    EXPECT_EQ(avail, kReported);
    ASSERT_EQ(reader.GetCacheCount(), 3);
    // The page is cut to the bytes that belong to the file, 8292 - 8192.
    EXPECT_EQ(reader.GetCachedPage(2)->len, 100u);
    unsigned char b = 0;
    EXPECT_EQ(reader.Read(kReported - 1, 1, &b), 0);
    EXPECT_EQ(b, Bytes(static_cast<size_t>(kReported))[static_cast<size_t>(kReported - 1)]);
    EXPECT_EQ(reader.Read(kReported, 1, &b), -1);
    EXPECT_EQ(driver.Fetch(kReported, 10), 0) << "nothing past the end to fetch";
    ASSERT_EQ(reader.Length(&total, &avail), 0);
    EXPECT_EQ(avail, kReported);
  }
  // The wrapper gives back its own reference on the inner stream; the Release after it gives back
  // the one from new.
  pStream->Release();
  pInner->Release();
}

TEST_F(Reader, OneReadPendingAtATime) {
  Make(30 * 4096);
  // Reads stay unfinished until ReleaseRead, which gives the test time to look at the reader while
  // pages are pending.
  m_s->SetCompletion(ScriptByteStream::Completion::Held);
  std::unique_lock<std::mutex> held(m_driver->lock());
  // 1 means that a read was started and the request is not done yet, in contrast to 0 for a range
  // that was cached already.
  ASSERT_EQ(m_reader->AsyncReadInit(0, 20 * 4096, m_driver->callback()), 1);
  EXPECT_EQ(m_reader->m_async_pos, 0);
  EXPECT_EQ(m_reader->m_async_len, 20 * 4096);
  ASSERT_EQ(m_reader->GetCacheCount(), 16) << "one read of a granule";
  EXPECT_EQ(m_reader->GetPendingCount(), 16);
  for (int32_t i = 0; i < 16; ++i) {
    // A pending page is in the cache already, so that its position is taken, but it has no length
    // and can't be read or locked.
    EXPECT_EQ(m_reader->GetCachedPage(i)->cRef, -1);
    EXPECT_EQ(m_reader->GetCachedPage(i)->len, 0u);
  }
  unsigned char b = 0;
  EXPECT_EQ(m_reader->Read(0, 1, &b), mkvparser::E_BUFFER_NOT_FULL);
  EXPECT_EQ(m_reader->Read(15 * P, 1, &b), mkvparser::E_BUFFER_NOT_FULL);
  TestEntry entry(0, 10);
  EXPECT_EQ(m_reader->LockPages(&entry), mkvparser::E_BUFFER_NOT_FULL);
  // The stream still writes into the pending pages, so neither call may hand them back to the
  // pool.
  m_reader->Purge(-1);
  m_reader->Clear();
  EXPECT_EQ(m_reader->GetCacheCount(), 16);
  EXPECT_EQ(m_reader->GetCachedPage(0)->cRef, -1) << "a pending page is neither locked nor freed";
  // Refused even for a range inside the request under way: there is a single pair of position and
  // length to track a request with.
  EXPECT_EQ(m_reader->AsyncReadInit(0, 1, m_driver->callback()), MF_E_INVALIDREQUEST);
  EXPECT_EQ(m_reader->AsyncReadContinue(m_driver->callback()), MF_E_INVALIDREQUEST);

  ASSERT_TRUE(m_s->ReleaseRead());
  EXPECT_EQ(m_driver->Wait(held), 1) << "the pages arrived, the next ones are missing";
  // The request has moved on to the first byte it still misses, 16 pages in.
  EXPECT_EQ(m_reader->m_async_pos, 16 * P);
  EXPECT_EQ(m_reader->m_avail, 16 * P);
  EXPECT_EQ(m_reader->GetPendingCount(), 0);
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(m_reader->GetCachedPage(i)->cRef, 0);
  // The completion reported that more is missing but started no read itself; that takes a call to
  // AsyncReadContinue, which asks for the remaining 4 of 20 pages.
  EXPECT_EQ(m_s->HeldReads(), 0u);
  ASSERT_EQ(m_reader->AsyncReadContinue(m_driver->callback()), 1);
  EXPECT_EQ(m_reader->GetPendingCount(), 4);
  held.unlock();
  ASSERT_TRUE(m_s->WaitForHeldReads(1));
  ASSERT_TRUE(m_s->ReleaseRead());
  held.lock();
  EXPECT_EQ(m_driver->Wait(held), 0);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(m_reader->m_avail, 20 * P);
  EXPECT_EQ(m_reader->GetCacheCount(), 20);
  // The request is finished, so there is nothing left to continue.
  EXPECT_EQ(m_reader->AsyncReadContinue(m_driver->callback()), MF_E_INVALIDREQUEST);
}

// A stream may complete a read inside BeginRead: the completion is handed
// over there, before AsyncReadInit or AsyncReadContinue returns 1, and finds
// the read's pages pending as after any other start.
TEST_F(Reader, AReadCompletedInsideBeginReadIsTakenThere) {
  Make(30 * 4096);
  m_s->SetCompletion(ScriptByteStream::Completion::Inline);
  std::vector<HRESULT> completions;
  // Stands in for the driver's callback. It runs inside BeginRead and passes the result to the
  // reader at once, so the test can check completions straight after the call, without waiting.
  platformtest::Callback cb(
      [&](IMFAsyncResult* r) { completions.push_back(m_reader->AsyncReadCompletion(r)); });
  // 1000 + 81920 ends in the 21st page, so the request takes a read of 16 pages and one of 5. The
  // return value is 1 although the read is complete by then; the caller learns the outcome from
  // the completion.
  ASSERT_EQ(m_reader->AsyncReadInit(1000, 20 * 4096, &cb), 1);
  EXPECT_EQ(completions, std::vector<HRESULT>{1}) << "a granule arrived, the rest is missing";
  EXPECT_EQ(m_reader->GetPendingCount(), 0);
  ASSERT_EQ(m_reader->AsyncReadContinue(&cb), 1);
  EXPECT_EQ(completions, (std::vector<HRESULT>{1, 0}));
  EXPECT_TRUE(Idle());
  EXPECT_EQ(BeginReads(), (std::vector<long long>{0, 16 * P}));
  std::vector<unsigned char> got(20 * 4096);
  ASSERT_EQ(m_reader->Read(1000, 20 * 4096, got.data()), 0);
  const std::vector<uint8_t> all = Bytes(30 * 4096);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + 1000));
}

TEST_F(Reader, HostileRequestsNeverReachTheStream) {
  // With an unknown length there is no end of file to compare with, so these values have to be
  // refused by range checks alone.
  Make(10000, ScriptByteStream::Length::Unknown);
  m_s->ClearLog();
  std::lock_guard<std::mutex> g(m_driver->lock());
  IMFAsyncCallback* cb = m_driver->callback();
  // LLONG_MAX + 1 and LLONG_MAX - 10 + 100 would overflow. 1LL << 62 would not and is refused too,
  // so the accepted range ends well below what the type can hold. A null callback counts as a bad
  // argument as well.
  struct Case {
    long long pos;
    int32_t len;
    bool cb;
  } cases[] = {{-1, 1, true},
               {0, 0, true},
               {0, -5, true},
               {0, 1, false},
               {LLONG_MAX, 1, true},
               {LLONG_MAX - 10, 100, true},
               {LLONG_MAX - 4096, 1, true},
               {1LL << 62, 1, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(m_reader->AsyncReadInit(c.pos, c.len, c.cb ? cb : nullptr), E_INVALIDARG)
        << c.pos << "+" << c.len;
    EXPECT_TRUE(Idle());
  }
  for (long long pos : {-1LL, -4096LL, LLONG_MAX, 1LL << 62}) {
    EXPECT_EQ(m_reader->Seek(pos), E_INVALIDARG) << pos;
  }
  unsigned char b[16];
  // The end of the range would overflow; a check on a wrapped sum could let the copy run far past
  // these 16 bytes.
  EXPECT_EQ(m_reader->Read(LLONG_MAX - 5, 10, b), -1);
  EXPECT_EQ(m_reader->Read(LLONG_MAX, INT32_MAX, b), -1);
  EXPECT_EQ(m_reader->AsyncReadContinue(cb), MF_E_INVALIDREQUEST);
  EXPECT_EQ(m_reader->AsyncReadCompletion(nullptr), E_INVALIDARG);
  // The end of this block can't be represented either. LockPages answers as for pages that are not
  // cached, which is true of them.
  TestEntry huge(LLONG_MAX - 2, 100);
  EXPECT_EQ(m_reader->LockPages(&huge), mkvparser::E_BUFFER_NOT_FULL);
  EXPECT_TRUE(m_s->Log().empty());
}

TEST_F(Reader, LockPagesIsAllOrNothingAndPurgeStopsAtLocks) {
  Make(5 * 4096);
  ASSERT_EQ(Fetch(0, 8192), 0);
  TestEntry spanning(4000, 5000);  // pages 0, 4096 and 8192
  // The block ends at 9000 and page 8192 is missing. The two pages that are there must not keep a
  // lock, since a caller that is refused won't unlock them.
  EXPECT_EQ(m_reader->LockPages(&spanning), mkvparser::E_BUFFER_NOT_FULL);
  EXPECT_EQ(Locks(0), 0);
  EXPECT_EQ(Locks(4096), 0);

  ASSERT_EQ(Fetch(8192, 1), 0);
  ASSERT_EQ(m_reader->LockPages(&spanning), 0);
  EXPECT_EQ(Locks(0), 1);
  EXPECT_EQ(Locks(4096), 1);
  EXPECT_EQ(Locks(8192), 1);
  // Lies inside page 4096, which therefore gets a second lock, while its neighbours keep one.
  TestEntry inner(5000, 10);
  ASSERT_EQ(m_reader->LockPages(&inner), 0);
  EXPECT_EQ(Locks(4096), 2) << "one lock per call and page";
  EXPECT_EQ(Locks(0), 1);

  EosEntry eos;
  EXPECT_EQ(m_reader->LockPages(nullptr), 0);
  EXPECT_EQ(m_reader->LockPages(&eos), 0);
  m_reader->UnlockPages(nullptr);
  m_reader->UnlockPages(&eos);
  TestEntry never(12288, 10);
  m_reader->UnlockPages(&never);  // not cached: nothing to take
  EXPECT_EQ(Cached(), (std::vector<long long>{0, 4096, 8192}));

  // Purging goes from the lowest page upwards and ends at the first locked one. That is page 0
  // here, so nothing is released.
  m_reader->Purge(-1);
  EXPECT_EQ(m_reader->GetCacheCount(), 3) << "the first page is locked";
  m_reader->UnlockPages(&spanning);
  EXPECT_EQ(Locks(0), 0);
  EXPECT_EQ(Locks(4096), 1);
  EXPECT_EQ(Locks(8192), 0);
  // Page 4096 still carries the lock taken for inner. A surplus unlock of the wider block must not
  // take that one away.
  m_reader->UnlockPages(&spanning);  // a second time: page 0 holds no lock
  EXPECT_EQ(Locks(4096), 1);
  // Page 0 is released now. Page 8192 has no lock but lies behind the locked page 4096, so it
  // stays.
  m_reader->Purge(-1);
  EXPECT_EQ(Cached(), (std::vector<long long>{4096, 8192})) << "stops at the locked page";
  // Clear stops at locked pages too, but unlike Purge it sets the available mark back to 0.
  m_reader->Clear();
  EXPECT_EQ(Cached(), (std::vector<long long>{4096, 8192}));
  EXPECT_EQ(m_reader->m_avail, 0);
  m_reader->UnlockPages(&inner);
  m_reader->Clear();
  EXPECT_EQ(m_reader->GetCacheCount(), 0);
}

TEST_F(Reader, PurgeReleasesAtMostSixteenPagesBehindThePosition) {
  // Twenty pages are cached. A page goes when its end is not past pos: 3P releases pages 0 to 2,
  // but at 3P - 1 the third page still reaches beyond it. With no limit the count stops at 16, and
  // a lock on 5P stops it after 5.
  struct Case {
    long long pos;
    long long lockedPage;  // -1: none
    int32_t released;
  } cases[] = {{-1, -1, 16}, {3 * P, -1, 3}, {3 * P - 1, -1, 2},
               {0, -1, 0},   {-1, 5 * P, 5}, {100 * P, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pos " << c.pos << " locked " << c.lockedPage);
    Make(21 * 4096);
    ASSERT_EQ(Fetch(0, 20 * 4096), 0);
    ASSERT_EQ(m_reader->GetCacheCount(), 20);
    // One byte inside the chosen page, so exactly that page is locked. For -1 the entry is never
    // used.
    TestEntry lock(c.lockedPage + 1, 1);
    if (c.lockedPage >= 0) {
      ASSERT_EQ(m_reader->LockPages(&lock), 0);
    }
    const long long avail = m_reader->m_avail;
    m_reader->Purge(c.pos);
    EXPECT_EQ(m_reader->GetCacheCount(), 20 - c.released);
    EXPECT_EQ(m_reader->m_avail, avail);
    if (c.released > 0 && c.released < 20) {
      EXPECT_EQ(m_reader->GetCachedPage(0)->pos, c.released * P);
    }
  }
}

TEST_F(Reader, EnableBufferingParameters) {
  // An unknown length is -1 inside the reader; as an unsigned size it is all ones.
  const QWORD kAll = ~static_cast<QWORD>(0);
  // Durations count 100 ns units, so 10000000 is one second, and 1000000 bytes in a second make
  // 8000000 bits per second. For a duration of 1 the rate would be 8 * 10^13, beyond a DWORD. A
  // bucket needs both a positive length and a known duration, and its window is the same 10000 ms
  // in both rows that have one.
  struct Case {
    const char* what;
    bool offer;
    ScriptByteStream::Length mode;
    long long duration;
    HRESULT setHr, enableHr;
    HRESULT result;
    QWORD size, play;
    std::vector<DWORD> bucket;  // bit rate, window
  } cases[] = {
      {"no buffering interface",
       false,
       ScriptByteStream::Length::Known,
       10000000,
       S_OK,
       S_OK,
       1,
       0,
       0,
       {}},
      {"unknown duration",
       true,
       ScriptByteStream::Length::Known,
       -1,
       S_OK,
       S_OK,
       0,
       1000000,
       0,
       {}},
      {"one second",
       true,
       ScriptByteStream::Length::Known,
       10000000,
       S_OK,
       S_OK,
       0,
       1000000,
       10000000,
       {8000000, 10000}},
      {"a bit rate beyond 32 bits is capped",
       true,
       ScriptByteStream::Length::Known,
       1,
       S_OK,
       S_OK,
       0,
       1000000,
       1,
       {0xFFFFFFFFu, 10000}},
      {"unknown length: no bucket",
       true,
       ScriptByteStream::Length::Unknown,
       10000000,
       S_OK,
       S_OK,
       0,
       kAll,
       10000000,
       {}},
      {"zero length: no bucket",
       true,
       ScriptByteStream::Length::Zero,
       10000000,
       S_OK,
       S_OK,
       0,
       0,
       10000000,
       {}},
      {"SetBufferingParams fails",
       true,
       ScriptByteStream::Length::Known,
       -1,
       E_ABORT,
       S_OK,
       E_ABORT,
       1000000,
       0,
       {}},
      {"EnableBuffering fails",
       true,
       ScriptByteStream::Length::Known,
       -1,
       S_OK,
       E_ABORT,
       E_ABORT,
       1000000,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make(1000000, c.mode);
    m_s->OfferBuffering(c.offer, c.setHr, c.enableHr);
    EXPECT_EQ(m_reader->EnableBuffering(c.duration), c.result);
    // Without the interface EnableBuffering returns 1, a success code: the reader works without
    // buffering, and there are no parameters to look at.
    if (!c.offer) {
      EXPECT_FALSE(m_s->buffering_enabled());
      continue;
    }
    EXPECT_EQ(m_s->buffering_enabled(), SUCCEEDED(c.result));
    // No parameters were accepted if the setting failed. If enabling fails they are still checked,
    // because they are set first.
    if (c.setHr != S_OK) continue;
    const MFBYTESTREAM_BUFFERING_PARAMS p = m_s->buffering_params();
    EXPECT_EQ(p.cbTotalFileSize, c.size);
    EXPECT_EQ(p.cbPlayableDataSize, c.size);
    EXPECT_EQ(p.qwPlayDuration, c.play);
    EXPECT_EQ(p.qwNetBufferingTime, 0u);
    EXPECT_EQ(p.qwExtraBufferingTimeDuringSeek, 0u);
    EXPECT_EQ(p.dRate, 1.0);
    const auto buckets = m_s->buffering_buckets();
    if (c.bucket.empty()) {
      EXPECT_EQ(p.cBuckets, 0u);
      EXPECT_TRUE(buckets.empty());
    } else {
      ASSERT_EQ(buckets.size(), 1u);
      EXPECT_EQ(buckets[0].dwBitrate, c.bucket[0]);
      EXPECT_EQ(buckets[0].msBufferWindow, c.bucket[1]);
    }
  }
}

TEST_F(Reader, SeekGoesToThePageBoundaryAndCancelsPendingIo) {
  Make(10000);
  ASSERT_EQ(Fetch(0, 100), 0);
  // The offset is the position rounded down to its page: 5000 gives 4096, 4095 gives 0. Position
  // 10000, the end itself, is allowed and gives 8192; one byte further is refused before the
  // stream is called.
  struct Case {
    long long pos;
    HRESULT hr;
    long long offset;  // -1: no call
  } cases[] = {{5000, S_OK, 4096},
               {10000, S_OK, 8192},
               {0, S_OK, 0},
               {4095, S_OK, 0},
               {10001, E_INVALIDARG, -1}};
  for (const auto& c : cases) {
    m_s->ClearLog();
    EXPECT_EQ(m_reader->Seek(c.pos), c.hr) << c.pos;
    const auto seeks = m_s->LogOf(Call::Seek);
    if (c.offset < 0) {
      EXPECT_TRUE(seeks.empty());
      continue;
    }
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].offset, c.offset);
    EXPECT_EQ(seeks[0].origin, static_cast<int>(msoBegin));
    EXPECT_EQ(seeks[0].flags, static_cast<DWORD>(MFBYTESTREAM_SEEK_FLAG_CANCEL_PENDING_IO));
  }
  EXPECT_EQ(Cached(), (std::vector<long long>{0})) << "the cache is not touched";
  // The one page fetched at the start set the mark to 4096, and none of the seeks moved it.
  EXPECT_EQ(m_reader->m_avail, 4096);
}

// Random requests, reads, locks, purges and read failures against a model
// of what must be cached: the cache stays ordered and whole, every page is
// cached or free, locked pages survive purging, and Read agrees with the data.
TEST_F(Reader, RandomOperationsKeepTheCacheConsistent) {
  // The 1234 bytes past the last boundary give the file a short final page, so requests near the
  // end are covered too.
  const long long kLength = 300 * 4096 + 1234;
  Make(static_cast<size_t>(kLength));
  const auto data = Bytes(static_cast<size_t>(kLength));
  // A fixed start makes each run go through the same steps, so the step number in a failure
  // message leads back to the same state.
  uint32_t seed = 99;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are
    // dropped. The result lies in 0 to n - 1.
    return static_cast<long long>((seed >> 8) % n);
  };
  // Holds the entries whose LockPages succeeded; each owes one UnlockPages. Ranges may overlap, so
  // one page can carry several locks.
  std::vector<std::unique_ptr<TestEntry>> locked;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const long long pos = next(static_cast<uint32_t>(kLength));
    // Between 1 and 20000 bytes, which may run past the end of the file. Fetch accepts that, but
    // the read and lock cases below cut the length to what is left.
    const int32_t len = static_cast<int32_t>(1 + next(20000));
    // Two of seven values fetch and two purge or clear, so the cache fills and empties repeatedly;
    // reading, locking and unlocking get one each.
    switch (next(7)) {
      case 0:
      case 1: {
        const bool bFail = next(8) == 0;
        // The fault sits at the first byte asked for, so it takes effect only if that page has to
        // be read. A request served from the cache succeeds in spite of it.
        if (bFail) m_s->FailReadsAt(pos, E_ABORT, next(2) == 0);
        // Reads that stop short: of less than a page they fail, of whole
        // pages and more the request goes on.
        const uint32_t shortReads = next(6) == 0 ? static_cast<uint32_t>(1 + next(70000)) : 0;
        m_s->SetShortReads(shortReads);
        const HRESULT hr = Fetch(pos, len);
        m_s->FailReadsAt(-1, S_OK);
        m_s->SetShortReads(0);
        if (hr != 0) {
          // A limit of a page or more must not make a request fail by itself, since each read then
          // still completes at least one page.
          EXPECT_TRUE(bFail || (shortReads < 4096 && hr == E_FAIL)) << std::hex << hr;
          // A read that failed to start leaves the request set; without the reset the next fetch
          // would be refused.
          m_reader->m_async_pos = -1;
          m_reader->m_async_len = -1;
        }
        break;
      }
      case 2: {
        // At least 1, because pos is below the length. Without the cut a read past the end would
        // give -1, which is not what the model predicts.
        const int32_t n = static_cast<int32_t>(std::min<long long>(len, kLength - pos));
        std::vector<unsigned char> buf(static_cast<size_t>(n));
        const int r = m_reader->Read(pos, n, buf.data());
        bool bCached = true;
        const std::vector<long long> cached = Cached();
        // Walks the pages the range touches: for 5000 + 4000 these are 4096 and 8192, as the range
        // ends at 9000. One missing page is enough for Read to refuse the whole range.
        for (long long page = pos / P * P; page < pos + n; page += P) {
          bCached = bCached && std::find(cached.begin(), cached.end(), page) != cached.end();
        }
        EXPECT_EQ(r, bCached ? 0 : mkvparser::E_BUFFER_NOT_FULL);
        if (r == 0) {
          EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + pos));
        }
        break;
      }
      case 3: {
        auto entry = std::make_unique<TestEntry>(pos, std::min<long long>(len, kLength - pos));
        // A refused lock leaves no page locked, so the entry can be dropped without an unlock.
        if (m_reader->LockPages(entry.get()) == 0) locked.push_back(std::move(entry));
        break;
      }
      case 4:
        if (!locked.empty()) {
          const size_t i = static_cast<size_t>(next(static_cast<uint32_t>(locked.size())));
          // Has to come before the erase, which destroys the entry and the block that UnlockPages
          // reads the range from.
          m_reader->UnlockPages(locked[i].get());
          locked.erase(locked.begin() + static_cast<long>(i));
        }
        break;
      default:
        if (next(50) == 0) {
          m_reader->Clear();
        } else {
          m_reader->Purge(next(3) == 0 ? -1 : pos);
        }
        break;
    }

    ASSERT_TRUE(Idle());
    // Each buffer is one granule of 16 pages, and a page is in exactly one of the two lists. A
    // lost page or one listed twice would break the sum.
    EXPECT_EQ(m_reader->GetCacheCount() + m_reader->GetFreeCount(),
              m_reader->GetBufferCount() * 16);
    EXPECT_LE(m_reader->m_avail, kLength);
    long long prev = -1;
    for (int32_t i = 0; i < m_reader->GetCacheCount(); ++i) {
      const MkvReader::Page* page = m_reader->GetCachedPage(i);
      // Strictly rising positions prove both the order and that no position is cached twice.
      ASSERT_GT(page->pos, prev);
      prev = page->pos;
      EXPECT_EQ(page->pos % P, 0);
      EXPECT_GE(page->cRef, 0);
      EXPECT_GT(page->len, 0u);
      // A page may be partly filled only if the file ends in it: the one at 300 * 4096, with 1234
      // bytes.
      EXPECT_TRUE(page->len == 4096u || page->pos + page->len == kLength);
    }
    // Pages that hold a lock are still cached.
    const std::vector<long long> cached = Cached();
    for (const auto& entry : locked) {
      const mkvparser::Block* block = entry->GetBlock();
      for (long long page = block->m_start / P * P; page < block->m_start + block->m_size;
           page += P) {
        // Locked pages may not have been purged, cleared or reused for another position since they
        // were locked.
        EXPECT_NE(std::find(cached.begin(), cached.end(), page), cached.end()) << page;
      }
    }
  }
  // Clear stops at a page that is still locked, so an empty cache afterwards shows that locks and
  // unlocks balanced over the whole run.
  for (const auto& entry : locked) m_reader->UnlockPages(entry.get());
  m_reader->Clear();
  EXPECT_EQ(m_reader->GetCacheCount(), 0) << "every lock was given back";
}

}  // namespace
