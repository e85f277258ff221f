// tesselprobe: what the module makes of a file, as a pipeline sees it. The
// source comes from the module's byte-stream handler (through Media
// Foundation's source resolver on Windows, through the module's
// DllGetClassObject elsewhere or with --dll) and is played through the
// pipeline driver; nothing here knows the module's classes.
//
//   tesselprobe [OPTIONS] FILE
//
// Output modes (one at a time): the listing (default), --samples,
// --framemd5, --events, --json. See usage() and the README.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/pipelinedriver.hpp"
#include "tools/probeplatform.hpp"

namespace {

using testsupport::Action;
using testsupport::EventRecord;
using testsupport::Options;
using testsupport::PipelineDriver;
using testsupport::RunResult;
using testsupport::SampleRecord;
using testsupport::Trigger;

// The module's media types, as a client knows them.
const GUID kSubtypeVP8 = {
    0x30385056, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubtypeVorbis = {
    0x8d2fd10b, 0x5841, 0x4a6b, {0x89, 0x05, 0x58, 0x8f, 0xec, 0x1a, 0xde, 0xd9}};
const GUID kFormatVorbis = {
    0xb36e107f, 0xa938, 0x4387, {0x93, 0xc7, 0x55, 0xe9, 0x66, 0x75, 0x74, 0x73}};
// The format block of Vorbis audio: six little-endian 32-bit fields
// (channels, rate, bits, then the three header packets' sizes) and the
// packets.
const UINT32 kVorbisPrefix = 24;
const GUID kSubtypeVP9 = {
    0x30395056, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubtypeAV1 = {
    0x31305641, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubtypeOpus = {
    0x0000704f, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// The OpusHead's pre-skip, a 16-bit little-endian count of samples.
const UINT32 kOpusPreSkipAt = 10;

// A play taking longer than this shows its progress (on a terminal).
const double kProgressAfterMs = 1000;

const char kUsage[] =
    "usage: tesselprobe [OPTIONS] FILE\n"
    "\n"
    "Plays FILE through the module's media source as a pipeline would and prints\n"
    "what it delivers. Output (one of; default: the listing and a summary):\n"
    "  --samples        one line per sample: stream, time, duration, flags, buffers, bytes\n"
    "  --framemd5       one line per buffer: stream, time (100 ns), clean point, index,\n"
    "                   size, md5; nothing else\n"
    "  --events         one line per event with its value\n"
    "  --json           the listing and the summary as one JSON object\n"
    "Driving:\n"
    "  --seek SECONDS   start there; repeated: each seeks once the previous has ended\n"
    "  --rate R         playback rate, set before the start\n"
    "  --pause-at N     pause after N samples, then restart\n"
    "  --select TRACKS  the streams to play: identifiers, comma-separated, or all\n"
    "  --depth N        requests kept outstanding per stream; without it one\n"
    "                   request at a time, to the stream furthest behind\n"
    "Opening:\n"
    "  --dll PATH       the handler of the module at PATH (loaded by path, unregistered)\n"
    "  --mime TYPE      resolve a byte stream of that MIME type (source resolver only)\n";

// --- configuration --------------------------------------------------------------

enum class Mode { kListing, kSamples, kFramemd5, kEvents, kJson };

struct Config {
  Mode mode = Mode::kListing;
  std::string file;
  std::string dll;
  std::string mime;
  // The first entry is where the play starts. Each later one becomes a scripted start that follows
  // an end of presentation.
  std::vector<LONGLONG> seeks;  // 100 ns
  // Kept apart from the value so that an explicit --rate 1 still calls SetRate, while no --rate
  // leaves the source's rate untouched.
  bool hasRate = false;
  float rate = 1.0f;
  // -1 means no pause. 0 is a count the user may give, so it cannot serve as the unset value.
  int pauseAt = -1;
  bool selectAll = false;
  // Stream identifiers as the descriptors report them, not positions in the listing.
  std::vector<DWORD> select;
  int depth = 0;  // 0: one request at a time over all streams
};

// A decimal number of seconds as 100 ns units, exactly (no binary fraction
// in between): both builds turn the same text into the same time.
bool ParseSeconds(const std::string& text, LONGLONG& out) {
  // Digits before and after the point are gathered as integers. "1.5" gives whole 1 and fraction 5
  // * 1000000, so out is 15000000. "5." and ".5" are accepted; an empty text, a lone point, a sign
  // or an exponent is not. out is written only on success.
  size_t i = 0;
  LONGLONG whole = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (whole > 900000000000LL) return false;
    whole = whole * 10 + (text[i] - '0');
    digits = true;
  }
  LONGLONG fraction = 0;
  // The first decimal is worth 1000000 units of 100 ns and each further one a tenth of that. After
  // the seventh digit the scale reaches 0, so later digits are accepted but add nothing:
  // "0.00000019" gives 1.
  LONGLONG scale = 1000000;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      fraction += (text[i] - '0') * scale;
      scale /= 10;
      digits = true;
    }
  }
  // Stopping short of the end means a character that fits neither loop, such as the second point
  // of "1.2.3".
  if (!digits || i != text.size()) return false;
  out = whole * 10000000 + fraction;
  return true;
}

// Accepts plain digits within [low, high] and leaves out untouched on failure. The limit of 12
// characters caps the value at 999999999999, so the multiplication cannot overflow. Leading zeros
// count towards that limit.
bool ParseCount(const std::string& text, long long low, long long high, long long& out) {
  if (text.empty() || text.size() > 12) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  out = v;
  return true;
}

// Adds to what config already holds, so a repeated --select accumulates. Identifiers read before a
// bad one stay in config, which does no harm to the caller's flow because Parse then reports the
// problem and nothing is played.
bool ParseSelect(const std::string& text, Config& config) {
  if (text == "all") {
    config.selectAll = true;
    return true;
  }
  size_t start = 0;
  // The comparison is <= so that an empty last item is still looked at. "1,2" yields 1 and 2 and
  // stops with start at 4; "1," comes back with start at 2, equal to the size, and the empty item
  // makes ParseCount fail. An empty text is refused the same way.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    long long id = 0;
    // The upper bound is the largest DWORD, which keeps the cast below from losing bits.
    if (!ParseCount(text.substr(start, comma - start), 0, 0xFFFFFFFFLL, id)) return false;
    config.select.push_back(static_cast<DWORD>(id));
    start = comma + 1;
  }
  return true;
}

// Empty when the arguments are good, else what is wrong with them.
std::string Parse(const std::vector<std::string>& args, Config& config) {
  // Counts mode options rather than distinct modes, so giving the same one twice is refused as
  // well.
  int modes = 0;
  // Starts at 1 because args[0] is the program's name, as in argv.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    const std::string value = hasValue ? args[i + 1] : std::string();
    long long n = 0;
    if (a == "--samples" || a == "--framemd5" || a == "--events" || a == "--json") {
      config.mode = a == "--samples"    ? Mode::kSamples
                    : a == "--framemd5" ? Mode::kFramemd5
                    : a == "--events"   ? Mode::kEvents
                                        : Mode::kJson;
      ++modes;
      continue;
    }
    // "help" is a marker that main compares for, not a message to print. It is returned at once,
    // so arguments after it are not examined, while a problem in an earlier argument wins over it.
    if (a == "--help" || a == "-h") return "help";
    // Options from here on take a value, and the next argument is consumed as that value even when
    // it looks like an option. A lone "--" or a word with a single dash does not match and falls
    // through to be taken as the file name.
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      if (!hasValue) return a + " needs a value";
      ++i;
      if (a == "--seek") {
        LONGLONG t = 0;
        if (!ParseSeconds(value, t)) return "--seek takes seconds (a decimal number), not " + value;
        config.seeks.push_back(t);
      } else if (a == "--rate") {
        char* end = nullptr;
        const double r = std::strtod(value.c_str(), &end);
        // strtod leaves end at the first character it did not use, so anything but the terminator
        // there means trailing text. An empty value would pass that test and is checked
        // separately. The range is written as a negated condition so that NaN, which fails both
        // comparisons, is refused along with infinity; what remains fits a float. Zero and
        // negative rates pass and are left to the source to judge.
        if (value.empty() || *end != '\0' || !(r > -1e30 && r < 1e30))
          return "--rate takes a number, not " + value;
        config.hasRate = true;
        config.rate = static_cast<float>(r);
      } else if (a == "--pause-at") {
        if (!ParseCount(value, 0, 100000000, n)) return "--pause-at takes a count, not " + value;
        config.pauseAt = static_cast<int>(n);
      } else if (a == "--select") {
        if (!ParseSelect(value, config))
          return "--select takes stream identifiers (1,2) or all, not " + value;
      } else if (a == "--depth") {
        // The lower bound of 1 keeps 0 free to mean that --depth was not given.
        if (!ParseCount(value, 1, 1000, n)) return "--depth takes a count from 1 to 1000";
        config.depth = static_cast<int>(n);
      } else if (a == "--dll") {
        config.dll = value;
      } else if (a == "--mime") {
        config.mime = value;
      } else {
        return "unknown option " + a;
      }
      continue;
    }
    if (!config.file.empty()) return "one file only";
    config.file = a;
  }
  // The checks that concern the command line as a whole wait until the loop has seen every
  // argument, so the order of options and file does not matter.
  if (config.file.empty()) return "no file";
  if (modes > 1) return "one of --samples, --framemd5, --events and --json only";
  return "";
}

