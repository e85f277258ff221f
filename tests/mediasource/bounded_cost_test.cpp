// What a file can make the module spend. Memory: every byte the module
// allocates (operator new called from its code, memory buffers, the page
// cache's heap blocks) stays within a small multiple of the file's size plus
// a constant, however the file lies about sizes, counts and durations. Work:
// the processor time per delivered sample when a file of tiny clusters,
// each with its cue point, grows fourfold, through a plain play and through a
// seek that must walk back over cue points without key frames, is measured
// and printed (every sample must come; the times are figures only). Native builds without
// sanitizers only: operator new is replaced here.
#include <gtest/gtest.h>
#include <link.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/native/faults.hpp"
#include "support/corpus.hpp"
#include "tests/mediasource/crafted.hpp"
#include "tests/mediasource/fault_support.hpp"

namespace {

// --- what the module allocates ----------------------------------------------

std::atomic<uintptr_t> g_moduleStart{0}, g_moduleEnd{0};
std::atomic<int64_t> g_now{0}, g_peak{0};

// Each block carries its size and whether the module asked for it.
struct alignas(16) Header {
  size_t size;
  bool bModule;
};

void* Allocate(size_t size, void* caller) {
  Header* const h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(caller);
  h->size = size;
  h->bModule = at >= g_moduleStart.load(std::memory_order_relaxed) &&
               at < g_moduleEnd.load(std::memory_order_relaxed);
  if (h->bModule) {
    const int64_t now = g_now.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return h + 1;
}

void Free(void* p) {
  if (!p) return;
  Header* const h = static_cast<Header*>(p) - 1;
  if (h->bModule) g_now.fetch_sub(static_cast<int64_t>(h->size));
  std::free(h);
}

}  // namespace

void* operator new(size_t size) {
  void* const p = Allocate(size, __builtin_return_address(0));
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) {
  void* const p = Allocate(size, __builtin_return_address(0));
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, __builtin_return_address(0));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, __builtin_return_address(0));
}
void operator delete(void* p) noexcept {
  Free(p);
}
void operator delete[](void* p) noexcept {
  Free(p);
}
void operator delete(void* p, size_t) noexcept {
  Free(p);
}
void operator delete[](void* p, size_t) noexcept {
  Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Free(p);
}

namespace {

using crafted::Bytes;
using crafted::kAudio;
using crafted::kVideo;
using testsupport::Action;
using testsupport::Options;
using testsupport::RunResult;
using testsupport::operator+;

int FindModule(dl_phdr_info* info, size_t, void*) {
  const char* const name = info->dlpi_name;
  const size_t n = std::strlen(name);
  const char kName[] = "tesselsource32.so";
  if (n < sizeof kName - 1 || std::strcmp(name + n - (sizeof kName - 1), kName) != 0) return 0;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    lo = std::min<uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
    hi = std::max<uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  g_moduleStart = lo;
  g_moduleEnd = hi;
  return 1;
}

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Cost {
  faulttest::Outcome out;
  int64_t peakBytes = 0;  // the module's: its own blocks, buffers and cache pages at their peaks
  int64_t largestBuffer = 0;
  double seconds = 0;  // processor time of the whole process over the run
};

Cost Measure(const Bytes& file, const Options& options) {
  g_peak = g_now.load();
  tessel_platform::ResetMemoryPeaks();
  const int64_t before = g_now.load();
  const tessel_platform::MemoryCounts m0 = tessel_platform::Memory();
  Cost c;
  const double t0 = CpuSeconds();
  c.out = faulttest::Play(file, nullptr, options);
  c.seconds = CpuSeconds() - t0;
  const tessel_platform::MemoryCounts m = tessel_platform::Memory();
  c.peakBytes = (g_peak - before) + (m.buffersPeak - m0.buffersNow) + (m.heapPeak - m0.heapNow);
  c.largestBuffer = m.largestBuffer;
  return c;
}

// Clusters of 10 ms holding one video block of 4 bytes each, the first a key
// frame and the others key frames or not; with a cue point for every
// cluster, in front of them.
Bytes TinyClusters(int count, bool bKeys) {
  const Bytes info = crafted::Info(count * 10.0);
  const Bytes tracks = crafted::Tracks({crafted::VideoTrack()});
  std::vector<Bytes> clusters;
  for (int i = 0; i < count; ++i) {
    const uint8_t flags = (i == 0 || bKeys) ? 0x80 : 0;
    clusters.push_back(crafted::Cluster(
        static_cast<uint64_t>(i) * 10,
        {crafted::SimpleBlock(kVideo, 0, flags, crafted::Frame(4, static_cast<uint8_t>(i)))}));
  }
  std::vector<crafted::CuePoint> points;
  for (int i = 0; i < count; ++i) points.push_back({static_cast<uint64_t>(i) * 10, kVideo, 0, 1});
  uint64_t pos = info.size() + tracks.size() + crafted::Cues(points).size();
  for (int i = 0; i < count; ++i) {
    points[static_cast<size_t>(i)].clusterPosition = pos;
    pos += clusters[static_cast<size_t>(i)].size();
  }
  std::vector<Bytes> children = {info, tracks, crafted::Cues(points)};
  children.insert(children.end(), clusters.begin(), clusters.end());
  return crafted::File(children);
}

class BoundedCost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, m_mf.status());
    ASSERT_TRUE(testsupport::Module());
    dl_iterate_phdr(FindModule, nullptr);
    ASSERT_NE(0u, g_moduleEnd.load());
  }
  static Options Plain() {
    Options o;
    o.selectAll = true;
    o.depth = 4;
    o.digest = testsupport::Digest::kNone;
    return o;
  }
  testsupport::MediaFoundation m_mf;
};

