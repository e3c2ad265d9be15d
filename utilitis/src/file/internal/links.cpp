#include "file/internal/links.h"

#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "log/modulelog.h"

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

void ResolvePath(stringEx& path) KL_THROWS(dirExp) {
  if (path.empty()) throw dirExp(stringEx("CDir::ConvToFullPath - nothing to convert"), 2);
  stringEx text;
  for (char c : path) text.append(1, c == '\\' ? '/' : c);
  if (text[0] != '/') {
    stringEx prefix;
    size_t skip = 0;
    if (text.size() >= 2 && text[0] == '~' && text[1] == '/') {
      const char* home = getenv("HOME");
      prefix = home != nullptr ? home : "";
      skip = 2;
    } else {
      char cwd[4096];
      prefix = getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "";
      if (text.size() >= 2 && text[0] == '.' && text[1] == '/') skip = 2;
    }
    prefix.append(1, '/');
    prefix.append(text.data() + skip, text.size() - skip);
    text = prefix;
  }
  const bool trailing = text[text.size() - 1] == '/';
  std::vector<stringEx> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == stringEx::npos) end = text.size();
    const stringEx field(text.data() + start, end - start);
    if (field.empty() || (field.size() == 1 && field[0] == '.')) {
    } else if (field.size() == 2 && field[0] == '.' && field[1] == '.') {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(field);
    }
    start = end + 1;
  }
  path.clear();
  for (const stringEx& part : parts) path.append(1, '/').append(part);
  if (trailing || path.empty()) path.append(1, '/');
}

stringEx SysErrorDesc(int err) { return CErrMsg::SystemText(err); }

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
