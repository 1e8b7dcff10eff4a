// A temporary directory for one test, removed with everything in it when the test ends. Unique per
// process and per instance, so ctest's parallel test processes never share one.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace vizodozav::test_support {

class TempDir {
 public:
  // Where the directory lives: the system's temporary directory, or memory (/dev/shm when it is a
  // writable directory) for tests that sync files hundreds of times and test ordering, not media.
  enum class Place { Default, Memory };

  explicit TempDir(Place place = Place::Default) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (place == Place::Memory && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    dir_ = base / ("vz_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have made the directory read-only to provoke a failure.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace vizodozav::test_support
