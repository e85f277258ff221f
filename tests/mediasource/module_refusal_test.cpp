// Every way a creation can fail ends once and cleanly: the caller's callback
// runs exactly once (or, for a refusal at BeginCreateObject, never), the
// status is the failure's, the source the result carries has been shut
// down, its worker thread has ended, and once everything is released the
// module holds nothing (DllCanUnloadNow; LeakSanitizer in native-asan).
//
// The MEError events a failed load queues ("OnAsyncRead AsyncReadCompletion
// failed.", "OnAsyncRead AsyncReadContinue failed.", "ParseSegmentHeaders
// AsyncReadInit failed.") cannot be seen through COM: the handler shuts the
// source down, and with it its event queue, before the caller hears of the
// failure, and no interface reaches the source earlier. What is seen is the
// status; the two read messages are checked on a loaded source, where the
// same paths report to its event queue.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/corpus.hpp"
#include "tests/mediasource/moduleprobe.hpp"

namespace {

using namespace probe;
using testsupport::CorpusFiles;
using testsupport::ReadFileBytes;
using testsupport::ScriptByteStream;

// A status no other path produces: ERROR_READ_FAULT as an HRESULT.
const HRESULT kReadFailure = static_cast<HRESULT>(0x8007001E);

void ExpectRefused(const Attempt& r, HRESULT status) {
  EXPECT_EQ(S_OK, r.begin);
  EXPECT_TRUE(r.outcome.called);
  EXPECT_EQ(status, r.outcome.status);
  EXPECT_EQ(status, r.outcome.end);
  EXPECT_EQ(MF_OBJECT_INVALID, r.outcome.type);
  EXPECT_FALSE(r.outcome.source);
  EXPECT_EQ(MF_E_SHUTDOWN, r.outcome.failedSource);
  EXPECT_TRUE(r.workerSeen);
  EXPECT_TRUE(r.workerEnded);
  EXPECT_EQ(1, r.callbacks);
  EXPECT_TRUE(r.unloadable);
}

void ExpectLoaded(const Attempt& r, DWORD characteristics) {
  EXPECT_EQ(S_OK, r.begin);
  EXPECT_EQ(S_OK, r.outcome.status);
  EXPECT_EQ(S_OK, r.outcome.end);
  EXPECT_EQ(characteristics, r.characteristics);
  EXPECT_TRUE(r.workerEnded);
  EXPECT_EQ(1, r.callbacks);
  EXPECT_TRUE(r.unloadable);
}

const DWORD kSeek = MFMEDIASOURCE_CAN_PAUSE | MFMEDIASOURCE_CAN_SEEK;

class ModuleRefusal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, m_mf.status()); }
  // Media Foundation shuts down after this: the work queues must have let
  // go of everything of the module by then.
  void TearDown() override { EXPECT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs)); }
  testsupport::MediaFoundation m_mf;
};

