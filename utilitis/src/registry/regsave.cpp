// Saving a store's binary image: to a file by name, to an open file, to a
// data sink and to memory.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "data/buffered.h"
#include "data/byteio.h"
#include "data/dataobject.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "file/sysfile.h"
#include "log/modulelog.h"
#include "registry/internal/regcore.h"
#include "registry/internal/regfile.h"
#include "registry/internal/regsaved.h"
#include "registry/regimage.h"
#include "registry/registry.h"
#include "string/errmsg.h"

namespace Kelu {

using reg_internal::CompiledKeys;
using reg_internal::InvalidObject;
using reg_internal::OpLock;
using reg_internal::Spin;

namespace {

constexpr size_t kWriteBuffer = 8192;
constexpr int64_t kCopyBuffer = 65536;
// How often a save to a name that held no file starts again when a file was
// put there before its own.
constexpr int kMaxTaken = 16;

regExp SaveFailure(const char* what, const stringEx* file, const klExp& inner) {
  CErrMsg message("CFakeRegistry::Save", what);
  if (file != nullptr) message.Label("  file name = ", *file);
  return regExp(message.Inner(inner).Text(), 5);
}

// The module the store's records go to the default log under.
const char kLogModule[] = "util.registry";

bool SameBytes(const byteEx& a, const byteEx& b) {
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.data(), b.data(), a.size()) == 0);
}

// Whether file holds exactly image, read from its start. Throws sysfileExp.
bool FileHolds(CSysFile& file, const byteEx& image) {
  if (file.GetSize() != static_cast<int64_t>(image.size())) return false;
  file.SeekBegin(0);
  byteEx buffer;
  buffer.set_length(static_cast<size_t>(std::min<int64_t>(image.size(), kCopyBuffer)));
  for (size_t at = 0; at < image.size();) {
    const uint64_t want = std::min<uint64_t>(image.size() - at, buffer.size());
    const uint64_t got = file.Read(&buffer[0], want);
    if (got == 0 || memcmp(buffer.data(), image.data() + at, got) != 0) return false;
    at += got;
  }
  return true;
}

// Copies the first length bytes of from (fewer when it is shorter) to the
// start of to.
void CopyHead(CSysFile& from, CSysFile& to, int64_t length) {
  from.SeekBegin(0);
  byteEx buffer;
  buffer.set_length(static_cast<size_t>(std::min<int64_t>(length, kCopyBuffer)));
  while (length > 0) {
    const uint64_t got =
        from.Read(&buffer[0], static_cast<uint64_t>(std::min<int64_t>(length, kCopyBuffer)));
    if (got == 0) break;
    WriteWhole(to, buffer.data(), got);
    length -= static_cast<int64_t>(got);
  }
}

// The folders a save makes for its file, forced to the device with the
// folders that hold them, and removed again (innermost first, as far as each
// is still empty) unless the save succeeded.
class MadeFolders {
 public:
  MadeFolders() KL_NOTHROW : kept_(false) {}
  ~MadeFolders() {
    if (kept_) return;
    // One that holds something now, or could not be removed, keeps the
    // folders around it too; one never made (the making failed) is passed.
    for (const stringEx& folder : made_) {
      if (PosixRmdir(folder.c_str()) != 0 && errno != ENOENT) break;
    }
  }
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;

  // Makes the folder of file with its missing parents, noting those that
  // were missing (a folder the system could not look at counts as there).
  // Throws dirExp.
  void Make(const stringEx& file) KL_THROWS(dirExp) {
    stringEx folder(file);
    CDir::GetPathDir(folder);
    if (CDir::IsDirExist(folder)) return;
    for (stringEx missing(folder);;) {
      while (missing.size() > 1 && missing[missing.size() - 1] == '/') {
        missing.resize(missing.size() - 1);
      }
      struct stat status;
      if (missing.empty() || PosixLStat(missing.c_str(), &status) == 0 || errno != ENOENT) break;
      made_.push_back(missing);
      const size_t slash = missing.rfind('/');
      if (slash == stringEx::npos) break;
      missing.resize(slash);
    }
    CDir::MakeDir(folder, true);
  }
  // Forces to the device each folder that holds one of those made, from the
  // outermost, so that after a stop of the machine the path leads where the
  // save put its file (whose own folder the save's commit forces). Throws
  // sysfileExp.
  void Force() KL_THROWS(sysfileExp) {
    for (size_t i = made_.size(); i-- > 0;) {
      const stringEx& folder = made_[i];
      const size_t slash = folder.rfind('/');
      const stringEx holder = slash == stringEx::npos ? stringEx(".")
                              : slash == 0            ? stringEx("/")
                                                      : folder.substr(0, slash);
      reg_internal::ForceFolder(holder, "CFakeRegistry::Save");
    }
  }
  // The save succeeded: the folders stay.
  void Keep() KL_NOTHROW { kept_ = true; }

 private:
  std::vector<stringEx> made_;  // innermost first
  bool kept_;
};

