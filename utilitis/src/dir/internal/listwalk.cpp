#include "dir/internal/listwalk.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "dir/internal/entries.h"
#include "dir/posix_dir.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {
namespace internal {

void CListWalk::Walk(const stringEx& heldPath) KL_THROWS(dirExp) {
  held_ = heldPath;
  path_ = heldPath;
  const int fd = PosixDirOpenAt(AT_FDCWD, held_.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
  struct stat st = {};
  const int err = fd < 0 ? errno : chain_.Adopt(fd, &st);
  if (err != 0) Fail(0, held_, DirOpenFailure(held_, err), true);
  if (rules_.followLinks) chain_.KeepTop();
  levels_.emplace_back();
  levels_.back().pathLength = path_.size();
  levels_.back().node = std::make_pair(st.st_dev, st.st_ino);
  onWay_.insert(levels_.back().node);
  if (!ReadLevel()) {
    TakeUpCancellation();
    return;
  }
  for (;;) {
    // A cancellation held off in the opens and closes of the last
    // directory acts here, between directories.
    TakeUpCancellation();
    Level& level = levels_.back();
    if (level.next < level.subs.size()) {
      const Sub sub = level.subs[level.next++];
      const char* name = sub.name.c_str();
      if (!rules_.files && match_.Matches(name, sub.name.size())) Append(name, sub.name.size());
      if (rules_.recursive && (rules_.followLinks || !sub.link) &&
          match_.Enters(path_, name, sub.name.size(), sub.dots)) {
        Descend(sub);
      }
      continue;
    }
    if (levels_.size() == 1) break;
    Ascend();
  }
  chain_.Close();
  TakeUpCancellation();
}

bool CListWalk::ReadLevel() KL_THROWS(dirExp) {
  const size_t depth = levels_.size() - 1;
  names_.clear();
  int err;
  try {
    err = chain_.Read(names_, !rules_.files && rules_.includeDotDirs);
  } catch (const dirExp& e) {
    // The files read before the failure stay listed, as those of a
    // directory read entry by entry would; its subdirectories are not gone
    // through.
    const bool sawFile = Take(false);
    // The held directory gives nothing when it failed before a file of it
    // was read.
    if (depth == 0 && rules_.quietFirstRead && !sawFile) return false;
    Fail(depth, path_, e, false);
    return false;
  }
  if (err != 0) {
    Fail(depth, path_, DirOpenFailure(path_, err), false);
    return false;
  }
  Take(true);
  return true;
}

bool CListWalk::Take(bool whole) {
  Level& level = levels_.back();
  bool sawFile = false;
  for (DirName& n : names_) {
    if (!Listed(n)) continue;
    bool link;
    const EntryKind kind = EntryKindAt(chain_.Fd(), n.name.c_str(), n.type, true, &link);
    if (kind == EntryKind::kNone) continue;  // gone, or leads nowhere
    const char* name = n.name.c_str();
    if (kind != EntryKind::kDir) {
      sawFile = true;
      if (rules_.files && match_.Matches(name, n.name.size())) Append(name, n.name.size());
      continue;
    }
    if (!whole || (rules_.files && (!rules_.recursive || (link && !rules_.followLinks)))) continue;
    const bool dots = IsDotName(name);
    level.subs.push_back(Sub{std::move(n.name), link, dots});
  }
  return sawFile;
}

bool CListWalk::Listed(const DirName& n) const {
  const char* name = n.name.c_str();
  if (name[0] != '.') return true;
  return IsDotName(name) ? !rules_.files && rules_.includeDotDirs : rules_.includeHidden;
}

void CListWalk::Descend(const Sub& sub) KL_THROWS(dirExp) {
  const size_t depth = levels_.size();
  struct stat st;
  const int err = chain_.Enter(sub.name.c_str(), nullptr, &st, rules_.followLinks);
  if (err != 0) {
    // Without links followed, a name that holds a link (or no directory)
    // by now is not entered: it is no subdirectory of the walk any more.
    if (!rules_.followLinks && (err == ELOOP || err == ENOTDIR)) return;
    stringEx dir(path_);
    dir.append(sub.name.data(), sub.name.size()).push_back('/');
    Fail(depth, dir, DirOpenFailure(dir, err), false);
    return;
  }
  const std::pair<dev_t, ino_t> node(st.st_dev, st.st_ino);
  if (!onWay_.insert(node).second) {
    // Already on the way down (a link to an ancestor): not walked again.
    const int back = chain_.Leave();
    if (back != 0) Fail(depth - 1, path_, DirOpenFailure(path_, back), true);
    return;
  }
  path_.append(sub.name.data(), sub.name.size()).push_back('/');
  levels_.emplace_back();
  levels_.back().pathLength = path_.size();
  levels_.back().node = node;
  ReadLevel();
}

void CListWalk::Ascend() KL_THROWS(dirExp) {
  onWay_.erase(levels_.back().node);
  levels_.pop_back();
  path_.erase(levels_.back().pathLength);
  const int err = chain_.Leave();
  // The directory left was moved meanwhile: its parent cannot be found
  // again to go on.
  if (err != 0) Fail(levels_.size() - 1, path_, DirOpenFailure(path_, err), true);
}

void CListWalk::Fail(size_t depth, const stringEx& dir, const dirExp& inner, bool hard)
    KL_THROWS(dirExp) {
  if (depth > 0 && rules_.ignoreErrors && !hard) {
    if (levels_.size() == depth + 1) {
      // Read after it was entered: left again.
      onWay_.erase(levels_.back().node);
      levels_.pop_back();
      path_.erase(levels_.back().pathLength);
      const int err = chain_.Leave();
      if (err != 0) Fail(depth - 1, path_, DirOpenFailure(path_, err), true);
    }
    if (rules_.dropSiblings) levels_[depth - 1].next = levels_[depth - 1].subs.size();
    return;
  }
  if (!rules_.wrap) throw inner;
  CErrMsg msg("CDir::GetAllSubDirs", "failed find subdirs");
  msg.Field("base dir", held_);
  if (depth > 0) msg.Field("failed dir", dir).Field("depth", static_cast<uint64_t>(depth));
  throw dirExp(msg.Inner(inner).Text(), 20);
}

void CListWalk::Append(const char* name, size_t length) {
  stringEx path;
  path.reserve_length(path_.size() + length);
  path.append(path_).append(name, length);
  out_.push_back(std::move(path));
}

}  // namespace internal
}  // namespace Kelu
