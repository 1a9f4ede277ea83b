// Whole-file reads refuse, at once and with a text naming the file, what
// must not be read whole: FIFOs and devices (which block or never end),
// files over the size limit (checked before reading, and again while
// reading, since kernel files report no size), and links where the caller
// forbids them. Whole-file writes replace a file only once the new content
// is complete.

#include "zorvane_base/file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace zorvane_base {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, RefusesWhatItMustNotRead) {
  zorvane_test::TempDir dir;
  const fs::path ten = dir.write("ten.txt", "0123456789");
  fs::create_symlink(ten, dir.path() / "link.txt");
  const fs::path fifo = dir.fifo("pipe");
  struct Case {
    std::string_view name;
    fs::path path;
    ReadOptions options;
    std::string message;  // empty: the read succeeds
  };
  const std::string p = dir.path().string();
  const Case cases[] = {
      {"regular file", ten, {}, ""},
      {"exactly at the limit", ten, {.max_bytes = 10}, ""},
      {"over the limit", ten, {.max_bytes = 9}, "failed to read `" + p + "/ten.txt`: larger than 9 bytes"},
      {"link followed", dir.path() / "link.txt", {}, ""},
      {"link refused", dir.path() / "link.txt", {.follow_links = false},
       "failed to read `" + p + "/link.txt`: Too many levels of symbolic links (os error 40)"},
      {"missing", dir.path() / "none", {}, "failed to read `" + p + "/none`: No such file or directory (os error 2)"},
      {"directory", dir.path(), {}, "failed to read `" + p + "`: Is a directory (os error 21)"},
      {"FIFO without a writer", fifo, {}, "failed to read `" + p + "/pipe`: not a regular file"},
      {"endless device", "/dev/zero", {}, "failed to read `/dev/zero`: not a regular file"},
      {"sparse file over the default limit", dir.sparse("huge.bin", kMaxFileBytes + 1), {},
       "failed to read `" + p + "/huge.bin`: larger than 1073741824 bytes"},
      // Kernel files report size 0: the limit must hold while reading.
      {"kernel file over the limit", "/proc/self/status", {.max_bytes = 16},
       "failed to read `/proc/self/status`: larger than 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_whole_file(c.path, c.options);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, "0123456789");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  auto status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

// Only the file itself is left behind, whatever happened.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteWholeFile, CreatesReplacesAndReportsTheSystemsError) {
  zorvane_test::TempDir dir;
  const fs::path file = dir.path() / "out.csv";
  ASSERT_TRUE(write_whole_file(file, "first").has_value());
  ASSERT_TRUE(write_whole_file(file, "second, longer").has_value());
  EXPECT_EQ(*read_whole_file(file), "second, longer");
  ASSERT_TRUE(write_whole_file(file, "").has_value());
  EXPECT_EQ(*read_whole_file(file), "");

  struct Case {
    std::string_view name;
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {"missing folder", dir.path() / "none" / "out.csv", "No such file or directory (os error 2)"},
      {"a folder in the way", dir.path(), "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_whole_file(c.path, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path(), c.path.string());
    EXPECT_EQ(r.error().reason(), c.reason);
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.csv"});
}

// The folder a writer names when it refuses to make one: the outermost
// that is missing, where the mistyped part of the path begins.
TEST(MissingFolder, NamesTheOutermostMissingFolder) {
  zorvane_test::TempDir dir;
  const fs::path file = dir.write("a.txt", "x");
  struct Case {
    std::string_view name;
    fs::path path;
    std::optional<fs::path> missing;
  };
  const Case cases[] = {
      {"folder there", dir.path() / "out.csv", std::nullopt},
      {"bare file name", "out.csv", std::nullopt},
      {"one folder missing", dir.path() / "typo" / "out.csv", dir.path() / "typo"},
      {"several missing", dir.path() / "typo" / "a" / "b" / "out.csv", dir.path() / "typo"},
      {"relative", "zv-no-such-folder/a/out.csv", fs::path("zv-no-such-folder")},
      // A file where a folder should be is no missing folder: the write
      // says "Not a directory".
      {"a file in the way", file / "out.csv", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missing_folder(c.path), c.missing);
  }
}

// A write cut short (here by the file-size limit, as a full disk would)
// keeps the good file that was there and leaves no partial one.
TEST(WriteWholeFile, AFailedWriteKeepsTheOldFile) {
  zorvane_test::TempDir dir;
  const fs::path file = dir.write("good.json", "{\"good\": true}");
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_whole_file(file, std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().reason(), "File too large (os error 27)");
  EXPECT_EQ(*read_whole_file(file), "{\"good\": true}");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"good.json"});
}

TEST(FileErrorText, ReasonAndDebug) {
  const FileError os = file_error::Os{"a.stl", 2};
  EXPECT_EQ(os.reason(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.debug(), "Os { path: \"a.stl\", code: 2 }");
  const FileError pipe = file_error::NotRegularFile{"p"};
  EXPECT_EQ(pipe.debug(), "NotRegularFile(\"p\")");
  const FileError big = file_error::TooLarge{"b", 5};
  EXPECT_EQ(big.debug(), "TooLarge { path: \"b\", limit: 5 }");
  EXPECT_EQ(big.path(), "b");
}

}  // namespace
}  // namespace zorvane_base
