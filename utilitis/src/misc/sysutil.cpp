// Line breaks, system error texts and small platform helpers.
#include "misc/sysutil.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "TextConv/convfuncs.h"
#include "TextConv/sysconv.h"
#include "platform/errhnd.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"
#include "string/numbers.h"
#include "time/time.h"

namespace Kelu {
namespace {

CErrHndInit errHndInit;
CNumLimitsInit numLimitsInit;
CTimeInit timeInit;

// The break rule over counts of LF, CR and CR LF pairs.
enum class Break { kLf, kCrLf, kCr };

template <class C>
Break Classify(const C* text, size_t n) {
  size_t lf = 0;
  size_t cr = 0;
  size_t pairs = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == C('\n')) {
      ++lf;
    } else if (text[i] == C('\r')) {
      ++cr;
      if (i + 1 < n && text[i + 1] == C('\n')) ++pairs;
    }
  }
  if (lf > 0 && lf == pairs && pairs == cr) return Break::kCrLf;
  if (cr > lf) return Break::kCr;
  return Break::kLf;
}

// Reads one probe of size bytes and classifies it as units of C; kLf when
// nothing could be read or anything failed. The source's read may be a
// cancellation point (a file's), which nothing here may let out: a request
// made meanwhile acts at the caller's next cancellation point.
template <class C>
Break Probe(TSeekableSource& source, size_t size) KL_NOTHROW {
  CNoCancelGuard noCancel;
  try {
    std::vector<unsigned char> probe(size);
    const size_t got = source.Read(probe.data(), size);
    if (got == 0) return Break::kLf;
    source.SeekBegin(0);
    // The bytes are taken as units in the machine's order; a final partial
    // unit is ignored.
    std::vector<C> units(got / sizeof(C));
    if (!units.empty()) memcpy(units.data(), probe.data(), units.size() * sizeof(C));
    return Classify(units.data(), units.size());
  } catch (...) {
    return Break::kLf;
  }
}

template <class D, class C>
D BreakText(Break b) {
  static const C kLf[] = {C('\n'), C(0)};
  static const C kCrLf[] = {C('\r'), C('\n'), C(0)};
  static const C kCr[] = {C('\r'), C(0)};
  switch (b) {
    case Break::kCrLf:
      return D(D::ATTACH, kCrLf);
    case Break::kCr:
      return D(D::ATTACH, kCr);
    default:
      return D(D::ATTACH, kLf);
  }
}

}  // namespace

stringEx GetSysLineBreak() { return BreakText<stringEx, char>(Break::kLf); }

wstringEx GetSysLineBreakW() { return BreakText<wstringEx, wchar_t>(Break::kLf); }

stringEx DetectLineBreak(TSeekableSource& source, size_t probeSize) KL_NOTHROW {
  return BreakText<stringEx, char>(Probe<char>(source, probeSize == 0 ? 8192 : probeSize));
}

wstringEx DetectLineBreakW(TSeekableSource& source, size_t probeSize) KL_NOTHROW {
  return BreakText<wstringEx, wchar_t>(Probe<wchar_t>(source, probeSize == 0 ? 16384 : probeSize));
}

int GetLastSysError() KL_NOTHROW { return errno; }

stringEx GetSysErrorDesc(int err) KL_NOTHROW {
  return TStrToSysStr(CErrMsg::SystemText(err));
}

void IgnoreUserSignals(bool ignoreUsr1, bool ignoreUsr2) KL_NOTHROW {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (ignoreUsr1) sigaction(SIGUSR1, &action, nullptr);
  if (ignoreUsr2) sigaction(SIGUSR2, &action, nullptr);
}

void ReleaseThreadCaches() KL_NOTHROW {
  ReleaseThreadConverters();
  try {
    stringEx::regex_cache_clear();
    wstringEx::regex_cache_clear();
  } catch (...) {
    // Only making the cache's thread-local slot can fail; nothing is held then.
  }
}

}  // namespace Kelu
