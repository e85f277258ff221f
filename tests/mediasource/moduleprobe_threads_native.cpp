// Threads as Linux lists them: one directory per thread in /proc/self/task.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/mediasource/moduleprobe.hpp"

namespace probe {

namespace {

// The ids come back in ascending order because set_difference in After needs both of its ranges
// sorted; a directory that cannot be opened gives an empty list.
std::vector<uint64_t> ThreadIds() {
  std::vector<uint64_t> ids;
  DIR* const dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (const dirent* e = readdir(dir)) {
    // Skips "." and "..", on which stoull would throw.
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.push_back(std::stoull(e->d_name));
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

ThreadWatch::~ThreadWatch() = default;

void ThreadWatch::Before() {
  m_before = ThreadIds();
}

void ThreadWatch::After() {
  std::vector<uint64_t> now = ThreadIds(), added;
  std::set_difference(now.begin(), now.end(), m_before.begin(), m_before.end(),
                      std::back_inserter(added));
  m_appeared = static_cast<int>(added.size());
  // With two new threads nothing tells which is meant, so no id is kept and Ended returns false at
  // once.
  if (added.size() == 1) m_id = added[0];
}

bool ThreadWatch::Ended(DWORD ms) {
  if (m_appeared != 1) return false;
  const std::string path = "/proc/self/task/" + std::to_string(m_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  struct stat st;
  // The directory disappears with its thread, so a failing stat counts as the end.
  while (stat(path.c_str(), &st) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace probe
