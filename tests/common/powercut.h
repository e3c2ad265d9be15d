// Test helper: a fault-injection seam over the file and directory
// components' tables of system calls. It records what the calls change below
// some watched directories (names made, renamed, linked and removed; writes;
// syncs of files, directories and file systems) and builds from the record
// every state that a cut of the power at any moment could leave on the disk.
//
//   kelu_test::PowerCut cut({dir});   // watched from here on
//   ... the operation under test ...
//   for (const kelu_test::CutState& state : cut.States()) {
//     cut.Apply(state);               // dir now holds what the disk would
//     EXPECT_EQ(..., ReadText(dir + "/f")) << cut.Describe(state);
//   }
//
// The model: what ext4 and XFS promise in their default modes, at their
// weakest.
// - Everything below the watched directories when the watch begins is on the
//   disk.
// - Data: a file's content is forced by fsync of any of its descriptors (a
//   table entry for fdatasync would count the same), or by syncfs of its file
//   system; a cut keeps what the last such call found. What was written after
//   it is lost whole, and a file made after the watch began and never forced
//   is empty.
// - Names: the changes of directory entries (a file, directory or link made,
//   renamed, linked or removed) reach the disk in the order they were made,
//   per file system, as its journal commits them. A cut keeps a prefix of
//   each file system's changes, any prefix, but at least every change to a
//   directory that was forced since by fsync of that directory (with all
//   changes before it), or every change of a file system forced by syncfs.
//   So an un-synced rename, link or unlink is undone, or kept with all that
//   was done before it on its file system. File systems are cut on their own.
// - A file's length set by ftruncate is a change of its file system like
//   those of names, kept in the same order: where a cut keeps it, the file
//   holds what was last forced of it, cut or stretched (with zeros) to that
//   length; so a file emptied and then written may be left empty.
// - Modes, owners, times, ACLs and extended attributes are not modelled: a
//   state gives each file and directory the permission bits last seen, with
//   its owner's read and write (and a directory's search) added so that a
//   test can look.
// Seen are the changes that the tables make: the file component's open with
// O_CREAT, write, ftruncate and fsync; the directory component's open and
// openat with O_CREAT, mkdir, mkdirat, rename, renameat2, link, linkat, symlink,
// symlinkat, unlink, unlinkat, rmdir and syncfs. A change made around them
// (by the test itself) is taken as part of the next recorded change of its
// directory, or never. Another component's table can report through
// Changed, Synced and SyncedFs.
//
// One object at a time, on one thread: the tables are swapped from the
// constructor until Stop (or the destructor), and the inodes seen are held
// open (O_PATH) so that their numbers are not reused meanwhile.
#ifndef KELU_TESTS_COMMON_POWERCUT_H_
#define KELU_TESTS_COMMON_POWERCUT_H_

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dir/posix_dir.h"
#include "file/posix_file.h"

namespace kelu_test {

// One state the disk could be left in: the moment of the cut (after that
// many recorded events) and, per file system, how many of its changes of
// names were kept.
struct CutState {
  size_t moment = 0;
  std::map<dev_t, size_t> kept;
};

class PowerCut {
 public:
  explicit PowerCut(const std::vector<std::string>& roots) {
    for (const std::string& root : roots) Watch(root);
    Install();
  }
  ~PowerCut() {
    Stop();
    for (const auto& held : held_) close(held.second.fd);
  }
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // Puts back the table entries it replaced; nothing more is recorded.
  void Stop() {
    if (Active() != this) return;
    Kelu::FilePosixCalls& file = Kelu::GetFilePosixCalls();
    file.open = fileCalls_.open;
    file.write = fileCalls_.write;
    file.ftruncate = fileCalls_.ftruncate;
    file.fsync = fileCalls_.fsync;
    Kelu::DirPosixCalls& dir = Kelu::GetDirPosixCalls();
    dir.open = dirCalls_.open;
    dir.openat = dirCalls_.openat;
    dir.mkdir = dirCalls_.mkdir;
    dir.mkdirat = dirCalls_.mkdirat;
    dir.rmdir = dirCalls_.rmdir;
    dir.unlink = dirCalls_.unlink;
    dir.unlinkat = dirCalls_.unlinkat;
    dir.symlink = dirCalls_.symlink;
    dir.symlinkat = dirCalls_.symlinkat;
    dir.link = dirCalls_.link;
    dir.linkat = dirCalls_.linkat;
    dir.rename = dirCalls_.rename;
    dir.renameat2 = dirCalls_.renameat2;
    dir.syncfs = dirCalls_.syncfs;
    Active() = nullptr;
  }

