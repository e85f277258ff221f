// Seeking in files without a cue index, and the duration of files that say
// none, through the module's handler over the scriptable byte stream.
//
// The seeks run with every read held until the test lets it through, one
// at a time, so that the reads between a start and the first sample of
// each stream are exactly the ones let through: they are counted, summed
// and placed against the file's clusters. Files of many clusters are made
// on demand (every cluster of one size, its time patched in), up to a
// gigabyte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/mediasource/crafted.hpp"
#include "tests/mediasource/moduleprobe.hpp"

namespace {

using probe::Bytes;
using probe::kWaitMs;
using testsupport::ScriptByteStream;
using testsupport::operator+;
namespace sid = testsupport::sid;
using Call = ScriptByteStream::Call;

const long long kPage = 4096;
const long long kWindow = 64 * 1024;
const LONGLONG kMs = 10000;  // 100 ns units
const DWORD kVideo = 1, kAudio = 2;
// A status no other path produces: ERROR_READ_FAULT as an HRESULT.
const HRESULT kReadFailure = static_cast<HRESULT>(0x8007001E);

// --- files of many clusters, made on demand ---------------------------------------------

enum class Audio { kVorbis, kOpus };

struct Shape {
  int clusters = 2000;
  int keyEvery = 4;         // a key frame opens every keyEvery-th cluster, the first one too
  size_t videoFrame = 600;  // bytes of each of the five video frames of a cluster
  Audio audio = Audio::kVorbis;
  bool knownClusterSizes = true;
  bool knownSegmentSize = true;
  bool duration = true;  // Info's Duration
};

// Each cluster lasts 500 ms: video frames at 0, 100, ... 400 ms in it; Vorbis
// blocks at 0 and 250 ms, or Opus packets of 20 ms every 20 ms (a codec
// delay of 6.5 ms and a pre-roll of 80 ms).
const long long kClusterTicks = 500;
const long long kOpusDelayNs = 6500000, kOpusPreRollNs = 80000000;

class PeriodicFile {
 public:
  explicit PeriodicFile(const Shape& shape) : m_shape(shape) {
    m_key = Template(true);
    m_delta = Template(false);
    const Bytes tracks = crafted::Tracks(
        {crafted::VideoTrack(), shape.audio == Audio::kVorbis
                                    ? crafted::AudioTrack()
                                    : crafted::OpusTrack(kAudio, crafted::OpusHead())});
    const Bytes head =
        crafted::Info(shape.duration ? static_cast<double>(shape.clusters * kClusterTicks) : -1) +
        tracks;
    const long long payload =
        static_cast<long long>(head.size()) + shape.clusters * static_cast<long long>(m_key.size());
    m_prefix = testsupport::EbmlHeader() + testsupport::Id(sid::kSegment) +
               (shape.knownSegmentSize ? testsupport::Vint(static_cast<uint64_t>(payload), 8)
                                       : testsupport::UnknownSizeField(8));
    m_prefix = m_prefix + head;
  }

  const Shape& shape() const { return m_shape; }
  long long size() const { return ClusterPos(m_shape.clusters); }
  long long clusterSize() const { return static_cast<long long>(m_key.size()); }
  // Where cluster i starts in the file (i == clusters: the end).
  long long ClusterPos(int i) const {
    return static_cast<long long>(m_prefix.size()) + i * clusterSize();
  }
  // The cluster that holds the byte at pos (-1 in the headers).
  int ClusterAt(long long pos) const {
    return pos < static_cast<long long>(m_prefix.size())
               ? -1
               : static_cast<int>((pos - static_cast<long long>(m_prefix.size())) / clusterSize());
  }

  void Fill(long long pos, uint8_t* dst, size_t n) const {
    while (n > 0) {
      const long long prefix = static_cast<long long>(m_prefix.size());
      if (pos < prefix) {
        const size_t k = std::min(n, static_cast<size_t>(prefix - pos));
        std::memcpy(dst, &m_prefix[static_cast<size_t>(pos)], k);
        pos += static_cast<long long>(k), dst += k, n -= k;
        continue;
      }
      const long long i = (pos - prefix) / clusterSize();
      const size_t at = static_cast<size_t>((pos - prefix) % clusterSize());
      const Bytes& t = i % m_shape.keyEvery == 0 ? m_key : m_delta;
      const size_t k = std::min(n, t.size() - at);
      std::memcpy(dst, &t[at], k);
      // The Timecode's eight bytes: this cluster's time.
      const uint64_t time = static_cast<uint64_t>(i * kClusterTicks);
      for (size_t b = 0; b < 8; ++b) {
        const size_t off = kTimeAt + b;
        if (off >= at && off < at + k) dst[off - at] = static_cast<uint8_t>(time >> (8 * (7 - b)));
      }
      pos += static_cast<long long>(k), dst += k, n -= k;
    }
  }

  Com<ScriptByteStream> Stream() const {
    Com<ScriptByteStream> p;
    const PeriodicFile copy = *this;
    p.Attach(new ScriptByteStream(
        size(), [copy](long long pos, uint8_t* dst, size_t n) { copy.Fill(pos, dst, n); }));
    return p;
  }

