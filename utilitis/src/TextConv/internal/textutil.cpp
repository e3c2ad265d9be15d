// Text helpers of the text-conversion component.
#include "TextConv/internal/textutil.h"

#include "TextConv/posix_textconv.h"
#include "string/ascii_case.h"
#include "string/errmsg.h"

namespace Kelu {
namespace textconv {

bool HasCodePagePrefix(const stringEx& name) {
  return name.size() >= 2 && EqualsNoCase(name.substr_view(0, 2), Literal("CP"));
}

// Reads from index 2 to the end in base 10, so "CP1252" gives 1252 and "cp" alone gives 0.
uint32_t CodePageOfCPName(const stringEx& name) {
  return static_cast<uint32_t>(name.to_long(2, stringEx::npos, 10));
}

stringEx CPName(uint32_t codePage) { return stringEx("CP").append(Decimal(codePage)); }

stringEx Decimal(uint64_t value) { return CErrMsg::Number(static_cast<unsigned long long>(value)); }

// Each step returns a view, so the result still points into text's storage and must not outlive
// it.
stringEx TrimView(const stringEx& text) { return text.trim_left_view().trim_right_view(); }

stringEx EnvValue(const char* name) KL_NOTHROW {
  const char* value = PosixGetEnv(name);
  // An empty value returns the same empty result as an unset variable, so callers cannot tell the
  // two apart.
  if (value == nullptr || *value == '\0') return stringEx::EMPTY;
  return stringEx(value);
}

stringEx Owned(const stringEx& text) {
  stringEx copy(text);
  copy.make_owned();
  return copy;
}

}  // namespace textconv
}  // namespace Kelu
