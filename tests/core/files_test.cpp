// Files of the hashed-path file store on real folders: whole replacement
// under a file-size limit and under kill -9, modes whatever the umask,
// confinement below the store's root against symbolic links and paths the
// system cannot take, the sweep of what killed writers left, and locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "velna/error.h"
#include "velna/store/files.h"
#include "velna/store/sqlite.h"

namespace velna::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

Bytes slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 12));
  return b;
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names of everything in |dir|, recursively, relative to it.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.push_back(e.path().lexically_relative(dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// os_error runs |f|, which must fail with OsError |code|, and returns it.
OsError os_error(const std::function<void()>& f, int code) {
  try {
    f();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    return e;
  }
  ADD_FAILURE() << "no OsError";
  return OsError(0, "");
}

// UmaskScope sets the process's umask for the life of the scope.
struct UmaskScope {
  explicit UmaskScope(mode_t m) : before(::umask(m)) {}
  ~UmaskScope() { ::umask(before); }
  mode_t before;
};

// in_child runs |f| in a forked child with the file-size limit |limit| and
// returns what it reports: 0 when |f| returned, the errno of an OsError,
// or 255 for anything else.
int in_child(rlim_t limit, const std::function<void()>& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
    rlimit r{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
    int code = 255;
    try {
      f();
      code = 0;
    } catch (const OsError& e) {
      code = e.code();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StoreFiles, ReplaceWritesWholeFilesForTheOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    UmaskScope scope(mask);
    fs::path target = dir.path() / "aa" / "bb" / "file";
    Place place = Place::reach(dir.path().string(), target.string(), Folders::kCreate);
    EXPECT_EQ(place.path(), target.string());
    place.replace(as_bytes("first"));
    Bytes second = pattern(300000, 3);
    Place::reach(dir.path().string(), target.string(), Folders::kExisting).replace(second);
    EXPECT_EQ(slurp(target), second);
    EXPECT_EQ(place.read(), second);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "aa"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "aa" / "bb"), 0700u);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"aa", "aa/bb", "aa/bb/file"}));
    place.replace({});
    EXPECT_TRUE(place.read().empty());
  }
}

TEST(StoreFiles, AFailedReplaceLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  fs::path target = dir.path() / "file";
  const std::string old_text = "the old content";
  Bytes big = pattern(1 << 20, 9);
  // Limits below the new content, at the edge of a chunk and at zero.
  for (rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{4096}, rlim_t{(1 << 20) - 1}}) {
    SCOPED_TRACE(limit);
    put(target, old_text);
    int got = in_child(limit, [&] {
      Place::reach(dir.path().string(), target.string(), Folders::kExisting).replace(big);
    });
    EXPECT_EQ(got, EFBIG);
    EXPECT_EQ(slurp(target), Bytes(old_text.begin(), old_text.end()));
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"file"}));
  }
  // A folder where the file should be: the rename fails, the folder stays.
  fs::create_directory(dir.path() / "folder");
  Place at_folder =
      Place::reach(dir.path().string(), (dir.path() / "folder").string(), Folders::kExisting);
  os_error([&] { at_folder.replace(big); }, EISDIR);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"file", "folder"}));
}

TEST(StoreFiles, AKilledWriterLeavesTheOldOrTheNewFileNeverAMix) {
  TempDir dir;
  fs::path target = dir.path() / "blob";
  const Bytes a = pattern(2 << 20, 1), b = pattern(2 << 20, 2);
  put(target, std::string(as_chars(a)));
  const std::string root = dir.path().string();
  for (int round = 0; round < 24; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        Place place = Place::reach(root, target.string(), Folders::kExisting);
        for (int i = 0;; ++i) place.replace(i % 2 ? a : b);
      } catch (...) {
      }
      ::_exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300 + 800 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Bytes now = slurp(target);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    if (now == b) {
      EXPECT_EQ(mode_of(target), 0600u);
    }
  }
  // Temporaries a kill left behind never take a place's name.
  for (const auto& name : listing(dir.path())) {
    if (name == "blob") continue;
    EXPECT_TRUE(name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix)) << name;
  }
}

