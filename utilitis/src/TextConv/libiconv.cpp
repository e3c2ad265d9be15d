// The libiconv back end.
#include "TextConv/libiconv.h"

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "TextConv/dllloader.h"
#include "TextConv/internal/libshare.h"
#include "TextConv/internal/textutil.h"
#include "platform/forkfence.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

// libiconv's conversion descriptor (iconv_t); -1 is "none".
typedef void* IConvDesc;
IConvDesc const kNoDesc = reinterpret_cast<IConvDesc>(-1);

// The wide strings' byte form on this platform: four bytes per character,
// least significant first.
const char kWideName[] = "UCS-4LE";
const char kWideTarget[] = "UCS-4LE//IGNORE";

struct IConvApi {
  CDllLoader* loader = nullptr;
  IConvDesc (*open)(const char* target, const char* source) = nullptr;
  size_t (*conv)(IConvDesc desc, char** in, size_t* inLeft, char** out, size_t* outLeft) = nullptr;
  int (*close)(IConvDesc desc) = nullptr;

  ~IConvApi() { delete loader; }
};

textconv::LibShare<IConvApi>& Share() { return textconv::GetLibShare<IConvApi>(); }

const IConvApi& Api() { return textconv::LibApi(Share()); }

// The configured file, else iconv.so / libiconv.so, else the global scope.
KL_CATCHES_FORCED_UNWIND CDllLoader* OpenLibrary(const stringEx& path) {
  const stringEx none;
  if (!path.empty()) {
    try {
      return new CDllLoader(path, none, none);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  try {
    return new CDllLoader(textconv::Literal("iconv"), none, textconv::Literal("so"));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  return new CDllLoader(none, none, textconv::Literal("so"));
}

template <class F>
void Lookup(CDllLoader& loader, const char* name, F*& fn) {
  fn = reinterpret_cast<F*>(loader.GetProc(name));
}

void Load(IConvApi& api, textconv::LibShare<IConvApi>& share) {
  api.loader = OpenLibrary(share.path);
  try {
    Lookup(*api.loader, "libiconv_open", api.open);
    Lookup(*api.loader, "libiconv", api.conv);
    Lookup(*api.loader, "libiconv_close", api.close);
  } catch (dlllExp&) {
    Lookup(*api.loader, "iconv_open", api.open);
    Lookup(*api.loader, "iconv", api.conv);
    Lookup(*api.loader, "iconv_close", api.close);
  }
}

// text with a terminator behind it (views of longer text are copied).
stringEx Terminated(const stringEx& text) {
  return text.empty() || text.is_terminated() ? text : stringEx(text.data(), text.size());
}

// The constructors' failure.
const char kWhere[] = "CTextLibIConv::CTextLibIConv";
const char kWhat[] = "failed init encoding convertion";
libiconvExp InitError(const CErrMsg& message) { return libiconvExp(message.Text(), 3); }

// Room for a few characters of any encoding (shift sequences included), so a
// call never fails for want of output space alone.
const size_t kMinRoomBytes = 64;

// Makes room in out for at least units elements after its first len ones
// (growing geometrically) and returns the first of them.
template <class Out>
typename Out::value_type* RoomAfter(Out& out, size_t len, size_t units) {
  out.grow(len + units + 1);
  return const_cast<typename Out::value_type*>(out.data()) + len;
}

// The conversion loop of one direction. libiconv writes straight into out's
// storage, which is sized from the input (units per input unit: an upper bound
// for narrow to wide) and grown when it fills up, so a long text takes few
// calls: each call into libiconv costs far more than a character. A call that
// fails without any output appends one "?" and skips one input unit of inUnit
// bytes, or ends the loop when no more than that is left; output of a failing
// call is kept and the next call starts where libiconv stopped. flush ends the
// output in the initial shift state.
template <class Out>
void Convert(IConvDesc desc, const char* input, size_t inBytes, size_t inUnit, Out& out,
             bool flush) {
  typedef typename Out::value_type Unit;
  const size_t kMinRoom = kMinRoomBytes / sizeof(Unit);
  const IConvApi& api = Api();
  char scratch[kMinRoomBytes];
  char* dst = scratch;
  size_t room = sizeof(scratch);
  api.conv(desc, nullptr, nullptr, &dst, &room);  // reset; output discarded

  char* src = const_cast<char*>(input);
  size_t left = inBytes;
  size_t len = out.size();
  while (left != 0) {
    const size_t units = left / inUnit > kMinRoom ? left / inUnit : kMinRoom;
    Unit* area = RoomAfter(out, len, units);
    dst = reinterpret_cast<char*>(area);
    room = (out.capacity() - 1 - len) * sizeof(Unit);
    const size_t before = room;
    const size_t r = api.conv(desc, &src, &left, &dst, &room);
    const size_t produced = (before - room) / sizeof(Unit);
    if (r == static_cast<size_t>(-1) && produced == 0) {
      *area = static_cast<Unit>('?');
      out.terminate_at(++len);
      if (left <= inUnit) break;
      src += inUnit;
      left -= inUnit;
    } else {
      len += produced;
      out.terminate_at(len);
    }
  }
  if (flush) {
    dst = reinterpret_cast<char*>(RoomAfter(out, len, kMinRoom));
    room = kMinRoom * sizeof(Unit);
    api.conv(desc, nullptr, nullptr, &dst, &room);
    len += (kMinRoom * sizeof(Unit) - room) / sizeof(Unit);
    out.terminate_at(len);
  }
}

}  // namespace

void CTextLibIConv::__AddRef() KL_THROWS(libiconvExp) {
  textconv::AddLibRef<libiconvExp>(Share(), "CTextLibIConv::__AddRef", "iconv", "libiconv", Load);
}

void CTextLibIConv::__Release() KL_THROWS(syncExp) { textconv::ReleaseLibRef(Share()); }

void CTextLibIConv::SetLibPath(const stringEx& fileName) KL_THROWS(syncExp) {
  textconv::SetLibText(Share(), &textconv::LibShare<IConvApi>::path, fileName);
  TakeUpCancellation();  // one held off while the path was set
}

bool CTextLibIConv::IsLibAvailable() KL_NOTHROW {
  textconv::LibShare<IConvApi>& share = Share();
  return textconv::IsLibLoadable(share, [&share] {
    try {
      delete OpenLibrary(share.path);
      return true;
    } catch (...) {
      return false;
    }
  });
}

// The C library's converter lock is held inside iconv_open and iconv_close:
// both run inside the fork fence.
bool CTextLibIConv::__OpenToWide(const stringEx& name) KL_NOTHROW {
  const stringEx source = Terminated(name);
  CForkFenceGuard fence;
  toWide_ = Api().open(kWideTarget, source.c_str());
  return toWide_ != kNoDesc;
}

bool CTextLibIConv::__OpenFromWide() KL_NOTHROW {
  const stringEx target = stringEx(encodingName_).append("//IGNORE");
  CForkFenceGuard fence;
  fromWide_ = Api().open(target.c_str(), kWideName);
  return fromWide_ != kNoDesc;
}

bool CTextLibIConv::__CloseAll() KL_NOTHROW {
  bool closed = true;
  CForkFenceGuard fence;
  if (fromWide_ != kNoDesc) closed = Api().close(fromWide_) != -1;
  if (toWide_ != kNoDesc) closed = Api().close(toWide_) != -1 && closed;
  fromWide_ = kNoDesc;
  toWide_ = kNoDesc;
  return closed;
}

CTextLibIConv::CTextLibIConv(const stringEx& encodingName) KL_THROWS(tconvExp)
    : toWide_(kNoDesc), fromWide_(kNoDesc) {
  // A request held off by an earlier converter's opening or closing acts
  // before this one takes anything.
  TakeUpCancellation();
  __AddRef();
  textconv::OpenOrUndo(
      [&] {
        encodingName_ = textconv::Owned(encodingName);
        if (!__OpenToWide(encodingName_)) {
          encodingName_ = textconv::CPName(EncToCP(encodingName));
          if (!__OpenToWide(encodingName_)) {
            throw InitError(
                CErrMsg(kWhere, kWhat)
                    .Field("encoding name",
                           stringEx(encodingName).append(" (").append(encodingName_).append(")")));
          }
        }
        if (!__OpenFromWide()) {
          __CloseAll();
          throw InitError(CErrMsg(kWhere, kWhat).Field("encoding name", encodingName_));
        }
      },
      [this] { __Undo(); });
}

CTextLibIConv::CTextLibIConv(uint32_t codePage) KL_THROWS(tconvExp)
    : toWide_(kNoDesc), fromWide_(kNoDesc) {
  // A request held off by an earlier converter's opening or closing acts
  // before this one takes anything.
  TakeUpCancellation();
  __AddRef();
  textconv::OpenOrUndo(
      [&] {
        encodingName_ = textconv::CPName(codePage);
        if (!__OpenToWide(encodingName_)) {
          encodingName_ = CPToEnc(codePage);
          if (!__OpenToWide(encodingName_)) {
            throw InitError(CErrMsg(kWhere, kWhat)
                                .Field("code page", codePage)
                                .Field("encoding name", encodingName_));
          }
        }
        if (!__OpenFromWide()) {
          __CloseAll();
          throw InitError(CErrMsg(kWhere, kWhat)
                              .Field("code page", codePage)
                              .Field("encoding name", encodingName_));
        }
      },
      [this] { __Undo(); });
}

void CTextLibIConv::__Undo() KL_NOTHROW {
  toWide_ = kNoDesc;
  fromWide_ = kNoDesc;
  __Release();
}

CTextLibIConv::~CTextLibIConv() KL_THROWS(libiconvExp) {
  const bool closed = __CloseAll();
  __Release();
  if (!closed && !std::uncaught_exception()) {
    throw libiconvExp(
        CErrMsg("CTextLibIConv::~CTextLibIConv", "failed release lib iconv's convertion descriptor")
            .OneLine(),
        5);
  }
}

TTextConv* CTextLibIConv::CreateByCodePage(uint32_t codePage) KL_THROWS(tconvExp) {
  return new CTextLibIConv(codePage);
}

TTextConv* CTextLibIConv::CreateByName(const stringEx& encodingName) KL_THROWS(tconvExp) {
  return new CTextLibIConv(encodingName);
}

TTextConv* CTextLibIConv::Clone() KL_THROWS(tconvExp) { return new CTextLibIConv(encodingName_); }

void CTextLibIConv::AppendMBtoWC(wstringEx& out, const stringEx& in) KL_NOTHROW {
  CFastLockGuard guard(lock_);
  if (in.empty()) return;
  const size_t before = out.size();
  Convert(toWide_, in.data(), in.size(), 1, out, false);
  // The C library's UTF-8 reader takes the lead bytes F4 to F7 with any
  // continuation and gives units past U+10FFFF: they are no characters and
  // are dropped, as unconvertible input is.
  size_t keep = before;
  for (size_t i = before; i < out.size(); ++i) {
    const wchar_t unit = out.data()[i];
    if (static_cast<uint32_t>(unit) > 0x10FFFF) continue;
    if (keep != i) const_cast<wchar_t*>(out.data())[keep] = unit;
    ++keep;
  }
  if (keep != out.size()) out.terminate_at(keep);
}

void CTextLibIConv::AppendWCtoMB(stringEx& out, const wstringEx& in) KL_NOTHROW {
  CFastLockGuard guard(lock_);
  if (in.empty()) return;
  // Units past U+10FFFF are no characters, but the C library's UCS-4 reader
  // takes them up to 0x7FFFFFFF and writes them to UTF-8 in forms that no
  // UTF-8 reader accepts. They go in as a unit every reader rejects, so they
  // are dropped as any other unconvertible input is.
  const wchar_t* units = in.data();
  std::vector<wchar_t> checked;
  for (size_t i = 0; i < in.size(); ++i) {
    if (static_cast<uint32_t>(units[i]) <= 0x10FFFF) continue;
    if (checked.empty()) checked.assign(in.data(), in.data() + in.size());
    checked[i] = static_cast<wchar_t>(0xFFFFFFFFu);
  }
  if (!checked.empty()) units = checked.data();
  Convert(fromWide_, reinterpret_cast<const char*>(units), in.size() * sizeof(wchar_t),
          sizeof(wchar_t), out, true);
}

}  // namespace Kelu