  // What was recorded, one line per event: "change <dir>: +name -name" (a
  // name made, or given another file; a name removed), "write <file> <bytes>",
  // "truncate <file> <length>", "fsync <file or dir>", "syncfs <dir>"; paths
  // relative to the watched directory that holds them.
  const std::vector<std::string>& Trace() const { return trace_; }

  // Every distinct state a cut could leave, from before the first recorded
  // event to after the last; with from, only those of a cut after that many
  // events (Trace().size(): once the operation returned).
  std::vector<CutState> States(size_t from = 0) const {
    std::vector<CutState> states;
    std::set<std::pair<size_t, std::map<dev_t, size_t>>> seen;
    std::map<dev_t, size_t> count;
    std::map<dev_t, size_t> forced;
    for (const Root& root : roots_) count[root.id.dev] = 0;
    size_t dataEvents = 0;
    for (size_t moment = 0; moment <= events_.size(); ++moment) {
      if (moment > 0) {
        const Event& e = events_[moment - 1];
        if (Ordered(e.kind)) ++count[e.dev];
        if (e.kind == kForceNames || e.kind == kForceAll) {
          forced[e.dev] = std::max(forced[e.dev], e.forced);
        }
        if (e.kind == kForceData || e.kind == kForceAll) ++dataEvents;
      }
      // Every combination of one prefix per file system.
      std::map<dev_t, size_t> kept;
      for (const auto& c : count) kept[c.first] = forced[c.first];
      for (;;) {
        if (moment >= from && seen.insert({dataEvents, kept}).second) {
          states.push_back(CutState{moment, kept});
        }
        auto k = kept.begin();
        for (; k != kept.end(); ++k) {
          if (k->second < count[k->first]) {
            ++k->second;
            break;
          }
          k->second = forced[k->first];
        }
        if (k == kept.end()) break;
      }
    }
    return states;
  }

  // Makes the watched directories hold what the disk would hold in state
  // (the table entries are put back first).
  void Apply(const CutState& state) {
    Stop();
    // The directories as the kept changes left them.
    std::map<NodeId, Listing> listings = watchedListings_;
    std::map<dev_t, size_t> counted;
    lengths_.clear();
    for (size_t i = 0; i < events_.size(); ++i) {
      const Event& e = events_[i];
      if (!Ordered(e.kind)) continue;
      const auto kept = state.kept.find(e.dev);
      if (kept == state.kept.end() || counted[e.dev]++ >= kept->second) continue;
      for (const auto& dir : e.dirs) listings[dir.first] = dir.second;
      if (e.kind == kTruncate) lengths_[e.node].push_back({i, e.length});
    }
    for (const Root& root : roots_) {
      Empty(root.path);
      std::map<NodeId, std::string> made;
      std::set<NodeId> visited;
      Build(root.id, root.path, state.moment, listings, made, visited);
    }
  }

  // The state for a message: its moment, the event before it, what each file
  // system kept, and the whole trace.
  std::string Describe(const CutState& state) const {
    std::string text = "cut after " + std::to_string(state.moment) + " of " +
                       std::to_string(events_.size()) + " events";
    if (state.moment > 0) text += " (the last: " + trace_[state.moment - 1] + ")";
    for (const auto& k : state.kept) {
      size_t total = 0;
      for (const Event& e : events_) total += Ordered(e.kind) && e.dev == k.first ? 1 : 0;
      text += ", kept " + std::to_string(k.second) + " of " + std::to_string(total) +
              " changes of names and lengths on device " + std::to_string(k.first);
    }
    text += "; trace:";
    for (const std::string& line : trace_) text += "\n  " + line;
    return text;
  }