TEST(StoreFiles, PathsThatLeaveTheRootAreRefusedBeforeAnythingIsMade) {
  TempDir dir;
  const fs::path root = dir.path() / "root", outside = dir.path() / "outside";
  fs::create_directories(root / "in");
  fs::create_directory(outside);
  put(outside / "secret", "outside");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_directory_symlink(dir.path(), root / "up");
  fs::create_directory_symlink(root / "in", root / "in-link");
  fs::create_symlink(outside / "secret", root / "in" / "file-link");
  const std::string r = root.string();
  struct Case {
    std::string target;
  } refused[] = {
      {(outside / "x").string()},
      {(root / ".." / "outside" / "x").string()},
      {(root / "in" / ".." / ".." / "outside" / "x").string()},
      {(dir.path() / "rootx" / "x").string()},  // a name that merely starts like the root
      {"relative/x"},
      {(root / "out" / "x").string()},
      {(root / "out" / "new" / "deeper" / "x").string()},
      {(root / "up" / "outside" / "x").string()},
      {(root / "up" / "root" / "in" / "x").string()},  // out and back in: out is refused
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target);
    for (Folders f : {Folders::kExisting, Folders::kCreate}) {
      try {
        Place::reach(r, c.target, f).replace(as_bytes("x"));
        ADD_FAILURE() << "not refused";
      } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Path " + c.target + " lies outside the ZOV at " + r + ".");
      }
    }
  }
  EXPECT_EQ(listing(outside), (std::vector<std::string>{"secret"}));
  os_error([&] { Place::reach(r, r, Folders::kCreate); }, EISDIR);
  os_error([&] { Place::reach(r, r + "/", Folders::kCreate); }, EISDIR);
  // A link among the folders that stays below the root is followed.
  Place::reach(r, r + "/in-link/new/file", Folders::kCreate).replace(as_bytes("inside"));
  EXPECT_EQ(slurp(root / "in" / "new" / "file"), Bytes({'i', 'n', 's', 'i', 'd', 'e'}));
}

TEST(StoreFiles, ALinkAtThePlaceItselfIsNeverFollowed) {
  TempDir dir;
  const fs::path root = dir.path() / "root", outside = dir.path() / "secret";
  fs::create_directory(root);
  put(outside, "outside");
  fs::create_symlink(outside, root / "link");
  fs::create_symlink(dir.path() / "missing", root / "dangling");
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    Place place = Place::reach(root.string(), (root / name).string(), Folders::kExisting);
    const std::string message =
        "Path " + place.path() + " is a symbolic link, which the ZOV does not follow.";
    for (const std::function<void()>& op :
         std::vector<std::function<void()>>{[&] { place.replace(as_bytes("new")); },
                                            [&] { place.read(); }, [&] { place.remove(); }}) {
      try {
        op();
        ADD_FAILURE() << "not refused";
      } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    }
    EXPECT_TRUE(fs::is_symlink(root / name));
  }
  EXPECT_EQ(slurp(outside), Bytes({'o', 'u', 't', 's', 'i', 'd', 'e'}));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(listing(root), (std::vector<std::string>{"dangling", "link"}));
}

TEST(StoreFiles, ReadingGivesTheWholeFileOrAnError) {
  TempDir dir;
  const std::string r = dir.path().string();
  auto at = [&](const std::string& name, Folders f = Folders::kExisting) {
    return Place::reach(r, r + "/" + name, f);
  };
  at("file").replace(as_bytes("content"));
  EXPECT_EQ(at("file").read(), Bytes({'c', 'o', 'n', 't', 'e', 'n', 't'}));
  os_error([&] { at("missing").read(); }, ENOENT);
  os_error([&] { at("no/such/folder/file"); }, ENOENT);
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
  fs::create_directory(dir.path() / "folder");
  os_error([&] { at("folder").read(); }, EISDIR);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  os_error([&] { at("fifo").read(); }, EINVAL);  // and does not wait for a writer
  put(dir.path() / "plain", "x");
  os_error([&] { at("plain/file", Folders::kCreate); }, ENOTDIR);

  // A file written in place while it is read: the length read is the length
  // opened, and a change is an error, not a short or a long result.
  for (std::string_view change : {"grow", "shrink"}) {
    SCOPED_TRACE(change);
    at("file").replace(as_bytes("0123456789"));
    FileReader reader = at("file").open_for_reading();
    ASSERT_EQ(reader.size(), 10u);
    if (change == "grow")
      std::ofstream(dir.path() / "file", std::ios::app) << "more";
    else
      fs::resize_file(dir.path() / "file", 4);
    Bytes out(10);
    OsError e = os_error([&] { reader.read_into(out); }, 0);
    EXPECT_EQ(std::string(e.what()), "The file at " + r + "/file changed while it was read.");
  }
  // Replaced while open: the reader keeps the whole old file.
  at("file").replace(as_bytes("old"));
  FileReader reader = at("file").open_for_reading();
  at("file").replace(as_bytes("newer"));
  Bytes out(reader.size());
  reader.read_into(out);
  EXPECT_EQ(out, Bytes({'o', 'l', 'd'}));
}

