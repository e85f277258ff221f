/*
 * Serves byte ranges of a local file out of one cached 64 KiB block. Open measures the file, Read
 * copies out of the block in as many steps as the range needs, and Fill replaces the block when
 * the position leaves it. Open must succeed first: until then m_size is -1 and Length reports
 * failure.
 */
#include "filereader.hpp"

#include <cstring>

namespace tools {

namespace {
const long long kBlockSize = 1 << 16;
}

bool FileReader::Open(const std::string& path) {
  m_file.open(path, std::ios::binary);
  if (!m_file) return false;
  m_file.seekg(0, std::ios::end);
  const std::streamoff end = m_file.tellg();
  if (end < 0) return false;
  m_size = static_cast<long long>(end);
  return true;
}

int FileReader::Fill(long long pos) {
  // Blocks start at multiples of 65536: position 70000 lies in the block at 65536, at offset 4464.
  const long long blockPos = pos - pos % kBlockSize;
  if (blockPos == m_blockPos) return 0;
  long long n = m_size - blockPos;
  if (n > kBlockSize) n = kBlockSize;
  m_block.resize(static_cast<size_t>(n));
  // Error bits left by an earlier short read would make seekg fail.
  m_file.clear();
  m_file.seekg(static_cast<std::streamoff>(blockPos));
  m_file.read(reinterpret_cast<char*>(m_block.data()), static_cast<std::streamsize>(n));
  if (m_file.gcount() != static_cast<std::streamsize>(n)) {
    // The old contents are already overwritten, so the block must not be taken for a valid one
    // later.
    m_blockPos = -1;
    return -1;
  }
  m_blockPos = blockPos;
  return 0;
}

int FileReader::Read(long long pos, int32_t len, unsigned char* buf) {
  if (pos < 0 || len < 0 || buf == nullptr) return -1;
  // Written as a subtraction because pos + len could overflow for a huge pos.
  if (len > m_size - pos) return mkvparser::E_BUFFER_NOT_FULL;
  while (len > 0) {
    if (Fill(pos) < 0) return -1;
    const long long offset = pos - m_blockPos;
    long long n = static_cast<long long>(m_block.size()) - offset;
    if (n > len) n = len;
    std::memcpy(buf, m_block.data() + offset, static_cast<size_t>(n));
    buf += n;
    pos += n;
    len -= static_cast<int32_t>(n);
  }
  return 0;
}

int FileReader::Length(long long* total, long long* available) {
  if (m_size < 0) return -1;
  if (total != nullptr) *total = m_size;
  if (available != nullptr) *available = m_size;
  return 0;
}

}  // namespace tools
