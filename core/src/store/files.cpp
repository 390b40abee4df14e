#include "velna/store/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <vector>

#include "velna/crypto/random.h"
#include "velna/error.h"
#include "velna/store/paths.h"

namespace velna::store {
namespace {

// kMaxChunk bounds one read or write call, far below SSIZE_MAX also on
// 32-bit systems.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
// kMaxUpwardSteps bounds the walk from a folder up to the file system's
// root; a folder deeper than that is not taken to lie below the store.
constexpr int kMaxUpwardSteps = 4096;
// kTemporaryAttempts random names are tried before a replace gives up.
constexpr int kTemporaryAttempts = 8;
constexpr std::size_t kTemporaryRandomBytes = 8;
// A sweep goes through a sub-folder and the eleven folders of a place:
// as many levels as a place has components.
constexpr int kSweptLevels = static_cast<int>(kMaxLevelsDeep);
constexpr std::size_t kPlaceNameLength = static_cast<std::size_t>(kMaxFileNameLength);

[[noreturn]] void fail(int code, std::string_view path) { throw OsError(code, std::string(path)); }

[[noreturn]] void outside(std::string_view root, std::string_view target) {
  throw InvalidArgument("Path " + std::string(target) + " lies outside the ZOV at " +
                        std::string(root) + ".");
}

[[noreturn]] void refuse_link(std::string_view path) {
  throw InvalidArgument("Path " + std::string(path) +
                        " is a symbolic link, which the ZOV does not follow.");
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  name.remove_suffix(kTemporarySuffix.size());
  return name.size() == 2 * kTemporaryRandomBytes && is_hex(name);
}

// components are the names of |path| between slashes; empty names and "."
// say nothing and are left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = std::min(path.find('/', at), path.size());
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

// below_root is what |target| names after |root|'s components.
std::vector<std::string> below_root(std::string_view root, std::string_view target) {
  auto r = components(root), t = components(target);
  bool same_anchor = root.starts_with('/') == target.starts_with('/');
  if (!same_anchor || t.size() < r.size() || !std::equal(r.begin(), r.end(), t.begin()))
    outside(root, target);
  std::vector<std::string> rest(t.begin() + static_cast<std::ptrdiff_t>(r.size()), t.end());
  if (std::find(rest.begin(), rest.end(), "..") != rest.end()) outside(root, target);
  if (rest.empty()) fail(EISDIR, target);
  return rest;
}

Fd open_at(int at, const std::string& name, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::openat(at, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return Fd(fd);
  }
}

Fd open_folder(int at, const std::string& name, bool follow) {
  return open_at(at, name, O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW));
}

bool is_link(int folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// lies_below tells whether the folder |fd| is |root| or lies below it,
// walking up through ".." from the folder itself, so that what counts is
// where the folder is, not the names that led to it.
bool lies_below(int fd, const struct stat& root, std::string_view path) {
  Fd here = open_at(fd, ".", O_PATH | O_DIRECTORY);
  struct stat st;
  if (!here || ::fstat(here.get(), &st) != 0) fail(errno, path);
  for (int step = 0; step < kMaxUpwardSteps; ++step) {
    if (same_file(st, root)) return true;
    Fd up = open_at(here.get(), "..", O_PATH | O_DIRECTORY);
    struct stat up_st;
    if (!up || ::fstat(up.get(), &up_st) != 0) fail(errno, path);
    if (same_file(up_st, st)) return false;  // the file system's root
    here = std::move(up);
    st = up_st;
  }
  return false;
}

// sync_folder flushes a folder's entries to the disk. A file system that
// cannot flush a folder (EINVAL) keeps them as well as it can.
void sync_folder(int fd, std::string_view path) {
  if (::fsync(fd) != 0 && errno != EINVAL) fail(errno, path);
}

void write_all(int fd, ByteView data, std::string_view path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, std::min(data.size() - done, kMaxChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, path);
    if (n == 0) fail(EIO, path);
    done += static_cast<std::size_t>(n);
  }
}

// Temporary is the name of a new file in a folder, removed again unless it
// was kept.
class Temporary {
 public:
  Temporary(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (!kept_) ::unlinkat(folder_, name_.c_str(), 0);
  }
  void keep() { kept_ = true; }

