#include "sync/internal/links.h"

#include "TextConv/convfuncs.h"

namespace Kelu {
namespace sync_internal {

stringEx WideToSystemName(const wchar_t* name) KL_NOTHROW {
  return WStrToSysStr(wstringEx(wstringEx::ATTACH, name != nullptr ? name : L""));
}

stringEx ShownName(const stringEx& name) KL_NOTHROW { return TStrToSysStr(name); }

stringEx ShownName(const char* name) KL_NOTHROW {
  return TStrToSysStr(stringEx(stringEx::ATTACH, name != nullptr ? name : ""));
}

stringEx ShownName(const wchar_t* name) KL_NOTHROW {
  return WStrToTStr(wstringEx(wstringEx::ATTACH, name != nullptr ? name : L""));
}

}  // namespace sync_internal
}  // namespace Kelu
