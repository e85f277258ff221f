// Parses every cluster and block of a large file (frame tables only, no frame
// bytes read) through an in-memory reader: MB of file and blocks per second,
// and what the parser holds afterwards per cluster and per block entry.
//
//   bench_parse FILE [benchmark flags]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include "mkvparser/mkvparser.hpp"

namespace {

// Bytes currently allocated through operator new, to weigh what the parser
// keeps.
std::atomic<long long> g_live{0};

// Holds only a reference to the bytes, so the vector must outlive the reader and must not be
// resized while a parse is using it.
class MemoryReader : public mkvparser::IMkvReader {
 public:
  explicit MemoryReader(const std::vector<unsigned char>& data) : m_data(data) {}
  int Read(long long pos, int32_t len, unsigned char* buf) override {
    // The sign tests come first because a negative value cast to size_t would turn into a huge
    // one. A read may end exactly at the end of the data: with 100 bytes, pos 96 and len 4 passes,
    // while len 5 returns -1.
    if (pos < 0 || len < 0 || static_cast<size_t>(pos) + static_cast<size_t>(len) > m_data.size())
      return -1;
    std::memcpy(buf, m_data.data() + pos, static_cast<size_t>(len));
    return 0;
  }
  // Reporting all bytes as available means the parser has no missing range to ask for, so ParseAll
  // needs no loop that fetches and retries.
  int Length(long long* total, long long* available) override {
    *total = *available = static_cast<long long>(m_data.size());
    return 0;
  }

 private:
  const std::vector<unsigned char>& m_data;
};

// Filled once in main, before ReportMemory takes its baseline, so the file's own bytes do not
// count as memory held by the parser.
std::vector<unsigned char> g_file;

struct Parsed {
  mkvparser::Segment* segment = nullptr;
  long long clusters = 0;
  long long entries = 0;
};

// The caller owns the returned segment and must delete it; the clusters and entries counted here
// belong to it.
Parsed ParseAll(MemoryReader& reader) {
  Parsed p;
  mkvparser::EBMLHeader header;
  long long pos = 0;
  // The order matters: parsing the header moves pos to where Segment::Create starts, and the
  // headers can be parsed only once p.segment is set.
  if (header.Parse(&reader, pos) != 0 || mkvparser::Segment::Create(&reader, pos, p.segment) != 0 ||
      p.segment->ParseHeaders() != 0) {
    std::fprintf(stderr, "bench_parse: not a file the parser opens\n");
    std::exit(1);
  }
  int32_t len;
  while (p.segment->LoadCluster(pos, len) == 0) {
    const mkvparser::Cluster* c = p.segment->GetLast();
    // Each successful call takes the parse one step further in the cluster, so the empty body is
    // enough to build all its entries.
    while (c->Parse(pos, len) == 0) {
    }
    ++p.clusters;
    // The entry count is negative for a cluster not yet parsed; counting that as zero keeps it
    // from lowering the total.
    p.entries += c->GetEntryCount() > 0 ? c->GetEntryCount() : 0;
  }
  return p;
}

void BM_ParseEveryBlock(benchmark::State& state) {
  MemoryReader reader(g_file);
  long long entries = 0;
  for (auto _ : state) {
    Parsed p = ParseAll(reader);
    entries += p.entries;
    benchmark::DoNotOptimize(p.segment);
    // Deleted inside the loop, so the time includes tearing down the parsed tree and memory does
    // not grow with the iterations.
    delete p.segment;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(g_file.size()));
  // The entries are summed over all iterations and kIsRate divides them by the elapsed time: 3
  // iterations of 1000 blocks in 2 seconds give 1500.
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseEveryBlock)->Unit(benchmark::kMillisecond);

void ReportMemory() {
  MemoryReader reader(g_file);
  const long long before = g_live.load();
  Parsed p = ParseAll(reader);
  // Read while the segment is still alive and before anything is printed, so the difference is
  // what the parser keeps, without the temporaries it has already freed.
  const long long held = g_live.load() - before;
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("file: %zu bytes, %lld clusters, %lld block entries\n", g_file.size(), p.clusters,
              p.entries);
  std::printf("held after parsing: %lld bytes; per cluster %.1f, per block entry %.1f\n", held,
              p.clusters ? static_cast<double>(held) / p.clusters : 0.0,
              p.entries ? static_cast<double>(held) / p.entries : 0.0);
  long long arrays = 0;
  // Counts the slots each array has room for, not the entries in use: 1024 slots of 8-byte
  // pointers weigh 8192 bytes even if few are filled.
  for (int32_t i = 0; i < p.segment->GetCount(); ++i)
    arrays += static_cast<long long>(p.segment->GetLoadedCluster(i)->m_entries_size) *
              static_cast<long long>(sizeof(mkvparser::BlockEntry*));
  std::printf(
      "of which entry arrays: %lld bytes (%.1f per cluster); the rest per block entry %.1f\n",
      arrays, p.clusters ? static_cast<double>(arrays) / p.clusters : 0.0,
      p.entries ? static_cast<double>(held - arrays) / p.entries : 0.0);
  std::printf("sizeof Cluster %zu, SimpleBlock %zu, BlockGroup %zu, Block::Frame %zu\n",
              sizeof(mkvparser::Cluster), sizeof(mkvparser::SimpleBlock),
              sizeof(mkvparser::BlockGroup), sizeof(mkvparser::Block::Frame));
  std::printf("peak RSS: %ld KB (the file itself is held in memory)\n", usage.ru_maxrss);
  delete p.segment;
}

}  // namespace

// The replacements below pair malloc with free themselves; gcc sees only the
// new-expression and the free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Each allocation carries a 16-byte prefix with its size, so that delete knows how much to
// subtract. For n = 40, malloc gets 56 bytes, the caller gets base + 16, and g_live grows by 40.
void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  g_live += static_cast<long long>(n);
  return static_cast<char*>(p) + 16;
}
void* operator new[](size_t n) {
  return operator new(n);
}
// Uses the same prefix as the throwing form, because both kinds of memory come back through the
// same operator delete.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n + 16);
  if (p == nullptr) return nullptr;
  *static_cast<size_t*>(p) = n;
  g_live += static_cast<long long>(n);
  return static_cast<char*>(p) + 16;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // Steps back to the address malloc returned, which is where the size is stored and the only
  // pointer free accepts.
  char* base = static_cast<char*>(p) - 16;
  g_live -= static_cast<long long>(*reinterpret_cast<size_t*>(base));
  std::free(base);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
  operator delete(p);
}

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: bench_parse FILE [benchmark flags]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  g_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (g_file.empty()) {
    std::fprintf(stderr, "bench_parse: cannot read %s\n", argv[1]);
    return 1;
  }
  // Runs before the benchmarks so that their repeated parses do not raise the peak RSS it prints.
  ReportMemory();
  // Drops FILE from the arguments while keeping the program name first: {bench, file, --x} with
  // argc 3 becomes {bench, --x} with argc 2.
  argv[1] = argv[0];
  --argc;
  ++argv;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