TEST(StoreFiles, RemoveTellsWhetherTheFileWasThere) {
  TempDir dir;
  const std::string r = dir.path().string();
  Place place = Place::reach(r, r + "/a/file", Folders::kCreate);
  place.replace(as_bytes("x"));
  EXPECT_TRUE(place.remove());
  EXPECT_FALSE(place.remove());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a"));
  os_error([&] { Place::reach(r, r + "/a", Folders::kExisting).remove(); }, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir.path() / "a"));
}

TEST(StoreFiles, APathHoldingANulByteIsRefusedBeforeAnythingIsTouched) {
  TempDir dir;
  const std::string r = dir.path().string(), nul(1, '\0');
  put(dir.path() / "keep", "kept");
  fs::create_directory(dir.path() / "sub");
  struct Case {
    std::string root, target, shown;
  } cases[] = {
      {r, r + "/keep" + nul + ".txt", r + "/keep\\x00.txt"},
      {r, r + "/sub/new" + nul + "/file", r + "/sub/new\\x00/file"},
      {r + "/sub" + nul + "x", r + "/sub" + nul + "x/file", r + "/sub\\x00x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::vector<std::function<void()>> ops{
        [&] { Place::reach(c.root, c.target, Folders::kCreate).replace(as_bytes("new")); },
        [&] { Place::reach(c.root, c.target, Folders::kCreate).create(); },
        [&] { Place::reach(c.root, c.target, Folders::kExisting).remove(); },
        [&] { Connection::open(c.target, false); }};
    for (std::size_t i = 0; i < ops.size(); ++i) {
      try {
        ops[i]();
        ADD_FAILURE() << "not refused: " << i;
      } catch (const InvalidArgument& e) {
        // The root is judged first, and then named alone.
        std::string message = e.what();
        EXPECT_TRUE(message.starts_with("Path " + c.shown)) << message;
        EXPECT_TRUE(message.ends_with(" holds a NUL byte, which no file name can hold."))
            << message;
      }
    }
  }
  EXPECT_THROW(sweep_temporaries(r + nul + "x", std::chrono::seconds(0)), InvalidArgument);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"keep", "sub"}));
  EXPECT_EQ(slurp(dir.path() / "keep"), Bytes({'k', 'e', 'p', 't'}));
}

// age sets the times of |p| (not following a link) |seconds| into the past.
void age(const fs::path& p, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<fs::path> temporaries_in(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix))
      found.push_back(e.path());
  }
  return found;
}

// Writer is a child that replaces |target| over and over with large
// contents, saying on a pipe each time a replace is done.
struct Writer {
  pid_t pid = -1;
  int done = -1;  // read end: one byte per finished replace

  Writer(const std::string& root, const std::string& target) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      try {
        Place place = Place::reach(root, target, Folders::kExisting);
        const Bytes a = pattern(8 << 20, 1), b = pattern(8 << 20, 2);
        for (int i = 0;; ++i) {
          place.replace(i % 2 ? a : b);
          if (::write(fds[1], "x", 1) != 1) break;
        }
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(fds[1]);
    done = fds[0];
  }
  ~Writer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(done);
  }
  void wait_for_replace() const {
    char c;
    ASSERT_EQ(::read(done, &c, 1), 1);
  }
};

