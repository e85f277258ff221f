// Writes the module target's seeds: every file of a folder (the corpus) with
// every seed script appended, the file cut so that the input fits max_len.
//
//   fuzz_module_seeds OUT_DIR CORPUS_DIR MAX_LEN
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/module_seeds.hpp"
#include "fuzz/module_target.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fuzz_module_seeds OUT_DIR CORPUS_DIR MAX_LEN\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path out = argv[1];
  // Text that is not a number reads as 0, which leaves no room for file bytes.
  const size_t maxLen = std::strtoul(argv[3], nullptr, 10);
  fs::create_directories(out);
  int written = 0;
  for (const auto& entry : fs::directory_iterator(argv[2])) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".webm" && ext != ".mkv") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    for (const fuzz::NamedScript& s : fuzz::SeedScripts()) {
      std::vector<uint8_t> head(file);
      // The script and the two closing bytes must survive whole, so only the file is cut: with
      // MAX_LEN 4096 and a 10-byte script, 4084 bytes of it remain. The comparison comes first
      // because the unsigned subtraction would wrap for a small MAX_LEN.
      const size_t room = maxLen > s.bytes.size() + 2 ? maxLen - s.bytes.size() - 2 : 0;
      if (head.size() > room) head.resize(room);
      const std::vector<uint8_t> input = fuzz::ModuleInput(head, s.bytes);
      std::ofstream o(out / (entry.path().filename().string() + "." + s.name), std::ios::binary);
      o.write(reinterpret_cast<const char*>(input.data()),
              static_cast<std::streamsize>(input.size()));
      // One test covers a failed open as well as a failed write, since either leaves the stream in
      // a failed state.
      if (!o) {
        std::fprintf(stderr, "fuzz_module_seeds: cannot write into %s\n", argv[1]);
        return 1;
      }
      ++written;
    }
  }
  std::printf("%d seeds\n", written);
  // A folder without .webm or .mkv files counts as a failure.
  return written > 0 ? 0 : 1;
}
