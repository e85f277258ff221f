// mkvdump: prints what the parser knows of a WebM/Matroska file.
#include <cstdio>
#include <cstring>
#include <string>

#include "filereader.hpp"
#include "mkvparser/mkvparser.hpp"

namespace {

const char* StatusName(long long status) {
  switch (status) {
    case mkvparser::E_PARSE_FAILED:
      return "failed";
    case mkvparser::E_BAD_FORMAT:
      return "bad format";
    case mkvparser::E_BUFFER_NOT_FULL:
      return "buffer not full";
    default:
      return "reader failure";
  }
}

// One line, so that scripts can tell a bad file from a good one by the exit
// code and a person can tell why from the message.
int Fail(const char* path, const char* what, long long status, long long pos) {
  std::fprintf(stderr, "mkvdump: %s: %s: %s (status %lld) at position %lld\n", path, what,
               StatusName(status), status, pos);
  return 1;
}

int Truncated(const char* path, const char* what, long long needed, long long size) {
  std::fprintf(stderr,
               "mkvdump: %s: %s: truncated (needs bytes up to position %lld, the file has "
               "%lld)\n",
               path, what, needed, size);
  return 1;
}

int Usage() {
  std::fprintf(stderr, "usage: mkvdump FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') return Usage();
  const char* const path = argv[1];

  tools::FileReader reader;
  if (!reader.Open(path)) {
    std::fprintf(stderr, "mkvdump: %s: cannot open the file\n", path);
    return 1;
  }

  mkvparser::EBMLHeader header;
  long long pos = 0;
  const long long status = header.Parse(&reader, pos);
  if (status < 0) return Fail(path, "EBML header", status, pos);
  if (status > 0) return Truncated(path, "EBML header", status, reader.size());

  std::printf("file: %s (%lld bytes)\n", path, reader.size());
  std::printf("EBML header: ends at %lld\n", pos);
  std::printf("  version: %lld\n", header.m_version);
  std::printf("  read version: %lld\n", header.m_readVersion);
  std::printf("  max id length: %lld\n", header.m_maxIdLength);
  std::printf("  max size length: %lld\n", header.m_maxSizeLength);
  std::printf("  doc type: %s\n", header.m_docType ? header.m_docType : "(none)");
  std::printf("  doc type version: %lld\n", header.m_docTypeVersion);
  std::printf("  doc type read version: %lld\n", header.m_docTypeReadVersion);
  return 0;
}
