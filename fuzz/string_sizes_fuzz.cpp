// Size-taking members of the three string classes driven with counts near the
// limits: each edit either works, with the result a standard string gives
// (clamped counts, sources inside the string itself), or throws
// std::bad_alloc (a count no string can hold) and leaves the string as it was;
// at() throws std::out_of_range past the end. A copy taken before the edits
// keeps its content throughout. After every member the content lies inside
// the block, and an owned text holds its terminator behind it, so that
// c_str() reads as exactly the content.
//
// Input: a run of operations, each an operation byte, a position byte, two
// count bytes and an element byte. A count byte below 0x80 is a small count
// (up to 47); above, it picks a count of 2^62 or more (near SIZE_MAX, near
// max_size(), halfway), which no string can hold and which no operation
// that clamps can reach past.
#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "fuzz_util.h"
#include "string/bytex.h"
#include "string/stringex.h"

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_fuzz::Input;

const size_t kSmall = 48;
const size_t kMaxModel = 4096;

template <class D>
size_t Count(uint8_t b) {
  if (b < 0x80) return b % kSmall;
  const size_t k = b & 7;
  switch ((b >> 3) & 7) {
    case 0:
      return SIZE_MAX - k;
    case 1:
      return D::max_size() - k;
    case 2:
      return D::max_size() + 1 + k;
    case 3:
      return SIZE_MAX / 2 + k;
    case 4:
      return (size_t(1) << 62) + k;
    case 5:
      return D::npos;
    default:
      return D::max_size() / 2 + k;
  }
}

bool Huge(size_t n) { return n >= kSmall; }

// v, out of the compiler's sight: the calls below that pass a short array
// with a huge count are refused before they read it, which the compiler
// cannot know (it warns of the copy it sees on a path never taken).
template <class V>
V Opaque(V v) {
  asm volatile("" : "+r"(v));
  return v;
}

template <class D>
using Model = std::basic_string<typename D::value_type>;

template <class D>
Model<D> Content(const D& s) {
  return s.empty() ? Model<D>() : Model<D>(s.data(), s.size());
}

// The content, inside the block; an owned text also ends with its terminator,
// so that c_str() reads as exactly the content (no element here is zero).
template <class D>
void CheckState(const D& s, const Model<D>& model) {
  KELU_FUZZ_CHECK(Content(s) == model);
  if (s.data() == nullptr) return;
  KELU_FUZZ_CHECK(s.size() + D::TERM <= s.capacity());
  if (D::TERM != 0) {
    KELU_FUZZ_CHECK(s.is_terminated());
    KELU_FUZZ_CHECK(D::length_of(s.c_str()) == s.size());
  }
}

