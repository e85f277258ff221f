# Compares tesselprobe --framemd5 output with the corpus oracle, stream by
# stream: the probe lists buffers in delivery order across streams, the
# oracle lists frames in file order, so only each stream's own order counts.
#
#   awk -f probe-oracle.awk NAME.tracks NAME.expect NAME.durations PROBE_OUTPUT
#
# Per track of a codec the source plays, the probe's buffers must be the
# oracle's frames (empty Vorbis frames are not delivered; video from its
# first key frame on) with the same sizes and md5s; a buffer that starts a
# sample must be the first frame of a block, timed as that block (100 ns,
# truncated), a clean point exactly when the oracle's video frame is a key
# frame (always for audio); the later buffers of a sample carry the
# sample's time and flag. Video samples are whole blocks, Vorbis samples
# gather blocks, an Opus sample is one packet: a lace after a block's first
# is timed where the packet before it ends (NAME.durations).
# Prints the first difference and exits 1, or prints "N buffers" and exits 0.
BEGIN { FS = "\t"; bad = "" }
function fail(msg) { if (bad == "") bad = msg }
FILENAME == ARGV[1] {
  c = toupper($3)
  if ($2 == "video" && (c == "V_VP8" || c == "V_VP9" || c == "V_AV1")) kind[$1] = "video"
  if ($2 == "audio" && c == "A_VORBIS") kind[$1] = "audio"
  if ($2 == "audio" && c == "A_OPUS") kind[$1] = "opus"
  next
}
FILENAME == ARGV[2] {
  if (!($1 in kind)) next
  if (kind[$1] == "audio" && $5 == 0) next
  # What precedes the first key frame of a video track is not delivered.
  if (kind[$1] == "video" && !started[$1] && !($3 == 1 && $4 == 0)) next
  started[$1] = 1
  n = ++want[$1]
  w_index[$1, n] = $4; w_time[$1, n] = $2; w_key[$1, n] = $3
  w_size[$1, n] = $5; w_md5[$1, n] = $6
  next
}
FILENAME == ARGV[3] {
  duration[$1, $2 + 1] = $3
  next
}
{
  if (NF != 6) { fail("not a framemd5 line: " $0); next }
  s = $1
  if (!(s in kind)) { fail("stream " s " is no track of a codec the source plays: " $0); next }
  k = ++got[s]
  where = "stream " s " buffer " k
  if (k > want[s]) { fail(where ": more buffers than the oracle's " want[s] " frames"); next }
  if ($5 != w_size[s, k] || $6 != w_md5[s, k])
    fail(where ": size/md5 " $5 "/" $6 ", the oracle's frame has " w_size[s, k] "/" w_md5[s, k])
  if (kind[s] == "opus") {
    if ($4 != 0) fail(where ": an Opus sample of more than one packet")
    packet_ns[s] = w_index[s, k] == 0 ? w_time[s, k] : packet_ns[s] + duration[s, k - 1]
    t = int(packet_ns[s] / 100)
    if ($2 != t) fail(where ": sample time " $2 ", the oracle's packet is at " t)
    if ($3 != 1) fail(where ": not a clean point")
  } else if ($4 == 0) {
    if (w_index[s, k] != 0) fail(where ": starts a sample, the oracle's frame is lace " w_index[s, k])
    t = int(w_time[s, k] / 100)
    if ($2 != t) fail(where ": sample time " $2 ", the oracle's block is at " t)
    key = kind[s] == "audio" ? 1 : w_key[s, k]
    if ($3 != key) fail(where ": clean point " $3 ", want " key)
    sample_time[s] = $2; sample_clean[s] = $3; last_index[s] = 0
  } else {
    if ($4 != last_index[s] + 1) fail(where ": buffer index " $4 " after " last_index[s])
    if (kind[s] == "video" && w_index[s, k] == 0) fail(where ": a new video block inside a sample")
    if ($2 != sample_time[s] || $3 != sample_clean[s]) fail(where ": time/flag differ within the sample")
    last_index[s] = $4
  }
}
END {
  for (s in kind) if (got[s] + 0 != want[s] + 0) fail("stream " s ": " got[s] + 0 " buffers, the oracle has " want[s] + 0)
  if (bad != "") { print bad; exit 1 }
  total = 0
  for (s in got) total += got[s]
  print total " buffers"
}