  // For another component's table: a call changed the last name of path
  // relative to dirFd (and of path2 relative to dirFd2: a rename).
  void Changed(int dirFd, const char* path, int dirFd2 = AT_FDCWD, const char* path2 = nullptr) {
    std::vector<OpenDir> dirs;
    AddParent(dirFd, path, dirs);
    AddParent(dirFd2, path2, dirs);
    RecordChange(dirs);
    for (const OpenDir& dir : dirs) close(dir.fd);
  }
  // A call forced the file or directory open at fd.
  void Synced(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    const NodeId id{st.st_dev, st.st_ino};
    if (S_ISDIR(st.st_mode)) {
      if (current_.count(id) == 0) return;
      const auto last = lastChange_.find(id);
      AddEvent(Event{kForceNames, st.st_dev, last == lastChange_.end() ? 0 : last->second, {}},
               "fsync " + Shown(fd));
    } else if (S_ISREG(st.st_mode) && Hold(fd, "", st)) {
      data_[id].push_back(Version{events_.size(), ReadAll(held_[id].fd)});
      AddEvent(Event{kForceData, st.st_dev, 0, {}}, "fsync " + Shown(fd));
    }
  }
  // A call forced the file system that holds fd.
  void SyncedFs(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    for (const auto& held : held_) {
      if (held.first.dev == st.st_dev && held.second.regular) {
        data_[held.first].push_back(Version{events_.size(), ReadAll(held.second.fd)});
      }
    }
    size_t changes = 0;
    for (const Event& e : events_) changes += Ordered(e.kind) && e.dev == st.st_dev ? 1 : 0;
    AddEvent(Event{kForceAll, st.st_dev, changes, {}}, "syncfs " + Shown(fd));
  }

 private:
  struct NodeId {
    dev_t dev;
    ino_t ino;
    bool operator<(const NodeId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const NodeId& o) const { return dev == o.dev && ino == o.ino; }
  };
  struct Entry {
    NodeId id;
    mode_t mode;
    std::string link;  // a symbolic link's target
    bool operator==(const Entry& o) const {
      return id == o.id && (mode & S_IFMT) == (o.mode & S_IFMT) && link == o.link;
    }
  };
  using Listing = std::map<std::string, Entry>;
  // kForceAll: syncfs, the data and the names of one file system.
  enum Kind { kChange, kTruncate, kWrite, kForceData, kForceNames, kForceAll };
  // Kept in the order of their file system's changes: names and lengths.
  static bool Ordered(Kind kind) { return kind == kChange || kind == kTruncate; }
  struct Event {
    Kind kind;
    dev_t dev;
    // kForceNames, kForceAll: the first that many changes of dev are forced.
    size_t forced;
    // kChange: the directories it changed, as they were after it.
    std::vector<std::pair<NodeId, Listing>> dirs;
    // kTruncate: the file and its new length.
    NodeId node{0, 0};
    off_t length = 0;
  };
  struct Version {
    size_t event;  // found when that many events were recorded
    std::string data;
  };
  struct Held {
    int fd;  // O_PATH
    bool regular;
    mode_t mode;  // as last seen
  };
  struct Root {
    std::string path;
    NodeId id;
  };
  struct OpenDir {
    NodeId id;
    int fd;
  };

  static PowerCut*& Active() {
    static PowerCut* active = nullptr;
    return active;
  }

  static std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

  void Watch(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    char real[PATH_MAX];
    const ssize_t n = readlink(FdPath(fd).c_str(), real, sizeof real);
    struct stat st;
    if (n > 0 && fstat(fd, &st) == 0) {
      roots_.push_back(
          Root{std::string(real, static_cast<size_t>(n)), NodeId{st.st_dev, st.st_ino}});
      WatchDir(fd, roots_.back().id);
    }
    close(fd);
  }
  // Takes the directory open at fd, and all below it, as forced.
  void WatchDir(int fd, const NodeId& id) {
    const Listing listing = List(fd);
    current_[id] = listing;
    watchedListings_[id] = listing;
    for (const auto& entry : listing) {
      const NodeId& sub = entry.second.id;
      if (S_ISREG(entry.second.mode) && held_.count(sub) != 0) {
        watchedData_[sub] = ReadAll(held_[sub].fd);
      } else if (S_ISDIR(entry.second.mode) && watchedListings_.count(sub) == 0) {
        const int subFd =
            openat(fd, entry.first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (subFd >= 0) {
          WatchDir(subFd, sub);
          close(subFd);
        }
      }
    }
  }

  // The entries of the directory open at fd; each inode met is held.
  Listing List(int fd) {
    Listing listing;
    const int copy = open(FdPath(fd).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
    if (dir == nullptr) {
      if (copy >= 0) close(copy);
      return listing;
    }
    while (const struct dirent* d = readdir(dir)) {
      if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
      struct stat st;
      if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      Entry entry{NodeId{st.st_dev, st.st_ino}, st.st_mode, std::string()};
      if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = readlinkat(fd, d->d_name, target, sizeof target);
        if (n > 0) entry.link.assign(target, static_cast<size_t>(n));
      }
      Hold(fd, d->d_name, st);
      listing[d->d_name] = entry;
    }
    closedir(dir);
    return listing;
  }

  // Holds the inode name of the directory open at fd (an empty name: fd's
  // own), of status st, open as a path; false when it cannot.
  bool Hold(int fd, const char* name, const struct stat& st) {
    const NodeId id{st.st_dev, st.st_ino};
    const auto found = held_.find(id);
    if (found != held_.end()) {
      found->second.mode = st.st_mode;
      return true;
    }
    const int path = *name == '\0' ? open(FdPath(fd).c_str(), O_PATH | O_CLOEXEC)
                                   : openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path < 0) return false;
    held_[id] = Held{path, S_ISREG(st.st_mode) != 0, st.st_mode};
    return true;
  }