// --- words for numbers --------------------------------------------------------------

const char* HresultName(HRESULT hr) {
  // Searched from the top for an exact match. A status without an entry yields nullptr, which
  // HresultText takes as a cue to print the number alone.
  static const struct {
    uint32_t value;
    const char* name;
  } kNames[] = {
      {0x00000000, "S_OK"},
      {0x00000001, "S_FALSE"},
      {0x80004001, "E_NOTIMPL"},
      {0x80004002, "E_NOINTERFACE"},
      {0x80004003, "E_POINTER"},
      {0x80004004, "E_ABORT"},
      {0x80004005, "E_FAIL"},
      {0x8000FFFF, "E_UNEXPECTED"},
      {0x8000000A, "E_PENDING"},
      {0x80070005, "E_ACCESSDENIED"},
      {0x80070006, "E_HANDLE"},
      {0x8007000E, "E_OUTOFMEMORY"},
      {0x80070057, "E_INVALIDARG"},
      {0x80070002, "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
      {0x80070003, "HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)"},
      {0x8007000D, "HRESULT_FROM_WIN32(ERROR_INVALID_DATA)"},
      {0x80070020, "HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)"},
      {0x80070026, "HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)"},
      {0x80070032, "HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)"},
      {0x8007007A, "HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)"},
      {0x8007007B, "HRESULT_FROM_WIN32(ERROR_INVALID_NAME)"},
      {0x8007007E, "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)"},
      {0x8007007F, "HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)"},
      {0x800700C1, "HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)"},
      {0x80070102, "HRESULT_FROM_WIN32(WAIT_TIMEOUT)"},
      {0x8007045A, "HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED)"},
      {0x80010106, "RPC_E_CHANGED_MODE"},
      {0x80040110, "CLASS_E_NOAGGREGATION"},
      {0x80040111, "CLASS_E_CLASSNOTAVAILABLE"},
      {0x80040154, "REGDB_E_CLASSNOTREG"},
      {0x800401F0, "CO_E_NOTINITIALIZED"},
      {0x800401F8, "CO_E_DLLNOTFOUND"},
      {0xC00D36B1, "MF_E_BUFFERTOOSMALL"},
      {0xC00D36B2, "MF_E_INVALIDREQUEST"},
      {0xC00D36B3, "MF_E_INVALIDSTREAMNUMBER"},
      {0xC00D36B4, "MF_E_INVALIDMEDIATYPE"},
      {0xC00D36B5, "MF_E_NOTACCEPTING"},
      {0xC00D36B6, "MF_E_NOT_INITIALIZED"},
      {0xC00D36B7, "MF_E_UNSUPPORTED_REPRESENTATION"},
      {0xC00D36B9, "MF_E_NO_MORE_TYPES"},
      {0xC00D36BA, "MF_E_UNSUPPORTED_SERVICE"},
      {0xC00D36BB, "MF_E_UNEXPECTED"},
      {0xC00D36BD, "MF_E_INVALIDTYPE"},
      {0xC00D36BE, "MF_E_INVALID_FILE_FORMAT"},
      {0xC00D36BF, "MF_E_INVALIDINDEX"},
      {0xC00D36C3, "MF_E_UNSUPPORTED_SCHEME"},
      {0xC00D36C4, "MF_E_UNSUPPORTED_BYTESTREAM_TYPE"},
      {0xC00D36C5, "MF_E_UNSUPPORTED_TIME_FORMAT"},
      {0xC00D36C8, "MF_E_NO_SAMPLE_TIMESTAMP"},
      {0xC00D36C9, "MF_E_NO_SAMPLE_DURATION"},
      {0xC00D36D0, "MF_E_UNSUPPORTED_RATE"},
      {0xC00D36D1, "MF_E_THINNING_UNSUPPORTED"},
      {0xC00D36D2, "MF_E_REVERSE_UNSUPPORTED"},
      {0xC00D36D5, "MF_E_NOT_FOUND"},
      {0xC00D36D9, "MF_E_MULTIPLE_BEGIN"},
      {0xC00D36DA, "MF_E_MULTIPLE_SUBSCRIBERS"},
      {0xC00D36DC, "MF_E_STATE_TRANSITION_PENDING"},
      {0xC00D36E3, "MF_E_BAD_STARTUP_VERSION"},
      {0xC00D36E5, "MF_E_INVALID_POSITION"},
      {0xC00D36E6, "MF_E_ATTRIBUTENOTFOUND"},
      {0xC00D36ED, "MF_E_OPERATION_CANCELLED"},
      {0xC00D36EE, "MF_E_BYTESTREAM_NOT_SEEKABLE"},
      {0xC00D36FA, "MF_E_CANNOT_CREATE_SINK"},
      {0xC00D36FB, "MF_E_BYTESTREAM_UNKNOWN_LENGTH"},
      {0xC00D3E80, "MF_E_NO_EVENTS_AVAILABLE"},
      {0xC00D3E82, "MF_E_INVALID_STATE_TRANSITION"},
      {0xC00D3E84, "MF_E_END_OF_STREAM"},
      {0xC00D3E85, "MF_E_SHUTDOWN"},
      {0xC00D3E98, "MF_E_UNSUPPORTED_FORMAT"},
      {0xC00D3E9B, "MF_E_MEDIA_SOURCE_WRONGSTATE"},
  };
  // The table holds unsigned values while an HRESULT is signed and negative for failures, hence
  // the cast before comparing.
  for (const auto& entry : kNames)
    if (entry.value == static_cast<uint32_t>(hr)) return entry.name;
  return nullptr;
}

// The result is cut at 511 characters. Text of unbounded length, such as a path or a description,
// is therefore joined with + by the callers and not passed through here. The arguments must match
// the conversions exactly, which is why callers cast DWORD and UINT32 values to unsigned long for
// %lu.
std::string Format(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// "0x80004005 (E_FAIL)", or the number alone when it has no name here.
std::string HresultText(HRESULT hr) {
  const char* const name = HresultName(hr);
  // Going through uint32_t first stops sign extension where long has 64 bits: E_FAIL would
  // otherwise print as 0xffffffff80004005.
  const std::string hex = Format("0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  return name ? hex + " (" + name + ")" : hex;
}

// Returns nullptr for a type without a name here; PrintEvents then writes the number instead.
const char* EventName(MediaEventType type) {
  switch (type) {
    case MEUnknown:
      return "MEUnknown";
    case MEError:
      return "MEError";
    case 2:
      return "MEExtendedType";
    case MENonFatalError:
      return "MENonFatalError";
    case MESourceStarted:
      return "MESourceStarted";
    case MEStreamStarted:
      return "MEStreamStarted";
    case MESourceSeeked:
      return "MESourceSeeked";
    case MEStreamSeeked:
      return "MEStreamSeeked";
    case MENewStream:
      return "MENewStream";
    case MEUpdatedStream:
      return "MEUpdatedStream";
    case MESourceStopped:
      return "MESourceStopped";
    case MEStreamStopped:
      return "MEStreamStopped";
    case MESourcePaused:
      return "MESourcePaused";
    case MEStreamPaused:
      return "MEStreamPaused";
    case MEEndOfPresentation:
      return "MEEndOfPresentation";
    case MEEndOfStream:
      return "MEEndOfStream";
    case MEMediaSample:
      return "MEMediaSample";
    case MEStreamTick:
      return "MEStreamTick";
    case 215:
      return "MEStreamThinMode";
    case 216:
      return "MEStreamFormatChanged";
    case MESourceRateChanged:
      return "MESourceRateChanged";
    case 218:
      return "MEEndOfPresentationSegment";
    case 219:
      return "MESourceCharacteristicsChanged";
    case 220:
      return "MESourceRateChangeRequested";
    case 221:
      return "MESourceMetadataChanged";
    default:
      return nullptr;
  }
}

// 100 ns units as seconds with 7 decimals, from integers only.
std::string Seconds(LONGLONG t) {
  const bool negative = t < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest LONGLONG,
  // whose negation does not fit the signed type.
  const unsigned long long u =
      negative ? 0ULL - static_cast<unsigned long long>(t) : static_cast<unsigned long long>(t);
  // The sign is printed separately because the whole part may be 0 and would lose it: -5000000
  // becomes "-0.5000000". The padding to seven digits keeps 5 units as "0.0000005".
  return Format("%s%llu.%07llu", negative ? "-" : "", u / 10000000ULL, u % 10000000ULL);
}

std::string GuidText(const GUID& g) {
  return Format("{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// A subtype by name: the module's own, else the FOURCC of a subtype of the
// usual {XXXXXXXX-0000-0010-8000-00AA00389B71} form, else the GUID.
std::string SubtypeName(const GUID& g) {
  if (g == kSubtypeVP8) return "VP8";
  if (g == kSubtypeVorbis) return "Vorbis";
  if (g == kSubtypeVP9) return "VP9";
  if (g == kSubtypeAV1) return "AV1";
  if (g == kSubtypeOpus) return "Opus";
  const GUID base = {0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  // Everything but Data1 must match the common base. Otherwise Data1 is just a part of an
  // arbitrary GUID and its bytes are not characters.
  if (g.Data2 == base.Data2 && g.Data3 == base.Data3 &&
      std::memcmp(g.Data4, base.Data4, sizeof g.Data4) == 0) {
    std::string fourcc;
    for (int i = 0; i < 4; ++i) {
      // The first character sits in the lowest byte: 0x31305641 is read as 41 56 30 31, which is
      // "AV01".
      const char c = static_cast<char>((g.Data1 >> (8 * i)) & 0xFF);
      // Bytes outside printable ASCII become '?', so a plain numeric tag cannot put control
      // characters into the output.
      fourcc += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return fourcc;
  }
  return GuidText(g);
}

// Returns the string with its quotes. Bytes of 0x80 and above pass through unchanged, so the
// result has the encoding of the input.
std::string Json(const std::string& s) {
  std::string out = "\"";
  // The loop variable is unsigned on purpose: with a signed char, the bytes of a non-ASCII
  // character would be negative and be taken for control characters.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += Format("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Why a file was refused, in words, for the statuses that say it.
const char* RefusalWords(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0xC00D36BE:  // MF_E_INVALID_FILE_FORMAT
      return "not a WebM file, or its headers are damaged";
    case 0xC00D3E98:  // MF_E_UNSUPPORTED_FORMAT
      return "no track of the file has a codec the source plays";
    case 0xC00D36C4:  // MF_E_UNSUPPORTED_BYTESTREAM_TYPE
      return "no byte-stream handler takes the file";
    case 0xC00D36EE:  // MF_E_BYTESTREAM_NOT_SEEKABLE
      return "the byte stream cannot seek";
  }
  return nullptr;
}

// Reports on standard error, so output piped from standard output is not mixed with it, and
// returns the exit status for the caller to pass on. It releases nothing; callers shut down what
// they opened beforehand.
int Fail(const Config& config, const std::string& what, HRESULT hr) {
  const char* const words = RefusalWords(hr);
  std::fprintf(stderr, "tesselprobe: %s: %s failed: %s%s%s\n", config.file.c_str(), what.c_str(),
               HresultText(hr).c_str(), words ? ": " : "", words ? words : "");
  return 1;
}

// --- what the source offers ----------------------------------------------------------

struct StreamInfo {
  // The key that ties a stream to its play: samples and stream events are grouped under the same
  // identifier by Summarize, and the printers look it up there.
  DWORD id = 0;
  bool selected = false;
  std::string major;  // "video", "audio", or the GUID
  std::string subtype;
  // The flags of this kind tell an attribute the media type lacks from one whose value is 0. A
  // pair is meaningful only when its flag is set.
  bool hasSize = false;
  UINT32 width = 0, height = 0;
  bool hasRate = false;
  UINT32 rateNum = 0, rateDen = 0;
  bool hasAspect = false;
  UINT32 aspectNum = 0, aspectDen = 0;
  // These have no flag; 0 stands for absent, and bits is left out of the output in that case.
  UINT32 samplesPerSecond = 0, channels = 0, bits = 0;
  bool hasHeaders = false;
  UINT32 headers[3] = {0, 0, 0};
  bool hasProfile = false;
  // 0 is a real profile number, so its presence is told by hasProfile alone.
  UINT32 profile = 0;
  std::string colour;  // primaries and transfer function, in words
  bool hasPreSkip = false;
  UINT32 preSkip = 0;
  // Composed by Describe from the fields above, and printed by both the listing and the JSON.
  std::string description;
};

struct Listing {
  // Duration and file size are optional in a presentation descriptor. Without the flag the
  // printers say "unknown" or null.
  bool hasDuration = false;
  // In 100 ns units, as Media Foundation gives it.
  UINT64 duration = 0;
  bool hasSize = false;
  UINT64 size = 0;
  DWORD characteristics = 0;
  // In the order of the presentation descriptor, with unselected streams included.
  std::vector<StreamInfo> streams;
};

// den must not be 0; ReadType sets hasRate only when that holds. 30/1 gives "30", and 30000/1001
// gives "29.97".
std::string FrameRate(UINT32 num, UINT32 den) {
  if (num % den == 0) return Format("%lu", static_cast<unsigned long>(num / den));
  return Format("%.2f", static_cast<double>(num) / den);
}

// Reads the other fields and so must run after they are filled. A video stream may come out as
// "VP9 1920x1080 30 fps, pixel aspect 1:1, profile 0", with each part after the subtype present
// only if the type supplied it.
void Describe(StreamInfo& s) {
  std::string d = s.subtype;
  if (s.major == "video") {
    if (s.hasSize)
      d += Format(" %lux%lu", static_cast<unsigned long>(s.width),
                  static_cast<unsigned long>(s.height));
    if (s.hasRate) d += " " + FrameRate(s.rateNum, s.rateDen) + " fps";
    if (s.hasAspect)
      d += Format(", pixel aspect %lu:%lu", static_cast<unsigned long>(s.aspectNum),
                  static_cast<unsigned long>(s.aspectDen));
    if (s.hasProfile) d += Format(", profile %lu", static_cast<unsigned long>(s.profile));
    if (!s.colour.empty()) d += ", " + s.colour;
  } else if (s.major == "audio") {
    d += Format(" %lu Hz %lu ch", static_cast<unsigned long>(s.samplesPerSecond),
                static_cast<unsigned long>(s.channels));
    if (s.bits) d += Format(" %lu bit", static_cast<unsigned long>(s.bits));
    if (s.hasHeaders)
      d += Format(", headers %lu/%lu/%lu bytes", static_cast<unsigned long>(s.headers[0]),
                  static_cast<unsigned long>(s.headers[1]),
                  static_cast<unsigned long>(s.headers[2]));
    if (s.hasPreSkip) d += Format(", pre-skip %lu", static_cast<unsigned long>(s.preSkip));
  } else {
    // Replaces the text begun above, since for another major type the subtype alone would not say
    // what the stream is.
    d = s.major + " " + s.subtype;
  }
  s.description = d;
}

// Reads b[at] to b[at + 3] without a check, so the caller must know the block is long enough. The
// bytes 2c 01 00 00 give 300.
uint32_t LE32(const std::vector<UINT8>& b, size_t at) {
  // The top byte is widened to unsigned before the shift, because a value of 0x80 or more moved up
  // by 24 would not fit an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The primaries and the transfer function, as video people name them
// ("BT.2020 PQ"); empty when the type says neither.
std::string ColourWords(IMFMediaType* pType) {
  // Indexed by the numeric value of the attribute, so the order of the entries matters and a name
  // cannot be inserted in the middle. The null entries are values that deserve no word.
  static const char* const kPrimaries[] = {
      nullptr,    nullptr,   "BT.709",  "BT.470 M", "BT.470 BG", "SMPTE 170M", "SMPTE 240M",
      "EBU 3213", "SMPTE C", "BT.2020", "XYZ",      "DCI-P3",    "ACES"};
  static const char* const kTransfers[] = {nullptr,
                                           "linear",
                                           "gamma 1.8",
                                           "gamma 2.0",
                                           "gamma 2.2",
                                           "BT.709",
                                           "SMPTE 240M",
                                           "sRGB",
                                           "gamma 2.8",
                                           "log 100",
                                           "log 316",
                                           "BT.709 symmetric",
                                           "BT.2020 constant luminance",
                                           "BT.2020",
                                           "gamma 2.6",
                                           "PQ",
                                           "HLG",
                                           "linear, relative"};
  std::string out;
  UINT32 v = 0;
  // The bound is tested before the table is read, so a value newer than the table is left out
  // instead of being read past its end.
  if (SUCCEEDED(pType->GetUINT32(MF_MT_VIDEO_PRIMARIES, &v)) &&
      v < sizeof kPrimaries / sizeof kPrimaries[0] && kPrimaries[v])
    out = kPrimaries[v];
  // The short circuit keeps v from being used when the attribute is missing, as it would still
  // hold the primaries. Primaries 9 with transfer 15 give "BT.2020 PQ"; a transfer function
  // without primaries stands alone, with no leading space.
  if (SUCCEEDED(pType->GetUINT32(MF_MT_TRANSFER_FUNCTION, &v)) &&
      v < sizeof kTransfers / sizeof kTransfers[0] && kTransfers[v]) {
    // BT.2020's own transfer function needs no second name.
    if (!(out == "BT.2020" && std::strcmp(kTransfers[v], "BT.2020") == 0))
      out += (out.empty() ? "" : " ") + std::string(kTransfers[v]);
  }
  return out;
}

HRESULT ReadType(IMFStreamDescriptor* pSD, StreamInfo& s) {
  Com<IMFMediaTypeHandler> pHandler;
  HRESULT hr = pSD->GetMediaTypeHandler(pHandler.Receive());
  Com<IMFMediaType> pType;
  if (SUCCEEDED(hr)) hr = pHandler->GetCurrentMediaType(pType.Receive());
  if (FAILED(hr)) hr = pHandler->GetMediaTypeByIndex(0, pType.Receive());
  if (FAILED(hr)) return hr;
  // The results of the two reads below are not checked, so these initial values are what a type
  // without the attribute ends up with. Such a GUID matches no name and is shown in its braces
  // form.
  GUID major = GUID_NULL, subtype = GUID_NULL;
  pType->GetGUID(MF_MT_MAJOR_TYPE, &major);
  pType->GetGUID(MF_MT_SUBTYPE, &subtype);
  s.major = major == MFMediaType_Video   ? "video"
            : major == MFMediaType_Audio ? "audio"
                                         : GuidText(major);
  s.subtype = SubtypeName(subtype);
  // Scratch for the pairs below. Values are copied into s only after a successful read, so a
  // failed one leaves the defaults.
  UINT32 a = 0, b = 0;
  if (SUCCEEDED(MFGetAttributeSize(pType.get(), MF_MT_FRAME_SIZE, &a, &b))) {
    s.hasSize = true;
    s.width = a;
    s.height = b;
  }
  // A zero denominator counts as no rate, which is what keeps FrameRate from dividing by zero.
  if (SUCCEEDED(MFGetAttributeRatio(pType.get(), MF_MT_FRAME_RATE, &a, &b)) && b != 0) {
    s.hasRate = true;
    s.rateNum = a;
    s.rateDen = b;
  }
  if (SUCCEEDED(MFGetAttributeRatio(pType.get(), MF_MT_PIXEL_ASPECT_RATIO, &a, &b)) && b != 0) {
    s.hasAspect = true;
    s.aspectNum = a;
    s.aspectDen = b;
  }
  // The audio attributes are asked of every type, video included, where they come back as 0.
  // Describe and PrintJson look at them only for audio.
  s.samplesPerSecond = MFGetAttributeUINT32(pType.get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
  s.channels = MFGetAttributeUINT32(pType.get(), MF_MT_AUDIO_NUM_CHANNELS, 0);
  s.bits = MFGetAttributeUINT32(pType.get(), MF_MT_AUDIO_BITS_PER_SAMPLE, 0);
  GUID format = GUID_NULL;
  UINT32 size = 0;
  // The conditions build on each other: the format block is read as Vorbis only after the format
  // type says so, and the size is known to cover the fixed fields before anything is allocated.
  if (SUCCEEDED(pType->GetGUID(MF_MT_AM_FORMAT_TYPE, &format)) && format == kFormatVorbis &&
      SUCCEEDED(pType->GetBlobSize(MF_MT_USER_DATA, &size)) && size >= kVorbisPrefix) {
    std::vector<UINT8> block(size);
    // GetBlob writes the length it delivered back into size, so the minimum is checked again
    // before the fields are read.
    if (SUCCEEDED(pType->GetBlob(MF_MT_USER_DATA, block.data(), size, &size)) &&
        size >= kVorbisPrefix) {
      s.hasHeaders = true;
      // The sizes are the fourth to sixth fields, at bytes 12, 16 and 20. The last one ends at
      // byte 24, exactly the prefix whose presence was just checked.
      for (int i = 0; i < 3; ++i) s.headers[i] = LE32(block, 12 + 4 * i);
    }
  }
  if (SUCCEEDED(pType->GetUINT32(MF_MT_VIDEO_PROFILE, &s.profile))) s.hasProfile = true;
  s.colour = ColourWords(pType.get());
  // The pre-skip takes bytes 10 and 11, so the block must have at least 12.
  if (subtype == kSubtypeOpus && SUCCEEDED(pType->GetBlobSize(MF_MT_USER_DATA, &size)) &&
      size >= kOpusPreSkipAt + 2) {
    std::vector<UINT8> head(size);
    if (SUCCEEDED(pType->GetBlob(MF_MT_USER_DATA, head.data(), size, &size))) {
      s.hasPreSkip = true;
      // Low byte first: 38 01 is 0x0138, a pre-skip of 312.
      s.preSkip = head[kOpusPreSkipAt] | (head[kOpusPreSkipAt + 1] << 8);
    }
  }
  // Last, because the description is made from the fields set above.
  Describe(s);
  return S_OK;
}

// Sets what before a step that can fail, so that on failure it names the step for the caller's
// message. On success its text means nothing. A failure part way leaves listing partly filled, and
// Probe does not print it then.
HRESULT ReadListing(IMFMediaSource* pSource, Listing& listing, std::string& what) {
  what = "GetCharacteristics";
  HRESULT hr = pSource->GetCharacteristics(&listing.characteristics);
  if (FAILED(hr)) return hr;
  what = "CreatePresentationDescriptor";
  Com<IMFPresentationDescriptor> pPD;
  hr = pSource->CreatePresentationDescriptor(pPD.Receive());
  if (FAILED(hr)) return hr;
  // A failure here is not an error of the listing; it only records that the source does not say.
  listing.hasDuration = SUCCEEDED(pPD->GetUINT64(MF_PD_DURATION, &listing.duration));
  listing.hasSize = SUCCEEDED(pPD->GetUINT64(MF_PD_TOTAL_FILE_SIZE, &listing.size));
  DWORD count = 0;
  what = "GetStreamDescriptorCount";
  hr = pPD->GetStreamDescriptorCount(&count);
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < count; ++i) {
    StreamInfo s;
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    what = "GetStreamDescriptorByIndex";
    hr = pPD->GetStreamDescriptorByIndex(i, &selected, pSD.Receive());
    if (FAILED(hr)) return hr;
    s.selected = selected != FALSE;
    // The identifier is fetched before the type is read so that the failure text can name the
    // stream.
    pSD->GetStreamIdentifier(&s.id);
    what = Format("reading the media type of stream %lu", static_cast<unsigned long>(s.id));
    hr = ReadType(pSD.get(), s);
    if (FAILED(hr)) return hr;
    listing.streams.push_back(s);
  }
  return S_OK;
}

// Seekability is stated either way, while the other traits appear only when present: "seekable,
// pausable".
std::string CharacteristicsText(DWORD c) {
  std::string out = (c & MFMEDIASOURCE_CAN_SEEK) ? "seekable" : "not seekable";
  if (c & MFMEDIASOURCE_CAN_PAUSE) out += ", pausable";
  if (c & MFMEDIASOURCE_IS_LIVE) out += ", live";
  if (c & MFMEDIASOURCE_HAS_SLOW_SEEK) out += ", slow seek";
  return out;
}

// --- the play -------------------------------------------------------------------------

struct StreamPlay {
  size_t samples = 0;
  unsigned long long bytes = 0;
  bool hasTime = false;
  // The times of the first and the last sample in order of delivery, not the lowest and highest.
  // After a seek backwards last can be less than first. Valid only with hasTime.
  LONGLONG first = 0, last = 0;
  // Counts samples marked as clean points.
  size_t keyFrames = 0;
  bool ended = false;
  double ms = 0;  // its end of stream, or its last sample, since the play began
};

// Works in two passes, samples first and then ends of stream. A stream that had neither gets no
// entry, which is how the printers know it was not played. With several seeks the figures cover
// all the parts together.
std::map<DWORD, StreamPlay> Summarize(const RunResult& run) {
  std::map<DWORD, StreamPlay> out;
  for (const SampleRecord& s : run.samples) {
    StreamPlay& p = out[s.stream];
    ++p.samples;
    for (const auto& b : s.buffers) p.bytes += b.size;
    if (s.hasTime) {
      // Tested before hasTime is set below, so first is taken from the first sample that has a
      // time and then stays.
      if (!p.hasTime) p.first = s.time;
      p.last = s.time;
      p.hasTime = true;
    }
    if (s.cleanPoint) ++p.keyFrames;
    // s.event is the index of the event that brought the sample. The value is overwritten by each
    // sample, so the last one's time remains unless an end of stream replaces it.
    p.ms = run.events[s.event].ms;
  }
  for (const EventRecord& e : run.events) {
    if (e.fromSource || e.type != MEEndOfStream) continue;
    // Creates the entry if needed: a stream that ended without a sample is reported as played,
    // with 0 samples.
    StreamPlay& p = out[e.stream];
    p.ended = true;
    p.ms = e.ms;
  }
  return out;
}

// Rewrites one line of standard error while a long play runs, on a terminal.
class Progress {
 public:
  // TESSELPROBE_PROGRESS_AFTER_MS replaces the second (the tests show the
  // line without a play that must outlast it).
  explicit Progress(bool enabled) : m_enabled(enabled), m_t0(Clock::now()) {
    // An empty value is treated as unset. Text that is not a number is read by atof as 0, which
    // shows the line from the first update.
    const char* after = std::getenv("TESSELPROBE_PROGRESS_AFTER_MS");
    if (after && *after) m_afterMs = std::atof(after);
  }
  // Receives the whole run each time it is called, and so remembers how far it has counted.
  void Update(const RunResult& run) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - m_t0).count();
    // Runs before the early return below, so the byte count is already complete when the line
    // first appears. Each sample is visited once over the whole play, not once per update.
    for (; m_counted < run.samples.size(); ++m_counted)
      for (const auto& b : run.samples[m_counted].buffers) m_bytes += b.size;
    if (!m_enabled || ms < m_afterMs) return;
    // The carriage return without a newline makes each update overwrite the previous one. The
    // flush is needed because no line end follows.
    std::fprintf(stderr, "\rtesselprobe: %zu samples, %.1f MB, %.1f s ", run.samples.size(),
                 m_bytes / 1e6, ms / 1000);
    std::fflush(stderr);
    m_shown = true;
  }
  // Blanks the line with 60 spaces and goes back to its start. Nothing is written if no progress
  // was shown, so a redirected standard error stays free of control characters.
  void Clear() {
    if (!m_shown) return;
    std::fprintf(stderr, "\r%60s\r", "");
    std::fflush(stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool m_enabled;
  Clock::time_point m_t0;
  // The default is in place before the constructor's body runs, where the environment variable may
  // replace it.
  double m_afterMs = kProgressAfterMs;
  // Index of the first sample whose bytes are not yet in m_bytes.
  size_t m_counted = 0;
  unsigned long long m_bytes = 0;
  bool m_shown = false;
};

Options PlayOptions(const Config& config) {
  Options o;
  // One request at a time, to the stream furthest behind: the order of the
  // output then depends on the file alone, the same in every build.
  o.oneAtATime = config.depth == 0;
  o.depth = config.depth == 0 ? 1 : config.depth;
  o.selectAll = config.selectAll;
  o.select = config.select;
  // Digests are requested only for the mode that prints them, so the other modes do not ask for
  // hashing of every buffer.
  o.digest =
      config.mode == Mode::kFramemd5 ? testsupport::Digest::kMd5 : testsupport::Digest::kNone;
  // Without --seek the start carries no position, which is not the same request as a start at 0.
  o.start = config.seeks.empty() ? Action::Start() : Action::StartAt(config.seeks[0]);
  if (config.pauseAt >= 0) {
    // The pause comes as a pair: once the source confirms it, a start without a position follows.
    // If the source never reports the pause, the second step has nothing to set it off, a case
    // that Probe explains at the end.
    o.script.push_back({Trigger::Samples(config.pauseAt), Action::Pause()});
    o.script.push_back({Trigger::SourceEvent(MESourcePaused), Action::Start()});
  }
  // Begins at 1 because the first seek is already the start. With --seek 5 --seek 2 the play
  // starts at 50000000, and the end of that presentation triggers a start at 20000000.
  for (size_t k = 1; k < config.seeks.size(); ++k)
    o.script.push_back(
        {Trigger::SourceEvent(MEEndOfPresentation), Action::StartAt(config.seeks[k])});
  return o;
}

// The rate control is reached as a service of the source, not by asking the source for the
// interface directly. A source that lacks IMFGetService or the service fails here, and the status
// goes back to the caller.
HRESULT SetRate(IMFMediaSource* pSource, float rate) {
  Com<IMFGetService> pService;
  HRESULT hr = Com<IMFMediaSource>(pSource).As(pService);
  Com<IMFRateControl> pRate;
  if (SUCCEEDED(hr))
    hr = pService->GetService(MF_RATE_CONTROL_SERVICE, IID_IMFRateControl, pRate.ReceiveVoid());
  // FALSE asks for the rate without thinning, so the source is not told it may drop samples to
  // keep up.
  if (SUCCEEDED(hr)) hr = pRate->SetRate(FALSE, rate);
  return hr;
}

// --- output ----------------------------------------------------------------------------

std::string Flags(const SampleRecord& s) {
  // Letters are added in a fixed order, so a clean point after a gap is "KD". A sample without
  // flags gives "-", which keeps the column from being empty.
  std::string f;
  if (s.cleanPoint) f += 'K';
  if (s.discontinuity) f += 'D';
  if (s.preroll) f += 'P';
  return f.empty() ? "-" : f;
}

unsigned long long Bytes(const SampleRecord& s) {
  unsigned long long n = 0;
  for (const auto& b : s.buffers) n += b.size;
  return n;
}

void PrintSamples(const RunResult& run) {
  for (const SampleRecord& s : run.samples) {
    // Fields are separated by tabs, with "-" for a missing time or duration so that the number of
    // columns is constant. The temporary strings behind c_str() live until the printf call is
    // complete.
    std::printf("%lu\t%s\t%s\t%s\t%zu\t%llu\n", static_cast<unsigned long>(s.stream),
                s.hasTime ? Seconds(s.time).c_str() : "-",
                s.hasDuration ? Seconds(s.duration).c_str() : "-", Flags(s).c_str(),
                s.buffers.size(), Bytes(s));
  }
}

// A sample without buffers leaves no line. The digests are there because PlayOptions asks for MD5
// in this mode.
void PrintFramemd5(const RunResult& run) {
  for (const SampleRecord& s : run.samples) {
    // Made once per sample, since its buffers share one time. The time stays in raw 100 ns units,
    // unlike in --samples.
    const std::string time = s.hasTime ? Format("%lld", static_cast<long long>(s.time)) : "-";
    for (size_t i = 0; i < s.buffers.size(); ++i) {
      std::printf("%lu\t%s\t%d\t%zu\t%lu\t%s\n", static_cast<unsigned long>(s.stream), time.c_str(),
                  s.cleanPoint ? 1 : 0, i, static_cast<unsigned long>(s.buffers[i].size),
                  s.buffers[i].md5.c_str());
    }
  }
}

// Turns the event's value into text according to its variant type. A type not handled here is
// shown by its number and not dropped.
std::string EventValue(const RunResult& run, const EventRecord& e) {
  std::string v;
  switch (e.vt) {
    case VT_EMPTY:
      v = "-";
      break;
    case VT_I8:
      v = Format("%lld", static_cast<long long>(e.i8));
      break;
    case VT_R4:
    case VT_R8:
      v = Format("%g", e.real);
      break;
    case VT_LPWSTR:
      v = "\"" + e.text + "\"";
      break;
    case VT_UNKNOWN:
      // e.sample is an index into run.samples, negative when the event brought no sample. The
      // sample's details are then looked up there.
      if (e.sample >= 0) {
        const SampleRecord& s = run.samples[static_cast<size_t>(e.sample)];
        v = Format("sample %s s %s, %zu buffers, %llu bytes",
                   s.hasTime ? Seconds(s.time).c_str() : "-", Flags(s).c_str(), s.buffers.size(),
                   Bytes(s));
      } else if (e.type == MENewStream || e.type == MEUpdatedStream) {
        v = Format("stream %lu", static_cast<unsigned long>(e.valueId));
      } else {
        v = "object";
      }
      break;
    default:
      v = Format("VT %u", static_cast<unsigned>(e.vt));
  }
  // Added after whatever the value was, since the actual start is separate from it: an event with
  // no value gives "-, actual start 0" when the start is 0.
  if (e.hasActualStart) v += Format(", actual start %lld", static_cast<long long>(e.actualStart));
  return v;
}

void PrintEvents(const RunResult& run) {
  // Events are printed in the order of the record, with source and stream events interleaved and
  // the first column telling them apart.
  for (const EventRecord& e : run.events) {
    const char* const name = EventName(e.type);
    std::printf("%s\t%s\t%s\t%s\n",
                e.fromSource ? "source"
                             : Format("stream %lu", static_cast<unsigned long>(e.stream)).c_str(),
                name ? name : Format("event %lu", static_cast<unsigned long>(e.type)).c_str(),
                HresultText(e.status).c_str(), EventValue(run, e).c_str());
  }
}

void PrintListing(const Config& config, const Listing& listing) {
  std::printf("file      %s\n", config.file.c_str());
  std::printf("duration  %s\n",
              listing.hasDuration
                  ? (Seconds(static_cast<LONGLONG>(listing.duration)) + " s").c_str()
                  : "unknown");
  std::printf("size      %s\n",
              listing.hasSize
                  ? Format("%llu bytes", static_cast<unsigned long long>(listing.size)).c_str()
                  : "unknown");
  std::printf("source    %s\n", CharacteristicsText(listing.characteristics).c_str());
  for (const StreamInfo& s : listing.streams) {
    // The identifier is padded to 3 characters and the selection to 14, so the descriptions line
    // up.
    std::printf("stream %-3lu%-14s%s\n", static_cast<unsigned long>(s.id),
                s.selected ? "selected" : "not selected", s.description.c_str());
  }
}

std::string EndText(const RunResult& run) {
  std::string text = RunResult::EndName(run.end);
  // Only these two ends carry a status worth showing; for the others run.hr is left out.
  if (run.end == RunResult::End::kError || run.end == RunResult::End::kFailed)
    text += ", " + HresultText(run.hr);
  return text;
}

void PrintSummary(const Listing& listing, const RunResult& run, double ms) {
  const std::map<DWORD, StreamPlay> plays = Summarize(run);
  std::printf("play      %s, %.0f ms\n", EndText(run).c_str(), ms);
  // Goes through the listing and not through the map, so each offered stream gets a line, in the
  // listing's order, whether it was played or not.
  for (const StreamInfo& s : listing.streams) {
    const auto it = plays.find(s.id);
    if (it == plays.end()) {
      std::printf("stream %-3lunot played\n", static_cast<unsigned long>(s.id));
      continue;
    }
    const StreamPlay& p = it->second;
    const std::string span =
        p.hasTime ? Seconds(p.first) + " s to " + Seconds(p.last) + " s" : std::string("no times");
    std::printf("stream %-3lu%zu samples, %llu bytes, %s, %zu key frames, %.0f ms%s\n",
                static_cast<unsigned long>(s.id), p.samples, p.bytes, span.c_str(), p.keyFrames,
                p.ms, p.ended ? "" : ", no end of stream");
  }
}

// Collects the whole object in one string and writes it at the end. Times and durations are
// integers of 100 ns here, not the seconds of the listing. A missing duration or size is null,
// while a missing detail of a stream leaves its key out.
void PrintJson(const Config& config, const probe::Opened& opened, const Listing& listing,
               const RunResult& run, double ms) {
  const std::map<DWORD, StreamPlay> plays = Summarize(run);
  std::string j = "{\n";
  j += "  \"file\": " + Json(config.file) + ",\n";
  j += "  \"module\": " + Json(opened.module) + ",\n";
  j += "  \"opened_by\": " + Json(opened.how) + ",\n";
  j += "  \"duration\": " +
       (listing.hasDuration ? Format("%llu", static_cast<unsigned long long>(listing.duration))
                            : std::string("null")) +
       ",\n";
  j += "  \"file_size\": " +
       (listing.hasSize ? Format("%llu", static_cast<unsigned long long>(listing.size))
                        : std::string("null")) +
       ",\n";
  const DWORD c = listing.characteristics;
  j += Format(
      "  \"characteristics\": {\"seekable\": %s, \"pausable\": %s, \"live\": %s, \"slow_seek\": "
      "%s},\n",
      (c & MFMEDIASOURCE_CAN_SEEK) ? "true" : "false",
      (c & MFMEDIASOURCE_CAN_PAUSE) ? "true" : "false",
      (c & MFMEDIASOURCE_IS_LIVE) ? "true" : "false",
      (c & MFMEDIASOURCE_HAS_SLOW_SEEK) ? "true" : "false");
  j += "  \"streams\": [";
  for (size_t i = 0; i < listing.streams.size(); ++i) {
    const StreamInfo& s = listing.streams[i];
    // The separator goes before an element, not after it, so no comma follows the last stream.
    j += i ? ",\n" : "\n";
    j += Format("    {\"id\": %lu, \"selected\": %s, \"major\": ", static_cast<unsigned long>(s.id),
                s.selected ? "true" : "false");
    j += Json(s.major) + ", \"subtype\": " + Json(s.subtype);
    if (s.major == "video") {
      if (s.hasSize)
        j += Format(", \"width\": %lu, \"height\": %lu", static_cast<unsigned long>(s.width),
                    static_cast<unsigned long>(s.height));
      if (s.hasRate)
        j += Format(", \"frame_rate\": [%lu, %lu]", static_cast<unsigned long>(s.rateNum),
                    static_cast<unsigned long>(s.rateDen));
      if (s.hasAspect)
        j += Format(", \"pixel_aspect\": [%lu, %lu]", static_cast<unsigned long>(s.aspectNum),
                    static_cast<unsigned long>(s.aspectDen));
    } else if (s.major == "audio") {
      j += Format(", \"samples_per_second\": %lu, \"channels\": %lu",
                  static_cast<unsigned long>(s.samplesPerSecond),
                  static_cast<unsigned long>(s.channels));
      if (s.bits) j += Format(", \"bits_per_sample\": %lu", static_cast<unsigned long>(s.bits));
      if (s.hasHeaders)
        j += Format(", \"headers\": [%lu, %lu, %lu]", static_cast<unsigned long>(s.headers[0]),
                    static_cast<unsigned long>(s.headers[1]),
                    static_cast<unsigned long>(s.headers[2]));
    }
    j += ", \"description\": " + Json(s.description);
    const auto it = plays.find(s.id);
    // This branch closes the stream's object itself, since it skips the code below that normally
    // does so.
    if (it == plays.end()) {
      j += ", \"play\": null}";
      continue;
    }
    const StreamPlay& p = it->second;
    j += Format(", \"play\": {\"samples\": %zu, \"bytes\": %llu, ", p.samples, p.bytes);
    j += p.hasTime ? Format("\"first\": %lld, \"last\": %lld, ", static_cast<long long>(p.first),
                            static_cast<long long>(p.last))
                   : std::string("\"first\": null, \"last\": null, ");
    // The two closing braces end the play and then the stream around it.
    j += Format("\"key_frames\": %zu, \"end_of_stream\": %s, \"ms\": %.1f}}", p.keyFrames,
                p.ended ? "true" : "false", p.ms);
  }
  j += "\n  ],\n";
  // The play of the presentation as a whole, beside the streams' own. Its status is added only for
  // an end by error or failure.
  j += "  \"play\": {\"end\": " + Json(RunResult::EndName(run.end));
  if (run.end == RunResult::End::kError || run.end == RunResult::End::kFailed)
    j += Format(", \"hr\": \"0x%08lx\"", static_cast<unsigned long>(static_cast<uint32_t>(run.hr)));
  j += Format(", \"samples\": %zu, \"ms\": %.1f}\n}\n", run.samples.size(), ms);
  // fputs and not printf, because the text may hold a percent sign from a file name.
  std::fputs(j.c_str(), stdout);
}

// The last MEError of the run, which ended it.
const EventRecord* LastError(const RunResult& run) {
  // Walks backwards; testing before the decrement lets the unsigned index stop at 0 without
  // wrapping. The pointer leads into run.events, so it is valid only as long as run is.
  for (size_t i = run.events.size(); i-- > 0;)
    if (run.events[i].type == MEError) return &run.events[i];
  return nullptr;
}

// Opens the source, reads what it offers, plays it and prints according to the mode. The result is
// the exit status: 0 when the play ended with the end of the presentation, 1 for anything else.
int Probe(const Config& config) {
  probe::Opened opened;
  HRESULT hr = S_OK;
  if (config.dll.empty()) {
    hr = probe::OpenDefault(config.file, config.mime, opened);
  } else if (config.mime.empty()) {
    hr = probe::OpenWithModule(config.dll, config.file, opened);
  } else {
    // The conflict is reported the way a failed open is, through the same fields, so that one
    // check below covers the three branches.
    opened.failed = "--mime (the handler of --dll goes by the bytes alone)";
    hr = E_INVALIDARG;
  }
  if (FAILED(hr)) return Fail(config, opened.failed, hr);

  Listing listing;
  std::string what;
  hr = ReadListing(opened.source.get(), listing, what);
  if (FAILED(hr)) {
    // No driver exists yet to end the source, so it is shut down here. The same holds for a failed
    // rate below.
    opened.source->Shutdown();
    return Fail(config, what, hr);
  }
  // Done before the driver is made, so the rate is in force when the play starts.
  if (config.hasRate) {
    hr = SetRate(opened.source.get(), config.rate);
    if (FAILED(hr)) {
      opened.source->Shutdown();
      return Fail(config, Format("setting the rate %g", config.rate), hr);
    }
  }
  if (config.mode == Mode::kListing) {
    PrintListing(config, listing);
    // The listing goes out before the play begins, so it can be read during a long play and is not
    // lost if the play fails.
    std::fflush(stdout);
  }

  Options options = PlayOptions(config);
  // Declared before the driver because the callback refers to it; being destroyed in reverse
  // order, the driver is gone first.
  Progress progress(probe::StderrIsTerminal());
  options.progress = [&progress](const RunResult& run) { progress.Update(run); };
  // Taken after opening and listing, so the reported time leaves those out. It does include Finish
  // and the wait that follows.
  const auto t0 = std::chrono::steady_clock::now();
  PipelineDriver driver(opened.source.get(), options);
  // The source is handed to the driver above. Dropping this reference keeps Probe from holding the
  // source alive beyond the driver's use of it. opened itself is still needed for the module and
  // for the JSON.
  opened.source.Reset();
  const RunResult run = driver.Run();
  driver.Finish();
  probe::WaitForModuleIdle(opened.module, 2000);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Before any result is printed, or the first line of it would land on the progress text when
  // both go to the same terminal.
  progress.Clear();

  switch (config.mode) {
    case Mode::kListing:
      PrintSummary(listing, run, ms);
      break;
    case Mode::kSamples:
      PrintSamples(run);
      break;
    case Mode::kFramemd5:
      PrintFramemd5(run);
      break;
    case Mode::kEvents:
      PrintEvents(run);
      break;
    case Mode::kJson:
      PrintJson(config, opened, listing, run, ms);
      break;
  }
  // Pushes the results out ahead of the messages on standard error below, so the two appear in
  // order when they share a destination.
  std::fflush(stdout);

  switch (run.end) {
    case RunResult::End::kEndOfPresentation:
      return 0;
    case RunResult::End::kError: {
      // The error's text is in the event record, while its status is in run.hr. With no such event
      // the text is printed as empty.
      const EventRecord* const pError = LastError(run);
      std::fprintf(stderr, "tesselprobe: %s: MEError \"%s\": %s\n", config.file.c_str(),
                   pError ? pError->text.c_str() : "", HresultText(run.hr).c_str());
      return 1;
    }
    case RunResult::End::kFailed: {
      // The actions taken tell how far the play got: with none recorded, the failure came before
      // the start was tried.
      return Fail(config, run.actions.empty() ? "preparing the play" : "Start", run.hr);
    }
    default:
      // A pause after more samples than the file has never comes: the end
      // of the presentation came first and nothing followed.
      if (run.end == RunResult::End::kIdle && config.pauseAt >= 0 &&
          run.Count(MEEndOfPresentation) > 0 && run.Count(MESourcePaused) == 0) {
        std::fprintf(stderr,
                     "tesselprobe: %s: the presentation ended before sample %d (--pause-at)\n",
                     config.file.c_str(), config.pauseAt);
        return 1;
      }
      std::fprintf(stderr, "tesselprobe: %s: the play ended by %s\n", config.file.c_str(),
                   RunResult::EndName(run.end).c_str());
      return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first so that it is in effect for the usage text as well.
  probe::BinaryOutput();
  Config config;
  // The arguments come from the platform layer and not straight from argv. They are checked before
  // COM or Media Foundation is started, so a mistake needs no cleanup.
  const std::string problem = Parse(probe::Arguments(argc, argv), config);
  if (problem == "help") {
    // Usage that was asked for is a result: standard output and status 0. After a mistake it goes
    // to standard error instead.
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "tesselprobe: %s\n%s", problem.c_str(), kUsage);
    // 2 marks a bad command line, distinct from the 1 of a file that failed to open or play.
    return 2;
  }
  // An S_FALSE, given when COM is already initialized on the thread, passes as success and still
  // has to be balanced by CoUninitialize.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return Fail(config, "CoInitializeEx", hr);
  hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
  if (FAILED(hr)) {
    // Only COM is undone here, since a failed MFStartup needs no MFShutdown.
    CoUninitialize();
    return Fail(config, "MFStartup", hr);
  }
  // Kept in a function of its own so that its interface pointers and its driver are destroyed on
  // return, before Media Foundation and COM are shut down. Releasing them after that would be too
  // late. The shutdown then runs in the reverse order of the startup.
  const int rc = Probe(config);
  MFShutdown();
  CoUninitialize();
  return rc;
}