  // --- where a seek to target (100 ns) lands, by the rules ---------------------------
  // The latest key frame at or before the target.
  LONGLONG VideoLanding(LONGLONG target) const {
    long long i = std::min<long long>(target / (kClusterTicks * kMs), m_shape.clusters - 1);
    i -= i % m_shape.keyEvery;
    return i * kClusterTicks * kMs;
  }
  // The cluster the search finds: the latest whose time is at or before the
  // search's target, in ticks (the Opus threshold's where it is earlier).
  long long FoundCluster(LONGLONG target) const {
    long long ns = target * 100;
    if (m_shape.audio == Audio::kOpus) ns = std::min(ns, ns - kOpusPreRollNs + kOpusDelayNs);
    const long long ticks = ns >= 0 ? ns / 1000000 : -((-ns + 999999) / 1000000);
    if (ticks < 0) return 0;
    return std::min<long long>(ticks / kClusterTicks, m_shape.clusters - 1);
  }
  // Vorbis: the first block of that cluster; Opus: the latest packet at or
  // before the target less the pre-roll (its stored time less the delay).
  LONGLONG AudioLanding(LONGLONG target) const {
    if (m_shape.audio == Audio::kVorbis) return FoundCluster(target) * kClusterTicks * kMs;
    const long long threshold = target * 100 - kOpusPreRollNs + kOpusDelayNs;
    const long long last = (m_shape.clusters * kClusterTicks - 20) * 1000000;
    long long stored = threshold < 0 ? 0 : std::min(threshold / 20000000 * 20000000, last);
    return (stored - kOpusDelayNs) / 100;
  }

 private:
  // The Timecode's value in a cluster: after the id (4), the size (8), the
  // Timecode's id and size (2).
  static constexpr size_t kTimeAt = 14;

  Bytes Template(bool key) const {
    struct Item {
      long long ms;
      bool video;
    };
    std::vector<Item> items;
    for (long long t = 0; t < kClusterTicks; t += 100) items.push_back({t, true});
    const long long step = m_shape.audio == Audio::kVorbis ? 250 : 20;
    for (long long t = 0; t < kClusterTicks; t += step) items.push_back({t, false});
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.ms < b.ms; });
    Bytes payload = testsupport::UInt(sid::kTimecode, 0, 8);
    for (const Item& it : items) {
      const int16_t rel = static_cast<int16_t>(it.ms);
      if (it.video) {
        const uint8_t flags = key && it.ms == 0 ? 0x80 : 0x00;
        payload = payload + crafted::SimpleBlock(kVideo, rel, flags,
                                                 crafted::Frame(m_shape.videoFrame,
                                                                static_cast<uint8_t>(it.ms / 100)));
      } else if (m_shape.audio == Audio::kVorbis) {
        payload = payload + crafted::SimpleBlock(kAudio, rel, 0x80, crafted::Frame(200, 77));
      } else {
        // A TOC byte for one CELT frame of 20 ms, then the packet.
        payload =
            payload + crafted::SimpleBlock(kAudio, rel, 0x80, Bytes{0xF8} + crafted::Frame(59, 78));
      }
    }
    return testsupport::Id(sid::kCluster) +
           (m_shape.knownClusterSizes ? testsupport::Vint(payload.size(), 8)
                                      : testsupport::UnknownSizeField(8)) +
           payload;
  }

  Shape m_shape;
  Bytes m_prefix;  // the EBML header, the segment's head, Info and Tracks
  Bytes m_key, m_delta;
};

// --- a source driven one held read at a time ---------------------------------------------

struct Read {
  long long pos;
  long long size;
};

struct Landing {
  std::string failure;              // empty when every stream delivered a sample
  std::map<DWORD, LONGLONG> first;  // each stream's first sample time
  std::vector<Read> reads;          // let through, in order, until then
  long long bytes = 0;
  HRESULT error = S_OK;  // an MEError's status
  std::string errorText;
};

class Player {
 public:
  explicit Player(Com<ScriptByteStream> stream) : m_pStream(std::move(stream)) {
    QWORD length = 0;
    m_pStream->GetLength(&length);
    m_length = static_cast<long long>(length);
  }
  ~Player() { Close(); }

  // Loads with every read completing at once; from then on reads are held.
  ::testing::AssertionResult Load() {
    const probe::Loaded l = probe::Load(m_pStream.get());
    if (l.outcome.status != S_OK || !l.outcome.source)
      return ::testing::AssertionFailure() << "the load failed: " << std::hex << l.outcome.status;
    m_pSource = l.outcome.source;
    m_pSource->CreatePresentationDescriptor(m_pPD.Receive());
    m_pStream->SetCompletion(ScriptByteStream::Completion::Held);
    return ::testing::AssertionSuccess();
  }

  IMFMediaSource* source() { return m_pSource.get(); }
  ScriptByteStream* stream() { return m_pStream.get(); }

