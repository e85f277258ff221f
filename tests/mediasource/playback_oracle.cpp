/*
 * Turns a corpus file's text listings into the samples and events its playback must produce, and
 * checks a recorded run against them. Load has to succeed first: it fills the block, cue, cluster
 * and duration tables that the other Oracle methods read but do not change. Land maps a seek
 * target to a first block per stream, and Samples turns that block index into the expected samples
 * up to the end of the stream. CheckSingleStart and CheckSeeks combine the two, hand the result to
 * Compare, and report the first difference as text, with an empty string meaning agreement.
 */
#include "tests/mediasource/playback_oracle.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "support/corpus.hpp"
#include "support/frames.hpp"

namespace playtest {

using testsupport::Fields;

namespace {

// Audio samples gather the blocks that start within this of their first.
const long long kAudioWindowNs = 250000000;
// Video durations when neither the next block nor the file says better.
const double kFallbackFrameRate = 10.0;

// Compares without regard to case, on copies. The cast to unsigned char is needed because
// std::toupper is undefined for negative char values.
bool SameText(std::string a, std::string b) {
  for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return a == b;
}

}  // namespace

// A variable that is set but empty counts as unset.
std::string ListingDir() {
  const char* dir = std::getenv("TESSEL_MKVINFO");
  return dir && *dir ? dir : TESSEL_MKVINFO_DIR;
}

// Reads .tracks, .durations, .expect and the listing in that order. Blocks are built from .expect,
// then the listing must confirm each one by count and time before it may lend them cluster
// numbers.
std::string Oracle::Load(const std::string& corpusPath, const std::string& listingDir) {
  for (const std::string& line : testsupport::ReadLines(corpusPath + ".tracks")) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 3) return "bad .tracks line: " + line;
    const DWORD track = static_cast<DWORD>(std::stoul(f[0]));
    // A "-" leaves the track out of the map, and Samples then falls back to its own frame period.
    if (f.size() >= 7 && f[6] != "-") m_default_duration[track] = std::stoll(f[6]);
    // From the eighth field on, the fields are optional key=value pairs in any order; 16 and 15
    // are the lengths of the two prefixes, equals sign included.
    for (size_t k = 7; k < f.size(); ++k) {
      if (f[k].compare(0, 16, "seek_preroll_ns=") == 0)
        m_seek_preroll[track] = std::stoll(f[k].substr(16));
      if (f[k].compare(0, 15, "codec_delay_ns=") == 0)
        m_codec_delay[track] = std::stoll(f[k].substr(15));
    }
    // Tracks of other codecs join no list. Their blocks are still read and checked below, but not
    // kept.
    const bool bVideo = f[1] == "video" && (SameText(f[2], "V_VP8") || SameText(f[2], "V_VP9") ||
                                            SameText(f[2], "V_AV1"));
    if (bVideo) m_video.push_back(track);
    if (f[1] == "audio" && (SameText(f[2], "A_VORBIS") || SameText(f[2], "A_OPUS")))
      m_audio.push_back(track);
    // An Opus track is in m_audio as well, so m_opus only singles it out for different timing and
    // seeking.
    if (f[1] == "audio" && SameText(f[2], "A_OPUS")) m_opus.push_back(track);
  }
  if (m_video.empty() && m_audio.empty())
    return "no track of a codec the source plays in " + corpusPath + ".tracks";
  std::map<DWORD, size_t> packets;
  for (const std::string& line : testsupport::ReadLines(corpusPath + ".durations")) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() != 3) return "bad .durations line: " + line;
    const DWORD track = static_cast<DWORD>(std::stoul(f[0]));
    // Packet numbers must run 0, 1, 2 and so on within each track, because Samples finds a
    // packet's duration by its position in the vector alone.
    if (std::stoul(f[1]) != packets[track]++) return "a packet missing in .durations: " + line;
    m_packet_ns[track].push_back(std::stoll(f[2]));
  }

  std::map<DWORD, std::vector<Block>> blocks;
  for (const std::string& line : testsupport::ReadLines(corpusPath + ".expect")) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() != 6) return "bad .expect line: " + line;
    const DWORD track = static_cast<DWORD>(std::stoul(f[0]));
    std::vector<Block>& list = blocks[track];
    // Lace number 0 opens a new block, and higher numbers add their frame to the track's latest
    // one. Lines with laces 0, 1, 2, 0 thus make two blocks, of three frames and one. The block
    // takes its time and key flag from lace 0.
    if (f[3] == "0") {
      Block b;
      b.track = track;
      b.time_ns = f[1] == "-" ? -1 : std::stoll(f[1]);
      b.key = f[2] == "1";
      list.push_back(b);
    }
    if (list.empty()) return "a lace before its block: " + line;
    list.back().frames.push_back(
        Frame{static_cast<uint32_t>(std::stoul(f[4])), f[5], f[1] == "-" ? -1 : std::stoll(f[1])});
  }

  // The listing is named after the file alone. Without a separator find_last_of gives npos, and
  // adding 1 wraps to 0, which keeps the whole path.
  const std::string listing =
      listingDir + "/" + corpusPath.substr(corpusPath.find_last_of("/\\") + 1) + ".mkvinfo";
  // Listing blocks seen so far per track; the k-th one in the listing is paired with the k-th one
  // from .expect.
  std::map<DWORD, size_t> seen;
  for (const std::string& line : testsupport::ReadLines(listing)) {
    const std::vector<std::string> f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "duration" && f.size() == 2) {
      m_duration_ns = std::stoll(f[1]);
    } else if (f[0] == "framerate" && f.size() == 3) {
      m_frame_rate[static_cast<DWORD>(std::stoul(f[1]))] = std::stod(f[2]);
    } else if (f[0] == "cue" && f.size() == 4) {
      m_cues.push_back(
          Cue{std::stoll(f[1]), static_cast<DWORD>(std::stoul(f[2])), std::stoll(f[3])});
    } else if (f[0] == "cluster" && f.size() == 3 && f[2] != "-") {
      // Position and time are pushed together, so one index serves both vectors, and it is the
      // same index a block's cluster field holds. A cluster line with "-" for its time ends up as
      // a bad line instead.
      m_clusters.push_back(std::stoll(f[1]));
      m_cluster_times.push_back(std::stoll(f[2]));
    } else if (f[0] == "block" && f.size() == 4) {
      const DWORD track = static_cast<DWORD>(std::stoul(f[1]));
      std::vector<Block>& list = blocks[track];
      const size_t k = seen[track]++;
      // Also catches a track that .expect does not have: its list was just created empty, so its
      // first block is already one too many.
      if (k >= list.size()) return "more blocks of track " + f[1] + " in " + listing;
      if (list[k].time_ns != std::stoll(f[2])) return "block times disagree: " + line;
      list[k].cluster = std::stoi(f[3]);
    } else {
      return "bad listing line: " + line;
    }
  }
  if (m_clusters.empty()) return "no clusters in " + listing + " (run the tests through CTest)";
  // The loop above caught surplus blocks; this catches missing ones, for unplayed tracks too. Only
  // the tracks the source plays are then kept.
  for (const auto& entry : blocks) {
    if (seen[entry.first] != entry.second.size()) return "fewer blocks in " + listing;
    if (IsVideo(entry.first) || std::count(m_audio.begin(), m_audio.end(), entry.first))
      m_blocks[entry.first] = entry.second;
  }
  return "";
}