// The image of node (whose locks the caller holds) at the sink's position,
// every key put into it noted in compiled.
template <class Sink>
void CompileNode(Sink& sink, REG_NODE& node, byteEx& work, CompiledKeys& compiled) {
  compiled.Add(node);
  RegCompile(sink, node.Values, node.Subkeys, node.TimeStamp, node.Quota, work, compiled);
}

// The image of key into image (empty for a handle without node), under its
// locks as Guard takes them; a key changed in this process gives the image
// it began from when compiled asks for that.
template <class Guard>
void CompileKey(CFakeRegistry& key, byteEx& image, CompiledKeys& compiled) {
  Guard handleGuard(key.__GetHandleLock());
  image.clear();
  REG_NODE* node = key.__GetNode();
  if (node == nullptr) return;
  Guard nodeGuard(node->Lock);
  if (compiled.BeganOf(*node, image)) return;
  CByteIO io(&image);
  byteEx work;
  CompileNode(io, *node, work, compiled);
}

}  // namespace

// ---------------------------------------------------------------------------
// The keys a save wrote
// ---------------------------------------------------------------------------

namespace reg_internal {

void CompiledKeys::Mark(CFakeRegistry& key, size_t depth) KL_THROWS(regExp) {
  OpLock handleLock(key.__GetHandleLock());
  REG_NODE* node = key.__GetNode();
  if (node == nullptr) return;
  OpLock nodeLock(node->Lock);
  // Only the keys the image holds, each once (the stamp goes once it is
  // marked); a key hung into the tree since was not written, nor was
  // anything below it, and one that a later save wrote meanwhile is that
  // save's to mark.
  if (node->SavedBy != save_) return;
  node->SavedBy = 0;
  node->SavedAt = version_;
  if (node->Edit == node->SavedEdit) {
    node->Changed = false;
    node->WorkingFile.clear();
  }
  // No image nests deeper (RegCompile refuses it); a tree made deeper since
  // keeps its flags below that.
  if (depth >= static_cast<size_t>(REG_MAX_IMAGE_DEPTH)) return;
  for (REG_NODE::SubkeyMap::value_type& entry : node->Subkeys) Mark(entry.second, depth + 1);
}

}  // namespace reg_internal

void CFakeRegistry::__CompileImage(byteEx& image, CompiledKeys& compiled) KL_THROWS(regExp) {
  // The image a tree began from only reads it: while the process runs on one
  // thread its keys' locks are left unwritten, which spares a forked child
  // a copy of every page of the tree it still shares with its parent.
  if (compiled.Began()) {
    CompileKey<reg_internal::OpLock>(*this, image, compiled);
  } else {
    CompileKey<reg_internal::StoreLockGuard>(*this, image, compiled);
  }
}

void CFakeRegistry::Save(const stringEx& file, int32_t offset) KL_THROWS(regExp) {
  __SaveByName(file, offset, nullptr, false, false);
}