  // Start at position (100 ns); a negative one starts without a position.
  ::testing::AssertionResult Start(LONGLONG position) {
    PROPVARIANT var;
    PropVariantInit(&var);
    if (position >= 0) {
      var.vt = VT_I8;
      var.hVal.QuadPart = position;
    }
    const bool bRunning = m_bRunning;
    const bool bKnown = !m_streams.empty();
    const HRESULT hr = m_pSource->Start(m_pPD.get(), &GUID_NULL, &var);
    if (FAILED(hr)) return ::testing::AssertionFailure() << "Start: " << std::hex << hr;
    // The source and each stream say so before any read is needed.
    DWORD count = 0;
    m_pPD->GetStreamDescriptorCount(&count);
    for (DWORD i = 0; i < count; ++i) {
      Com<IMFMediaEvent> pEvent =
          probe::WaitEvent(m_pSource.get(), bKnown ? MEUpdatedStream : MENewStream);
      if (!pEvent) return ::testing::AssertionFailure() << "no stream event";
      Com<IMFMediaStream> pMS;
      if (Com<IUnknown> pUnknown = probe::EventObject(pEvent.get())) pUnknown.As(pMS);
      if (!pMS) return ::testing::AssertionFailure() << "a stream event without a stream";
      m_streams[probe::StreamId(pMS.get())] = pMS;
    }
    const MediaEventType sourceType = bRunning ? MESourceSeeked : MESourceStarted;
    if (!probe::WaitEvent(m_pSource.get(), sourceType))
      return ::testing::AssertionFailure() << "no start event";
    for (auto& s : m_streams) {
      if (!probe::WaitEvent(s.second.get(), bRunning ? MEStreamSeeked : MEStreamStarted))
        return ::testing::AssertionFailure() << "stream " << s.first << " did not start";
    }
    m_bRunning = true;
    return ::testing::AssertionSuccess();
  }

  // Stops, and lets the read still out (if any) through: nothing is read
  // from then on until the next start.
  ::testing::AssertionResult Stop() {
    const HRESULT hr = m_pSource->Stop();
    if (FAILED(hr)) return ::testing::AssertionFailure() << "Stop: " << std::hex << hr;
    if (!probe::WaitEvent(m_pSource.get(), MESourceStopped))
      return ::testing::AssertionFailure() << "no stop event";
    for (auto& s : m_streams) {
      if (!probe::WaitEvent(s.second.get(), MEStreamStopped))
        return ::testing::AssertionFailure() << "stream " << s.first << " did not stop";
    }
    m_pStream->ReleaseAllReads();
    m_bRunning = false;
    return ::testing::AssertionSuccess();
  }

  bool RequestAll() {
    for (auto& s : m_streams)
      if (FAILED(s.second->RequestSample(nullptr))) return false;
    return true;
  }

  // Lets n held reads through, each once it is there; false on a stall.
  bool ReleaseReads(int n) {
    for (int i = 0; i < n; ++i) {
      if (!m_pStream->WaitForHeldReads(1, kWaitMs)) return false;
      m_pStream->ReleaseRead();
    }
    return true;
  }

  // The read held now (the one the stream began last).
  Read HeldRead() const {
    const std::vector<Call> begun = m_pStream->LogOf(Call::BeginRead);
    return {begun.back().pos, begun.back().size};
  }