// An edit that must throw std::bad_alloc and change nothing.
template <class D, class Edit>
void ExpectRefused(D& s, const Model<D>& model, Edit edit) {
  bool threw = false;
  try {
    edit();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  KELU_FUZZ_CHECK(threw);
  CheckState(s, model);
}

// A limit is refused only when the text it allows could not fit beside what
// stays of the string; a huge limit that fits is a bound, never reserved.
template <class D>
bool LimitRefused(const D& s, bool append, size_t limit) {
  return limit > D::max_size() - (append ? s.size() : 0);
}

// The formatting members, text classes only; the byte class has none.
void Format(stringEx& s, std::string& model, bool append, size_t limit, const std::string& text) {
  if (LimitRefused(s, append, limit)) {
    ExpectRefused(s, model, [&] {
      append ? s.append_format(limit, "%s", text.c_str()) : s.format(limit, "%s", text.c_str());
    });
    return;
  }
  append ? s.append_format(limit, "%s", text.c_str()) : s.format(limit, "%s", text.c_str());
  if (!append) model.clear();
  // The narrow forms keep what fits before the terminator.
  if (limit > 0) model += text.substr(0, limit - 1);
}

void Format(wstringEx& s, std::wstring& model, bool append, size_t limit, const std::string& text) {
  const std::wstring wide = kelu_fuzz::Widen(text);
  if (LimitRefused(s, append, limit)) {
    ExpectRefused(s, model, [&] {
      append ? s.append_format(limit, L"%ls", wide.c_str())
             : s.format(limit, L"%ls", wide.c_str());
    });
    return;
  }
  append ? s.append_format(limit, L"%ls", wide.c_str()) : s.format(limit, L"%ls", wide.c_str());
  if (!append) model.clear();
  // The wide forms keep the text only when all of it fits.
  if (limit > 0 && wide.size() < limit) model += wide;
}

void Format(byteEx&, std::basic_string<unsigned char>&, bool, size_t, const std::string&) {}

template <class D>
void Run(const uint8_t* data, size_t size) {
  using T = typename D::value_type;
  Input in(data, size);
  D s;
  Model<D> model;
  D kept;
  Model<D> keptModel;
  while (in.Left() > 0) {
    const unsigned op = in.Pick(24);
    const uint8_t posByte = in.Byte();
    const size_t n = Count<D>(in.Byte());
    const size_t m = Count<D>(in.Byte());
    const T ch = static_cast<T>('a' + in.Pick(26));
    const size_t pos = posByte % (model.size() + 1);
    const bool roomy = model.size() < kMaxModel;
    const D& cs = s;
    switch (op) {
      case 0:  // resize
        if (Huge(n)) {
          ExpectRefused(s, model, [&] { s.resize(n, ch); });
        } else if (roomy) {
          s.resize(n, ch);
          model.resize(n, ch);
        }
        break;
      case 1:  // assign(n, ch)
        if (Huge(n)) {
          ExpectRefused(s, model, [&] { s.assign(n, ch); });
        } else {
          s.assign(n, ch);
          model.assign(n, ch);
        }
        break;
      case 2:  // append(n, ch)
        if (Huge(n)) {
          ExpectRefused(s, model, [&] { s.append(n, ch); });
        } else if (roomy) {
          s.append(n, ch);
          model.append(n, ch);
        }
        break;
      case 3:  // insert(pos, n, ch)
        if (Huge(n)) {
          ExpectRefused(s, model, [&] { s.insert(pos, n, ch); });
        } else if (roomy) {
          s.insert(pos, n, ch);
          model.insert(pos, n, ch);
        }
        break;
      case 4:  // replace(pos, cut, n, ch): cut is clamped, n is not
        if (Huge(n)) {
          ExpectRefused(s, model, [&] { s.replace(pos, m, n, ch); });
        } else if (roomy) {
          s.replace(pos, m, n, ch);
          model.replace(pos, m, n, ch);
        }
        break;
      case 5:  // erase(pos, n): clamped
        s.erase(pos, n);
        model.erase(pos, n);
        break;
      case 6: {  // substr(pos, n): clamped
        const D sub = cs.substr(pos, n);
        KELU_FUZZ_CHECK(Content(sub) == model.substr(pos, n));
        break;
      }
      case 7:  // append of part of itself: clamped
        if (roomy) {
          s.append(cs, pos, n);
          model.append(Model<D>(model), pos, n);
        }
        break;
      case 8: {  // insert of part of itself: clamped
        if (!roomy) break;
        const size_t from = in.Byte() % (model.size() + 1);
        s.insert(pos, cs, from, n);
        model.insert(pos, Model<D>(model), from, n);
        break;
      }
      case 9: {  // replace by part of itself: both counts clamped
        if (!roomy) break;
        const size_t from = in.Byte() % (model.size() + 1);
        s.replace(pos, m, cs, from, n);
        model.replace(pos, m, Model<D>(model), from, n);
        break;
      }
      case 10:  // assign part of itself: clamped
        s.assign(cs, pos, n);
        model = model.substr(pos, n);
        break;
      case 11:  // pointer sources inside the content: the count is clamped to it
        if (roomy && pos < model.size()) {
          s.append(cs.data() + pos, n);
          model.append(Model<D>(model), pos, n);
        }
        break;
      case 12:
        if (roomy && pos < model.size()) {
          const size_t at = in.Byte() % (model.size() + 1);
          const Model<D> src = model.substr(pos, n);
          s.insert(at, cs.data() + pos, n);
          model.insert(at, src);
        }
        break;
      case 13:
        if (roomy && pos < model.size()) {
          const size_t at = in.Byte() % (model.size() + 1);
          const Model<D> src = model.substr(pos, n);
          s.replace(at, m, cs.data() + pos, n);
          model.replace(at, m, src);
        }
        break;
      case 14:
        if (pos < model.size()) {
          s.assign(cs.data() + pos, n);
          model = model.substr(pos, n);
        }
        break;
      case 15:  // a pointer source outside: a huge count is refused before it is read
        if (Huge(n)) {
          static const T kOutside[] = {T('x'), T('y'), T()};
          const T* outside = Opaque(static_cast<const T*>(kOutside));
          const size_t count = Opaque(n);
          const unsigned form = in.Pick(4);
          ExpectRefused(s, model, [&] {
            if (form == 0) s.append(outside, count);
            if (form == 1) s.insert(pos, outside, count);
            if (form == 2) s.replace(pos, m, outside, count);
            if (form == 3) s.assign(outside, count);
          });
        }
        break;
      case 16:  // set_length: a truncation, or a count no string can hold
        if (Huge(n)) {
          ExpectRefused(s, model, [&] { s.set_length(n); });
        } else if (n <= model.size()) {
          s.set_length(n);
          model.resize(n);
        }
        break;
      case 17: {  // the storage routines, any need: the content is kept
        const unsigned form = in.Pick(6);
        if (Huge(n)) {
          ExpectRefused(s, model, [&] {
            if (form == 0) s.reserve(n);
            if (form == 1) s.grow(n);
            if (form == 2) s.reserve_length(n);
            if (form == 3) s.grow_length(n);
            if (form == 4) s.reserve_discard(n);
            if (form == 5) s.reallocate_elements(n);
          });
          break;
        }
        if (form == 0) s.reserve(n);
        if (form == 1) s.grow(n);
        if (form == 2) s.reserve_length(n);
        if (form == 3) s.grow_length(n);
        if (form == 4) {
          // Kept where the private storage has room, else empty.
          s.reserve_discard(n);
          if (s.empty()) model.clear();
        }
        if (form == 5) {
          // Cut to what fits with the terminator.
          s.reallocate_elements(n);
          model.resize(n < D::TERM ? 0 : std::min(model.size(), n - D::TERM));
        }
        break;
      }
      case 18: {  // the count constructor
        if (Huge(n)) {
          bool threw = false;
          try {
            D t(n, ch);
          } catch (const std::bad_alloc&) {
            threw = true;
          }
          KELU_FUZZ_CHECK(threw);
        } else {
          KELU_FUZZ_CHECK(Content(D(n, ch)) == Model<D>(n, ch));
        }
        break;
      }
      case 19:  // at(): checked positions
        if (n < model.size()) {
          KELU_FUZZ_CHECK(cs.at(n) == model[n]);
        } else {
          bool threw = false;
          try {
            cs.at(n);
          } catch (const std::out_of_range&) {
            threw = true;
          }
          KELU_FUZZ_CHECK(threw);
        }
        break;
      case 20:
      case 21:  // format limits
        if (roomy) {
          Format(s, model, op == 21, n, std::string("formatted-text-").substr(0, m % 16));
        }
        break;
      case 22:  // a copy that must keep its content whatever happens to s
        kept = s;
        keptModel = model;
        break;
      default: {  // no change of content, or a view of itself taken back
        const unsigned form = in.Pick(3);
        if (form == 0) s.make_unique();
        if (form == 1) s.shrink_to_fit();
        if (form == 2 && s.use_count() == 1) {
          // Storage held alone keeps the view's elements (shared storage
          // would leave s a view of it).
          s = cs.substr_view(pos, n);
          model = model.substr(pos, n);
        }
        break;
      }
    }
    CheckState(s, model);
    CheckState(kept, keptModel);
  }
}

}  // namespace

// Impossible sizes must come back from the allocator as failures, as they do
// without the sanitizers.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run<stringEx>(data, size);
  Run<wstringEx>(data, size);
  Run<byteEx>(data, size);
  return 0;
}
