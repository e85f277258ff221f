// The real-muxer corpus as the C++ tests see it: the files listed in the
// generator's MANIFEST (in the folder named by TESSEL_CORPUS), each with its
// tags and the oracle's listings beside it.
#ifndef TESTS_SUPPORT_CORPUS_HPP
#define TESTS_SUPPORT_CORPUS_HPP

#include <set>
#include <string>
#include <vector>

namespace testsupport {

struct CorpusFile {
  std::string name;  // file name, e.g. ffmpeg-cues-end.webm
  std::string path;  // full path
  std::set<std::string> tags;

  bool Has(const std::string& tag) const { return tags.count(tag) != 0; }
  // The value of a "key=value" tag, or "" when absent.
  std::string Tag(const std::string& key) const;
};

// The folder of the corpus; fails the calling test when it is not set.
std::string CorpusDir();

// Every good file of the corpus. A missing or empty manifest is a test
// failure, not an empty list: a corpus test must never pass on no files.
std::vector<CorpusFile> CorpusFiles();

// The lines of a file beside the corpus file (NAME.expect, NAME.tracks).
std::vector<std::string> ReadLines(const std::string& path);

// A file's whole content.
std::vector<unsigned char> ReadFileBytes(const std::string& path);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_CORPUS_HPP
