// Expansion of environment references: variables that refer to themselves
// keep the result within the growth bound, or the text comes back as given
// with the refusal; text without a '$' comes back unchanged, and the narrow
// and wide forms agree on ASCII text. The environment manager's expansion
// (markers "%", and "{{" with "}}", whose open marker begins with its
// character twice) of the same text, with stored variables that refer to
// themselves and to the environment, keeps within the bound too or refuses
// with regExp 22 and the text as given, and text with neither a marker
// character nor a '$' comes back unchanged. The bound is a megabyte here, as
// the library lets a caller choose.
//
// The environment is replaced by a fixed set of variables, some of which
// refer to themselves once, twice or three times, or to each other.
// Known: wide names are converted to the system encoding before the lookup,
// so a name with non-ASCII characters may be found under another name; the
// forms are compared on ASCII text only.
#include <cstdlib>
#include <string>

#include "envMgr/envmgr.h"
#include "fuzz_util.h"
#include "misc/envvar.h"
#include "string/stringex.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;

// The variables that grow to the bound have long names, so that mutations
// rarely reach them, and long values, so that few references reach the bound
// (every reference costs a lookup); the committed corpus holds inputs that
// use them.
const char* const kVariables[][2] = {
    {"SELF2", "$SELF2$SELF2"},
    {"SELF3", "${SELF3}${SELF3}${SELF3}"},
    {"SELFX", "$SELFX"},
    {"SELFLONG", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef$SELFLONG"},
    {"C", "x$C"},    {"D", "$E"},    {"E", "${D}y"}, {"F", "$$F"},      {"G", "value"},
    {"H", "$"},      {"I", "${"},    {"J", "}"},     {"K", "$$"},       {"L", "${C}$C"},
    {"HOME", "/home/u"},             {"X Y", "space"}, {"1", "one"},    {"_", "under"},
};

// The manager's variables: as above, names long enough that mutations rarely
// reach the growing ones.
const char* const kStored[][2] = {
    {"MGRDOUBLE", "%MGRDOUBLE%%MGRDOUBLE%"},
    {"MGRENV", "$SELF2%MGRENV%"},
    {"P", "%%"},
    {"Q", "%P%%Q%"},
    {"R", "x"},
};

// The same for the markers "{{" and "}}".
const char* const kStoredBraces[][2] = {
    {"MGRDOUBLE", "{{MGRDOUBLE}}{{MGRDOUBLE}}"},
    {"MGRENV", "$SELF2{{MGRENV}}"},
    {"P", "{{{{"},
    {"Q", "{{P}}{{Q}}"},
    {"R", "x"},
};

Kelu::CEnvMgr* g_manager = nullptr;
Kelu::CEnvMgr* g_braces = nullptr;

void Store(Kelu::CEnvMgr* manager, const char* const (*vars)[2], size_t count,
           const std::string& pad) {
  for (size_t i = 0; i < count; ++i) {
    const std::string name = vars[i][0];
    const bool grows = name.compare(0, 3, "MGR") == 0;
    manager->SetVar(vars[i][0], stringEx(grows ? (pad + vars[i][1]).c_str() : vars[i][1]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  clearenv();
  const std::string pad(4096, '.');
  for (const auto& v : kVariables) {
    const std::string name = v[0];
    const bool grows = name.compare(0, 4, "SELF") == 0 && name != "SELFLONG";
    setenv(v[0], grows ? (pad + v[1]).c_str() : v[1], 1);
  }
  g_manager = new Kelu::CEnvMgr(stringEx("%"), stringEx("%"));
  Store(g_manager, kStored, sizeof kStored / sizeof kStored[0], pad);
  g_braces = new Kelu::CEnvMgr(stringEx("{{"), stringEx("}}"));
  Store(g_braces, kStoredBraces, sizeof kStoredBraces / sizeof kStoredBraces[0], pad);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t kGrowth = 1 << 20;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const stringEx in(text.data(), text.size());
  stringEx out;
  const bool whole = Kelu::ExpandEnvVars(in, out, kGrowth);
  KELU_FUZZ_CHECK(out.size() <= size + kGrowth);
  if (!whole) KELU_FUZZ_CHECK(kelu_fuzz::Str(out) == text);
  if (text.find('$') == std::string::npos) KELU_FUZZ_CHECK(kelu_fuzz::Str(out) == text);
  for (Kelu::CEnvMgr* manager : {g_manager, g_braces}) {
    stringEx managed(text.data(), text.size());
    try {
      manager->ExpandVars(managed, kGrowth);
      KELU_FUZZ_CHECK(managed.size() <= size + kGrowth);
    } catch (const Kelu::regExp& e) {
      KELU_FUZZ_CHECK(e.code == 22 && kelu_fuzz::Str(managed) == text);
    }
    if (text.find_first_of(manager == g_manager ? "%$" : "{$") == std::string::npos) {
      KELU_FUZZ_CHECK(kelu_fuzz::Str(managed) == text);
    }
  }

  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) > 127) ascii = false;
  // (Outputs that grew far are compared narrow only: a wide pass over a
  // megabyte is slow under the fuzzer's instrumentation.)
  if (ascii && whole && out.size() <= 65536) {
    wstringEx wout;
    KELU_FUZZ_CHECK(Kelu::ExpandEnvVars(kelu_fuzz::W(kelu_fuzz::Widen(text)), wout, kGrowth));
    KELU_FUZZ_CHECK(kelu_fuzz::WStr(wout) == kelu_fuzz::Widen(kelu_fuzz::Str(out)));
  }
  return 0;
}