TEST(StoreFiles, TheSweepRemovesOnlyLeftoversThatNoWriterHolds) {
  TempDir dir;
  const fs::path root = dir.path() / "root", folder = root / "0a1b2c3d" / "4e5f6071";
  fs::create_directories(folder);
  fs::create_directories(root / "not-hex");
  const fs::path target = folder / "8a9b0c1d";
  put(target, "first");
  const std::string r = root.string();
  // Writers killed while they wrote leave their temporaries.
  for (int round = 0; round < 6; ++round) {
    Writer killed(r, target.string());
    killed.wait_for_replace();
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + 3 * round));
  }
  std::vector<fs::path> leftovers = temporaries_in(root);
  ASSERT_FALSE(leftovers.empty());
  for (const auto& p : leftovers) age(p, 3600);
  // What is not a leftover of the store: other names, a link named as a
  // temporary, a folder that is not a store folder, a young temporary.
  const std::string hex16 = ".0123456789abcdef.tmp";
  put(folder / ".0123.tmp", "short");
  put(folder / "notes.tmp", "notes");
  put(root / "not-hex" / hex16, "elsewhere");
  put(dir.path() / "outside", "outside");
  fs::create_symlink(dir.path() / "outside", folder / ".fedcba9876543210.tmp");
  put(folder / ".00112233445566ff.tmp", "young");
  for (const fs::path& p : {folder / ".0123.tmp", folder / "notes.tmp",
                            root / "not-hex" / fs::path(hex16), folder / ".fedcba9876543210.tmp"})
    age(p, 3600);
  age(folder / ".00112233445566ff.tmp", 60);
  // A live writer stopped in the middle of a replace holds its temporary.
  const std::vector<fs::path> before = temporaries_in(folder);
  Writer live(r, target.string());
  live.wait_for_replace();
  std::vector<fs::path> held;
  for (int tries = 0; tries < 200 && held.size() != before.size() + 1; ++tries) {
    ::kill(live.pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ::kill(live.pid, SIGSTOP);
    ::waitpid(live.pid, nullptr, WUNTRACED);
    held = temporaries_in(folder);
  }
  ASSERT_EQ(held.size(), before.size() + 1) << "the writer was never caught inside a replace";
  fs::path writing;
  for (const auto& p : held)
    if (std::find(before.begin(), before.end(), p) == before.end()) writing = p;
  age(writing, 3600);

  EXPECT_EQ(sweep_temporaries(r), leftovers.size());
  std::vector<fs::path> left = temporaries_in(root);
  std::sort(left.begin(), left.end());
  std::vector<fs::path> kept{folder / ".0123.tmp", folder / ".00112233445566ff.tmp",
                             folder / ".fedcba9876543210.tmp", root / "not-hex" / hex16, writing};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(fs::is_symlink(folder / ".fedcba9876543210.tmp"));
  EXPECT_EQ(slurp(dir.path() / "outside"), Bytes({'o', 'u', 't', 's', 'i', 'd', 'e'}));
  // The stopped writer goes on and gives its temporary the target's name.
  ::kill(live.pid, SIGCONT);
  live.wait_for_replace();
  EXPECT_FALSE(fs::exists(writing));
  Bytes now = slurp(target);
  EXPECT_TRUE(now == pattern(8 << 20, 1) || now == pattern(8 << 20, 2));
}

void on_alarm(int) {}

TEST(StoreFiles, ALockSerialisesProcessesAndLetsASignalInterruptTheWait) {
  TempDir dir;
  const std::string r = dir.path().string(), target = r + "/file";
  Place place = Place::reach(r, target, Folders::kCreate);
  std::optional<FileLock> mine = place.lock();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mode_of(dir.path() / ".file.lock"), 0600u);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{".file.lock"}));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    mine.reset();  // the copy of the parent's: a child shares what the parent opened
    std::optional<FileLock> theirs = Place::reach(r, target, Folders::kExisting).lock();
    ::_exit(theirs && ::write(fds[1], "x", 1) == 1 ? 0 : 1);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the child took a lock that is held";
  mine.reset();
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Another open of the lock file in this process waits too, until a
  // signal interrupts it.
  mine = place.lock();
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: the wait ends with EINTR
  struct sigaction before {};
  ::sigaction(SIGALRM, &sa, &before);
  ::alarm(1);
  EXPECT_FALSE(Place::reach(r, target, Folders::kExisting).lock());
  ::sigaction(SIGALRM, &before, nullptr);

  // A link at the lock file is refused, as at a place.
  mine.reset();
  fs::remove(dir.path() / ".file.lock");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / ".file.lock");
  EXPECT_THROW(place.lock(), InvalidArgument);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(StoreFiles, CreateMakesAMissingFileForTheOwnerAndFollowsNoLink) {
  TempDir dir;
  const std::string r = dir.path().string();
  UmaskScope scope(0277);
  Place place = Place::reach(r, r + "/a/file", Folders::kCreate);
  EXPECT_TRUE(place.create());
  EXPECT_EQ(mode_of(dir.path() / "a" / "file"), 0600u);
  place.replace(as_bytes("content"));
  EXPECT_FALSE(place.create());
  EXPECT_EQ(place.read(), Bytes({'c', 'o', 'n', 't', 'e', 'n', 't'}));
  fs::create_symlink(dir.path() / "missing", dir.path() / "a" / "link");
  EXPECT_THROW(Place::reach(r, r + "/a/link", Folders::kExisting).create(), InvalidArgument);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  os_error([&] { Place::reach(r, r + "/a", Folders::kExisting).create(); }, EISDIR);
}

}  // namespace
}  // namespace velna::store
