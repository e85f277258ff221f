/*
 * Turns the corpus manifest into a list of files for the tests to run on. CorpusFiles asks
 * CorpusDir for the folder, reads MANIFEST through ReadLines and splits each entry into a name and
 * tags. An unset folder or an empty list is recorded as a test failure, while the two file readers
 * simply return nothing for a file they can't open.
 */
#include "corpus.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

std::string CorpusFile::Tag(const std::string& key) const {
  // The "=" is part of the comparison, so the key "a" doesn't match a tag "ab=1".
  const std::string prefix = key + "=";
  for (const std::string& t : tags)
    if (t.compare(0, prefix.size(), prefix) == 0) return t.substr(prefix.size());
  return "";
}

std::string CorpusDir() {
  const char* dir = std::getenv("TESSEL_CORPUS");
  if (dir == nullptr || *dir == '\0') {
    ADD_FAILURE() << "TESSEL_CORPUS is not set: run the tests through CTest";
    return "";
  }
  return dir;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Files with CRLF line ends would otherwise keep the "\r" in the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<unsigned char> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

std::vector<CorpusFile> CorpusFiles() {
  std::vector<CorpusFile> files;
  const std::string dir = CorpusDir();
  if (dir.empty()) return files;

  for (const std::string& line : ReadLines(dir + "/MANIFEST")) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    CorpusFile f;
    std::string tags;
    // An entry is the name, a tab and tags separated by commas. Without a tab the whole line is
    // the name and the tags stay empty.
    std::getline(fields, f.name, '\t');
    std::getline(fields, tags);
    f.path = dir + "/" + f.name;
    std::istringstream tagList(tags);
    std::string tag;
    while (std::getline(tagList, tag, ','))
      if (!tag.empty()) f.tags.insert(tag);
    files.push_back(f);
  }
  if (files.empty()) ADD_FAILURE() << "no corpus files listed in " << dir << "/MANIFEST";
  return files;
}

}  // namespace testsupport