  // Asks every stream for one sample (unless its request is still out)
  // and lets held reads through one at a time until each has delivered one
  // (or an MEError came).
  Landing FirstSamples(bool bRequest = true) {
    Landing l;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    if (bRequest && !RequestAll()) {
      // A source whose seek failed before the requests came refuses them;
      // its MEError is on its way.
      while (l.failure.empty() && std::chrono::steady_clock::now() < deadline) {
        Poll(l);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (l.failure.empty()) l.failure = "RequestSample failed, and no MEError came";
      return l;
    }
    for (;;) {
      Poll(l);
      if (!l.failure.empty() || l.first.size() == m_streams.size()) return l;
      if (m_pStream->HeldReads() > 0) {
        // A read that the last sample's delivery started is no part of it.
        Poll(l);
        if (!l.failure.empty() || l.first.size() == m_streams.size()) return l;
        const Read held = HeldRead();
        const long long size = std::min<long long>(held.size, m_length - held.pos);
        l.reads.push_back({held.pos, size});
        l.bytes += size;
        m_pStream->ReleaseRead();
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        continue;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        l.failure = "stalled: no read and no sample";
        return l;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Plays on, requests out on every stream and reads completing at once,
  // until `bytes` more have been read, and then until every request has
  // its sample; reads are held again from then on. False on a stall or an
  // end of stream.
  bool PlayOn(long long bytes) {
    const size_t mark = m_pStream->LogOf(Call::BeginRead).size();
    const auto readSince = [&] {
      const std::vector<Call> begun = m_pStream->LogOf(Call::BeginRead);
      long long n = 0;
      for (size_t i = mark; i < begun.size(); ++i) n += begun[i].size;
      return n;
    };
    m_pStream->SetCompletion(ScriptByteStream::Completion::Immediate);
    m_pStream->ReleaseAllReads();
    // Requests out on each stream; a pipeline keeps several.
    std::map<DWORD, int> out;
    for (auto& s : m_streams) {
      for (int i = 0; i < 8; ++i) out[s.first] += SUCCEEDED(s.second->RequestSample(nullptr));
    }
    bool bOk = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (bOk && std::any_of(out.begin(), out.end(), [](const auto& o) { return o.second > 0; })) {
      bool bAny = false;
      for (auto& s : m_streams) {
        for (;;) {
          Com<IMFMediaEvent> pEvent;
          if (FAILED(s.second->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive()))) break;
          bAny = true;
          MediaEventType type = MEUnknown;
          pEvent->GetType(&type);
          if (type == MEEndOfStream) bOk = false;
          if (type != MEMediaSample) continue;
          --out[s.first];
          if (readSince() < bytes && SUCCEEDED(s.second->RequestSample(nullptr))) ++out[s.first];
        }
      }
      if (std::chrono::steady_clock::now() > deadline) bOk = false;
      if (!bAny) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_pStream->SetCompletion(ScriptByteStream::Completion::Held);
    return bOk;
  }

  void Close() {
    if (!m_pSource) return;
    m_pSource->Shutdown();
    m_pStream->ReleaseAllReads();
    m_streams.clear();
    m_pPD.Reset();
    m_pSource.Reset();
  }

 private:
  void Poll(Landing& l) {
    for (;;) {
      Com<IMFMediaEvent> pEvent;
      if (FAILED(m_pSource->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive()))) break;
      MediaEventType type = MEUnknown;
      pEvent->GetType(&type);
      if (type == MEError) {
        pEvent->GetStatus(&l.error);
        l.errorText = probe::EventText(pEvent.get());
        l.failure = "MEError \"" + l.errorText + "\"";
      }
    }
    for (auto& s : m_streams) {
      for (;;) {
        Com<IMFMediaEvent> pEvent;
        if (FAILED(s.second->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive()))) break;
        MediaEventType type = MEUnknown;
        pEvent->GetType(&type);
        if (type == MEEndOfStream && l.first.count(s.first) == 0) {
          l.failure = "end of stream " + std::to_string(s.first) + " before a sample";
        }
        if (type != MEMediaSample || l.first.count(s.first) != 0) continue;
        Com<IMFSample> pSample;
        if (Com<IUnknown> pUnknown = probe::EventObject(pEvent.get())) pUnknown.As(pSample);
        LONGLONG time = 0;
        if (pSample && SUCCEEDED(pSample->GetSampleTime(&time))) l.first[s.first] = time;
      }
    }
  }

  Com<ScriptByteStream> m_pStream;
  long long m_length = 0;
  Com<IMFMediaSource> m_pSource;
  Com<IMFPresentationDescriptor> m_pPD;
  std::map<DWORD, Com<IMFMediaStream>> m_streams;
  bool m_bRunning = false;
};

std::string Describe(const std::vector<Read>& reads) {
  std::string s;
  for (const Read& r : reads) s += " " + std::to_string(r.pos) + "+" + std::to_string(r.size);
  return s;
}

class ClusterSearch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, m_mf.status()); }
  testsupport::MediaFoundation m_mf;
};

// --- the bisection ---------------------------------------------------------------------------

struct Target {
  const char* name;
  LONGLONG at;  // 100 ns
};

std::vector<Target> Targets(const Shape& s) {
  const LONGLONG cluster = kClusterTicks * kMs;
  const LONGLONG end = s.clusters * cluster;
  return {
      {"at the start", 1 * kMs},
      {"in the middle", (s.clusters / 2) * cluster + 123 * kMs},
      {"near the end", end - cluster / 2},
      {"beyond the end", end + 10000 * kMs},
      {"on a cluster's time", 1234 * cluster},
      {"on a key frame's cluster", 1232 * cluster},
      {"100 ns before a key frame's cluster", 1232 * cluster - 1},
      {"one millisecond into the file's second cluster", cluster + kMs},
  };
}

// Bytes one seek may read before every stream has its first sample: each
// step of the bisection reads a 64 KiB window (two reads where it straddles
// a 64 KiB run of pages) and the page holding the next head, and there are
// at most two steps per halving of the file down to the 256 KiB below which
// the search scans down (256 KiB more, a window at a time); then the
// clusters from the key frame to the target, and the page the next head is
// on.
long long ByteBound(const PeriodicFile& f) {
  const int halvings = static_cast<int>(
      std::ceil(std::log2(static_cast<double>(f.size()) / static_cast<double>(256 * 1024))));
  return 2 * halvings * (kWindow + 2 * kPage) + 256 * 1024 + kWindow +
         (f.shape().keyEvery + 1) * f.clusterSize() + 2 * kPage;
}

int ReadBound(const PeriodicFile& f) {
  const int halvings = static_cast<int>(
      std::ceil(std::log2(static_cast<double>(f.size()) / static_cast<double>(256 * 1024))));
  // A window is at most two reads, a head's page one more; the scan down
  // five windows; each cluster read page by page where its frames lie apart.
  const int perCluster = static_cast<int>(f.clusterSize() / kPage) + 2;
  return 2 * halvings * 3 + 5 * 2 + (f.shape().keyEvery + 1) * perCluster;
}

// The cluster a sample time lies in (0 for times before the first).
int ClusterOfTime(LONGLONG time) {
  return time <= 0 ? 0 : static_cast<int>(time / (kClusterTicks * kMs));
}

struct LayoutRow {
  const char* name;
  Shape shape;
};

std::vector<LayoutRow> Layouts() {
  std::vector<LayoutRow> rows;
  Shape s;
  rows.push_back({"known cluster sizes", s});
  s.duration = false;
  rows.push_back({"known cluster sizes, no Duration (the tail's)", s});
  s = Shape();
  s.knownClusterSizes = false;
  rows.push_back({"clusters of unknown size", s});
  s.knownSegmentSize = false;
  rows.push_back({"clusters and segment of unknown size", s});
  s = Shape();
  s.audio = Audio::kOpus;
  rows.push_back({"known cluster sizes, Opus", s});
  s.knownClusterSizes = false;
  rows.push_back({"clusters of unknown size, Opus", s});
  return rows;
}

