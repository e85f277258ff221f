#include "cluster_support.hpp"

#include <functional>
#include <vector>

#include "tools/md5.hpp"

namespace testsupport {

using mkvparser::Block;
using mkvparser::BlockEntry;
using mkvparser::Cluster;
using mkvparser::E_BUFFER_NOT_FULL;
using mkvparser::Segment;

namespace {

long long HeadersEnd(MemReader& reader, Segment*& pSegment) {
  pSegment = nullptr;
  mkvparser::EBMLHeader header;
  long long pos = 0;
  if (header.Parse(&reader, pos) != 0) return -1;
  if (Segment::Create(&reader, pos, pSegment) != 0) return -1;
  if (pSegment->ParseHeaders() != 0) {
    delete pSegment;
    pSegment = nullptr;
    return -1;
  }
  return pSegment->GetPos();
}

class Driver {
 public:
  Driver(MemReader& reader, const ListOptions& options, Listing& out)
      : m_reader(reader), m_out(out), m_revealer(reader, options.how, options.seed) {}

  // Repeats op while it lacks bytes, revealing more each time. The status it
  // finally returns; E_BUFFER_NOT_FULL when every byte is there and it still
  // asks (a live stream whose end is not known).
  long long Drive(const std::function<long long(long long&, int32_t&)>& op,
                  const std::function<std::string()>& state) {
    for (;;) {
      long long pos = -7;
      int32_t len = -7;
      ++m_out.calls;
      const long long status = op(pos, len);
      if (status != E_BUFFER_NOT_FULL) return status;
      // Steps completed before the missing bytes may stay done; from here on
      // nothing may change until bytes arrive.
      const std::string before = state();
      long long total, available;
      m_reader.Length(&total, &available);
      if (pos < 0 || len < 1) return Fault("missing range not given", status);
      if (pos + len <= available && pos >= m_reader.forgotten_below())
        return Fault("asked for bytes it had", status);
      if (pos < m_reader.forgotten_below()) return Fault("read behind the current cluster", status);
      if (total >= 0 && pos + len > total) return Fault("asked for bytes past the end", status);
      // Repeating at once must change nothing and ask for the same.
      long long pos2 = -7;
      int32_t len2 = -7;
      if (op(pos2, len2) != status || pos2 != pos || len2 != len || state() != before)
        return Fault("repeated call differs", status);
      if (available >= m_reader.size()) return status;
      m_revealer.Step(pos + len);
    }
  }

  // Makes the bytes up to end available in the chosen pattern, as far as
  // the file has them.
  void RevealUpTo(long long end) { m_revealer.UpTo(end); }

  long long Fault(const std::string& what, long long status) {
    if (m_out.fault.empty()) m_out.fault = what;
    return status;
  }

 private:
  MemReader& m_reader;
  Listing& m_out;
  Revealer m_revealer;
};

}  // namespace

std::string SegmentState(const Segment& s) {
  std::string out = std::to_string(s.GetPos()) + "/" + std::to_string(s.GetCount()) + "/" +
                    std::to_string(s.GetPreloadCount());
  const Cluster* p = s.GetLast();
  if (!p->EOS())
    out += " last " + std::to_string(p->m_pos) + "/" + std::to_string(p->m_element_size) + "/" +
           std::to_string(p->m_timecode) + "/" + std::to_string(p->GetEntryCount());
  if (s.GetCues() != nullptr)
    out += " cues " + std::to_string(s.GetCues()->GetCount()) + "/" +
           std::to_string(s.GetCues()->IsFullyParsed());
  return out;
}

Segment* OpenSegment(MemReader& reader) {
  Segment* pSegment;
  HeadersEnd(reader, pSegment);
  return pSegment;
}

Listing ListFrames(MemReader& reader, const ListOptions& options) {
  Listing out;
  Segment* pSegment;
  reader.ForgetBelow(0);
  reader.SetAvailable(reader.size());
  const long long headersEnd = HeadersEnd(reader, pSegment);
  if (pSegment == nullptr) {
    out.status = -1;
    return out;
  }
  // The headers again over the bytes they need only, so that the clusters
  // see the pattern from their very first byte.
  delete pSegment;
  pSegment = nullptr;
  // Header parsing stops at the first Cluster id, which it has to see.
  for (long long more = headersEnd; pSegment == nullptr && more <= headersEnd + 8; ++more) {
    reader.SetAvailable(options.how == Reveal::kAll ? reader.size() : more);
    HeadersEnd(reader, pSegment);
  }
  if (pSegment == nullptr) {
    out.status = -1;
    out.fault = "headers need bytes past their end";
    return out;
  }

  Driver driver(reader, options, out);
  const std::function<std::string()> state = [&] { return SegmentState(*pSegment); };
  for (;;) {
    const long long loaded = driver.Drive(
        [&](long long& pos, int32_t& len) { return pSegment->LoadCluster(pos, len); }, state);
    if (loaded != 0) {
      out.status = loaded;
      break;
    }
    const Cluster* const pCluster = pSegment->GetLast();
    if (options.forget) reader.ForgetBelow(pCluster->m_element_start);

    long long parsed;
    do {
      parsed = driver.Drive([&](long long& pos, int32_t& len) { return pCluster->Parse(pos, len); },
                            state);
    } while (parsed == 0);

    for (int32_t i = 0; i < pCluster->GetEntryCount(); ++i) {
      const BlockEntry* pEntry;
      if (pCluster->GetEntry(i, pEntry) != 1 || pEntry->GetIndex() != i ||
          pEntry->GetCluster() != pCluster) {
        driver.Fault("entry lookup disagrees", 0);
        break;
      }
      const Block* const pBlock = pEntry->GetBlock();
      for (int32_t f = 0; f < pBlock->GetFrameCount(); ++f) {
        const Block::Frame& frame = pBlock->GetFrame(f);
        driver.RevealUpTo(frame.pos + frame.len);
        // A frame the file does not hold (yet: its total is not known, or
        // it is cut off) is listed without a digest.
        if (frame.len > reader.size() - frame.pos) {
          out.frames.push_back(FrameLine(pCluster, pBlock, f, "-"));
          continue;
        }
        std::vector<unsigned char> bytes(static_cast<size_t>(frame.len));
        if (reader.Read(frame.pos, frame.len, bytes.data()) != 0) {
          driver.Fault("frame bytes unreadable", 0);
          break;
        }
        out.frames.push_back(FrameLine(pCluster, pBlock, f, Md5Hex(bytes.data(), bytes.size())));
      }
    }
    out.clusters.push_back(std::to_string(pCluster->GetPosition()) + " " +
                           std::to_string(pCluster->m_element_size) + " " +
                           std::to_string(pCluster->GetTimeCode()) + " " +
                           std::to_string(pCluster->GetEntryCount()));
    if (parsed != 1) {
      out.status = parsed;
      break;
    }
  }
  delete pSegment;
  reader.ForgetBelow(0);
  if (reader.reads_beyond_available() != 0 && out.fault.empty())
    out.fault = "read beyond the available bytes";
  if (reader.reads_forgotten() != 0 && out.fault.empty()) out.fault = "read forgotten bytes";
  return out;
}

}  // namespace testsupport
