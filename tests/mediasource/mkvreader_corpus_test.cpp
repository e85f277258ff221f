// Whole corpus files through the reader and the parser together, driven as
// the media source drives them: parse; on E_BUFFER_NOT_FULL read ahead
// asynchronously, wait for the completion, parse again; lock each block's
// pages while its frames are used, and purge behind the current cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "mediasource/mkvreader.hpp"
#include "support/corpus.hpp"
#include "support/ebmlwriter.hpp"
#include "support/frames.hpp"
#include "tests/mediasource/readerdriver.hpp"
#include "tests/support/scriptbytestream.hpp"
#include "tools/md5.hpp"

namespace {

using Call = testsupport::ScriptByteStream::Call;
using mkvparser::E_BUFFER_NOT_FULL;
using TesselSourceLib::MkvReader;
using testsupport::ScriptByteStream;

struct Played {
  std::string fault;
  HRESULT readFailure = S_OK;       // the first failed request's result
  std::vector<std::string> frames;  // testsupport::FrameLine
  int32_t buffersAfterFirstSecond = -1;
  int32_t buffersAtEnd = -1;
  int32_t cachedAtEnd = -1;
  long long lastClusterStart = -1;
  std::vector<std::pair<long long, long long>> clusters;  // element start, end
};

class Player {
 public:
  Player(MkvReader& reader, readertest::Driver& driver, bool bPurge)
      : m_reader(reader), m_driver(driver), m_bPurge(bPurge), m_held(driver.lock()) {}

  Played Play() {
    m_reader.m_avail = 0;
    if (m_reader.Seek(0) != S_OK) return Fail("Seek(0)");
    if (Fetch(0, 1024) != 0) return Fail("first read");

    mkvparser::EBMLHeader header;
    long long pos = 0;
    if (!Needed([&] { return header.Parse(&m_reader, pos); })) return Fail("EBML header");
    mkvparser::Segment* pSegment = nullptr;
    if (!Needed([&] { return mkvparser::Segment::Create(&m_reader, pos, pSegment); })) {
      return Fail("Segment::Create");
    }
    if (Needed([&] { return pSegment->ParseHeaders(); })) {
      Clusters(*pSegment);
    } else {
      Fail("ParseHeaders");
    }
    delete pSegment;
    return m_out;
  }

 private:
  // A failed request is abandoned as the source does, so that the reader
  // can serve the next one.
  HRESULT Fetch(long long pos, int32_t len) {
    const HRESULT hr = m_driver.Fetch(m_held, pos, len);
    if (hr != 0) {
      if (m_out.readFailure == S_OK) m_out.readFailure = hr;
      m_reader.m_async_pos = -1;
      m_reader.m_async_len = -1;
    }
    return hr;
  }

  Played Fail(const std::string& what) {
    if (m_out.fault.empty()) m_out.fault = what;
    return m_out;
  }

  // An operation that returns the position up to which it needs bytes.
  template <class Op>
  bool Needed(Op op) {
    long long last = -1;
    for (;;) {
      const long long status = op();
      if (status == 0) return true;
      if (status < 0 || status > INT32_MAX || status == last) return false;
      last = status;
      if (Fetch(0, static_cast<int32_t>(status)) != 0) return false;
    }
  }

  // An operation that names the missing range; its final status.
  template <class Op>
  long long Ranged(Op op) {
    long long lastPos = -1;
    int32_t lastLen = -1;
    for (;;) {
      long long pos = -1;
      int32_t len = -1;
      const long long status = op(pos, len);
      if (status != E_BUFFER_NOT_FULL) return status;
      if (pos < 0 || len <= 0) {
        Fail("missing range not given");
        return status;
      }
      if (pos == lastPos && len == lastLen) {
        Fail("asks again for the range just read");
        return status;
      }
      lastPos = pos;
      lastLen = len;
      const HRESULT hr = Fetch(pos, len);
      if (hr != 0) {
        Fail("read-ahead failed");
        return hr;
      }
    }
  }

