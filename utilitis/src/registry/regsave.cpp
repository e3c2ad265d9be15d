// Saving a store's binary image: to a file by name, to an open file, to a
// data sink and to memory.
#include <fcntl.h>

#include <algorithm>

#include "data/buffered.h"
#include "data/byteio.h"
#include "data/dataobject.h"
#include "dir/dir.h"
#include "file/sysfile.h"
#include "registry/internal/regcore.h"
#include "registry/internal/regfile.h"
#include "registry/regimage.h"
#include "registry/registry.h"
#include "string/errmsg.h"

namespace Kelu {

using reg_internal::InvalidObject;
using reg_internal::Spin;

namespace {

constexpr size_t kWriteBuffer = 8192;
constexpr int64_t kCopyBuffer = 65536;

regExp SaveFailure(const char* what, const stringEx* file, const klExp& inner) {
  CErrMsg message("CFakeRegistry::Save", what);
  if (file != nullptr) message.Label("  file name = ", *file);
  return regExp(message.Inner(inner).Text(), 5);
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

// After every successful save: nothing of the key is pending, and it is bound
// to no file (a save by name at offset 0 binds it afterwards).
void Saved(REG_NODE& node) KL_NOTHROW {
  node.Changed = false;
  node.WorkingFile.clear();
}

}  // namespace

void CFakeRegistry::Save(const stringEx& file, int32_t offset) KL_THROWS(regExp) {
  CFastLockGuard handleGuard(HandleLock, Spin());
  if (Node == nullptr) throw InvalidObject("Save");
  CFastLockGuard nodeGuard(Node->Lock, Spin());
  reg_internal::RequireStoreName("CFakeRegistry::Save", 5, file);
  try {
    if (!file.empty()) {
      stringEx folder(file);
      CDir::GetPathDir(folder);
      if (!CDir::IsDirExist(folder)) CDir::MakeDir(folder, true);
    }
  } catch (dirExp& e) {
    throw SaveFailure("failed manipulate file path", &file, e);
  }
  try {
    // The file under the name is never written: the new content goes into a
    // file beside it, renamed over the name once complete and on the device.
    // The old file is locked first, so a save that meets a reader (or another
    // save) fails with nothing changed and nothing of the store marked saved.
    // Opened without waiting: a FIFO or device named here fails at once.
    reg_internal::StoreFile opened(file, offset > 0 ? O_RDWR : O_WRONLY, FILE_SHARE_EXCLUSIVE,
                                   "CFakeRegistry::Save");
    CSysFile& old = opened.File();
    if (offset < 0) {
      // The new file has no byte to seek back into: the same failure, before
      // anything is written.
      old.SeekBegin(offset);
    }
    // The whole image first: a bad type or a quota exceeded fails with no
    // new file made.
    byteEx image;
    {
      byteEx work;
      CByteIO io(&image);
      RegCompile(io, Node->Values, Node->Subkeys, Node->TimeStamp, Node->Quota, work);
    }
    reg_internal::StoreReplacement replacement(opened, "CFakeRegistry::Save");
    CSysFile& output = replacement.File();
    if (offset > 0) {
      // What comes before the image stays; past the old file's end, zeros.
      CopyHead(old, output, offset);
      output.SeekBegin(offset);
    }
    WriteWhole(output, image.data(), image.size());
    replacement.Commit();
    opened.Close();
  } catch (fileExp& e) {
    throw SaveFailure("failed open file", &file, e);
  } catch (dirExp& e) {
    throw SaveFailure("failed manipulate file path", &file, e);
  }
  stringEx working;
  if (offset == 0) {
    try {
      working = file;
      CDir::ConvToFullPath(working);
    } catch (dirExp& e) {
      throw SaveFailure("failed manipulate file path", &file, e);
    }
  }
  Saved(*Node);
  Node->WorkingFile = working;
}

void CFakeRegistry::Save(CSysFile& file) KL_THROWS(regExp) {
  CFastLockGuard handleGuard(HandleLock, Spin());
  if (Node == nullptr) throw InvalidObject("Save");
  CFastLockGuard nodeGuard(Node->Lock, Spin());
  try {
    CBufferedSeekableSink<CSysFile> sink(file, kWriteBuffer);
    byteEx work;
    RegCompile(sink, Node->Values, Node->Subkeys, Node->TimeStamp, Node->Quota, work);
    sink.FlushBuffer();
    file.Flush();
  } catch (fileExp& e) {
    throw SaveFailure("failed open file", nullptr, e);
  }
  Saved(*Node);
}

void CFakeRegistry::Save(TDataSink& sink) KL_THROWS(regExp) {
  CFastLockGuard handleGuard(HandleLock, Spin());
  if (Node == nullptr) throw InvalidObject("Save");
  CFastLockGuard nodeGuard(Node->Lock, Spin());
  try {
    byteEx work;
    RegCompile(sink, Node->Values, Node->Subkeys, Node->TimeStamp, Node->Quota, work);
    sink.Flush();
  } catch (ioExp& e) {
    throw SaveFailure("failed writing data sink", nullptr, e);
  }
  Saved(*Node);
}

void CFakeRegistry::Save(byteEx& image, byteEx& work) KL_THROWS(regExp) {
  CFastLockGuard handleGuard(HandleLock, Spin());
  image.clear();
  if (Node == nullptr) throw InvalidObject("Save");
  CFastLockGuard nodeGuard(Node->Lock, Spin());
  CByteIO io(&image);
  if (&work == &image) {
    byteEx own;
    RegCompile(io, Node->Values, Node->Subkeys, Node->TimeStamp, Node->Quota, own);
  } else {
    RegCompile(io, Node->Values, Node->Subkeys, Node->TimeStamp, Node->Quota, work);
  }
  Saved(*Node);
}

void CFakeRegistry::Save(byteEx& image) KL_THROWS(regExp) {
  byteEx work;
  Save(image, work);
}

void CFakeRegistry::Save(CByteIO& cursor) KL_THROWS(regExp) {
  CFastLockGuard handleGuard(HandleLock, Spin());
  if (Node == nullptr) throw InvalidObject("Save");
  CFastLockGuard nodeGuard(Node->Lock, Spin());
  byteEx work;
  RegCompile(cursor, Node->Values, Node->Subkeys, Node->TimeStamp, Node->Quota, work);
  Saved(*Node);
}

}  // namespace Kelu
