#include "zorvane_base/file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"

namespace zorvane_base {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string, FileError> read_whole_file(const std::filesystem::path& path, const ReadOptions& options) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. O_NOCTTY: a terminal named here must not become ours.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW);
  const Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return unexpected(file_error::Os{path.string(), errno});
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return unexpected(file_error::Os{path.string(), errno});
  // A directory reads as the operating system reports it elsewhere.
  if (S_ISDIR(st.st_mode)) return unexpected(file_error::Os{path.string(), EISDIR});
  if (!S_ISREG(st.st_mode)) return unexpected(file_error::NotRegularFile{path.string()});
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > options.max_bytes) return unexpected(file_error::TooLarge{path.string(), options.max_bytes});

  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  // The size seen by fstat is a hint only: the file may grow while it is
  // read (or report 0, as kernel files do), so the limit holds per byte.
  char buf[1 << 16];
  // A file of hundreds of megabytes takes a good part of a second: the
  // caller's interrupt poll is answered between reads.
  InterruptPoller interrupts;
  for (;;) {
    interrupts.tick();
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(file_error::Os{path.string(), errno});
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > options.max_bytes)
      return unexpected(file_error::TooLarge{path.string(), options.max_bytes});
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void, FileError> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto fail = [&](int err) -> Result<void, FileError> { return unexpected(file_error::Os{path.string(), err}); };
  // A short name of its own in the target's folder (rename only replaces
  // within one file system); the counter and the process id keep two
  // writers apart, O_EXCL refuses anything already there.
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / cat(".zorvane-", ::getpid(), "-", counter.fetch_add(1), ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST);
  const auto discard = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(err);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only when the file is closed.
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return discard(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(errno);
  return {};
}

std::optional<std::filesystem::path> missing_folder(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  // ENOENT only: a part of the way that is a file (ENOTDIR) or cannot be
  // searched is left to the write, whose system text says so.
  const auto absent = [](const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) != 0 && errno == ENOENT;
  };
  fs::path folder = path.parent_path();
  if (folder.empty() || !absent(folder)) return std::nullopt;
  // Up while the folder above is missing too (a root is always there).
  for (fs::path above = folder.parent_path(); !above.empty() && above != folder && absent(above);
       above = folder.parent_path())
    folder = above;
  return folder;
}

std::optional<std::string> missing_folder_refusal(const std::filesystem::path& path) {
  const auto missing = missing_folder(path);
  if (!missing) return std::nullopt;
  return cat(utf8_lossy(path.native()), ": folder `", utf8_lossy(missing->native()), "` does not exist");
}

std::string os_error_text(int err) { return cat(std::strerror(err), " (os error ", err, ")"); }

}  // namespace zorvane_base