// A crafted cue-less file of 2000 clusters (3.5 KB each, a key frame every
// fourth), each layout, a table of targets: the video starts at the latest
// key frame at or before the target, the audio where its rule says (Vorbis:
// the first block of the cluster found; Opus: the latest packet at or
// before the target less its pre-roll), and the reads stay within the
// bound. A start at the same target again, once 1 MiB more has been played
// and the source stopped, reads only the clusters it lands in and scans
// (four seconds back at most): they joined the index (not checked for
// targets within 2 MiB of the end).
TEST_F(ClusterSearch, BisectionLandsByTheRulesAndReadsLittle) {
  for (const LayoutRow& layout : Layouts()) {
    const PeriodicFile file(layout.shape);
    const long long byteBound = ByteBound(file);
    const int readBound = ReadBound(file);
    for (const Target& t : Targets(layout.shape)) {
      SCOPED_TRACE(std::string(layout.name) + ", " + t.name);
      Player player(file.Stream());
      ASSERT_TRUE(player.Load());
      ASSERT_TRUE(player.Start(t.at));
      const Landing l = player.FirstSamples();
      ASSERT_EQ("", l.failure);
      EXPECT_EQ(file.VideoLanding(t.at), l.first.at(kVideo));
      EXPECT_EQ(file.AudioLanding(t.at), l.first.at(kAudio));
      EXPECT_LE(l.bytes, byteBound) << Describe(l.reads);
      EXPECT_LE(static_cast<int>(l.reads.size()), readBound) << Describe(l.reads);
      std::printf("%-45s %-48s %3zu reads %8lld bytes (bounds %d, %lld)\n", layout.name, t.name,
                  l.reads.size(), l.bytes, readBound, byteBound);

      // Again, once 1 MiB more has been played (the pages the search read
      // went back to the pool and were taken for others) and the source
      // stopped: only the clusters the streams land in are read, the heads
      // of those a stream looking back for its key frame scans from (four
      // seconds before the target), and the page of the head after them.
      const int lowest =
          std::min(ClusterOfTime(std::min(l.first.at(kVideo), l.first.at(kAudio))),
                   ClusterOfTime(t.at - 4000 * kMs));
      if (file.ClusterPos(lowest) + (2 << 20) > file.size()) continue;
      ASSERT_TRUE(player.PlayOn(1 << 20));
      ASSERT_TRUE(player.Stop());
      ASSERT_TRUE(player.Start(t.at));
      const Landing again = player.FirstSamples();
      ASSERT_EQ("", again.failure);
      EXPECT_EQ(l.first, again.first);
      const long long low = file.ClusterPos(lowest) / kPage * kPage;
      const long long high = file.ClusterPos(
          std::min<int>(static_cast<int>(file.FoundCluster(t.at)) + 2, file.shape().clusters));
      for (const Read& r : again.reads) {
        EXPECT_GE(r.pos, low) << Describe(again.reads);
        EXPECT_LE(r.pos + r.size, high + kPage) << Describe(again.reads);
      }
      std::printf("%-45s %-48s again: %zu reads\n", layout.name, t.name, again.reads.size());
    }
  }
}

// The heads a search meets on its way join the index too. A search for
// cluster 1234 meets the cluster after its first probe (halfway) and heads
// above it; once the pages it read have gone to other uses (and the source
// stopped), a start at that first cluster reads one window and the
// clusters it plays from, not a search anew.
TEST_F(ClusterSearch, TheHeadsASearchMetServeTheNextSeek) {
  for (const LayoutRow& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    const PeriodicFile file(layout.shape);
    Player player(file.Stream());
    ASSERT_TRUE(player.Load());
    ASSERT_TRUE(player.Start(1234 * kClusterTicks * kMs + 10 * kMs));
    const Landing first = player.FirstSamples();
    ASSERT_EQ("", first.failure);
    ASSERT_FALSE(first.reads.empty());
    const int met = file.ClusterAt(first.reads[0].pos) + 1;
    ASSERT_TRUE(player.PlayOn(1 << 20));
    ASSERT_TRUE(player.Stop());
    const LONGLONG target = met * kClusterTicks * kMs + 10 * kMs;
    ASSERT_TRUE(player.Start(target));
    const Landing l = player.FirstSamples();
    ASSERT_EQ("", l.failure);
    EXPECT_EQ(file.VideoLanding(target), l.first.at(kVideo));
    EXPECT_EQ(file.AudioLanding(target), l.first.at(kAudio));
    long long bytes = 0;
    for (const Read& r : l.reads) bytes += r.size;
    EXPECT_LE(bytes, kWindow + (layout.shape.keyEvery + 1) * file.clusterSize() + 2 * kPage)
        << "cluster " << met << ":" << Describe(l.reads);
  }
}