std::vector<DWORD> Oracle::streams() const {
  std::vector<DWORD> out(m_video);
  out.insert(out.end(), m_audio.begin(), m_audio.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool Oracle::IsVideo(DWORD track) const {
  return std::count(m_video.begin(), m_video.end(), track) != 0;
}

bool Oracle::IsOpus(DWORD track) const {
  return std::count(m_opus.begin(), m_opus.end(), track) != 0;
}

// An unknown track yields a shared empty list, so callers can loop over the reference without a
// check.
const std::vector<Block>& Oracle::Blocks(DWORD track) const {
  static const std::vector<Block> none;
  const auto it = m_blocks.find(track);
  return it == m_blocks.end() ? none : it->second;
}

// Three ways to cut a stream: video gives one sample a block, Opus one a packet, other audio one a
// window of blocks. A negative preroll_ns turns the preroll mark off.
std::vector<ExpectedSample> Oracle::Samples(DWORD track, size_t first, long long preroll_ns) const {
  const std::vector<Block>& blocks = Blocks(track);
  // The marker is the largest size_t, so it has to be replaced before the loops compare block
  // indices with it.
  if (first == kFromTheStart) first = FirstBlock(track);
  std::vector<ExpectedSample> out;
  if (IsVideo(track)) {
    // Without a next block or the segment's end, a block lasts as many
    // frames as it holds: the FrameRate element's, else DefaultDuration's.
    const auto rate = m_frame_rate.find(track);
    const auto frame = m_default_duration.find(track);
    // Nanoseconds per frame, fraction dropped: the fallback rate of 10 gives 100000000, and a rate
    // of 30 gives 33333333.
    long long period = static_cast<long long>(std::trunc(1000000000.0 / kFallbackFrameRate));
    if (rate != m_frame_rate.end() && rate->second > 0)
      period = static_cast<long long>(std::trunc(1000000000.0 / rate->second));
    else if (frame != m_default_duration.end() && frame->second > 0)
      period = frame->second;
    for (size_t k = first; k < blocks.size(); ++k) {
      const Block& b = blocks[k];
      ExpectedSample s;
      s.time_ns = b.time_ns;
      s.time = b.time_ns / 100;
      s.cleanPoint = b.key;
      s.preroll = preroll_ns >= 0 && b.time_ns < preroll_ns;
      s.buffers = b.frames;
      // Stays negative when this is the last block and the segment's end is unknown or not after
      // it, and turns negative when the next block is earlier. Both cases use the frame period
      // below; a difference of exactly 0 stands.
      long long duration = -1;
      if (k + 1 < blocks.size())
        duration = blocks[k + 1].time_ns - b.time_ns;
      else if (m_duration_ns > b.time_ns)
        duration = m_duration_ns - b.time_ns;
      // For example, a last block of one frame at rate 25 lasts 40000000 ns, which is 400000 in
      // the sample's units of 100 ns.
      if (duration < 0) duration = static_cast<long long>(b.frames.size()) * period;
      s.hasDuration = true;
      s.duration = duration / 100;
      out.push_back(s);
    }
    return out;
  }
  if (IsOpus(track)) {
    // One sample a packet, lasting as its table of contents says (the
    // .durations listing); a lace after the first begins where the one
    // before it ends (ffmpeg's own estimate is rounded to the time base).
    const auto durations = m_packet_ns.find(track);
    size_t packet = 0;
    // Starts at block 0 even when first is later, because packet has to count every packet of the
    // track to stay in step with the durations.
    for (size_t k = 0; k < blocks.size(); ++k) {
      long long time_ns = blocks[k].time_ns;
      for (const Frame& f : blocks[k].frames) {
        const bool bKnown = durations != m_packet_ns.end() && packet < durations->second.size();
        if (k >= first) {
          ExpectedSample s;
          s.time_ns = time_ns;
          s.time = time_ns / 100;
          s.cleanPoint = true;
          // The mark goes by the time .expect gives the packet, while the sample's own time is the
          // running one.
          s.preroll = preroll_ns >= 0 && f.time_ns < preroll_ns;
          if (bKnown) {
            s.hasDuration = true;
            s.duration = durations->second[packet] / 100;
          }
          s.buffers.push_back(f);
          out.push_back(s);
        }
        // A block at 100 ms holding three 20 ms packets gives samples at 100, 120 and 140 ms. A
        // packet of unknown duration does not move the time on.
        if (bKnown) time_ns += durations->second[packet];
        ++packet;
      }
    }
    return out;
  }
  // Gathers whole blocks into samples without a duration or preroll mark. Blocks at 0, 100, 200
  // and 300 ms make one sample of the first three and another that starts at 300.
  for (size_t k = first; k < blocks.size();) {
    ExpectedSample s;
    s.time_ns = blocks[k].time_ns;
    s.time = s.time_ns / 100;
    s.cleanPoint = true;
    size_t m = k;
    // The limit is inclusive, so a block exactly 250 ms after the first still belongs. The first
    // block is at distance 0 and passes, which guarantees that k advances. Empty frames add no
    // buffer.
    for (; m < blocks.size() && blocks[m].time_ns - s.time_ns <= kAudioWindowNs; ++m)
      for (const Frame& f : blocks[m].frames)
        if (f.size > 0) s.buffers.push_back(f);
    out.push_back(s);
    k = m;
  }
  return out;
}

// For video without a key frame this is the number of blocks, one past the last, so Samples
// returns nothing and Land does not count the stream as moved.
size_t Oracle::FirstBlock(DWORD track) const {
  // Video starts at its first key frame; what comes before it cannot be
  // decoded.
  const std::vector<Block>& blocks = Blocks(track);
  if (!IsVideo(track)) return 0;
  size_t k = 0;
  while (k < blocks.size() && !blocks[k].key) ++k;
  return k;
}

long long Oracle::StoredThreshold(DWORD track, long long target_ns) const {
  // Opus starts its pre-roll before the target; the index and the clusters
  // hold its blocks' times as stored, the codec delay later.
  if (!IsOpus(track)) return target_ns;
  const auto preroll = m_seek_preroll.find(track);
  const auto delay = m_codec_delay.find(track);
  // With a target of 1000 ms, a pre-roll of 80 ms and a codec delay of 6.5 ms, the threshold is
  // 926.5 ms. A value missing from .tracks counts as 0.
  return target_ns - (preroll == m_seek_preroll.end() ? 0 : preroll->second) +
         (delay == m_codec_delay.end() ? 0 : delay->second);
}

size_t Oracle::LatestAtOrBefore(DWORD track, long long target_ns) const {
  // Video: the latest key frame; Opus: the latest block of packets whose
  // pre-roll reaches the target. The first block when there is none.
  const std::vector<Block>& blocks = Blocks(track);
  const long long threshold = IsOpus(track) ? StoredThreshold(track, target_ns) : target_ns;
  const auto delay = m_codec_delay.find(track);
  // The oracle's Opus block times have the codec delay taken off, while the threshold includes it.
  // Adding it back puts both on the stored scale: a block at 920 ms compares as 926.5.
  const long long shift = IsOpus(track) && delay != m_codec_delay.end() ? delay->second : 0;
  size_t first = FirstBlock(track);
  // Stops at the first block past the threshold, so block times must not decrease. Video blocks
  // that are not key frames are passed over without ending the scan.
  for (size_t k = first; k < blocks.size() && blocks[k].time_ns + shift <= threshold; ++k)
    if (!IsVideo(track) || blocks[k].key) first = k;
  return first;
}

// Picks the streams that guide the seek, then a cluster, then a block for each stream. The early
// returns leave seeks false and position 0, which stands for a play from the beginning.
Landing Oracle::Land(LONGLONG position, const std::vector<DWORD>& selected) const {
  Landing land;
  // Filled in before any return, so callers can look up every selected stream.
  for (DWORD id : selected) land.first[id] = FirstBlock(id);
  const long long target = position * 100;
  if (target <= 0) return land;

  // The streams the target moves: those whose first block is before it.
  // Video goes by the cue points of its own track; audio alone by its own,
  // else by any track's, at or before where it must start.
  std::vector<DWORD> moved;
  for (DWORD id : selected) {
    // The size check keeps out streams with no blocks and video without a key frame, whose first
    // block index is past the end.
    const size_t base = FirstBlock(id);
    if (base < Blocks(id).size() && Blocks(id)[base].time_ns < target) moved.push_back(id);
  }
  std::vector<DWORD> guides;
  for (DWORD id : moved)
    if (IsVideo(id)) guides.push_back(id);
  if (guides.empty()) guides = moved;
  if (guides.empty()) return land;

  std::map<DWORD, const Cue*> cueOf;
  long long best = -1;
  bool bGuided = false;
  for (DWORD id : guides) {
    // The cap matters when an Opus track's codec delay exceeds its pre-roll, which would put the
    // stored threshold after the target.
    const long long threshold = std::min(target, StoredThreshold(id, target));
    const Cue* pCue = nullptr;
    bool bNamed = false;
    for (const Cue& c : m_cues) {
      bNamed = bNamed || c.track == id;
      // With >= the later entry wins among cue points of equal time.
      if (c.track == id && c.time_ns <= threshold && (!pCue || c.time_ns >= pCue->time_ns))
        pCue = &c;
    }
    // Audio without a usable cue point of its own borrows any track's. From here on, bNamed means
    // that the index has any entry at all.
    if (!pCue && !IsVideo(id)) {
      bNamed = !m_cues.empty();
      for (const Cue& c : m_cues)
        if (c.time_ns <= threshold && (!pCue || c.time_ns >= pCue->time_ns)) pCue = &c;
    }
    if (IsVideo(id)) cueOf[id] = pCue;
    // The lowest cluster position wins, so that reading from there reaches every guide's starting
    // point.
    if (pCue && (best < 0 || pCue->cluster_pos < best)) best = pCue->cluster_pos;
    // An index that names the track but nothing at or before the target
    // starts from the beginning.
    bGuided = bGuided || pCue || bNamed;
  }
  // Only an index with no say about the guides goes on to the search by cluster time.
  if (best < 0 && bGuided) return land;

  // The cluster the streams start from: the cue's, or, without an index to
  // say, the latest that starts at or before the earliest stream's need.
  size_t cluster = 0;
  if (best >= 0) {
    cluster = static_cast<size_t>(std::find(m_clusters.begin(), m_clusters.end(), best) -
                                  m_clusters.begin());
  } else {
    // All selected streams count here, not just the moved ones, and an Opus pre-roll can pull the
    // need back before the target.
    long long need = target;
    for (DWORD id : selected) need = std::min(need, StoredThreshold(id, target));
    // Cluster times must not decrease, as the scan ends at the first one past the need. Cluster 0
    // remains when even that starts too late.
    for (size_t c = 0; c < m_cluster_times.size() && m_cluster_times[c] <= need; ++c) cluster = c;
  }

  land.seeks = true;
  land.position = position;
  for (DWORD id : selected) {
    const std::vector<Block>& blocks = Blocks(id);
    // Final for Opus, and for video without a usable cue point; the branches below replace it in
    // the other cases.
    size_t first = LatestAtOrBefore(id, target);
    const auto it = cueOf.find(id);
    if (IsVideo(id) && it != cueOf.end() && it->second) {
      // The key frame the cue point names, when it is at or before the target.
      for (size_t k = 0; k < blocks.size() && blocks[k].time_ns <= target; ++k) {
        // The cue point may name an older key frame than the latest. With key frames at 0, 1 and 2
        // s but cue points only at 0 and 2 s, a target of 1.5 s lands on 0. If no key frame has
        // exactly the cue's time, the latest one stays.
        if (blocks[k].key && blocks[k].time_ns == it->second->time_ns) {
          first = k;
          break;
        }
      }
    } else if (!IsVideo(id) && !IsOpus(id)) {
      // Vorbis: the first block from the cluster on.
      first = blocks.size();
      // The target's time plays no part here, so the stream may start well before it. With no
      // block from the cluster on, the index stays past the end and no samples are expected.
      for (size_t k = 0; k < blocks.size(); ++k) {
        if (blocks[k].cluster >= static_cast<int>(cluster)) {
          first = k;
          break;
        }
      }
    }
    land.first[id] = first;
  }
  return land;
}

// Checks the samples both sides have before the counts, so a wrong sample is reported in
// preference to a wrong total.
std::string Compare(const std::vector<testsupport::SampleRecord>& got,
                    const std::vector<ExpectedSample>& want) {
  std::ostringstream out;
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    const testsupport::SampleRecord& g = got[i];
    const ExpectedSample& w = want[i];
    out << "sample " << i << " (block at " << w.time_ns << " ns): ";
    if (!g.hasTime || g.time != w.time)
      return out.str() + "time " + std::to_string(g.time) + ", want " + std::to_string(w.time);
    if (g.hasDuration != w.hasDuration || (w.hasDuration && g.duration != w.duration))
      return out.str() + "duration " + (g.hasDuration ? std::to_string(g.duration) : "none") +
             ", want " + (w.hasDuration ? std::to_string(w.duration) : "none");
    if (g.cleanPoint != w.cleanPoint)
      return out.str() + "clean point " + std::to_string(g.cleanPoint);
    // Because of this, got has to begin at a start or seek, not in the middle of a continuous
    // play.
    if (g.discontinuity != (i == 0))
      return out.str() + "discontinuity " + std::to_string(g.discontinuity);
    if (g.preroll != w.preroll) return out.str() + "preroll " + std::to_string(g.preroll);
    if (g.buffers.size() != w.buffers.size())
      return out.str() + std::to_string(g.buffers.size()) + " buffers, want " +
             std::to_string(w.buffers.size());
    // The buffer counts are equal by now, so one index is valid on both sides.
    for (size_t b = 0; b < w.buffers.size(); ++b) {
      if (g.buffers[b].size != w.buffers[b].size || g.buffers[b].md5 != w.buffers[b].md5)
        return out.str() + "buffer " + std::to_string(b) + " is " +
               std::to_string(g.buffers[b].size) + " bytes " + g.buffers[b].md5 + ", want " +
               std::to_string(w.buffers[b].size) + " " + w.buffers[b].md5;
    }
    // Drops the prefix of a sample that matched, or it would pile up in front of the next message.
    out.str("");
  }
  if (got.size() != want.size())
    return std::to_string(got.size()) + " samples, want " + std::to_string(want.size());
  return "";
}

std::string CheckSingleStart(const Oracle& oracle, const testsupport::RunResult& run,
                             const std::vector<DWORD>& selected, LONGLONG position) {
  const Landing land = oracle.Land(position < 0 ? 0 : position, selected);
  const std::vector<testsupport::EventRecord> source = run.SourceEvents();
  std::vector<DWORD> announced;
  size_t i = 0;
  for (; i < source.size() && source[i].type == MENewStream; ++i)
    announced.push_back(source[i].valueId);
  // Streams may be announced in any order, so both lists are sorted before comparing.
  std::sort(announced.begin(), announced.end());
  std::vector<DWORD> want(selected);
  std::sort(want.begin(), want.end());
  if (announced != want) return "MENewStream for " + std::to_string(announced.size()) + " streams";
  // Exactly two events must follow the announcements, so two selected streams make four in all.
  // This also makes the reads of source[i] and source[i + 1] valid.
  if (i + 2 != source.size()) return std::to_string(source.size()) + " source events";
  if (source[i].type != MESourceStarted || source[i].vt != VT_I8 || source[i].i8 != land.position)
    return "MESourceStarted with " + std::to_string(source[i].i8) + ", want " +
           std::to_string(land.position);
  if (source[i + 1].type != MEEndOfPresentation)
    return "source event " + std::to_string(source[i + 1].type) + " at the end";

  for (DWORD id : selected) {
    const std::string where = "stream " + std::to_string(id) + ": ";
    const std::vector<testsupport::EventRecord> events = run.StreamEvents(id);
    // Two events at least, so that the first and the last are different ones.
    if (events.size() < 2) return where + std::to_string(events.size()) + " events";
    if (events.front().type != MEStreamStarted || events.front().vt != VT_I8 ||
        events.front().i8 != land.position)
      return where + "first event " + std::to_string(events.front().type);
    if (events.back().type != MEEndOfStream)
      return where + "last event " + std::to_string(events.back().type);
    for (size_t k = 1; k + 1 < events.size(); ++k)
      if (events[k].type != MEMediaSample) return where + "event " + std::to_string(events[k].type);
    const std::vector<testsupport::SampleRecord> got = run.SamplesOf(id);
    // Land works in units of 100 ns and Samples takes nanoseconds. The -1 expects no preroll marks
    // when the play is from the beginning.
    const std::string diff =
        Compare(got, oracle.Samples(id, land.first.at(id), land.seeks ? land.position * 100 : -1));
    if (!diff.empty()) return where + diff;
    // Tokens must strictly increase; a negative one stands for a sample without a token and is not
    // compared.
    for (size_t k = 1; k < got.size(); ++k)
      if (got[k - 1].token >= 0 && got[k].token <= got[k - 1].token)
        return where + "tokens out of request order";
  }
  return "";
}

std::string CheckSeeks(const Oracle& oracle, const testsupport::RunResult& run,
                       const std::vector<DWORD>& selected, const std::vector<LONGLONG>& targets) {
  std::vector<Landing> lands;
  // Each landing depends on its target and the selection alone, not on how far the play had got.
  for (LONGLONG t : targets) lands.push_back(oracle.Land(t, selected));
  std::vector<LONGLONG> seeked;
  // An event without a VT_I8 position is recorded as -1, which no landing can equal, since their
  // positions are 0 or more.
  for (const testsupport::EventRecord& e : run.SourceEvents())
    if (e.type == MESourceSeeked) seeked.push_back(e.vt == VT_I8 ? e.i8 : -1);
  for (size_t j = 0; j < lands.size() && j < seeked.size(); ++j)
    if (seeked[j] != lands[j].position)
      return "MESourceSeeked " + std::to_string(j) + " at " + std::to_string(seeked[j]) +
             ", want " + std::to_string(lands[j].position);
  if (seeked.size() != lands.size())
    return std::to_string(seeked.size()) + " MESourceSeeked, want " + std::to_string(lands.size());
  if (run.SourceEvents().empty() || run.SourceEvents().back().type != MEEndOfPresentation)
    return "the source's last event is not MEEndOfPresentation";

  for (DWORD id : selected) {
    const std::string where = "stream " + std::to_string(id) + ": ";
    // One segment from the start, then one from each MEStreamSeeked; a
    // restart (MEStreamStarted without a position) goes on with its segment.
    std::vector<std::vector<testsupport::SampleRecord>> segments;
    // Runs parallel to segments: whether each has had its MEEndOfStream.
    std::vector<bool> ended;
    for (const testsupport::EventRecord& e : run.StreamEvents(id)) {
      if ((e.type == MEStreamStarted && e.vt == VT_I8) || e.type == MEStreamSeeked) {
        // Index of the segment about to open. Segment 0 is the initial start, and segment j
        // belongs to the seek lands[j - 1]. An index beyond the landings is left to the count
        // check below.
        const size_t j = segments.size();
        if (e.type == MEStreamSeeked && j >= 1 && j <= lands.size() &&
            (e.vt != VT_I8 || e.i8 != lands[j - 1].position))
          return where + "MEStreamSeeked " + std::to_string(j) + " at the wrong position";
        segments.emplace_back();
        ended.push_back(false);
      } else if (e.type == MEMediaSample && !segments.empty()) {
        if (ended.back()) return where + "a sample after its end";
        segments.back().push_back(run.samples[e.sample]);
      } else if (e.type == MEEndOfStream && !segments.empty()) {
        ended.back() = true;
      }
    }
    // Passing this means there is at least one segment, which the call to ended.back() below
    // relies on.
    if (segments.size() != lands.size() + 1)
      return where + std::to_string(segments.size()) + " starts and seeks, want " +
             std::to_string(lands.size() + 1);
    if (!ended.back()) return where + "no end of stream";
    for (size_t j = 0; j < segments.size(); ++j) {
      // A default landing has no first blocks and no seek, so segment 0 is expected from the start
      // without preroll marks.
      const Landing start;
      const Landing& land = j == 0 ? start : lands[j - 1];
      const auto first = land.first.find(id);
      std::vector<ExpectedSample> expected =
          oracle.Samples(id, first == land.first.end() ? kFromTheStart : first->second,
                         land.seeks ? land.position * 100 : -1);
      // A segment cut off by the next seek is held only to what it delivered: 12 samples out of 40
      // expected are compared with the first 12. One that reached its end must be complete, and
      // surplus samples remain an error because the list is only ever shortened.
      if (!ended[j] && segments[j].size() < expected.size()) expected.resize(segments[j].size());
      const std::string diff = Compare(segments[j], expected);
      if (!diff.empty())
        return where + (j == 0 ? "from the start" : "after seek " + std::to_string(j)) + ": " +
               diff;
    }
  }
  return "";
}

}  // namespace playtest
