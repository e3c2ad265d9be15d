#include "file/internal/links.h"

#include "dir/dir.h"
#include "log/modulelog.h"
#include "misc/sysutil.h"

namespace Kelu {
namespace file_internal {

stringEx NarrowToSys(const stringEx& path) KL_NOTHROW {
  stringEx result(path);
  if (result.is_view()) result.make_owned();
  return result;
}

stringEx WideToSys(const wstringEx& path) KL_NOTHROW {
  stringEx result;
  result.reserve(path.size() + 1);
  for (wchar_t c : path) result.append(1, static_cast<char>(c));
  return result;
}

stringEx WideToText(const wstringEx& path) KL_NOTHROW { return WideToSys(path); }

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