  void Clusters(mkvparser::Segment& segment) {
    const mkvparser::BlockEntry* pLocked = nullptr;
    for (;;) {
      const long long loaded =
          Ranged([&](long long& pos, int32_t& len) { return segment.LoadCluster(pos, len); });
      if (loaded != 0) {
        if (loaded != 1) Fail("LoadCluster " + std::to_string(loaded));
        break;
      }
      const mkvparser::Cluster* pCluster = segment.GetLast();
      m_out.lastClusterStart = pCluster->m_element_start;
      long long parsed;
      do {
        parsed = Ranged([&](long long& pos, int32_t& len) { return pCluster->Parse(pos, len); });
      } while (parsed == 0);
      if (parsed != 1) {
        Fail("Cluster::Parse " + std::to_string(parsed));
        break;
      }
      m_out.clusters.emplace_back(pCluster->m_element_start,
                                  pCluster->m_element_start + pCluster->m_element_size);
      for (int32_t i = 0; i < pCluster->GetEntryCount() && m_out.fault.empty(); ++i) {
        const mkvparser::BlockEntry* pEntry = nullptr;
        if (pCluster->GetEntry(i, pEntry) != 1) {
          Fail("GetEntry");
          break;
        }
        Deliver(pCluster, pEntry);
        // The stream holds its current block until it moves on.
        m_reader.UnlockPages(pLocked);
        pLocked = pEntry;
        if (m_bPurge) m_reader.Purge(pCluster->m_element_start);
      }
      if (!m_out.fault.empty()) break;
    }
    m_reader.UnlockPages(pLocked);
    if (m_bPurge) {
      for (int i = 0; i < 64; ++i) m_reader.Purge(m_out.lastClusterStart);
    }
    m_out.buffersAtEnd = m_reader.GetBufferCount();
    m_out.cachedAtEnd = m_reader.GetCacheCount();
  }

  void Deliver(const mkvparser::Cluster* pCluster, const mkvparser::BlockEntry* pEntry) {
    const mkvparser::Block* pBlock = pEntry->GetBlock();
    if (pBlock->m_size > INT32_MAX) {
      Fail("block too large");
      return;
    }
    if (Fetch(pBlock->m_start, static_cast<int32_t>(pBlock->m_size)) != 0) {
      Fail("block read");
      return;
    }
    if (m_reader.LockPages(pEntry) != 0) {
      Fail("LockPages after the block was read");
      return;
    }
    const long long time = pBlock->GetTime(pCluster);
    if (time >= 1000000000 && m_out.buffersAfterFirstSecond < 0) {
      m_out.buffersAfterFirstSecond = m_reader.GetBufferCount();
    }
    for (int32_t f = 0; f < pBlock->GetFrameCount(); ++f) {
      const mkvparser::Block::Frame& frame = pBlock->GetFrame(f);
      std::vector<unsigned char> bytes(static_cast<size_t>(frame.len));
      if (m_reader.Read(frame.pos, frame.len, bytes.data()) != 0) {
        Fail("frame bytes not cached");
        return;
      }
      m_out.frames.push_back(testsupport::FrameLine(
          pCluster, pBlock, f, testsupport::Md5Hex(bytes.data(), bytes.size())));
    }
  }