 private:
  int folder_;
  std::string name_;
  bool kept_ = false;
};

// lock_temporary takes the lock of a new temporary, waiting out a sweep
// that holds it for a moment.
void lock_temporary(int fd, std::string_view path) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) fail(errno, path);
}

// named_so tells whether |name| in |folder| is still the file |fd|.
bool named_so(int folder, const std::string& name, int fd) {
  struct stat mine, named;
  return ::fstat(fd, &mine) == 0 && mine.st_nlink > 0 &&
         ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(mine, named);
}

// new_temporary creates a temporary of a random name in |folder| for its
// owner only and locks it. A sweep may have taken the file for a leftover
// between its creation and the lock: the file then no longer has its name,
// and another is made.
Fd new_temporary(int folder, std::string& name, std::string_view path) {
  for (int i = 0; i < kTemporaryAttempts; ++i) {
    name = std::string(kTemporaryPrefix) + to_hex(random_bytes(kTemporaryRandomBytes)) +
           std::string(kTemporarySuffix);
    Fd out = open_at(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!out) {
      if (errno != EEXIST) fail(errno, path);
      continue;
    }
    lock_temporary(out.get(), path);
    if (named_so(folder, name, out.get())) return out;
  }
  fail(EEXIST, path);
}

// Sweep is what a sweep of leftover temporaries knows and has done.
struct Sweep {
  std::int64_t now;  // seconds since the epoch
  std::int64_t min_age;
  std::uint64_t removed = 0;
};

// remove_leftover removes the temporary |name| of |folder| when it is a
// regular file that changed |min_age| or more ago and no writer holds it.
// The lock is taken on the file as opened, and the name must still lead
// to that file when it is removed.
bool remove_leftover(int folder, const std::string& name, const Sweep& sweep) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (sweep.now - static_cast<std::int64_t>(st.st_mtim.tv_sec) < sweep.min_age) return false;
  Fd fd = open_at(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  return named_so(folder, name, fd.get()) && ::unlinkat(folder, name.c_str(), 0) == 0;
}

// sweep_folder removes the leftovers of |folder| and, down to kSweptLevels,
// of its folders that are named as places are.
void sweep_folder(Fd folder, int level, Sweep& sweep) {
  std::vector<std::string> leftovers, folders;
  {
    DIR* dir = ::fdopendir(::dup(folder.get()));
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (is_temporary_name(name)) {
        leftovers.emplace_back(name);
      } else if (name.size() == kPlaceNameLength && is_hex(name) &&
                 (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
        folders.emplace_back(name);
      }
    }
    ::closedir(dir);
  }
  for (const auto& name : leftovers) sweep.removed += remove_leftover(folder.get(), name, sweep);
  if (level >= kSweptLevels) return;
  for (const auto& name : folders) {
    Fd next = open_folder(folder.get(), name, false);
    if (next) sweep_folder(std::move(next), level + 1, sweep);
  }
}

}  // namespace

void check_os_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return;
  std::string shown;
  for (char c : path) shown += c ? std::string(1, c) : std::string("\\x00");
  throw InvalidArgument("Path " + shown + " holds a NUL byte, which no file name can hold.");
}