// Streams the handler will not take: nothing is pending afterwards.
TEST_F(ModuleRefusal, ByteStreamsRefusedAtBegin) {
  const Bytes file = BuildWebm(AvFile(3));
  const DWORD kRead = MFBYTESTREAM_IS_READABLE, kSeekable = MFBYTESTREAM_IS_SEEKABLE;
  struct Case {
    const char* what;
    std::function<void(ScriptByteStream&, WrappedStream&)> set;
    HRESULT begin;
    bool sourceMade;
  };
  const Case cases[] = {
      {"not readable", [&](ScriptByteStream& s, WrappedStream&) { s.SetCapabilities(kSeekable); },
       E_FAIL, false},
      {"neither readable nor seekable",
       [](ScriptByteStream& s, WrappedStream&) { s.SetCapabilities(0); }, E_FAIL, false},
      {"not seekable", [&](ScriptByteStream& s, WrappedStream&) { s.SetCapabilities(kRead); },
       MF_E_BYTESTREAM_NOT_SEEKABLE, false},
      {"length 0",
       [](ScriptByteStream& s, WrappedStream&) { s.SetLength(ScriptByteStream::Length::Zero); },
       MF_E_INVALID_FILE_FORMAT, false},
      {"the length fails",
       [](ScriptByteStream& s, WrappedStream&) {
         s.SetLength(ScriptByteStream::Length::Unknown, E_ACCESSDENIED);
       },
       E_ACCESSDENIED, false},
      // The handler lets a stream whose capabilities are unknown through; the
      // reader needs them, so the first read cannot be started.
      {"the capabilities fail",
       [](ScriptByteStream&, WrappedStream& w) { w.FailCapabilities(true); }, E_NOTIMPL, true},
      {"the first read fails at once",
       [](ScriptByteStream& s, WrappedStream&) { s.FailReadsAt(0, kReadFailure, true); },
       kReadFailure, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Com<ScriptByteStream> pStream = ScriptStream(file);
      Com<IMFByteStreamHandler> pHandler;
      ASSERT_EQ(S_OK, testsupport::CreateHandler(pHandler));
      // The wrapper is made by the creation; set it up through a stream of our own.
      Com<WrappedStream> pWrapped;
      pWrapped.Attach(new WrappedStream(pStream.get(), {}));
      c.set(*pStream.get(), *pWrapped.get());
      PendingCreation creation(pHandler.get(), pWrapped.get());
      EXPECT_EQ(c.begin, creation.begin());
      EXPECT_EQ(c.sourceMade, creation.worker().appeared() == 1);
      if (c.sourceMade) {
        EXPECT_TRUE(creation.worker().Ended(kWaitMs));
      }
      // A refused creation never calls back; nothing may be left to do so.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(0, creation.callbacks());
    }
    EXPECT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs));
  }
}

