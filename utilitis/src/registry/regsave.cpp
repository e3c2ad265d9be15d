// Saving a store's binary image: to a file by name, to an open file, to a
// data sink and to memory.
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

regExp SaveFailure(const char* what, const stringEx* file, const klExp& inner) {
  CErrMsg message("CFakeRegistry::Save", what);
  if (file != nullptr) message.Label("  file name = ", *file);
  return regExp(message.Inner(inner).Text(), 5);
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
    // Not truncated on opening: the exclusive lock comes first, and a save
    // that meets a reader (or another save) fails with the file unchanged
    // and nothing of the store marked saved. Opened without waiting: a FIFO
    // or device named here fails at once.
    reg_internal::StoreFile opened(file, true, FILE_SHARE_EXCLUSIVE, "CFakeRegistry::Save");
    CSysFile& output = opened.File();
    if (offset < 0) {
      // The emptied file would have no byte to seek back into: the same
      // failure, before anything is cut.
      output.SeekBegin(offset);
    }
    // The whole image before the file is cut: a bad type or a quota
    // exceeded fails with the file as it was.
    byteEx image;
    {
      byteEx work;
      CByteIO io(&image);
      RegCompile(io, Node->Values, Node->Subkeys, Node->TimeStamp, Node->Quota, work);
    }
    output.ResizeToCurrentPos();  // at 0: empties the file
    if (offset > 0) output.SeekBegin(offset);
    WriteWhole(output, image.data(), image.size());
    output.Flush();
    opened.Close();
  } catch (fileExp& e) {
    throw SaveFailure("failed open file", &file, e);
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
