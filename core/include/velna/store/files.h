// Files of the hashed-path file store: reached without leaving the store's
// root, replaced whole so that a crash or a full disk leaves the old
// content or the new, never a mix, and read whole with checked lengths.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velna/bytes.h"

namespace velna::store {

// kTemporaryPrefix and kTemporarySuffix frame the random name (16 lower-case
// hex characters) of the file that replace writes before it takes the
// target's name. A store place is eight hex characters, so no place ever
// has such a name. A process killed while it writes may leave one behind;
// the target is then intact, and sweep_temporaries removes it later.
inline constexpr std::string_view kTemporaryPrefix = ".";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// kLockPrefix and kLockSuffix frame a place's name to name its lock file
// (see Place::lock), which lies beside it and stays.
inline constexpr std::string_view kLockPrefix = ".";
inline constexpr std::string_view kLockSuffix = ".lock";

// kLeftoverAge: how long ago a temporary file must have last changed before
// sweep_temporaries may take it for a leftover. Whether a writer still
// works on it is told by the lock that every replace holds on its
// temporary; the age only spares writers that take no such lock (a
// program of an earlier version sharing the store), whose temporaries
// change at every write: a 2 GiB content on a slow card takes some
// minutes to write and flush, well below this.
inline constexpr std::chrono::seconds kLeftoverAge{15 * 60};

// check_os_path fails with InvalidArgument ("Path {path} holds a NUL byte,
// which no file name can hold.", the NUL shown as \x00) when |path| holds
// a NUL byte: the operating system would take the path as ending there.
void check_os_path(std::string_view path);

// refuse_symbolic_link fails with InvalidArgument ("Path {path} is a
// symbolic link, which the ZOV does not follow.") when |path| names a
// symbolic link; anything else, a missing file included, passes.
void refuse_symbolic_link(const std::string& path);

// sweep_temporaries removes the temporary files that writers killed while
// they replaced a file left behind, in |root| and in the store's folders
// below it (folders named as places are, eight lower-case hex characters,
// as deep as a sub-folder and a place's folders go). A temporary goes only
// when no writer holds its lock and it last changed |min_age| or more ago.
// Nothing else is removed and no symbolic link is followed; a folder that
// cannot be read is passed over. Returns how many files it removed.
std::uint64_t sweep_temporaries(std::string_view root, std::chrono::seconds min_age = kLeftoverAge);

// Folders says whether reaching a place makes its missing folders.
enum class Folders { kExisting, kCreate };

// Fd owns one open file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// FileReader reads one opened file whole.
class FileReader {
 public:
  // size is the file's length when it was opened.
  std::uint64_t size() const { return size_; }
  // read_into fills |out|, which holds exactly size() bytes, with the
  // content. Fails with OsError when the file grew or shrank since it was
  // opened (someone wrote to it in place), or with OsError for a failed read.
  void read_into(MutableByteView out);

 private:
  friend class Place;
  FileReader(Fd fd, std::uint64_t size, std::string path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}

  Fd fd_;
  std::uint64_t size_;
  std::string path_;
};

// FileLock holds the lock of a place (Place::lock) for as long as it lives.
class FileLock {
 public:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

// Place is one file of the store, reached below the store's root with its
// folder held open: every operation then works on the file by its name in
// that folder, so a folder renamed or replaced meanwhile cannot lead it
// elsewhere, and a symbolic link at the file itself is never followed.
class Place {
 public:
  // reach opens the folder of |target| below |root|. Both are absolute file
  // system paths; |target| is |root|'s components followed by the place's
  // own, none of which may be "..". A symbolic link among the folders below
  // |root| is followed only when the folder it leads to lies below |root|.
  // Fails with InvalidArgument ("Path {target} lies outside the ZOV at
  // {root}.") when |target| leaves |root|, or as check_os_path when either
  // holds a NUL byte, with OsError EISDIR when it is |root| itself, and
  // with OsError for what the file system refuses (ENOENT for a missing
  // folder with Folders::kExisting). With Folders::kCreate the missing
  // folders are made, each for its owner only (0700), and nothing is made
  // before the folder that holds it was found below |root|.
  static Place reach(std::string_view root, std::string_view target, Folders folders);

  // path is |target| as reach was given it.
  const std::string& path() const { return path_; }

  // replace makes |data| the file's whole content: a new file of a random
  // name (kTemporaryPrefix ...) is created beside it for its owner only
  // (0600, whatever the umask), written whole and flushed to the disk, then
  // renamed over the file, and the folder is flushed. Readers see the old
  // content or the new, never a mix. On failure (OsError) the new file is
  // removed and the old content stays. Fails with InvalidArgument when the
  // file is a symbolic link. The new file is locked (flock) from before its
  // first byte until it has the file's name, so that sweep_temporaries
  // leaves it alone.
  void replace(ByteView data) const;

  // create makes the file empty, for its owner only (0600), when it is
  // missing; true when it made it. Fails with InvalidArgument when the
  // file is a symbolic link, with OsError EISDIR for a folder.
  bool create() const;

  // lock waits until no one else holds the place's lock, then takes it: an
  // exclusive flock on the lock file beside the place (kLockPrefix, the
  // place's name, kLockSuffix; made for the owner only when missing, never
  // through a link). It serialises whoever takes it, threads of one
  // process included; it keeps no one from reading or writing the file
  // itself. Returns nothing when a signal interrupted the wait, so that the
  // caller can handle the signal and wait again.
  std::optional<FileLock> lock() const;

  // open_for_reading opens the file without following a symbolic link at
  // it. Fails with OsError (ENOENT when it is missing, EISDIR for a folder,
  // EINVAL for anything but a regular file, EFBIG when its length does not
  // fit in memory here) and with InvalidArgument for a symbolic link.
  FileReader open_for_reading() const;

  // read is the file's whole content (open_for_reading, then read_into).
  Bytes read() const;

  // remove deletes the file and flushes its folder; false when it was
  // already gone. Fails with InvalidArgument for a symbolic link and with
  // OsError for what the file system refuses (EISDIR for a folder).
  bool remove() const;

 private:
  Place(Fd folder, std::string name, std::string path)
      : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)) {}

  Fd folder_;
  std::string name_;
  std::string path_;
};

}  // namespace velna::store
