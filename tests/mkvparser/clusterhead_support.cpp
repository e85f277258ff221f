/*
 * Runs a cluster head search over a segment while its bytes become available step by step,
 * checking every request for more data on the way. SearchRevealing repeats SearchOnce until the
 * status is something other than E_BUFFER_NOT_FULL, a fault is noted or all bytes are available.
 * Str renders a result for fault messages and for comparing two results.
 */
#include "clusterhead_support.hpp"

using mkvparser::E_BUFFER_NOT_FULL;
using mkvparser::Segment;

namespace testsupport {

std::string Str(const Found& f) {
  std::string out = std::to_string(f.status);
  if (f.status == 0)
    out += " head " + std::to_string(f.head.pos) + " tc " + std::to_string(f.head.timecode) +
           " size " + std::to_string(f.head.size);
  if (f.status == E_BUFFER_NOT_FULL)
    out += " need " + std::to_string(f.pos) + "+" + std::to_string(f.len);
  return out;
}

Found SearchOnce(const Segment& segment, Search which, long long from, long long stop) {
  Found f;
  f.status = which == Search::kFirst
                 ? segment.FindClusterHead(from, stop, f.head, f.pos, f.len)
                 : segment.FindLastClusterHead(from, stop, f.head, f.pos, f.len);
  return f;
}

Searched SearchRevealing(MemReader& reader, const Segment& segment, Search which, long long from,
                         long long stop, Reveal how, uint32_t seed) {
  Searched out;
  // A start before the segment is raised to m_start: from 0 with m_start 40 gives 40.
  const long long begin = from > segment.m_start ? from : segment.m_start;
  long long total, available;
  reader.Length(&total, &available);
  reader.SetAvailable(how == Reveal::kAll ? reader.size() : begin);
  reader.ForgetBelow(begin);
  reader.ResetCounters();
  Revealer revealer(reader, how, seed);
  // Only the first fault is kept, with the result current at that moment.
  const auto Fault = [&](const std::string& what) {
    if (out.fault.empty()) out.fault = what + " (" + Str(out.found) + ")";
  };

  // Bounded: each step reveals at least one byte.
  while (out.calls <= reader.size() + 10) {
    ++out.calls;
    out.found = SearchOnce(segment, which, from, stop);
    if (out.found.status != E_BUFFER_NOT_FULL) break;
    const Found& f = out.found;
    reader.Length(&total, &available);
    if (f.head.pos != -7 || f.head.timecode != -7 || f.head.size != -7) Fault("head changed");
    if (f.len < 1) Fault("no length");
    if (f.pos < begin) Fault("asked for bytes before the window");
    if (f.pos + f.len > stop + mkvparser::kMaxClusterHead) Fault("asked for bytes past the bound");
    if (total >= 0 && f.pos + f.len > total) Fault("asked for bytes past the end");
    // A request must reach past the available bytes, or revealing up to its end would add nothing.
    if (f.pos + f.len <= available) Fault("asked for bytes it had");
    // With no new bytes revealed, a second search must give the same status and range.
    if (Str(SearchOnce(segment, which, from, stop)) != Str(f)) Fault("repeated call differs");
    if (!out.fault.empty() || available >= reader.size()) break;
    revealer.Step(f.pos + f.len);
  }
  // The counters were reset before the loop, so these checks cover the repeated calls too.
  if (reader.reads_forgotten() != 0) Fault("read before the window");
  if (reader.reads_beyond_available() != 0) Fault("read beyond the available bytes");
  reader.ForgetBelow(0);
  reader.SetAvailable(reader.size());
  return out;
}

}  // namespace testsupport