bool CFakeRegistry::__SaveByName(const stringEx& file, int32_t offset,
                                 const REG_FILE_SEEN* expected, bool orBegan,
                                 bool release) KL_THROWS(regExp) {
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) throw InvalidObject("Save");
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  reg_internal::RequireStoreName("CFakeRegistry::Save", 5, file);
  if (offset < 0) {
    // No file has a byte before its start: refused before anything is made.
    throw SaveFailure("failed open file", &file,
                      sysfileExp(CErrMsg("CFakeRegistry::Save", "failed seeking in file")
                                     .Field("offset", static_cast<long long>(offset))
                                     .SysError(EINVAL, nullptr, 0)
                                     .Text(),
                                 SYSFILE_ERR_SEEK));
  }
  // A failed save leaves no trace: the folders it made go again.
  MadeFolders folders;
  try {
    if (!file.empty()) folders.Make(file);
  } catch (dirExp& e) {
    throw SaveFailure("failed manipulate file path", &file, e);
  }
  CompiledKeys compiled;
  stringEx working;
  REG_FILE_SEEN seen = REG_FILE_SEEN();
  bool newName = false;  // the name held no file: making one there failed
  bool refused = false;  // another open file of it holds its lock
  byteEx began;          // the image this process's copy began from
  try {
    // The file work changes nothing in the store: a fork waits not for it.
    reg_internal::GateStepOut fileWork(true);
    folders.Force();
    byteEx image;
    for (int taken = 0;; ++taken) {
      // The file under the name is never written: the new content goes into
      // a file beside it, renamed over the name once complete and on the
      // device (to a name that held no file, only while it still holds
      // none: until then nothing is there). The old file is locked first, so
      // a save that meets a reader (or another save) fails with nothing
      // changed and nothing of the store marked saved. Opened without
      // waiting: a FIFO or device named here fails at once.
      // Read too where the file may be compared with the image began from.
      reg_internal::StoreFile opened(file, offset > 0 || orBegan ? O_RDWR : O_WRONLY,
                                     FILE_SHARE_EXCLUSIVE, false, "CFakeRegistry::Save", &refused);
      // The name the node is bound to afterwards, made before anything is
      // replaced: the same full path the file was opened by.
      if (offset == 0) working = opened.Path();
      newName = !opened.IsOpen();
      // Only over the file as expected, or over a save of exactly the state
      // began: looked at under its lock, which no other save can take
      // meanwhile (a name that held no file holds none until the rename
      // below, which fails should one come).
      bool holdsBegan = false;
      if (expected != nullptr && !reg_internal::SameFileSeen(opened.Seen(), *expected)) {
        if (orBegan && opened.IsOpen()) {
          fileWork.In();
          holdsBegan = reg_internal::BeganImageOf(*this, began);
          fileWork.Out();
          holdsBegan = holdsBegan && FileHolds(opened.File(), began);
        }
        if (!holdsBegan) {
          LogWarning(kLogModule, CErrMsg("CFakeRegistry::~CFakeRegistry",
                                         "the store's changes were not saved: its file was saved "
                                         "or replaced since this process's copy of it began")
                                     .Label("  file name = ", opened.Path())
                                     .Text());
          return false;
        }
      }
      // The whole image first: a bad type or a quota exceeded fails with no
      // new file made.
      if (taken == 0) {
        fileWork.In();
        byteEx work;
        CByteIO io(&image);
        CompileNode(io, *Node, work, compiled);
        fileWork.Out();
      }
      // The file holds this very image: nothing to write.
      if (holdsBegan && SameBytes(image, began)) return false;
      reg_internal::StoreReplacement replacement(opened, "CFakeRegistry::Save");
      CSysFile& output = replacement.File();
      if (offset > 0) {
        // What comes before the image stays; past the old file's end (or in
        // a new file), zeros.
        if (opened.IsOpen()) CopyHead(opened.File(), output, offset);
        output.SeekBegin(offset);
      }
      WriteWhole(output, image.data(), image.size());
      // The last step that changes the file: the rename inside. Whatever
      // fails before it leaves the old file; nothing after it but the
      // forcing of the folder can fail.
      if (replacement.Commit()) {
        seen = replacement.Seen();
        try {
          opened.Close();
        } catch (const sysfileExp&) {
          // The old file was only locked, never written: its close loses nothing.
        }
        break;
      }
      // Another save (or anyone) put a file at the name meanwhile: that one
      // is locked and replaced as any file there, or its lock refuses this
      // save.
      if (taken == kMaxTaken) {
        throw sysfileExp(CErrMsg("CFakeRegistry::Save", "the name keeps being taken")
                             .Field("file path", opened.Path())
                             .Text(),
                         SYSFILE_ERR_OPEN);
      }
    }
  } catch (fileExp& e) {
    if (refused && release && reg_internal::ReleaseUncaught()) {
      // Thrown, the failure would end the process (an exit handler, a
      // destructor run by exit()): the change is given up, and told.
      LogError(kLogModule, CErrMsg("CFakeRegistry::~CFakeRegistry",
                                   "the store's changes were not saved at exit: another process "
                                   "loads or saves its file")
                               .Label("  file name = ", file)
                               .Inner(e)
                               .Text());
      return false;
    }
    throw SaveFailure("failed open file", &file, e);
  } catch (dirExp& e) {
    throw SaveFailure(newName ? "failed open file" : "failed manipulate file path", &file, e);
  }
  folders.Keep();
  compiled.MarkSaved(*this);
  if (offset == 0) reg_internal::BindWorkingFile(*Node, working, seen);
  return true;
}

void CFakeRegistry::Save(CSysFile& file) KL_THROWS(regExp) {
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) throw InvalidObject("Save");
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  CompiledKeys compiled;
  try {
    CBufferedSeekableSink<CSysFile> sink(file, kWriteBuffer);
    byteEx work;
    CompileNode(sink, *Node, work, compiled);
    sink.FlushBuffer();
    file.Flush();
  } catch (fileExp& e) {
    throw SaveFailure("failed open file", nullptr, e);
  }
  compiled.MarkSaved(*this);
}

void CFakeRegistry::Save(TDataSink& sink) KL_THROWS(regExp) {
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) throw InvalidObject("Save");
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  CompiledKeys compiled;
  try {
    byteEx work;
    CompileNode(sink, *Node, work, compiled);
    sink.Flush();
  } catch (ioExp& e) {
    throw SaveFailure("failed writing data sink", nullptr, e);
  }
  compiled.MarkSaved(*this);
}

void CFakeRegistry::Save(byteEx& image, byteEx& work) KL_THROWS(regExp) {
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  image.clear();
  if (Node == nullptr) throw InvalidObject("Save");
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  CompiledKeys compiled;
  CByteIO io(&image);
  if (&work == &image) {
    byteEx own;
    CompileNode(io, *Node, own, compiled);
  } else {
    CompileNode(io, *Node, work, compiled);
  }
  compiled.MarkSaved(*this);
}

void CFakeRegistry::Save(byteEx& image) KL_THROWS(regExp) {
  byteEx work;
  Save(image, work);
}

void CFakeRegistry::Save(CByteIO& cursor) KL_THROWS(regExp) {
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) throw InvalidObject("Save");
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  CompiledKeys compiled;
  byteEx work;
  CompileNode(cursor, *Node, work, compiled);
  compiled.MarkSaved(*this);
}

}  // namespace Kelu