  // The whole content of the regular file held (or open) at fd.
  static std::string ReadAll(int fd) {
    std::string data;
    const int in = open(FdPath(fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return "<unreadable>";
    char block[16384];
    for (off_t at = 0;;) {
      const ssize_t n = pread(in, block, sizeof block, at);
      if (n <= 0) break;
      data.append(block, static_cast<size_t>(n));
      at += n;
    }
    close(in);
    return data;
  }

  // What fd names for a message: relative to the watched directory that
  // holds it (to its parent where more than one is watched).
  std::string Shown(int fd) const {
    char real[PATH_MAX];
    const ssize_t n = readlink(FdPath(fd).c_str(), real, sizeof real);
    if (n <= 0) return "?";
    const std::string path(real, static_cast<size_t>(n));
    for (const Root& root : roots_) {
      // With more than one, each named by its last name.
      const std::string top =
          roots_.size() == 1 ? std::string() : root.path.substr(root.path.rfind('/') + 1);
      if (path == root.path) return top.empty() ? "." : top;
      if (path.compare(0, root.path.size() + 1, root.path + "/") == 0) {
        return (top.empty() ? top : top + "/") + path.substr(root.path.size() + 1);
      }
    }
    return path;
  }

  // Opens the directory that holds the last name of path (relative to
  // dirFd) and adds it to dirs where it is watched.
  void AddParent(int dirFd, const char* path, std::vector<OpenDir>& dirs) {
    if (path == nullptr) return;
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : p.substr(0, slash);
    const int fd = openat(dirFd, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && current_.count(NodeId{st.st_dev, st.st_ino}) != 0) {
      dirs.push_back(OpenDir{NodeId{st.st_dev, st.st_ino}, fd});
    } else {
      close(fd);
    }
  }

  // Records one change: the directories of dirs as they are now, where they
  // differ from what was recorded of them.
  void RecordChange(const std::vector<OpenDir>& dirs) {
    Event e{kChange, 0, 0, {}};
    std::string text;
    for (const OpenDir& dir : dirs) {
      bool again = false;
      for (const auto& done : e.dirs) again = again || done.first == dir.id;
      if (again) continue;
      const Listing now = List(dir.fd);
      Listing& before = current_[dir.id];
      std::string diff;
      for (const auto& entry : now) {
        const auto old = before.find(entry.first);
        if (old == before.end() || !(old->second == entry.second)) diff += " +" + entry.first;
        // A directory made since is watched from now on.
        if (S_ISDIR(entry.second.mode) && current_.count(entry.second.id) == 0) {
          current_[entry.second.id] = Listing();
        }
      }
      for (const auto& entry : before) {
        if (now.count(entry.first) == 0) diff += " -" + entry.first;
      }
      if (diff.empty()) continue;
      current_[dir.id] = now;
      e.dev = dir.id.dev;
      e.dirs.push_back({dir.id, now});
      text += (text.empty() ? "change " : "; ") + Shown(dir.fd) + ":" + diff;
    }
    if (e.dirs.empty()) return;
    size_t changes = 1;
    for (const Event& old : events_) changes += Ordered(old.kind) && old.dev == e.dev ? 1 : 0;
    for (const auto& dir : e.dirs) lastChange_[dir.first] = changes;
    AddEvent(e, text);
  }

  void AddEvent(const Event& e, const std::string& text) {
    events_.push_back(e);
    trace_.push_back(text);
  }

  void Truncated(int fd, off_t length) {
    struct stat st;
    if (fstat(fd, &st) != 0 || held_.count(NodeId{st.st_dev, st.st_ino}) == 0) return;
    Event e{kTruncate, st.st_dev, 0, {}};
    e.node = NodeId{st.st_dev, st.st_ino};
    e.length = length;
    AddEvent(e, "truncate " + Shown(fd) + " " + std::to_string(length));
  }

  void Wrote(int fd, ssize_t n) {
    struct stat st;
    if (n <= 0 || fstat(fd, &st) != 0 || held_.count(NodeId{st.st_dev, st.st_ino}) == 0) return;
    AddEvent(Event{kWrite, st.st_dev, 0, {}}, "write " + Shown(fd) + " " + std::to_string(n));
  }

  // Removes everything below the directory path.
  static void Empty(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const struct dirent* d = readdir(dir)) {
      if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) {
      const std::string sub = path + "/" + name;
      struct stat st;
      if (lstat(sub.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        chmod(sub.c_str(), 0700);
        Empty(sub);
        rmdir(sub.c_str());
      } else {
        unlink(sub.c_str());
      }
    }
  }

  // The content of the file id that a cut after moment events keeps: what
  // was last forced of it, at the lengths set since that Apply found kept.
  std::string DataAt(const NodeId& id, size_t moment) const {
    std::string data;
    size_t since = 0;
    bool found = false;
    const auto versions = data_.find(id);
    if (versions != data_.end()) {
      for (auto v = versions->second.rbegin(); v != versions->second.rend() && !found; ++v) {
        if (v->event < moment) {
          data = v->data;
          since = v->event;
          found = true;
        }
      }
    }
    if (!found) {
      const auto watched = watchedData_.find(id);
      if (watched != watchedData_.end()) data = watched->second;
    }
    const auto lengths = lengths_.find(id);
    if (lengths != lengths_.end()) {
      for (const auto& length : lengths->second) {
        if (length.first >= since) data.resize(static_cast<size_t>(length.second), '\0');
      }
    }
    return data;
  }

  // Makes below path what the listing of dirId holds, and so on down.
  void Build(const NodeId& dirId, const std::string& path, size_t moment,
             const std::map<NodeId, Listing>& listings, std::map<NodeId, std::string>& made,
             std::set<NodeId>& visited) {
    if (!visited.insert(dirId).second) return;
    const auto listing = listings.find(dirId);
    if (listing == listings.end()) return;
    for (const auto& entry : listing->second) {
      const std::string sub = path + "/" + entry.first;
      const Entry& e = entry.second;
      const auto held = held_.find(e.id);
      const mode_t bits = (held != held_.end() ? held->second.mode : e.mode) & 07777;
      const auto first = made.find(e.id);
      if (S_ISDIR(e.mode)) {
        if (mkdir(sub.c_str(), 0700) != 0) continue;
        Build(e.id, sub, moment, listings, made, visited);
        chmod(sub.c_str(), bits | S_IRWXU);
      } else if (S_ISLNK(e.mode)) {
        if (symlink(e.link.c_str(), sub.c_str()) != 0) continue;
      } else if (first != made.end()) {
        if (link(first->second.c_str(), sub.c_str()) != 0) continue;
      } else if (S_ISREG(e.mode)) {
        const int fd = open(sub.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        const std::string data = DataAt(e.id, moment);
        for (size_t at = 0; at < data.size();) {
          const ssize_t n = write(fd, data.data() + at, data.size() - at);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        fchmod(fd, bits | S_IRUSR | S_IWUSR);
        close(fd);
      } else if (S_ISFIFO(e.mode)) {
        if (mkfifo(sub.c_str(), bits | S_IRUSR | S_IWUSR) != 0) continue;
      } else {
        continue;
      }
      made.emplace(e.id, sub);
    }
  }

  // The doubles put in the tables: each makes the call through the entry it
  // replaced, then records what it did, errno kept.
  void Install() {
    Active() = this;
    fileCalls_ = Kelu::GetFilePosixCalls();
    dirCalls_ = Kelu::GetDirPosixCalls();
    Kelu::FilePosixCalls& file = Kelu::GetFilePosixCalls();
    file.open = [](const char* path, int flags, mode_t mode) {
      return Made(Active()->fileCalls_.open(path, flags, mode), flags, AT_FDCWD, path);
    };
    file.write = [](int fd, const void* buffer, size_t length) {
      const ssize_t n = Active()->fileCalls_.write(fd, buffer, length);
      const int err = errno;
      Active()->Wrote(fd, n);
      errno = err;
      return n;
    };
    file.ftruncate = [](int fd, off_t length) {
      const int rc = Active()->fileCalls_.ftruncate(fd, length);
      const int err = errno;
      if (rc == 0) Active()->Truncated(fd, length);
      errno = err;
      return rc;
    };
    file.fsync = [](int fd) { return Forced(Active()->fileCalls_.fsync(fd), fd, false); };
    Kelu::DirPosixCalls& dir = Kelu::GetDirPosixCalls();
    dir.open = [](const char* path, int flags, mode_t mode) {
      return Made(Active()->dirCalls_.open(path, flags, mode), flags, AT_FDCWD, path);
    };
    dir.openat = [](int dirFd, const char* name, int flags, mode_t mode) {
      return Made(Active()->dirCalls_.openat(dirFd, name, flags, mode), flags, dirFd, name);
    };
    dir.mkdir = [](const char* path, mode_t mode) {
      return Done(Active()->dirCalls_.mkdir(path, mode), AT_FDCWD, path);
    };
    dir.mkdirat = [](int dirFd, const char* name, mode_t mode) {
      return Done(Active()->dirCalls_.mkdirat(dirFd, name, mode), dirFd, name);
    };
    dir.rmdir = [](const char* path) {
      return Done(Active()->dirCalls_.rmdir(path), AT_FDCWD, path);
    };
    dir.unlink = [](const char* path) {
      return Done(Active()->dirCalls_.unlink(path), AT_FDCWD, path);
    };
    dir.unlinkat = [](int dirFd, const char* name, int flags) {
      return Done(Active()->dirCalls_.unlinkat(dirFd, name, flags), dirFd, name);
    };
    dir.symlink = [](const char* target, const char* path) {
      return Done(Active()->dirCalls_.symlink(target, path), AT_FDCWD, path);
    };
    dir.symlinkat = [](const char* target, int dirFd, const char* name) {
      return Done(Active()->dirCalls_.symlinkat(target, dirFd, name), dirFd, name);
    };
    dir.link = [](const char* from, const char* to) {
      return Done(Active()->dirCalls_.link(from, to), AT_FDCWD, to);
    };
    dir.linkat = [](int fromDir, const char* from, int toDir, const char* to, int flags) {
      return Done(Active()->dirCalls_.linkat(fromDir, from, toDir, to, flags), toDir, to);
    };
    dir.rename = [](const char* from, const char* to) {
      return Done(Active()->dirCalls_.rename(from, to), AT_FDCWD, from, AT_FDCWD, to);
    };
    dir.renameat2 = [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
      return Done(Active()->dirCalls_.renameat2(fromDir, from, toDir, to, flags), fromDir, from,
                  toDir, to);
    };
    dir.syncfs = [](int fd) { return Forced(Active()->dirCalls_.syncfs(fd), fd, true); };
  }

  // Records the change of a call that returned rc.
  static int Done(int rc, int dirFd, const char* path, int dirFd2 = AT_FDCWD,
                  const char* path2 = nullptr) {
    const int err = errno;
    if (rc == 0) Active()->Changed(dirFd, path, dirFd2, path2);
    errno = err;
    return rc;
  }
  // Records what a sync that returned rc forced: the file or directory open
  // at fd, or with fileSystem the file system that holds it.
  static int Forced(int rc, int fd, bool fileSystem) {
    const int err = errno;
    if (rc == 0 && fileSystem) Active()->SyncedFs(fd);
    if (rc == 0 && !fileSystem) Active()->Synced(fd);
    errno = err;
    return rc;
  }
  // Records the change of an open that returned fd with flags.
  static int Made(int fd, int flags, int dirFd, const char* path) {
    const int err = errno;
    if (fd >= 0 && (flags & O_CREAT) != 0) Active()->Changed(dirFd, path);
    errno = err;
    return fd;
  }

  Kelu::FilePosixCalls fileCalls_;
  Kelu::DirPosixCalls dirCalls_;
  std::vector<Root> roots_;
  std::map<NodeId, Held> held_;
  std::map<NodeId, Listing> watchedListings_;
  std::map<NodeId, std::string> watchedData_;
  std::map<NodeId, Listing> current_;    // the watched directories as last recorded
  std::map<NodeId, size_t> lastChange_;  // per directory: the count of its device's
                                         // changes at its last change
  std::map<NodeId, std::vector<Version>> data_;
  // Set by Apply: per file, the lengths the state keeps (event, length).
  std::map<NodeId, std::vector<std::pair<size_t, off_t>>> lengths_;
  std::vector<Event> events_;
  std::vector<std::string> trace_;
};

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_POWERCUT_H_
