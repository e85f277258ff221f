// An IMkvReader over a whole local file, for the command-line tools and the
// corpus tests. Reads go through one block buffer, because the parser asks for
// most bytes one at a time.
#ifndef TOOLS_FILEREADER_HPP
#define TOOLS_FILEREADER_HPP

#include <fstream>
#include <string>
#include <vector>

#include "mkvparser/mkvparser.hpp"

namespace tools {

class FileReader : public mkvparser::IMkvReader {
 public:
  FileReader() = default;
  // False when the file cannot be opened or sized.
  bool Open(const std::string& path);

  int Read(long long pos, int32_t len, unsigned char* buf) override;
  int Length(long long* total, long long* available) override;

  long long size() const { return m_size; }

 private:
  int Fill(long long pos);

  std::ifstream m_file;
  long long m_size = -1;
  std::vector<unsigned char> m_block;
  long long m_blockPos = -1;
};

}  // namespace tools

#endif  // TOOLS_FILEREADER_HPP
