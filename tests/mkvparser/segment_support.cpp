/*
 * Turns a parsed segment into text and drives the parser through a reader that uncovers its bytes
 * bit by bit. The driver creates the segment, then keeps parsing its headers, uncovering more
 * after each positive result until the parser finishes, fails or breaks a rule. The text serves
 * twice: within a run it shows whether a repeated call altered the segment, and at the end it is
 * handed back to the caller with the last status.
 */
#include "segment_support.hpp"

#include <memory>
#include <sstream>

using namespace mkvparser;

namespace testsupport {

namespace {

// Streaming a null char pointer is undefined behaviour, so an absent string gets a visible marker,
// which also keeps it distinct from an empty one.
const char* Str(const char* s) {
  return s != nullptr ? s : "(null)";
}

// Each byte is XORed in before the multiplication, so the order of bytes matters, and overflow
// simply wraps modulo 2^64. With n of 0 the starting value comes back unchanged.
uint64_t Fnv1a(const unsigned char* p, size_t n) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

}  // namespace

std::string Describe(const Segment& s) {
  std::ostringstream o;
  // 17 significant digits are enough to tell any two different doubles apart in the text.
  o.precision(17);
  o << "segment " << s.m_start << " " << s.m_size << " pos " << s.GetPos() << "\n";

  // An element that is absent adds no line at all, so a partly parsed segment can be described
  // too.
  if (const SeekHead* h = s.GetSeekHead()) {
    o << "seekhead " << h->m_element_start << "+" << h->m_element_size << " payload " << h->m_start
      << "+" << h->m_size << " entries " << h->GetCount() << "\n";
    // std::hex sticks to the stream, hence the std::dec after each id: without it a position of
    // 255 would print as ff.
    for (int32_t i = 0; i < h->GetCount(); ++i)
      o << "  seek " << std::hex << h->GetEntry(i)->id << std::dec << " " << h->GetEntry(i)->pos
        << "\n";
  }
  if (const SegmentInfo* i = s.GetInfo()) {
    o << "info " << i->m_element_start << "+" << i->m_element_size << " payload " << i->m_start
      << "+" << i->m_size << " scale " << i->GetTimeCodeScale() << " duration " << i->GetDuration()
      << " muxing " << Str(i->GetMuxingAppAsUTF8()) << " writing " << Str(i->GetWritingAppAsUTF8())
      << " title " << Str(i->GetTitleAsUTF8()) << "\n";
  }
  if (const Tracks* t = s.GetTracks()) {
    o << "tracks " << t->m_element_start << "+" << t->m_element_size << " count "
      << t->GetTracksCount() << "\n";
    for (int32_t k = 0; k < t->GetTracksCount(); ++k) {
      const Track* p = t->GetTrackByIndex(k);
      size_t n;
      const unsigned char* cp = p->GetCodecPrivate(n);
      o << "  track " << p->GetNumber() << " type " << p->GetType() << " uid " << p->GetUid()
        << " name " << Str(p->GetNameAsUTF8()) << " codec " << Str(p->GetCodecId()) << " "
        << Str(p->GetCodecNameAsUTF8()) << " private " << n << " " << std::hex
        << (cp ? Fnv1a(cp, n) : 0) << std::dec << " lacing " << p->GetLacing() << " element "
        << p->m_element_start << "+" << p->m_element_size << " language " << Str(p->GetLanguage())
        << " " << Str(p->GetLanguageBCP47()) << " default " << p->GetDefaultDuration() << " delay "
        << p->GetCodecDelay() << " preroll " << p->GetSeekPreRoll();
      // The type number alone picks the downcast, and static_cast does not check it.
      if (p->GetType() == 1) {
        const VideoTrack* v = static_cast<const VideoTrack*>(p);
        o << " video " << v->GetWidth() << "x" << v->GetHeight() << " @" << v->GetFrameRate()
          << " interlaced " << v->GetFlagInterlaced() << " " << v->GetFieldOrder() << " display "
          << v->GetDisplayWidth() << "x" << v->GetDisplayHeight() << " " << v->GetDisplayUnit()
          << " crop " << v->GetPixelCropBottom() << " " << v->GetPixelCropTop() << " "
          << v->GetPixelCropLeft() << " " << v->GetPixelCropRight() << " alpha "
          << v->GetAlphaMode();
        if (const Colour* c = v->GetColour()) {
          o << " colour";
          // These values print without labels, so their order in the list is all that tells them
          // apart.
          for (long long value :
               {c->matrixCoefficients, c->bitsPerChannel, c->chromaSubsamplingHorz,
                c->chromaSubsamplingVert, c->cbSubsamplingHorz, c->cbSubsamplingVert,
                c->chromaSitingHorz, c->chromaSitingVert, c->range, c->transferCharacteristics,
                c->primaries, c->maxCLL, c->maxFALL})
            o << " " << value;
          const Colour::MasteringMetadata& m = c->mastering;
          // NaN (absent) prints alike on every run, which is all a comparison needs.
          if (c->bMasteringMetadata)
            for (double d :
                 {m.primaryRChromaticityX, m.primaryRChromaticityY, m.primaryGChromaticityX,
                  m.primaryGChromaticityY, m.primaryBChromaticityX, m.primaryBChromaticityY,
                  m.whitePointChromaticityX, m.whitePointChromaticityY, m.luminanceMax,
                  m.luminanceMin})
              o << " " << d;
        }
      } else {
        const AudioTrack* a = static_cast<const AudioTrack*>(p);
        o << " audio " << a->GetSamplingRate() << " Hz " << a->GetChannels() << " ch "
          << a->GetBitDepth() << " bits";
      }
      o << "\n";
    }
  }
  if (const Cues* c = s.GetCues())
    o << "cues " << c->m_element_start << "+" << c->m_element_size << " payload " << c->m_start
      << "+" << c->m_size << "\n";
  return o.str();
}

Revealed ParseRevealing(MemReader& reader, long long pos, Reveal how, uint32_t seed) {
  Revealed out;
  Revealer revealer(reader, how, seed);
  long long total, available;
  reader.Length(&total, &available);
  const bool totalKnown = total >= 0;
  // Except with kAll, parsing starts with nothing from pos onwards available, so even the first
  // bytes of the segment have to be asked for.
  reader.SetAvailable(how == Reveal::kAll ? reader.size() : pos);

  std::unique_ptr<Segment> segment;
  // Bounded: each step reveals at least one byte.
  const int limit = static_cast<int>(reader.size()) + 100;
  while (out.calls < limit) {
    Segment* created = nullptr;
    long long status;
    ++out.calls;
    if (!segment) {
      status = Segment::Create(&reader, pos, created);
      // The unique_ptr takes ownership, and the next round goes straight to ParseHeaders with no
      // new bytes revealed.
      if (status == 0) {
        segment.reset(created);
        continue;
      }
      if (created != nullptr) out.fault = "Create set a segment with a non-zero result";
    } else {
      status = segment->ParseHeaders();
    }
    out.status = status;
    // Zero means done and a negative value an error; only a positive one, a position the parser
    // needs, goes on to the checks.
    if (status <= 0 || !out.fault.empty()) break;

    std::ostringstream why;
    // With 40 bytes available out of a known 100, results 41 to 100 pass, while 40 or 101 is a
    // fault. A negative total from Length means unknown and drops the upper bound.
    if (status <= reader.available())
      why << "needed position " << status << " is not beyond available " << reader.available();
    else if (totalKnown && status > reader.size())
      why << "needed position " << status << " is beyond the total " << reader.size();
    if (segment) {
      // Comparing descriptions as well as results catches a call that returns the same position
      // but has changed the segment.
      const std::string after = Describe(*segment);
      const long long again = segment->ParseHeaders();
      if (again != status || Describe(*segment) != after)
        why << "repeating the call at the same availability changed the outcome";
    } else {
      Segment* again = nullptr;
      if (Segment::Create(&reader, pos, again) != status || again != nullptr)
        why << "repeating Create at the same availability changed the outcome";
      delete again;
    }
    if (!why.str().empty()) {
      out.fault = why.str();
      break;
    }
    // With a known total, a request past the end was already reported above, so this exit is for
    // an unknown total and leaves a positive status without a fault.
    if (reader.available() >= reader.size()) break;  // nothing left to reveal
    revealer.Step(status);
  }
  // Also filled after an error or a fault, with whatever had been parsed by then.
  if (segment) out.description = Describe(*segment);
  return out;
}

}  // namespace testsupport
