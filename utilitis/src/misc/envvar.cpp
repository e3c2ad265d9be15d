// Environment variables.
#include "misc/envvar.h"

#include <stdlib.h>
#include <string.h>

namespace Kelu {
namespace {

// The text as a NUL-terminated C string; scratch holds a copy when the text's
// storage has no terminator behind it (a view).
const char* Terminated(const stringEx& text, stringEx& scratch) {
  if (text.empty()) return "";
  if (text.is_terminated()) return text.data();
  scratch.assign(text.data(), text.size());
  return scratch.c_str();
}

}  // namespace

stringEx GetEnvVar(const stringEx& name) KL_NOTHROW {
  stringEx scratch;
  const char* value = std::getenv(Terminated(name, scratch));
  if (value == nullptr || *value == '\0') return stringEx::EMPTY;
  return stringEx(value);
}

bool PutEnvVar(const stringEx& assignment) KL_NOTHROW {
  // putenv keeps the pointer: the copy belongs to the environment from now on.
  char* copy = static_cast<char*>(::operator new(assignment.size() + 1));
  memcpy(copy, assignment.c_str(), assignment.size());
  copy[assignment.size()] = '\0';
  return ::putenv(copy) == 0;
}

bool SetEnvVar(const stringEx& name, const stringEx& value, bool overwrite) KL_NOTHROW {
  stringEx name_scratch;
  stringEx value_scratch;
  return ::setenv(Terminated(name, name_scratch), Terminated(value, value_scratch),
                  overwrite ? 1 : 0) == 0;
}

char GetEnvVarLeadChar() { return '$'; }

void GetEnvVarDelimiters(stringEx& open, stringEx& close) KL_NOTHROW {
  open.attach("${");
  close.attach("}");
}

}  // namespace Kelu
