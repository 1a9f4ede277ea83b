#pragma once
// A fresh directory per test, removed afterwards, and the hostile files the
// readers must refuse without blocking or filling memory: a FIFO nobody
// writes to, and a sparse file larger than a limit (it takes no disk).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvane_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorvane_test_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path write(const std::string& rel, std::string_view bytes) const {
    const std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  // A FIFO: opening it for reading would wait for a writer, reading it
  // would wait for data.
  std::filesystem::path fifo(const std::string& rel) const {
    const std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    return p;
  }

  // A file of `size` bytes that occupies no disk blocks.
  std::filesystem::path sparse(const std::string& rel, std::uint64_t size) const {
    const std::filesystem::path p = write(rel, "");
    std::filesystem::resize_file(p, size);
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace zorvane_test