// A gigabyte of clusters of 250 KB, each opened by a key frame: a seek
// anywhere reads at most 1 MiB for the search, plus the cluster it plays
// from (and the page of the head after it).
TEST_F(ClusterSearch, AGigabyteFileSeeksWithinAMebibyteAndACluster) {
  Shape s;
  s.clusters = 4096;
  s.keyEvery = 1;
  s.videoFrame = 50000;
  for (bool known : {true, false}) {
    s.knownClusterSizes = known;
    const PeriodicFile file(s);
    ASSERT_GT(file.size(), 1000000000);
    for (const Target& t : Targets(s)) {
      SCOPED_TRACE(std::string(known ? "known" : "unknown") + " cluster sizes, " + t.name);
      Player player(file.Stream());
      ASSERT_TRUE(player.Load());
      ASSERT_TRUE(player.Start(t.at));
      const Landing l = player.FirstSamples();
      ASSERT_EQ("", l.failure);
      EXPECT_EQ(file.VideoLanding(t.at), l.first.at(kVideo));
      EXPECT_EQ(file.AudioLanding(t.at), l.first.at(kAudio));
      EXPECT_LE(l.bytes, (1 << 20) + file.clusterSize() + kPage) << Describe(l.reads);
      std::printf("1 GB, %-7s sizes %-48s %3zu reads %8lld bytes\n", known ? "known" : "unknown",
                  t.name, l.reads.size(), l.bytes);
    }
  }
}

// Known sizes a few clusters past the last known one are walked: every
// read before the cluster the seek lands in is of a head's page (or two,
// where the head crosses a page), one read per head walked.
TEST_F(ClusterSearch, KnownSizesAreWalkedHeadToHead) {
  const Bytes info = crafted::Info(800);
  const Bytes tracks = crafted::Tracks({crafted::VideoTrack(), crafted::AudioTrack()});
  std::vector<Bytes> children = {info, tracks};
  std::vector<long long> heads;
  long long pos =
      static_cast<long long>(crafted::SegmentPayloadStart() + info.size() + tracks.size());
  for (int i = 0; i < 8; ++i) {
    children.push_back(crafted::Cluster(
        static_cast<uint64_t>(i) * 100,
        {crafted::Key(kVideo, 0, 40000), crafted::Key(kAudio, 0), crafted::Key(kAudio, 50)}));
    heads.push_back(pos);
    pos += static_cast<long long>(children.back().size());
  }
  const Bytes bytes = crafted::File(children);
  for (int landing : {2, 5, 7}) {
    SCOPED_TRACE("landing in cluster " + std::to_string(landing));
    Player player(probe::ScriptStream(bytes));
    ASSERT_TRUE(player.Load());
    ASSERT_TRUE(player.Start((landing * 100 + 10) * kMs));
    const Landing l = player.FirstSamples();
    ASSERT_EQ("", l.failure);
    EXPECT_EQ(landing * 100 * kMs, l.first.at(kVideo));
    EXPECT_EQ(landing * 100 * kMs, l.first.at(kAudio));
    const long long landingPage = heads[static_cast<size_t>(landing)] / kPage * kPage;
    int before = 0;
    for (const Read& r : l.reads) {
      if (r.pos >= landingPage) continue;
      ++before;
      EXPECT_LE(r.size, 2 * kPage) << Describe(l.reads);
      EXPECT_TRUE(std::any_of(heads.begin() + 1, heads.end(),
                              [&](long long h) { return h >= r.pos && h < r.pos + r.size; }))
          << "a read in a payload: " << Describe(l.reads);
    }
    // The heads of the clusters between the first and the landing one.
    EXPECT_LE(before, landing - 1) << Describe(l.reads);
  }
}

// A start at a position while a read is held, the read then let through:
// the seek lands where its own target says, and nothing is read in the
// 256 KiB after the abandoned read (none of the targets lies there), as a
// search or read-ahead that went on from there would.
TEST_F(ClusterSearch, AStartWhileAReadIsHeldLandsByItsOwnTarget) {
  Shape s;
  const PeriodicFile file(s);
  const LONGLONG nearEnd = (s.clusters - 3) * kClusterTicks * kMs + 260 * kMs;
  const LONGLONG early = 40 * kClusterTicks * kMs + 10 * kMs;
  struct Row {
    const char* name;
    LONGLONG first;   // where the run starts (-1: the beginning), the read then held
    int released;     // reads of that start let through before
    LONGLONG second;  // the start the held read is left to
  };
  const Row rows[] = {
      {"read-ahead after a start from the beginning, then a seek near the end", -1, -1, nearEnd},
      {"the second read of a search near the end, then a seek early on", nearEnd, 1, early},
      {"the fourth read of a search, then a seek near the end", early + 3000 * kMs, 3, nearEnd},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Player player(file.Stream());
    ASSERT_TRUE(player.Load());
    ASSERT_TRUE(player.Start(row.first));
    if (row.released < 0) {
      ASSERT_EQ("", player.FirstSamples().failure);
    } else {
      ASSERT_TRUE(player.RequestAll());
      ASSERT_TRUE(player.ReleaseReads(row.released));
    }
    ASSERT_TRUE(player.stream()->WaitForHeldReads(1, kWaitMs));
    const Read held = player.HeldRead();
    ASSERT_TRUE(player.Start(row.second));
    const Landing l = player.FirstSamples(row.released < 0);
    ASSERT_EQ("", l.failure);
    EXPECT_EQ(file.VideoLanding(row.second), l.first.at(kVideo));
    EXPECT_EQ(file.AudioLanding(row.second), l.first.at(kAudio));
    ASSERT_FALSE(l.reads.empty());
    EXPECT_EQ(held.pos, l.reads[0].pos);
    const long long heldEnd = held.pos + held.size;
    for (size_t i = 1; i < l.reads.size(); ++i) {
      EXPECT_FALSE(l.reads[i].pos >= heldEnd && l.reads[i].pos < heldEnd + 4 * kWindow)
          << "read on from the abandoned read:" << Describe(l.reads);
    }
    EXPECT_LE(l.bytes, ByteBound(file) + held.size) << Describe(l.reads);
  }
}

