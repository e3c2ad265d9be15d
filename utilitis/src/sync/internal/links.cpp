/*
 * Routes the named objects' names through text conversion. Wide names reach the system encoding
 * only in an exact form, narrow names are checked with IsSysName, and ShownName gives each kind
 * its form for messages. A null pointer is first attached as an empty string.
 */
#include "sync/internal/links.h"

#include "TextConv/convfuncs.h"

namespace Kelu {
namespace sync_internal {

bool WideToSystemName(const wchar_t* name, stringEx& sysName, stringEx& reason) KL_NOTHROW {
  return ConvWStrToSysStrExact(
      sysName, wstringEx(wstringEx::ATTACH, name != nullptr ? name : L""), &reason);
}

bool NarrowIsSystemName(const stringEx& name, stringEx& reason) KL_NOTHROW {
  return IsSysName(name, &reason);
}

stringEx ShownName(const stringEx& name) KL_NOTHROW { return SysNameShown(TStrToSysStr(name)); }

stringEx ShownName(const char* name) KL_NOTHROW {
  return TStrToSysStr(stringEx(stringEx::ATTACH, name != nullptr ? name : ""));
}

stringEx ShownName(const wchar_t* name) KL_NOTHROW {
  const wstringEx wide(wstringEx::ATTACH, name != nullptr ? name : L"");
  stringEx shown;
  // A wide name with no exact system form is shown escaped, so a message always has a name to
  // show.
  return ConvWStrToSysStrExact(shown, wide, nullptr) ? shown : WStrToEscapedStr(wide);
}

}  // namespace sync_internal
}  // namespace Kelu