TEST_F(BoundedCost, MemoryStaysWithinAMultipleOfTheFileSize) {
  struct Row {
    const char* name;
    Bytes file;
  };
  const Bytes tracks = crafted::Tracks({crafted::VideoTrack(), crafted::AudioTrack()});
  const Bytes blocks = crafted::Key(kVideo, 0) + crafted::Key(kAudio, 0);
  const std::vector<Row> rows = {
      {"a corpus file", faulttest::CorpusBytes("ffmpeg-cues-front.webm")},
      {"a duration of 30 years",
       crafted::File({crafted::Info(1e12), tracks,
                      crafted::Cues({{0, kVideo, 0, 1}, {1, kVideo, 0, 1}}),
                      crafted::Cluster(0, {blocks}), crafted::Cluster(1, {blocks})})},
      {"a block claiming 1 GB",
       crafted::File({crafted::Info(1000), tracks,
                      testsupport::UnknownSizeElement(
                          testsupport::sid::kCluster,
                          testsupport::UInt(testsupport::sid::kTimecode, 0) + blocks +
                              testsupport::LyingElement(testsupport::sid::kSimpleBlock, 1u << 30,
                                                        Bytes{0x81, 0, 1, 0x80, 1, 2, 3}))})},
      {"3000 clusters of one 4-byte block, a cue point each", TinyClusters(3000, true)},
      {"12000 clusters of one 4-byte block, a cue point each", TinyClusters(12000, true)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Cost c = Measure(row.file, Plain());
    EXPECT_EQ("", faulttest::Leftovers(c.out));
    EXPECT_TRUE(c.out.loaded);
    std::printf(
        "%-55s %9zu bytes: module peak %9lld bytes (%.1f per byte of the file), largest "
        "buffer %lld\n",
        row.name, row.file.size(), static_cast<long long>(c.peakBytes),
        static_cast<double>(c.peakBytes) / static_cast<double>(row.file.size()),
        static_cast<long long>(c.largestBuffer));
    EXPECT_LT(c.peakBytes, 16 * static_cast<int64_t>(row.file.size()) + (256 << 10));
    EXPECT_LE(c.largestBuffer, static_cast<int64_t>(row.file.size()));
  }
}

TEST_F(BoundedCost, WorkPerSampleWhenTheFileGrows) {
  struct Scenario {
    const char* name;
    bool bKeys;
    Options (*options)(int clusters);
  };
  const Scenario scenarios[] = {
      {"a plain play", true, [](int) { return Plain(); }},
      // The only key frame is the first block: the seek walks back over every
      // cue point, each leading to a cluster without one.
      {"a seek to the end, key frames only at the start", false,
       [](int) {
         Options o = Plain();
         o.start = Action::StartAt(1LL << 40);
         return o;
       }},
  };
  const int kSmall = 2000, kLarge = 8000;
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    double perSample[2];
    for (int k = 0; k < 2; ++k) {
      const int count = k == 0 ? kSmall : kLarge;
      const Bytes file = TinyClusters(count, s.bKeys);
      // The least of three runs: what the machine adds only ever adds.
      perSample[k] = 1e9;
      for (int run = 0; run < 3; ++run) {
        const Cost c = Measure(file, s.options(count));
        ASSERT_TRUE(c.out.loaded);
        ASSERT_EQ(RunResult::End::kEndOfPresentation, c.out.run.end)
            << RunResult::EndName(c.out.run.end);
        ASSERT_EQ(static_cast<size_t>(count), c.out.run.samples.size());
        perSample[k] = std::min(perSample[k], c.seconds / static_cast<double>(count));
      }
      std::printf("%-50s %5d clusters (%zu bytes): %.1f us per sample\n", s.name, count,
                  file.size(), perSample[k] * 1e6);
    }
    // Four times the clusters: the same cost per sample, give or take the
    // machine; a rescan per sample would make it four times as much. Times
    // are figures, not verdicts (machines are noisy): the ratio is printed.
    std::printf("%-50s ratio %.2f (1 is flat, 4 a rescan per sample)\n", s.name,
                perSample[1] / perSample[0]);
  }
}

}  // namespace
