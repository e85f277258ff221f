// What a corpus file's streams must deliver, built only from the frame
// oracle (NAME.expect, NAME.tracks: ffmpeg's and mkvinfo's view of the file)
// and from mkvinfo's listing of its cues, clusters and duration
// (NAME.mkvinfo, see mkvinfo-listing.sh); never from our parser.
#ifndef TESTS_MEDIASOURCE_PLAYBACK_ORACLE_HPP
#define TESTS_MEDIASOURCE_PLAYBACK_ORACLE_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/pipelinedriver.hpp"

namespace playtest {

struct Frame {
  uint32_t size = 0;
  std::string md5;
  long long time_ns = -1;  // ffmpeg's time of the packet (for a lace, its estimate)
};

struct Block {
  DWORD track = 0;
  long long time_ns = 0;
  bool key = false;
  int cluster = 0;  // index of its cluster in file order
  std::vector<Frame> frames;
};

struct Cue {
  long long time_ns = 0;
  DWORD track = 0;
  long long cluster_pos = 0;  // relative to the segment's payload
};

// The first block a start from the beginning delivers (FirstBlock).
const size_t kFromTheStart = static_cast<size_t>(-1);

struct ExpectedSample {
  long long time_ns = 0;  // the first block's
  LONGLONG time = 0;      // 100 ns
  bool hasDuration = false;
  LONGLONG duration = 0;
  bool cleanPoint = false;
  bool preroll = false;
  std::vector<Frame> buffers;
};

// Where each selected stream starts after a start or seek at a position.
struct Landing {
  bool seeks = false;             // false: from the beginning
  LONGLONG position = 0;          // what the start or seek events carry
  std::map<DWORD, size_t> first;  // stream -> index of its first block in Blocks(stream)
};

class Oracle {
 public:
  // Empty on success, else what is missing or inconsistent.
  std::string Load(const std::string& corpusPath, const std::string& listingDir);

  const std::vector<DWORD>& video() const { return m_video; }
  const std::vector<DWORD>& audio() const { return m_audio; }
  std::vector<DWORD> streams() const;  // the tracks the source plays, in track order
  bool IsVideo(DWORD track) const;
  bool IsOpus(DWORD track) const;
  bool HasCues() const { return !m_cues.empty(); }
  const std::vector<Cue>& cues() const { return m_cues; }
  const std::vector<Block>& Blocks(DWORD track) const;
  long long duration_ns() const { return m_duration_ns; }

  // The block a start from the beginning begins with.
  size_t FirstBlock(DWORD track) const;
  // The samples of a stream from its block `first` to the end; video
  // samples before preroll_ns (when not negative) carry the preroll mark.
  std::vector<ExpectedSample> Samples(DWORD track, size_t first = kFromTheStart,
                                      long long preroll_ns = -1) const;
  // Where a start or seek at `position` (100 ns) lands, the given streams
  // selected. A target moves the streams whose first block lies before it.
  // The last cue point of each moved video track at or before the target
  // gives its key frame, the earliest of their clusters is where Vorbis
  // starts; with no video moved, the audio tracks' own cue points (else any
  // track's) at or before where they must start give the cluster. An index
  // that names a guiding track with nothing at or before the target starts
  // from the beginning. Without one the cluster is the latest that starts at
  // or before the earliest need of a stream. Video then lands on the latest
  // key frame at or before the target (the cue's own where it names one),
  // Opus on the latest block at or before the target less its pre-roll,
  // Vorbis on its first block from the cluster on.
  Landing Land(LONGLONG position, const std::vector<DWORD>& selected) const;
  // A block time as stored at or before which a seek to target_ns starts
  // the track (Opus: its pre-roll before, its codec delay later).
  long long StoredThreshold(DWORD track, long long target_ns) const;
  // The latest block a seek scan accepts at or before the target (video:
  // key frames), else the track's first.
  size_t LatestAtOrBefore(DWORD track, long long target_ns) const;

 private:
  std::vector<DWORD> m_video;
  std::vector<DWORD> m_audio;
  std::map<DWORD, std::vector<Block>> m_blocks;
  std::map<DWORD, double> m_frame_rate;
  std::map<DWORD, long long> m_default_duration;  // ns, from .tracks
  std::vector<DWORD> m_opus;
  std::map<DWORD, long long> m_seek_preroll;            // ns, from .tracks
  std::map<DWORD, long long> m_codec_delay;             // ns, from .tracks
  std::map<DWORD, std::vector<long long>> m_packet_ns;  // Opus, from .durations
  std::vector<Cue> m_cues;
  std::vector<long long> m_clusters;
  std::vector<long long> m_cluster_times;  // ns, as the clusters say
  long long m_duration_ns = -1;
};

// The first difference between what a stream delivered and what it should
// have, or empty. Discontinuity is expected on the first sample only.
std::string Compare(const std::vector<testsupport::SampleRecord>& got,
                    const std::vector<ExpectedSample>& want);

// The first fault of a run that made one start (from stopped, at
// `position`, VT_EMPTY when negative) and played to the end: the events of
// the source's and of each selected stream's queue in order, every sample
// as the oracle says, tokens served in request order. Empty when none.
std::string CheckSingleStart(const Oracle& oracle, const testsupport::RunResult& run,
                             const std::vector<DWORD>& selected, LONGLONG position);

// The first fault of a run that started from the beginning, sought to each
// of `targets` in turn while started or paused (pauses and restarts between
// them) and played to the end: MESourceSeeked and each stream's
// MEStreamSeeked carry where the oracle lands, and what follows the start
// and each seek is the oracle's play from there, as far as it got before the
// next one. Empty when none.
std::string CheckSeeks(const Oracle& oracle, const testsupport::RunResult& run,
                       const std::vector<DWORD>& selected, const std::vector<LONGLONG>& targets);

// The listing folder: TESSEL_MKVINFO when set, else the build's.
std::string ListingDir();

}  // namespace playtest

#endif  // TESTS_MEDIASOURCE_PLAYBACK_ORACLE_HPP