// Each read of a clean seek, made to fail in turn (in its completion, and
// where it cannot even start): an MEError with the read's status, and the
// source still shuts down.
TEST_F(ClusterSearch, AReadThatFailsDuringTheSearchIsAnMEErrorWithItsStatus) {
  const PeriodicFile file{Shape()};
  const LONGLONG target = 1500 * kClusterTicks * kMs + 30 * kMs;
  std::vector<Read> clean;
  {
    Player player(file.Stream());
    ASSERT_TRUE(player.Load());
    ASSERT_TRUE(player.Start(target));
    const Landing l = player.FirstSamples();
    ASSERT_EQ("", l.failure);
    clean = l.reads;
  }
  ASSERT_GE(clean.size(), 4u);
  for (size_t k = 0; k < clean.size(); ++k) {
    for (bool atBegin : {false, true}) {
      SCOPED_TRACE("read " + std::to_string(k) + (atBegin ? ", cannot start" : ", fails"));
      Player player(file.Stream());
      ASSERT_TRUE(player.Load());
      if (atBegin) {
        player.stream()->FailReadsAt(clean[k].pos, kReadFailure, true);
      } else {
        const int done = static_cast<int>(player.stream()->LogOf(Call::BeginRead).size() +
                                          player.stream()->LogOf(Call::Read).size());
        player.stream()->FailRead(done + static_cast<int>(k) + 1, kReadFailure);
      }
      ASSERT_TRUE(player.Start(target));
      const Landing l = player.FirstSamples();
      EXPECT_EQ(kReadFailure, l.error) << l.failure;
      if (!atBegin) {
        EXPECT_EQ(k + 1, l.reads.size());
      }
      player.Close();
      EXPECT_EQ(S_OK, testsupport::WaitForDllCanUnloadNow(kWaitMs));
    }
  }
}

// --- the duration from the tail --------------------------------------------------------

// A VP8 track whose frames last 40 ms each.
Bytes TimedVideoTrack() {
  using testsupport::Element;
  using testsupport::UInt;
  return Element(
      sid::kTrackEntry,
      testsupport::Cat(
          {UInt(sid::kTrackNumber, kVideo), UInt(sid::kTrackUID, kVideo), UInt(sid::kTrackType, 1),
           testsupport::Str(sid::kCodecID, "V_VP8"), UInt(sid::kDefaultDuration, 40000000),
           Element(sid::kVideo, UInt(sid::kPixelWidth, 64) + UInt(sid::kPixelHeight, 48))}));
}

const Bytes kTimedTracks = crafted::Tracks({TimedVideoTrack(), crafted::AudioTrack()});

Bytes Delta(uint64_t track, int16_t time, size_t size = 40) {
  return crafted::SimpleBlock(track, time, 0, crafted::Frame(size, static_cast<uint8_t>(time)));
}

// Two clusters, at 0 and 1 s: a key frame of video and audio in the first,
// then the last cluster's blocks; Info without a Duration.
Bytes TwoClusters(const std::vector<Bytes>& last, double duration = -1, uint64_t firstAt = 0,
                  uint64_t lastAt = 1000) {
  return crafted::File(
      {crafted::Info(duration), kTimedTracks,
       crafted::Cluster(firstAt, {crafted::Key(kVideo, 0), crafted::Key(kAudio, 0)}),
       crafted::Cluster(lastAt, last)});
}

// The last cluster's head lies more than 64 KiB before the end: a video key
// frame of 100 KB (ends at 1040 ms), then audio at 1060 ms.
Bytes FarHead(double duration = -1) {
  return TwoClusters({crafted::Key(kVideo, 0, 100000), crafted::Key(kAudio, 60)}, duration);
}

struct TailLoad {
  HRESULT status = E_FAIL;
  bool hasDuration = false;
  UINT64 duration = 0;
  std::vector<Call> reads;
};

TailLoad LoadOver(const Com<ScriptByteStream>& pStream) {
  TailLoad r;
  const probe::Loaded l = probe::Load(pStream.get());
  r.status = l.outcome.status;
  r.reads = pStream->LogOf(Call::BeginRead);
  if (!l.outcome.source) return r;
  Com<IMFPresentationDescriptor> pPD;
  if (SUCCEEDED(l.outcome.source->CreatePresentationDescriptor(pPD.Receive())))
    r.hasDuration = SUCCEEDED(pPD->GetUINT64(MF_PD_DURATION, &r.duration));
  l.outcome.source->Shutdown();
  return r;
}