// Files that are not WebM as this source plays it, and headers it judges:
// a broken file says so (MF_E_INVALID_FILE_FORMAT), a sound one without a
// track to play says that (MF_E_UNSUPPORTED_FORMAT).
TEST_F(ModuleRefusal, FilesJudgedByTheirHeaders) {
  struct Case {
    const char* what;
    std::function<void(FileSpec&)> change;
    HRESULT status;  // S_OK: it loads
  };
  const HRESULT kLoads = S_OK, kInvalid = MF_E_INVALID_FILE_FORMAT,
                kUnsupported = MF_E_UNSUPPORTED_FORMAT;
  const Case cases[] = {
      {"DocTypeVersion 4, DocTypeReadVersion 2 (what muxers write)",
       [](FileSpec& f) { f.docTypeVersion = 4, f.docTypeReadVersion = 2; }, kLoads},
      {"DocTypeVersion 2, DocTypeReadVersion 2", [](FileSpec& f) { f.docTypeVersion = 2; }, kLoads},
      {"DocTypeReadVersion 3", [](FileSpec& f) { f.docTypeReadVersion = 3; }, kInvalid},
      {"doc type in another case", [](FileSpec& f) { f.docType = "WebM"; }, kLoads},
      {"doc type matroska", [](FileSpec& f) { f.docType = "MaTrOsKa"; }, kLoads},
      {"doc type mkv", [](FileSpec& f) { f.docType = "mkv"; }, kInvalid},
      {"EBMLVersion 2", [](FileSpec& f) { f.ebmlVersion = 2; }, kInvalid},
      {"EBMLReadVersion 5", [](FileSpec& f) { f.ebmlReadVersion = 5; }, kLoads},
      {"2000 bytes before the header", [](FileSpec& f) { f.junkBefore = 2000; }, kInvalid},
      {"no usable track",
       [](FileSpec& f) {
         f.tracks[0].codec = "V_MPEG4/ISO/AVC";
         f.tracks[1].codec = "A_AAC";
       },
       kUnsupported},
      {"no track at all", [](FileSpec& f) { f.tracks.clear(); }, kUnsupported},
      {"no cluster", [](FileSpec& f) { f.clusters.clear(); }, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSpec f = AvFile(3);
    c.change(f);
    Com<ScriptByteStream> pStream = ScriptStream(BuildWebm(f));
    const Attempt r = CreateOnce(pStream.get());
    if (c.status == kLoads) {
      ExpectLoaded(r, kSeek);
    } else {
      ExpectRefused(r, c.status);
    }
  }
  // Bytes that are no EBML at all.
  Bytes junk(4096);
  uint32_t x = 12345;
  for (uint8_t& b : junk) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  Com<ScriptByteStream> pJunk = ScriptStream(junk);
  SCOPED_TRACE("junk");
  ExpectRefused(CreateOnce(pJunk.get()), kInvalid);
}

// --- cutting corpus files ------------------------------------------------------------

struct Cut {
  size_t pos;
  std::string where;
};

// Where a file's structure lies, from its element headers.
struct Layout {
  std::vector<Cut> cuts;
  size_t firstCluster = 0;  // position of the first Cluster
  // The end of the first cluster's first block a stream can start with (a
  // SimpleBlock marked key, or a BlockGroup): a cluster cut by the end of
  // the file still delivers its whole blocks, so from here on it loads.
  size_t loadable = 0;
  size_t cuesStart = 0, cuesEnd = 0;              // the Cues element, 0 and 0 without one
  std::vector<std::pair<size_t, size_t>> blocks;  // [start, end) in the first three clusters
};

const uint32_t kClusterId = 0x1F43B675, kCuesId = 0x1C53BB6B;

// One EBML header (id or size) at p; false past the end.
bool Header(const Bytes& b, size_t& p, uint64_t& value, bool id, bool& unknown) {
  if (p >= b.size()) return false;
  int len = 1;
  while (len <= 8 && !(b[p] & (0x80 >> (len - 1)))) ++len;
  if (len > 8 || p + static_cast<size_t>(len) > b.size()) return false;
  const uint64_t mask = (0x80u >> (len - 1)) - 1;
  value = id ? b[p] : (b[p] & mask);
  bool allOnes = value == mask;
  for (int i = 1; i < len; ++i) {
    value = (value << 8) | b[p + static_cast<size_t>(i)];
    allOnes = allOnes && b[p + static_cast<size_t>(i)] == 0xFF;
  }
  unknown = !id && allOnes;
  p += static_cast<size_t>(len);
  return true;
}

Layout Walk(const Bytes& b) {
  Layout l;
  auto add = [&](size_t pos, const std::string& where) {
    if (pos > 0 && pos < b.size()) l.cuts.push_back({pos, where});
  };
  size_t p = 0;
  uint64_t id = 0, size = 0;
  bool unknown = false;
  // The EBML header and each of its children.
  if (!Header(b, p, id, true, unknown) || !Header(b, p, size, false, unknown)) return l;
  add(1, "EBML header id");
  add(p, "EBML header payload");
  const size_t headerEnd = p + size;
  while (p < headerEnd) {
    const size_t start = p;
    if (!Header(b, p, id, true, unknown) || !Header(b, p, size, false, unknown)) return l;
    add(start, "EBML header child");
    add(p + size / 2, "EBML header child value");
    p += size;
  }
  // The segment's header.
  const size_t segment = p;
  if (!Header(b, p, id, true, unknown)) return l;
  add(segment + 2, "segment id");
  add(p + 1, "segment size");
  if (!Header(b, p, size, false, unknown)) return l;
  add(p, "segment payload");
  // Its elements; the first clusters child by child.
  int clusters = 0;
  while (p < b.size()) {
    const size_t start = p;
    bool sizeUnknown = false;
    if (!Header(b, p, id, true, unknown) || !Header(b, p, size, false, sizeUnknown)) break;
    char name[16];
    snprintf(name, sizeof(name), "%X", static_cast<unsigned>(id));
    add(start + 1, std::string("id of ") + name);
    add(p, std::string("payload of ") + name);
    if (id != kClusterId) {
      add(p + size / 2, std::string("inside ") + name);
      add(p + size - 1, std::string("last byte of ") + name);
      p += size;
      if (id == kCuesId) l.cuesStart = start, l.cuesEnd = p;
      continue;
    }
    ++clusters;
    if (clusters == 1) l.firstCluster = start;
    const size_t end = sizeUnknown ? b.size() : p + size;
    int children = 0;
    while (p < end) {
      const size_t child = p;
      uint64_t childId = 0, childSize = 0;
      bool u = false;
      if (!Header(b, p, childId, true, u)) break;
      // A cluster of unknown size ends where the next top-level element begins.
      if (sizeUnknown && (childId == kClusterId || childId == kCuesId || childId == 0x1254C367)) {
        p = child;
        break;
      }
      if (!Header(b, p, childSize, false, u)) break;
      const bool block = childId == 0xA3 || childId == 0xA0;
      // A SimpleBlock's flags follow its track number and timecode.
      size_t flags = p;
      if (childId == 0xA3 && p < b.size()) {
        size_t trackLength = 1;
        while (trackLength <= 8 && !(b[p] & (0x80 >> (trackLength - 1)))) ++trackLength;
        flags = p + trackLength + 2;
      }
      const bool usable =
          childId == 0xA0 || (childId == 0xA3 && flags < b.size() && (b[flags] & 0x80));
      if (clusters == 1 && usable && l.loadable == 0) l.loadable = p + childSize;
      if (clusters <= 3 && block) l.blocks.push_back({child, p + childSize});
      if (clusters <= 3 && children < 6) {
        const std::string what = "cluster " + std::to_string(clusters) + " child " +
                                 std::to_string(children) + (block ? " (block)" : "");
        add(child, what);
        add(child + 1, what + " id");
        add(child + 2, what + " size");
        add(p + childSize / 2, what + " payload");
      }
      ++children;
      p += childSize;
    }
    if (!sizeUnknown) p = end;
    if (clusters <= 3) add(p - 1, "last byte of cluster " + std::to_string(clusters));
  }
  return l;
}

// A file cut anywhere before the end of its first block is refused as
// broken (MF_E_INVALID_FILE_FORMAT); cut later it plays and seeks, by its cues or by its clusters.
// On a stream that does not tell its length the cut is only found by reading to it, and the source
// is live.
//
// The corpus is cut in shards (file index modulo the shard count), so that
// the many loads run side by side.
const int kCutShards = 8;

class ModuleRefusalCut : public ModuleRefusal, public ::testing::WithParamInterface<int> {};

TEST_P(ModuleRefusalCut, CutFilesFailOrPlayByWhereTheyAreCut) {
  const auto files = CorpusFiles();
  ASSERT_GE(files.size(), static_cast<size_t>(kCutShards));
  for (size_t index = static_cast<size_t>(GetParam()); index < files.size(); index += kCutShards) {
    const auto& file = files[index];
    const Bytes bytes = ReadFileBytes(file.path);
    const Layout layout = Walk(bytes);
    ASSERT_GT(layout.firstCluster, 0u) << file.name;
    ASSERT_GT(layout.loadable, layout.firstCluster) << file.name;
    ASSERT_GT(layout.cuts.size(), 30u) << file.name;
    for (bool knownLength : {true, false}) {
      for (const Cut& cut : layout.cuts) {
        SCOPED_TRACE(file.name + " cut at " + std::to_string(cut.pos) + ", " + cut.where +
                     (knownLength ? "" : ", unknown length"));
        Com<ScriptByteStream> pStream = ScriptStream(
            Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut.pos)));
        if (!knownLength) {
          pStream->SetLength(ScriptByteStream::Length::Unknown, MF_E_BYTESTREAM_UNKNOWN_LENGTH);
        }
        const Attempt r = CreateOnce(pStream.get());
        if (cut.pos < layout.loadable) {
          ExpectRefused(r, MF_E_INVALID_FILE_FORMAT);
        } else if (!knownLength) {
          ExpectLoaded(r, MFMEDIASOURCE_IS_LIVE);
        } else {
          ExpectLoaded(r, kSeek);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shard, ModuleRefusalCut, ::testing::Range(0, kCutShards));

// --- reads that fail ------------------------------------------------------------------

// The n-th read of the load fails (in its completion) for every n up to the
// load's last: the load fails with that read's status. The first n at which
// the load succeeds is the load's read count, which a clean load confirms
// (nothing is read ahead before a start).
TEST_F(ModuleRefusal, AFailingReadFailsTheLoadWithItsStatus) {
  for (const auto& file : CorpusFiles()) {
    const Bytes bytes = ReadFileBytes(file.path);
    Com<ScriptByteStream> pClean = ScriptStream(bytes);
    const Attempt clean = CreateOnce(pClean.get());
    ASSERT_EQ(S_OK, clean.outcome.status) << file.name;
    const int cleanReads = clean.reads;
    int n = 0;
    for (;; ++n) {
      SCOPED_TRACE(file.name + ", reads after " + std::to_string(n) + " fail");
      ASSERT_LE(n, cleanReads);
      Com<ScriptByteStream> pStream = ScriptStream(bytes);
      pStream->FailReadsAfter(n, kReadFailure);
      const Attempt r = CreateOnce(pStream.get());
      if (r.outcome.status == S_OK) break;
      ExpectRefused(r, kReadFailure);
    }
    EXPECT_GE(n, 1) << file.name;
    EXPECT_EQ(cleanReads, n) << file.name;
  }
}

// A page read that cannot even be started: reads of the headers and the
// first cluster, and of Cues the load reads for seeking, fail the load with
// the read's status (the very first one fails BeginCreateObject itself).
// Pages the load never reads change nothing.
TEST_F(ModuleRefusal, AReadThatCannotStartFailsTheLoadWithItsStatus) {
  const size_t kPage = 4096;
  for (const auto& file : CorpusFiles()) {
    const Bytes bytes = ReadFileBytes(file.path);
    const Layout layout = Walk(bytes);
    ASSERT_GT(layout.firstCluster, 0u) << file.name;
    const bool readsCues = file.Has("cues-end") && file.Has("video");
    for (size_t page = 0; page < bytes.size(); page += kPage) {
      SCOPED_TRACE(file.name + ", page at " + std::to_string(page));
      Com<ScriptByteStream> pStream = ScriptStream(bytes);
      pStream->FailReadsAt(static_cast<long long>(page), kReadFailure, true);
      if (page == 0) {
        Com<IMFByteStreamHandler> pHandler;
        ASSERT_EQ(S_OK, testsupport::CreateHandler(pHandler));
        PendingCreation c(pHandler.get(), pStream.get());
        EXPECT_EQ(kReadFailure, c.begin());
        continue;
      }
      const Attempt r = CreateOnce(pStream.get());
      // The headers are read for sure, and Cues after the clusters for seeking.
      const bool needed = page < layout.firstCluster ||
                          (readsCues && page < layout.cuesEnd && page + kPage > layout.cuesStart);
      if (needed) {
        ExpectRefused(r, kReadFailure);
      } else if (r.outcome.status != S_OK) {
        ExpectRefused(r, kReadFailure);
      }
    }
    EXPECT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs));
  }
}

// A stream that delivers less than a page before its end fails the read
// (E_FAIL); one whose length is unknown takes the short read as its end,
// which here cuts the file inside its headers (MF_E_INVALID_FILE_FORMAT).
TEST_F(ModuleRefusal, ShortReadsFailTheLoad) {
  const Bytes file = PagedFile();
  for (bool knownLength : {true, false}) {
    for (uint32_t most : {1u, 100u, 4095u}) {
      SCOPED_TRACE(std::to_string(most) + (knownLength ? " known length" : " unknown length"));
      Com<ScriptByteStream> pStream = ScriptStream(file);
      pStream->SetShortReads(most);
      if (!knownLength) {
        pStream->SetLength(ScriptByteStream::Length::Unknown, MF_E_BYTESTREAM_UNKNOWN_LENGTH);
      }
      ExpectRefused(CreateOnce(pStream.get()), knownLength ? E_FAIL : MF_E_INVALID_FILE_FORMAT);
    }
  }
  Com<ScriptByteStream> pPages = ScriptStream(file);
  pPages->SetShortReads(4096);
  ExpectLoaded(CreateOnce(pPages.get()), kSeek);
}

// --- step by step ---------------------------------------------------------------------

// With every read held until the test lets it go: cancel after k reads, for
// every k up to the load's last. Closing the stream fails the held read (or,
// when the stream leaves it pending, the next read); either way the caller
// hears of the cancellation, once. After the load, cancelling changes nothing.
TEST_F(ModuleRefusal, CancellationAtEachStepOfTheLoad) {
  const Bytes file = PagedFile();
  for (auto onClose :
       {ScriptByteStream::OnClose::FailPending, ScriptByteStream::OnClose::LeavePending}) {
    bool loaded = false;
    int k = 0;
    for (; !loaded; ++k) {
      SCOPED_TRACE("cancel after " + std::to_string(k) + " reads" +
                   (onClose == ScriptByteStream::OnClose::FailPending ? "" : ", left pending"));
      ASSERT_LT(k, 50);
      Com<ScriptByteStream> pStream = ScriptStream(file);
      pStream->SetCompletion(ScriptByteStream::Completion::Held);
      pStream->SetOnClose(onClose);
      HRESULT cancel = E_FAIL, again = E_FAIL;
      const Attempt r = CreateOnce(pStream.get(), [&](PendingCreation& c) {
        for (int i = 0; i < k && NextRead(pStream.get(), c); ++i) pStream->ReleaseRead();
        loaded = !NextRead(pStream.get(), c);
        cancel = c.Cancel();
        again = c.Cancel();
        pStream->ReleaseAllReads();
      });
      EXPECT_EQ(S_OK, cancel);
      EXPECT_EQ(S_OK, again);
      if (loaded) {
        ExpectLoaded(r, kSeek);
        // Only the source's Shutdown closed the stream.
        EXPECT_EQ(1u, pStream->LogOf(ScriptByteStream::Call::Close).size());
      } else {
        ExpectRefused(r, MF_E_OPERATION_CANCELLED);
      }
    }
    EXPECT_GE(k, 4);
  }
  // Cancelling right after the begin, with reads that complete at once: the
  // load may or may not have finished first, and either ends once.
  for (int i = 0; i < 20; ++i) {
    Com<ScriptByteStream> pStream = ScriptStream(file);
    const Attempt r = CreateOnce(pStream.get(), [](PendingCreation& c) { c.Cancel(); });
    if (r.outcome.status == S_OK) {
      ExpectLoaded(r, kSeek);
    } else {
      ExpectRefused(r, MF_E_OPERATION_CANCELLED);
    }
  }
}

// A cancellation ends only the creation it was made for: the same handler
// then opens a good file.
TEST_F(ModuleRefusal, AHandlerOpensAFileAfterACancelledCreation) {
  Com<IMFByteStreamHandler> pHandler;
  ASSERT_EQ(S_OK, testsupport::CreateHandler(pHandler));
  Com<ScriptByteStream> pHeld = ScriptStream(PagedFile());
  pHeld->SetCompletion(ScriptByteStream::Completion::Held);
  {
    PendingCreation c(pHandler.get(), pHeld.get());
    ASSERT_EQ(S_OK, c.begin());
    ASSERT_TRUE(pHeld->WaitForHeldReads(1, kWaitMs));
    EXPECT_EQ(S_OK, c.Cancel());
    pHeld->ReleaseAllReads();
    EXPECT_EQ(MF_E_OPERATION_CANCELLED, c.Finish().status);
  }
  Com<ScriptByteStream> pGood = ScriptStream(PagedFile());
  PendingCreation again(pHandler.get(), pGood.get());
  ASSERT_EQ(S_OK, again.begin());
  Outcome o = again.Finish();
  EXPECT_EQ(S_OK, o.status);
  EXPECT_EQ(S_OK, o.end);
  ASSERT_TRUE(o.source);
  DWORD characteristics = 0;
  EXPECT_EQ(S_OK, o.source->GetCharacteristics(&characteristics));
  EXPECT_EQ(kSeek, characteristics);
  EXPECT_EQ(S_OK, o.source->Shutdown());
}

// PagedFile with a second-cluster frame over 25 pages: more than one read
// (a granule, 16 pages) holds, so that reading it ahead takes several reads.
Bytes LargeFrameFile() {
  FileSpec f = AvFile(2);
  f.tracks[1].codecPrivate = VorbisPrivate(9000);
  f.clusters[1].blocks[0].size = 100000;
  f.cuesEntry = FileSpec::CuesEntry::Cues;
  f.cues = FileSpec::Cues::Good;
  return BuildWebm(f);
}

// After the load, the source's read failures report to its event queue:
// a failed completion, and a later read of a request that cannot be started.
TEST_F(ModuleRefusal, ReadFailuresAfterTheLoadAreReportedByMessage) {
  struct Case {
    bool continuation;
    const char* message;
  };
  for (const Case& kase : {Case{false, "OnAsyncRead AsyncReadCompletion failed."},
                           Case{true, "OnAsyncRead AsyncReadContinue failed."}}) {
    SCOPED_TRACE(kase.message);
    const Bytes file = LargeFrameFile();
    Com<ScriptByteStream> pStream = ScriptStream(file);
    pStream->SetCompletion(ScriptByteStream::Completion::Held);
    Com<IMFByteStreamHandler> pHandler;
    ASSERT_EQ(S_OK, testsupport::CreateHandler(pHandler));
    PendingCreation c(pHandler.get(), pStream.get());
    ASSERT_EQ(S_OK, c.begin());
    ReleaseUntilCalledBack(pStream.get(), c);
    Outcome o = c.Finish();
    ASSERT_EQ(S_OK, o.status);
    ASSERT_TRUE(o.source);
    // Once started, the source reads the next cluster ahead, with no request
    // to make it give way: one read of the large frame's pages, the first
    // started at once and each later one when the one before it completes.
    std::vector<Com<IMFMediaStream>> streams;
    ASSERT_EQ(S_OK, StartDefault(o.source.get(), streams));
    ASSERT_TRUE(pStream->WaitForHeldReads(1, kWaitMs));
    if (kase.continuation) {
      // A page of the frame past what the read-ahead's first read can hold
      // (one granule of 16 pages): not one the load read (it read those at
      // the frame's ends), but one a later read of the same request asks for.
      const auto reads = pStream->LogOf(ScriptByteStream::Call::BeginRead);
      ASSERT_FALSE(reads.empty());
      const long long later = reads.back().pos + 16 * 4096;
      bool bInFrame = false;
      for (const auto& block : Walk(file).blocks) {
        bInFrame = bInFrame || (static_cast<long long>(block.first) < later &&
                                later + 4096 < static_cast<long long>(block.second));
      }
      ASSERT_TRUE(bInFrame) << later;
      pStream->FailReadsAt(later, kReadFailure, true);
    }
    Com<IMFMediaEvent> pError;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!pError && std::chrono::steady_clock::now() < deadline) {
      pStream->ReleaseRead(kase.continuation ? S_OK : kReadFailure);
      pError = WaitEvent(o.source.get(), MEError, 1);
    }
    ASSERT_TRUE(pError);
    HRESULT status = S_OK;
    EXPECT_EQ(S_OK, pError->GetStatus(&status));
    EXPECT_EQ(kReadFailure, status);
    EXPECT_EQ(kase.message, EventText(pError.get()));
    EXPECT_TRUE(c.worker().Ended(kWaitMs));
    EXPECT_EQ(S_OK, o.source->Shutdown());
    pStream->ReleaseAllReads();
  }
}

}  // namespace