  MkvReader& m_reader;
  readertest::Driver& m_driver;
  const bool m_bPurge;
  std::unique_lock<std::mutex> m_held;
  Played m_out;
};

class ReaderCorpus : public platformtest::MfTest {};

struct Playback {
  Played played;
  std::vector<Call> log;
};

Playback PlayFile(
    const std::vector<unsigned char>& bytes, bool bPurge,
    ScriptByteStream::Completion completion = ScriptByteStream::Completion::Immediate) {
  Playback run;
  auto* pStream = new ScriptByteStream(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  pStream->SetCompletion(completion, 1);
  {
    MkvReader reader(pStream);
    readertest::Driver driver(&reader);
    pStream->ClearLog();
    run.played = Player(reader, driver, bPurge).Play();
    run.log = pStream->Log();
  }
  pStream->Release();
  return run;
}

std::vector<Call> Of(const std::vector<Call>& log, Call::Kind kind) {
  std::vector<Call> out;
  for (const auto& c : log) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

// The pages that the reads of a log asked for, each read whole pages.
long long PagesRead(const std::vector<Call>& log) {
  long long pages = 0;
  for (const auto& c : Of(log, Call::BeginRead)) {
    EXPECT_EQ(c.size % 4096, 0u);
    EXPECT_LE(c.size, 65536u) << "one granule at most";
    pages += c.size / 4096;
  }
  return pages;
}

// Reads that follow each other without a gap or a jump back, from `from` on.
void ExpectContiguous(const std::vector<Call>& reads, long long from) {
  long long next = from;
  for (size_t i = 0; i < reads.size(); ++i) {
    ASSERT_EQ(reads[i].pos, next) << "read " << i;
    next += reads[i].size;
  }
}

TEST_F(ReaderCorpus, EveryFileFrontToBackWithTheOraclesFrames) {
  for (const testsupport::CorpusFile& f : testsupport::CorpusFiles()) {
    SCOPED_TRACE(f.name);
    const std::vector<unsigned char> bytes = testsupport::ReadFileBytes(f.path);
    const Playback run = PlayFile(bytes, true);
    const Played& p = run.played;
    ASSERT_EQ(p.fault, "");
    const std::vector<std::string> expect = testsupport::ReadLines(f.path + ".expect");
    ASSERT_FALSE(expect.empty());
    EXPECT_EQ(testsupport::AsOracle(p.frames, expect, testsupport::CodecDelays(f.path + ".tracks")),
              expect);

    // Each page read once, in order, from the start; nothing jumps back.
    const std::vector<Call> reads = Of(run.log, Call::BeginRead);
    ASSERT_FALSE(reads.empty());
    ExpectContiguous(reads, 0);
    long long delivered = 0;
    for (const auto& c : Of(run.log, Call::EndRead)) delivered += c.size;
    const long long pages = PagesRead(run.log);
    const long long size = static_cast<long long>(bytes.size());
    EXPECT_EQ(delivered, std::min(size, pages * 4096));
    EXPECT_GE(pages * 4096, p.lastClusterStart) << "the last cluster was read";
    EXPECT_EQ(Of(run.log, Call::Seek).size(), 1u) << "only the opening Seek(0)";
    for (const auto& c : Of(run.log, Call::SetCurrentPosition)) {
      EXPECT_LE(c.pos, pages * 4096);
    }

    // What is left: the pages from the one holding the last cluster's start.
    EXPECT_EQ(p.cachedAtEnd, pages - p.lastClusterStart / 4096);
    // At most a cluster and the next one up to its first block are cached at
    // once: the buffers never exceed what the largest such pair spans.
    long long pairPages = 0;
    for (size_t i = 0; i < p.clusters.size(); ++i) {
      const long long end = i + 1 < p.clusters.size() ? p.clusters[i + 1].second : pages * 4096;
      pairPages = std::max(pairPages, (end - 1) / 4096 - p.clusters[i].first / 4096 + 1);
    }
    ASSERT_FALSE(p.clusters.empty());
    EXPECT_LE(p.buffersAtEnd, (pairPages + 15) / 16) << pairPages << " pages";
  }
}

// The largest file, played with and without purging: purging keeps the
// allocation at what the first second needed, far below the whole file.
TEST_F(ReaderCorpus, PurgingBehindKeepsTheBufferCountConstant) {
  testsupport::CorpusFile largest;
  size_t largestSize = 0;
  for (const testsupport::CorpusFile& f : testsupport::CorpusFiles()) {
    const size_t n = testsupport::ReadFileBytes(f.path).size();
    if (n > largestSize) {
      largestSize = n;
      largest = f;
    }
  }
  SCOPED_TRACE(largest.name);
  const std::vector<unsigned char> bytes = testsupport::ReadFileBytes(largest.path);
  // Completions that arrive late give the threads other interleavings.
  const Playback kept = PlayFile(bytes, false, ScriptByteStream::Completion::Delayed);
  const Playback purged = PlayFile(bytes, true);
  ASSERT_EQ(kept.played.fault, "");
  ASSERT_EQ(purged.played.fault, "");
  EXPECT_EQ(purged.played.frames, kept.played.frames);

  const int32_t pages = static_cast<int32_t>(PagesRead(kept.log));
  EXPECT_EQ(kept.played.cachedAtEnd, pages);
  EXPECT_EQ(kept.played.buffersAtEnd, (pages + 15) / 16) << "every page was kept";
  ASSERT_GE(purged.played.buffersAfterFirstSecond, 1);
  EXPECT_EQ(purged.played.buffersAtEnd, purged.played.buffersAfterFirstSecond);
  EXPECT_LT(purged.played.buffersAtEnd, kept.played.buffersAtEnd);
  EXPECT_EQ(PagesRead(purged.log), pages) << "purging costs no extra read";
}

// A read that fails (any of them) stops the walk with that failure and
// leaves the reader idle; the same reader then plays the file through,
// taking back the pages it kept without reading them again.
TEST_F(ReaderCorpus, ReadFailureAtAnyReadLeavesTheReaderReusable) {
  testsupport::CorpusFile file;
  for (const testsupport::CorpusFile& f : testsupport::CorpusFiles()) {
    if (f.name == "ffmpeg-cues-end.webm") file = f;
  }
  ASSERT_FALSE(file.path.empty());
  const std::vector<unsigned char> bytes = testsupport::ReadFileBytes(file.path);
  const std::vector<std::string> expect = testsupport::ReadLines(file.path + ".expect");
  const Playback clean = PlayFile(bytes, true);
  const std::vector<Call> cleanReads = Of(clean.log, Call::BeginRead);
  const long long pages = PagesRead(clean.log);
  ASSERT_GT(cleanReads.size(), 2u);

  for (const Call& failed : cleanReads) {
    const long long k = failed.pos / 4096;  // the first page of the read that fails
    for (bool atBegin : {false, true}) {
      SCOPED_TRACE(testing::Message() << "page " << k << (atBegin ? " at BeginRead" : ""));
      auto* pStream = new ScriptByteStream(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      pStream->FailReadsAt(failed.pos + 1, E_ABORT, atBegin);
      {
        MkvReader reader(pStream);
        readertest::Driver driver(&reader);
        const Played first = Player(reader, driver, true).Play();
        EXPECT_EQ(first.readFailure, E_ABORT);
        EXPECT_NE(first.fault, "");
        EXPECT_EQ(reader.m_async_pos, -1);
        EXPECT_EQ(reader.m_async_len, -1);
        for (int32_t i = 0; i < reader.GetCacheCount(); ++i) {
          EXPECT_GE(reader.GetCachedPage(i)->cRef, 0) << "no page left pending";
        }

        pStream->FailReadsAt(-1, S_OK);
        pStream->ClearLog();
        const Played second = Player(reader, driver, true).Play();
        ASSERT_EQ(second.fault, "");
        EXPECT_EQ(testsupport::AsOracle(second.frames, expect,
                                        testsupport::CodecDelays(file.path + ".tracks")),
                  expect);
        ExpectContiguous(Of(pStream->Log(), Call::BeginRead), k * 4096);
        EXPECT_EQ(PagesRead(pStream->Log()), pages - k) << "from the failed read on, once each";
      }
      pStream->Release();
    }
  }
}

// A minute of 25 fps video in one-second clusters, built byte by byte, and
// its frame listing in the oracle's format.
std::vector<unsigned char> LongFile(std::vector<std::string>& frames) {
  using namespace testsupport;
  const int kSeconds = 60;
  const int kFrames = 25;
  Bytes clusters;
  uint32_t seed = 12345;
  for (int c = 0; c < kSeconds; ++c) {
    Bytes cluster = UInt(sid::kTimecode, static_cast<uint64_t>(c) * 1000);
    for (int i = 0; i < kFrames; ++i) {
      seed = seed * 1103515245u + 12345u;
      const size_t size = i == 0 ? 9000 : 1500 + (seed >> 16) % 3000;
      Bytes frame(size);
      for (size_t b = 0; b < size; ++b) frame[b] = static_cast<uint8_t>((seed >> 8) + b * 31);
      const int rel = i * 40;
      const Bytes header = {0x81, static_cast<uint8_t>(rel >> 8), static_cast<uint8_t>(rel & 0xFF),
                            static_cast<uint8_t>(i == 0 ? 0x80 : 0x00)};
      const Bytes block = Element(sid::kSimpleBlock, header + frame);
      cluster.insert(cluster.end(), block.begin(), block.end());
      frames.push_back("1\t" + std::to_string((c * 1000LL + rel) * 1000000) + "\t" +
                       (i == 0 ? "1" : "0") + "\t0\t" + std::to_string(size) + "\t" +
                       Md5Hex(frame.data(), frame.size()));
    }
    const Bytes element = Element(sid::kCluster, cluster);
    clusters.insert(clusters.end(), element.begin(), element.end());
  }
  const Bytes info = Element(
      sid::kInfo, UInt(sid::kTimecodeScale, 1000000) + Float8(sid::kDuration, kSeconds * 1000.0));
  const Bytes video =
      Element(sid::kVideo, UInt(sid::kPixelWidth, 64) + UInt(sid::kPixelHeight, 48));
  const Bytes track =
      Element(sid::kTrackEntry, UInt(sid::kTrackNumber, 1) + UInt(sid::kTrackUID, 1) +
                                    UInt(sid::kTrackType, 1) + Str(sid::kCodecID, "V_VP8") + video);
  const Bytes tracks = Element(sid::kTracks, track);
  const Bytes file = EbmlHeader() + Element(sid::kSegment, info + tracks + clusters, 8);
  return std::vector<unsigned char>(file.begin(), file.end());
}

// Memory is bounded by what is locked and not yet purged: over a long file
// the buffer count reached in the first second never grows again.
TEST_F(ReaderCorpus, LongFileKeepsTheBufferCountOfItsFirstSecond) {
  std::vector<std::string> expect;
  const std::vector<unsigned char> bytes = LongFile(expect);
  const Playback purged = PlayFile(bytes, true);
  ASSERT_EQ(purged.played.fault, "");
  EXPECT_EQ(testsupport::AsOracle(purged.played.frames, expect), expect);
  const long long pages = (static_cast<long long>(bytes.size()) + 4095) / 4096;
  EXPECT_EQ(PagesRead(purged.log), pages);
  ASSERT_GE(purged.played.buffersAfterFirstSecond, 1);
  EXPECT_EQ(purged.played.buffersAtEnd, purged.played.buffersAfterFirstSecond);
  EXPECT_LE(purged.played.buffersAtEnd, 3) << "two clusters of about 80 KB";

  const Playback kept = PlayFile(bytes, false);
  ASSERT_EQ(kept.played.fault, "");
  EXPECT_EQ(kept.played.buffersAtEnd, (pages + 15) / 16) << "without purging every page stays";
  RecordProperty("pages", static_cast<int>(pages));
  RecordProperty("buffers_purged", purged.played.buffersAtEnd);
  RecordProperty("buffers_kept", kept.played.buffersAtEnd);
}

}  // namespace
