// A folder of a test's own, with its files read and written whole; removed
// with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/Platform.h"

// Each object makes its own folder under the system's temporary directory, named with a random
// number, and removes it with everything in it when destroyed; copying is deleted so no second
// object removes the same folder.
class TemporaryFolder {
 public:
  TemporaryFolder()
      : path_(std::filesystem::temp_directory_path() /
              ("zentrak-test-" + std::to_string(RandomNumber()))) {
    std::filesystem::create_directory(path_);
  }
  ~TemporaryFolder() { std::filesystem::remove_all(path_); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  std::string Path() const { return path_.string(); }
  std::string PathOf(const std::string& name) const {
    return (path_ / name).string();
  }

  // A file that is missing or unreadable reads as an empty string.
  std::string Contents(const std::string& name) const {
    std::ifstream file(path_ / name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  void Write(const std::string& name, const std::string& bytes) const {
    // Replaces the file's whole contents, byte for byte.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

  void Remove(const std::string& name) const {
    std::filesystem::remove(path_ / name);
  }

 private:
  std::filesystem::path path_;
};
