// Loading a store from its binary image: memory, memory cursors, files by
// name or open, data sources, and the user's and the system's configuration
// files.
#include <fcntl.h>

#include <algorithm>
#include <typeinfo>

#include "data/buffered.h"
#include "data/byteio.h"
#include "data/dataobject.h"
#include "dir/dir.h"
#include "file/sysfile.h"
#include "platform/nocancel.h"
#include "registry/internal/regbudget.h"
#include "registry/internal/regcore.h"
#include "registry/internal/regfile.h"
#include "registry/regimage.h"
#include "registry/registry.h"
#include "string/errmsg.h"
#include "string/numbers.h"

namespace Kelu {

using reg_internal::Spin;

namespace {

// Files are read through a buffer of at most this many bytes.
constexpr int64_t kReadBuffer = 8192;
// What a source without a size may deliver at most.
constexpr int64_t kUnsizedBound = 0x40000000;

regExp OpenFailure(const char* what, const stringEx* file, const klExp& inner) {
  CErrMsg message("CFakeRegistry::Open", what);
  if (file != nullptr) message.Label("  file name = ", *file);
  return regExp(message.Inner(inner).Text(), 4);
}

}  // namespace

namespace {

// Every load runs through here: the handle lock is held for the whole load,
// and the handle is given a new empty node before anything can fail, so it
// always ends on that node; load(node) then fills it. Letting the old node
// go may save keys below it that have files of their own: the failure of
// such a save is thrown once the load is done (a failure of the load goes
// instead). Memory that runs out anywhere in it fails the load with regExp 4.
template <class Load>
void LoadInto(CFakeRegistry& key, Load load) {
  // A request held off by an earlier release (a save, a check of the binding
  // process) acts here, before this operation changes anything.
  TakeUpCancellation();
  regExp released(stringEx(), 0);
  bool releaseFailed;
  {
    reg_internal::LoadBudget budget("RegParse", reg_internal::ImageLoadFailure,
                                    reg_internal::kImageLoadOutOfMemory);
    try {
      reg_internal::StoreLockGuard handleGuard(key.__GetHandleLock());
      releaseFailed = key.__Reset(released);
      load(*key.__GetNode());
    } catch (std::bad_alloc&) {
      reg_internal::ThrowLoadMemory();
    }
  }
  if (releaseFailed) throw released;
}

}  // namespace

void CFakeRegistry::Open(const byteEx& image) KL_THROWS(regExp) {
  LoadInto(*this, [&image](REG_NODE& node) {
    if (image.empty()) return;
    // A view of the caller's bytes: read in place and never written.
    byteEx view;
    view.attach(image.data(), image.size());
    CByteIO io(&view);
    RegParse(io, static_cast<int64_t>(view.size()), node.Values, node.Subkeys, node.TimeStamp);
  });
}

void CFakeRegistry::Open(const void* data, size_t size) KL_THROWS(regExp) {
  byteEx view;
  if (data != nullptr && size != 0) view.attach(static_cast<const unsigned char*>(data), size);
  Open(view);
}

void CFakeRegistry::Open(CByteIO& io) KL_THROWS(regExp) {
  LoadInto(*this, [&io](REG_NODE& node) {
    const uint64_t size = io.GetBuffer()->size();
    if (io.GetPosition() >= size) return;
    RegParse(io, static_cast<int64_t>(size - io.GetPosition()), node.Values, node.Subkeys,
             node.TimeStamp);
  });
}

void CFakeRegistry::Open(TDataSource& source, const int64_t& size) KL_THROWS(regExp) {
  LoadInto(*this, [&source, &size](REG_NODE& node) {
    if (size != MIN_INT64 && size <= 0) return;
    // The element reader's failures come as RegParse's own code 4.
    RegParse(source, size, node.Values, node.Subkeys, node.TimeStamp);
  });
}

void CFakeRegistry::Open(TDataSource& source) KL_THROWS(regExp) {
  LoadInto(*this, [&source](REG_NODE& node) {
    int64_t bound;
    try {
      TSeekableSource* seekable = dynamic_cast<TSeekableSource*>(&source);
      if (seekable != nullptr) {
        bound = seekable->GetSize() - seekable->GetCurrentPos();
      } else {
        bound = source.IsEof() ? 0 : kUnsizedBound;
      }
    } catch (ioExp& e) {
      throw OpenFailure("failed reading data source", nullptr, e);
    }
    if (bound <= 0) return;
    RegParse(source, bound, node.Values, node.Subkeys, node.TimeStamp);
  });
}

void CFakeRegistry::Open(CSysFile& file) KL_THROWS(regExp) {
  LoadInto(*this, [&file](REG_NODE& node) {
    try {
      const int64_t position = file.GetCurrentPos();
      const int64_t bound = file.GetSize() - position;
      if (bound <= 0) return;
      int64_t end;
      {
        CBufferedSeekableSource<CSysFile> source(file,
                                                 static_cast<size_t>(std::min(bound, kReadBuffer)));
        RegParse(source, bound, node.Values, node.Subkeys, node.TimeStamp);
        end = source.GetCurrentPos();
      }
      // The buffer read ahead: the caller's file continues right after the image.
      file.SeekBegin(end);
    } catch (ioExp& e) {
      throw OpenFailure("failed open file", nullptr, e);
    }
  });
}

void CFakeRegistry::Open(const stringEx& file, int64_t offset) KL_THROWS(regExp) {
  LoadInto(*this, [this, &file, offset](REG_NODE& node) {
    reg_internal::RequireStoreName("CFakeRegistry::Open", 4, file);
    stringEx working;
    REG_FILE_SEEN seen = REG_FILE_SEEN();
    try {
      if (!file.empty()) {
        stringEx folder(file);
        CDir::GetPathDir(folder);
        if (!CDir::IsDirExist(folder)) CDir::MakeDir(folder, true);
      }
      if (offset == 0 && !file.empty()) {
        working = file;
        CDir::ConvToFullPath(working);
      }
    } catch (dirExp& e) {
      throw OpenFailure("unable to create the path folder", &file, e);
    }
    try {
      const reg_internal::GateStepOut fileWork(this != &DEFAULT);
      // Opened without waiting: a FIFO or device named here fails at once.
      reg_internal::StoreFile input(file, O_RDONLY, FILE_SHARE_SHARED, true, "CFakeRegistry::Open");
      CSysFile& opened = input.File();
      int64_t bound;
      if (offset == 0) {
        bound = opened.GetSize();
      } else if (offset > 0) {
        opened.SeekBegin(offset);
        bound = opened.GetSize() - offset;
      } else {
        opened.SeekEnd(offset);  // a tail longer than the file fails here
        bound = -offset;
      }
      if (bound > 0) {
        CBufferedSeekableSource<CSysFile> source(opened,
                                                 static_cast<size_t>(std::min(bound, kReadBuffer)));
        RegParse(source, bound, node.Values, node.Subkeys, node.TimeStamp);
      }
      // The file read, as a descendant's release checks it is still there.
      seen = input.Seen();
      input.Close();
    } catch (ioExp& e) {
      throw OpenFailure("failed open file", &file, e);
    }
    // Bound only to a file read completely: a store that failed part way is
    // never written back over the file it came from.
    if (offset == 0) reg_internal::BindWorkingFile(node, working, seen);
  });
}

void CFakeRegistry::OpenHomeConfig(const stringEx& name) KL_THROWS(regExp) {
  Open(CDir::GetHomeDir() + name, 0);
}

void CFakeRegistry::OpenSysConfig(const stringEx& name) KL_THROWS(regExp) {
  Open(CDir::GetSysConfigDir() + name, 0);
}

}  // namespace Kelu
