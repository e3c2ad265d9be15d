#include "file/internal/links.h"

#include "TextConv/convfuncs.h"
#include "dir/dir.h"
#include "log/modulelog.h"
#include "misc/sysutil.h"

namespace Kelu {
namespace file_internal {

stringEx NarrowToSys(const stringEx& path) KL_NOTHROW {
  stringEx result = TStrToSysStr(path);
  if (result.is_view()) result.make_owned();
  return result;
}

stringEx WideToSys(const wstringEx& path) KL_NOTHROW { return WStrToSysStr(path); }

stringEx WideToText(const wstringEx& path) KL_NOTHROW { return WStrToTStr(path); }

void ResolvePath(stringEx& path) KL_THROWS(dirExp) { CDir::ConvToFullPath(path); }

stringEx SysErrorDesc(int err) { return GetSysErrorDesc(err); }

void LogOpenedWithoutDirectIo(const stringEx& path) KL_NOTHROW {
  LogDebugF("util.sysfile",
            "PosixOpenFile - failed set direct io (no buffer) access mode\n  file path = %s\n",
            NarrowToSys(path).c_str());
}

stringEx OneLine(const CErrMsg& message) {
  stringEx text = message.Text();
  if (!text.empty() && text[text.size() - 1] == '\n') text.resize(text.size() - 1);
  return text;
}

}  // namespace file_internal
}  // namespace Kelu
