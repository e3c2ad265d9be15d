/*
 * Thin wrappers that send path text conversion, path resolution and one debug record through a
 * single place in the component. Narrow paths keep their bytes but get their own storage. Wide
 * paths are either converted exactly or escaped for messages, and a wide path holding NULs is
 * escaped piece by piece.
 */
#include "file/internal/links.h"

#include "TextConv/convfuncs.h"
#include "dir/dir.h"
#include "log/modulelog.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {
namespace file_internal {

stringEx NarrowToSys(const stringEx& path) KL_NOTHROW {
  stringEx result = TStrToSysStr(path);
  // A view may point into the caller's buffer, so owning the text lets the result outlive path.
  if (result.is_view()) result.make_owned();
  return result;
}

stringEx WideNulShown(const wstringEx& path) KL_NOTHROW {
  stringEx shown;
  size_t start = 0;
  for (;;) {
    // For L"a\0b" the first pass appends "a" and the two characters backslash and 0. The second
    // pass finds no NUL, appends "b" and returns.
    const size_t nul = path.find(L'\0', start);
    shown.append(WStrToEscapedStr(path.substr(start, nul == wstringEx::npos ? wstringEx::npos
                                                                            : nul - start)));
    if (nul == wstringEx::npos) return shown;
    shown.append("\\0");
    start = nul + 1;
  }
}

bool WideToSys(const wstringEx& path, stringEx& sysPath, stringEx& reason) KL_NOTHROW {
  return ConvWStrToSysStrExact(sysPath, path, &reason);
}

stringEx WideShown(const wstringEx& path) KL_NOTHROW { return WStrToEscapedStr(path); }

void ResolvePath(stringEx& path) KL_THROWS(dirExp) { CDir::ConvToFullPath(path); }

void LogOpenedWithoutDirectIo(const stringEx& path) KL_NOTHROW {
  CNoCancelGuard noCancel;  // the opened descriptor is not owned yet
  LogDebug(stringEx(stringEx::ATTACH, "util.sysfile"),
           CErrMsg("PosixOpenFile", "failed set direct io (no buffer) access mode")
               .Field("file path", NarrowToSys(path))
               .Text()
               .append(1, '\n'));
}

}  // namespace file_internal
}  // namespace Kelu