void refuse_symbolic_link(const std::string& path) {
  check_os_path(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuse_link(path);
}

std::uint64_t sweep_temporaries(std::string_view root, std::chrono::seconds min_age) {
  check_os_path(root);
  Fd folder = open_folder(AT_FDCWD, std::string(root), true);
  if (!folder) return 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Sweep sweep{static_cast<std::int64_t>(now.tv_sec), min_age.count()};
  sweep_folder(std::move(folder), 0, sweep);
  return sweep.removed;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Place Place::reach(std::string_view root, std::string_view target, Folders folders) {
  check_os_path(root);
  check_os_path(target);
  std::vector<std::string> rest = below_root(root, target);
  Fd folder = open_folder(AT_FDCWD, std::string(root), true);
  struct stat root_st;
  if (!folder || ::fstat(folder.get(), &root_st) != 0) fail(errno, target);
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    const std::string& name = rest[i];
    bool made = false;
    Fd next = open_folder(folder.get(), name, false);
    int err = errno;
    if (!next && err == ENOENT && folders == Folders::kCreate) {
      if (::mkdirat(folder.get(), name.c_str(), 0700) == 0)
        made = true;
      else if (errno != EEXIST)
        fail(errno, target);
      next = open_folder(folder.get(), name, false);
      err = errno;
    }
    if (!next && (err == ELOOP || err == ENOTDIR) && is_link(folder.get(), name)) {
      next = open_folder(folder.get(), name, true);
      err = errno;
      if (next && !lies_below(next.get(), root_st, target)) outside(root, target);
    }
    if (!next) fail(err, target);
    // The umask may have taken the owner's own rights.
    if (made && ::fchmod(next.get(), 0700) != 0) fail(errno, target);
    folder = std::move(next);
  }
  return Place(std::move(folder), std::move(rest.back()), std::string(target));
}

void Place::replace(ByteView data) const {
  if (is_link(folder_.get(), name_)) refuse_link(path_);
  std::string name;
  Fd out = new_temporary(folder_.get(), name, path_);
  Temporary temporary(folder_.get(), name);
  if (::fchmod(out.get(), 0600) != 0) fail(errno, path_);
  write_all(out.get(), data, path_);
  if (::fsync(out.get()) != 0) fail(errno, path_);
  // The lock outlives the close (whose failure still counts) until the
  // file has its name.
  Fd held(::dup(out.get()));
  if (!held) fail(errno, path_);
  if (::close(out.release()) != 0) fail(errno, path_);
  if (::renameat(folder_.get(), name.c_str(), folder_.get(), name_.c_str()) != 0)
    fail(errno, path_);
  temporary.keep();
  sync_folder(folder_.get(), path_);
}

bool Place::create() const {
  Fd fd = open_at(folder_.get(), name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd) {
    // The umask may have taken the owner's own rights.
    if (::fchmod(fd.get(), 0600) != 0) fail(errno, path_);
    return true;
  }
  if (errno != EEXIST) fail(errno, path_);
  struct stat st;
  if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, path_);
  if (S_ISLNK(st.st_mode)) refuse_link(path_);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, path_);
  return false;
}

std::optional<FileLock> Place::lock() const {
  const std::string name = std::string(kLockPrefix) + name_ + std::string(kLockSuffix);
  Fd fd = open_at(folder_.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd) {
    if (::fchmod(fd.get(), 0600) != 0) fail(errno, path_);
  } else if (errno == EEXIST) {
    fd = open_at(folder_.get(), name, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  }
  if (!fd) {
    int err = errno;
    if (err == ELOOP && is_link(folder_.get(), name)) refuse_link(path_ + std::string(kLockSuffix));
    fail(err, path_);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path_);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, path_);
  if (::flock(fd.get(), LOCK_EX) == 0) return FileLock(std::move(fd));
  if (errno == EINTR) return std::nullopt;
  fail(errno, path_);
}

FileReader Place::open_for_reading() const {
  // O_NONBLOCK keeps a FIFO at the place from holding the open up; it
  // changes nothing for a regular file.
  Fd fd = open_at(folder_.get(), name_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    int err = errno;
    if (err == ELOOP && is_link(folder_.get(), name_)) refuse_link(path_);
    fail(err, path_);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path_);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, path_);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, path_);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) >
                            static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    fail(EFBIG, path_);
  return FileReader(std::move(fd), static_cast<std::uint64_t>(st.st_size), path_);
}

void FileReader::read_into(MutableByteView out) {
  if (out.size() != size_) throw InvalidArgument("read_into needs a buffer of the file's length");
  auto changed = [&] {
    throw OsError("The file at " + path_ + " changed while it was read.", path_);
  };
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd_.get(), out.data() + done, std::min(out.size() - done, kMaxChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, path_);
    if (n == 0) changed();  // it shrank
    done += static_cast<std::size_t>(n);
  }
  for (;;) {  // one byte more: it grew
    std::uint8_t more;
    ssize_t n = ::read(fd_.get(), &more, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, path_);
    if (n > 0) changed();
    return;
  }
}

Bytes Place::read() const {
  FileReader reader = open_for_reading();
  Bytes out(static_cast<std::size_t>(reader.size()));
  reader.read_into(out);
  return out;
}

bool Place::remove() const {
  struct stat st;
  if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    fail(errno, path_);
  }
  if (S_ISLNK(st.st_mode)) refuse_link(path_);
  if (::unlinkat(folder_.get(), name_.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    fail(errno, path_);
  }
  sync_folder(folder_.get(), path_);
  return true;
}

}  // namespace velna::store