// Files without a Duration, each row a way its tail can be: the duration is
// the end of the last block of a stream in the last cluster (its time and
// BlockDuration or DefaultDuration; Opus: its packets' TOC less its
// discard padding), less the earliest first block.
TEST_F(ClusterSearch, ADurationFromTheTail) {
  // Opus alone: packets of 20 ms by their TOC byte, a codec delay of 6.5 ms.
  const Bytes opusTracks = crafted::Tracks({crafted::OpusTrack(kAudio, crafted::OpusHead())});
  const auto packet = [](int16_t time) {
    return crafted::SimpleBlock(kAudio, time, 0x80, Bytes{0xF8} + crafted::Frame(30, 1));
  };
  // The last block, a video frame of 2000 bytes at 1080 ms, cut: in its
  // frame, or in its size field (the id and one of its two bytes left).
  const auto cutBy = [](size_t n) {
    Bytes b = TwoClusters({crafted::Key(kVideo, 0), crafted::Key(kAudio, 0), Delta(kVideo, 40),
                           crafted::Key(kAudio, 40), Delta(kVideo, 80, 2000)});
    b.resize(b.size() - n);
    return b;
  };
  struct Row {
    const char* name;
    Bytes file;
    LONGLONG duration;         // MF_PD_DURATION (100 ns); -1: none
    long long readBound = -1;  // bytes the load may read in all (-1: not checked)
  };
  const std::vector<Row> rows = {
      {"the last head before the last 64 KiB: found in the window below", FarHead(), 1060 * kMs},
      {"no head in the last 16 MiB: no duration, and no more read",
       TwoClusters({crafted::Key(kVideo, 0, 17 << 20)}), -1, (16 << 20) + 3 * kWindow},
      {"cut in the last block's frame: the end of the last whole block", cutBy(1000), 1080 * kMs},
      {"cut in the last block's size: the end of the last whole block", cutBy(2000 + 4 + 1),
       1080 * kMs},
      {"a recording that starts at 300 ms: measured from its first block",
       TwoClusters({crafted::Key(kVideo, 0), Delta(kVideo, 40), crafted::Key(kAudio, 20)}, -1, 300,
                   1300),
       (1380 - 300) * kMs},
      {"Opus: the last packet's TOC less its discard padding",
       crafted::File(
           {crafted::Info(), opusTracks, crafted::Cluster(0, {packet(0), packet(20)}),
            crafted::Cluster(
                1000,
                {packet(0), crafted::BlockGroup(
                                {crafted::Block(kAudio, 20, 0, Bytes{0xF8} + crafted::Frame(30, 2)),
                                 testsupport::SInt(sid::kDiscardPadding, 5000000, 4)})})}),
       // From -6.5 ms (the first packet less the delay) to 1020 - 6.5 + 20 - 5 ms.
       1035 * kMs},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TailLoad l = LoadOver(probe::ScriptStream(row.file));
    ASSERT_EQ(S_OK, l.status);
    EXPECT_EQ(row.duration >= 0, l.hasDuration);
    if (row.duration >= 0) {
      EXPECT_EQ(static_cast<UINT64>(row.duration), l.duration);
    }
    if (row.readBound >= 0) {
      long long bytes = 0;
      for (const Call& c : l.reads) bytes += c.size;
      EXPECT_LE(bytes, row.readBound);
    }
  }
}

// A read of the tail that fails, in its completion or where it cannot
// start, fails the load with its status, as every other read of the load:
// the first read of the last 64 KiB, and one that goes on with them.
TEST_F(ClusterSearch, AFailingReadOfTheTailFailsTheLoad) {
  const Bytes file = FarHead();
  const long long size = static_cast<long long>(file.size());
  for (long long at : {size - kWindow, size - 100}) {
    for (bool atBegin : {false, true}) {
      SCOPED_TRACE(std::to_string(size - at) + " bytes before the end" +
                   (atBegin ? ", cannot start" : ", fails"));
      Com<ScriptByteStream> pStream = probe::ScriptStream(file);
      pStream->FailReadsAt(at, kReadFailure, atBegin);
      const TailLoad l = LoadOver(pStream);
      EXPECT_EQ(kReadFailure, l.status);
      EXPECT_EQ(S_OK, testsupport::WaitForDllCanUnloadNow(kWaitMs));
    }
  }
}

// With a Duration in Info, loading reads nothing past the first cluster's
// page and the next head's; without one, the same file's tail is read.
TEST_F(ClusterSearch, AFileWithADurationReadsNoTail) {
  for (bool duration : {true, false}) {
    SCOPED_TRACE(duration ? "a Duration" : "no Duration");
    const Bytes file = FarHead(duration ? 1100 : -1);
    const TailLoad l = LoadOver(probe::ScriptStream(file));
    ASSERT_EQ(S_OK, l.status);
    EXPECT_EQ(duration ? 1100 * kMs : 1060 * kMs, static_cast<LONGLONG>(l.duration));
    long long furthest = 0;
    for (const Call& c : l.reads) furthest = std::max(furthest, c.pos + c.size);
    // The second cluster's head is within the first 4 KiB pages after the
    // first cluster's few blocks; its 100 KB frame, and the tail, beyond.
    if (duration) {
      EXPECT_LE(furthest, 4 * kPage);
    } else {
      EXPECT_GE(furthest, static_cast<long long>(file.size()));
    }
  }
}

}  // namespace
