// The string classes' regular-expression operations over the engine: compiling
// with the library's backslash shorthands and the director's line mode, the
// search loop behind every find and replace, group references in replacement
// templates, and the one-entry compiled-pattern cache each thread keeps per
// class for the pattern forms (a narrow program is used again only under the
// locale it was compiled in).
#include "regex/strregex.h"

#include <locale.h>
#include <string.h>

#include <atomic>
#include <limits>
#include <utility>

#include "platform/clocale.h"
#include "platform/nocancel.h"
#include "platform/procinit.h"
#include "regex/internal/rx_trail.h"
#include "regex/internal/shorthands.h"
#include "sync/fastlock.h"
#include "thread/tlsslot.h"

namespace Kelu {
namespace {

// Match slots of every execution that reads spans: the whole match and groups
// 1 to 9.
const size_t kSlots = 10;

// Flags of an operation's own that never reach the engine: without spans the
// search loops could not advance.
const int kDroppedFlags = RX_NOSUB;

template <class T>
bool EqualsAscii(const T* p, const char* ascii, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != static_cast<T>(ascii[i])) return false;
  }
  return true;
}

template <class T>
bool IsOneOf(T ch, const char* ascii) {
  for (; *ascii != '\0'; ++ascii) {
    if (ch == static_cast<T>(*ascii)) return true;
  }
  return false;
}

// The pattern begins with the "***" director; the engine reads what follows.
template <class D>
bool IsDirector(const D& pattern) {
  return pattern.starts_with(D::regex_director());
}

// Line mode of a director pattern: its options, between "***:(?" at the start
// and the next ')', begin with one of the engine's option letters and hold n,
// m or w somewhere.
template <class T, class D>
bool DirectorLineMode(const D& pattern) {
  static const char kOpen[] = "***:(?";
  const size_t open = sizeof kOpen - 1;
  const size_t size = pattern.size();
  const T* p = pattern.c_str();
  if (size <= open || !EqualsAscii(p, kOpen, open)) return false;
  size_t close = open;
  while (close < size && p[close] != static_cast<T>(')')) ++close;
  if (close == size || close == open || !IsOneOf(p[open], "beqcinmpwsxt")) return false;
  for (size_t i = open; i < close; ++i) {
    if (IsOneOf(p[i], "nmw")) return true;
  }
  return false;
}

// Rewrites the backslash shorthands of pattern, to be compiled with flags, on
// its own storage; false when a negated one stands inside a bracket.
template <class T, class D>
bool ExpandShorthands(D& pattern, int flags) {
  pattern.make_owned();
  return ExpandRegexShorthands<T>(pattern, D::REGEX_SHORTHANDS, flags);
}

// Restores the C escapes of a replacement template on its own storage; a
// doubled backslash and a backslash before a digit stay for the references.
template <class T, class D>
void RestoreTemplate(D& tmpl) {
  tmpl.make_owned();
  tmpl.restore_by_table(static_cast<T>('\\'), D::C_ESCAPES, false, true);
}

int CompileFlags(bool nocase, bool newline, uint8_t cflags) {
  return (static_cast<int>(cflags) & ~kDroppedFlags) | (nocase ? RX_ICASE : 0) |
         (newline ? RX_NEWLINE : 0);
}

// The spans of a match found by a search from pos, offsets from base, as
// ranges of the text: the whole match and each group the pattern has, up to
// 9; a group without part in the match is (pos - 1, 0).
void ToRanges(RangeList& out, const rx_handle* handle, const rx_match* slots, size_t base,
              size_t pos) {
  out.clear();
  const size_t groups = handle->group_count < kSlots ? handle->group_count + 1 : kSlots;
  out.reserve(groups);
  for (size_t j = 0; j < groups; ++j) {
    if (slots[j].start < 0) {
      out.push_back(CRange(pos - 1, 0));
    } else {
      out.push_back(CRange(base + static_cast<size_t>(slots[j].start),
                           static_cast<size_t>(slots[j].end - slots[j].start)));
    }
  }
}

// The search loop of regex_find: the match after n others from pos, its spans
// into out as ranges of the text. Each search starts where the last match
// ended, one character further after an empty one (and then not at the end),
// as the replace loops search: every match is found once, also an empty one
// found past its search's start. Every search reads the whole text, so that
// the constraints at its start see the characters before it; without not_bol
// the text searched begins at pos, which is then its start (a line beginning
// unless eflags hold RX_NOTBOL).
template <class T>
bool SearchLoop(RangeList& out, const T* text, size_t size, const rx_handle* handle, size_t n,
                size_t pos, int eflags, bool not_eol, bool not_bol) {
  out.clear();
  if (pos >= size) return false;
  const size_t base = not_bol ? 0 : pos;
  const T* subject = text + base;
  const size_t length = size - base;
  size_t from = pos - base;
  const int x = eflags | RX_STARTEND | (not_eol ? RX_NOTEOL : 0);
  size_t count = 0;
  rx_match slots[kSlots];
  rx_trail trail;  // what each search leaves for the next
  for (;;) {
    if (rx_exec_along(handle, subject, length, from, nullptr, kSlots, slots, x, &trail) != 0) {
      return false;
    }
    if (++count > n) break;
    const size_t end = static_cast<size_t>(slots[0].end);
    if (slots[0].end == slots[0].start) {
      from = end + 1;
      if (from >= length) return false;
    } else {
      from = end;
    }
  }
  ToRanges(out, handle, slots, base, base + from);
  return true;
}

// ---------------------------------------------------------------------------
// The per-thread cache.
// ---------------------------------------------------------------------------

// What a narrow compile reads of the locale, so that a program is used again
// only under the locale it was made for: the name of the process's LC_CTYPE
// (the classes of exactly "C" are fixed lists) and that of the calling
// thread's, by which it classifies and maps case. A wide compile reads none.
class NarrowLocaleKey {
 public:
  bool Same() const {
    return SameName(process_, setlocale(LC_CTYPE, nullptr)) && SameName(thread_, ThreadCtypeName());
  }
  // Throws std::bad_alloc.
  void Take() {
    process_ = NameOf(setlocale(LC_CTYPE, nullptr));
    thread_ = NameOf(ThreadCtypeName());
  }

 private:
  static stringEx NameOf(const char* name) { return stringEx(name != nullptr ? name : ""); }
  static bool SameName(const stringEx& kept, const char* name) {
    if (name == nullptr) name = "";
    const size_t n = strlen(name);
    return kept.size() == n && memcmp(kept.data(), name, n) == 0;
  }

  stringEx process_;
  stringEx thread_;
};

struct WideLocaleKey {
  bool Same() const { return true; }
  void Take() {}
};

template <class D>
struct LocaleKeyOf;
template <>
struct LocaleKeyOf<stringEx> {
  using type = NarrowLocaleKey;
};
template <>
struct LocaleKeyOf<wstringEx> {
  using type = WideLocaleKey;
};

// One thread's entry of one class. pattern is empty while no program is held;
// locale tells the locale the program was compiled under.
template <class D>
struct ThreadRegexCache {
  ThreadRegexCache() KL_NOTHROW : flags(0), handle(), expand(false) {}
  ~ThreadRegexCache() { Drop(); }

  // Releases the program; the entry is empty afterwards.
  void Drop() KL_NOTHROW {
    if (!pattern.empty()) rx_free(&handle);
    pattern.release();
  }

  D pattern;
  int32_t flags;
  rx_handle handle;
  bool expand;
  typename LocaleKeyOf<D>::type locale;
};

// The thread-local slot of one class: made on first use under the process-wide
// lock, read without it afterwards, never deleted: a finished thread may still
// be in its exit path (ThreadExitRelease) while exit() runs in another.
class RegexSlot {
 public:
  constexpr RegexSlot() : slot_(nullptr) {}

  RegexSlot(const RegexSlot&) = delete;
  RegexSlot& operator=(const RegexSlot&) = delete;

  // Throws tlsExp when the key cannot be made, semExp when the lock fails.
  CTlsSlot* Get() {
    CTlsSlot* slot = slot_.load(std::memory_order_acquire);
    if (slot != nullptr) return slot;
    CFastLockGuard guard(GetProcessEnvLock());
    slot = slot_.load(std::memory_order_relaxed);
    if (slot == nullptr) {
      slot = new CTlsSlot;
      slot_.store(slot, std::memory_order_release);
    }
    return slot;
  }
  // The slot, or null before its first use.
  CTlsSlot* Peek() const KL_NOTHROW { return slot_.load(std::memory_order_acquire); }

 private:
  std::atomic<CTlsSlot*> slot_;
};

RegexSlot narrowSlot;
RegexSlot wideSlot;

RegexSlot& SlotOf(const stringEx*) { return narrowSlot; }
RegexSlot& SlotOf(const wstringEx*) { return wideSlot; }

template <class D>
RegexSlot& SlotOf() {
  return SlotOf(static_cast<const D*>(nullptr));
}

// Frees the calling thread's entry of the class in slot.
template <class D>
void DropEntry(CTlsSlot* slot) {
  ThreadRegexCache<D>* entry = static_cast<ThreadRegexCache<D>*>(slot->GetValue());
  if (entry == nullptr) return;
  slot->SetValue(nullptr);
  delete entry;
}

// Frees a thread's entries when the thread ends without regex_cache_clear
// (threads not started by the library).
struct ThreadExitRelease {
  bool armed = false;
  ~ThreadExitRelease() {
    if (!armed) return;
    try {
      if (CTlsSlot* slot = narrowSlot.Peek()) DropEntry<stringEx>(slot);
      if (CTlsSlot* slot = wideSlot.Peek()) DropEntry<wstringEx>(slot);
    } catch (...) {
    }
  }
};
thread_local ThreadExitRelease threadExitRelease;

// The calling thread's entry of the class in slot, made when missing.
template <class D>
ThreadRegexCache<D>* EntryOf(CTlsSlot* slot) {
  ThreadRegexCache<D>* entry = static_cast<ThreadRegexCache<D>*>(slot->GetValue());
  if (entry != nullptr) return entry;
  entry = new ThreadRegexCache<D>;
  try {
    slot->SetValue(entry);
  } catch (...) {
    delete entry;
    throw;
  }
  threadExitRelease.armed = true;
  return entry;
}

template <class T, class D>
bool SameText(const D& a, const D& b) {
  return a.size() == b.size() && (a.empty() || D::compare_chars(a.data(), b.data(), a.size()) == 0);
}

// ---------------------------------------------------------------------------
// Replacing.
// ---------------------------------------------------------------------------

// The matches of re in text from its start, each search from where the last
// match ended (one character further after an empty match, and none past
// the end; a match that reached the end is followed by a search there), as
// in the search loop of regex_find, each over the whole text with eflags;
// out receives the text before each match and the template's text for it.
// Returns the number of matches; *copied is how much of text went to out.
template <class T, class D>
int64_t RewriteMatches(const D& text, D& out, const CSharedHandle<CompiledRegex>& re, const D& tmpl,
                       uint8_t eflags, bool not_eol, size_t* copied) {
  *copied = 0;
  if (re.IsEmpty()) return 0;
  const T* src = text.c_str();
  const size_t size = text.size();
  const rx_handle* handle = &re->handle;
  const int x = eflags | RX_STARTEND | (not_eol ? RX_NOTEOL : 0);
  size_t pos = 0;
  int64_t count = 0;
  rx_match slots[kSlots];
  RangeList m;
  rx_trail trail;  // what each search leaves for the next
  size_t len = 0;
  while (pos < size || (pos == size && len > 0)) {
    if (rx_exec_along(handle, src, size, pos, nullptr, kSlots, slots, x, &trail) != 0) break;
    ToRanges(m, handle, slots, 0, pos);
    const size_t start = m[0].pos;
    len = m[0].len;
    if (count == 0) out.reserve(out.size() + size + 1);
    if (start > *copied) out.append(text, *copied, start - *copied);
    out.append(text.expand_backrefs(m, tmpl));
    *copied = start + len;
    pos = *copied + (len == 0 ? 1 : 0);
    ++count;
  }
  return count;
}

// Every match of re replaced in place by the template's text for it. The
// searches read the text as it was (the edited text is built beside it and
// taken over at the end, instead of moving the rest of the text at every
// match).
template <class T, class D>
int64_t ReplaceInPlace(D& text, const CSharedHandle<CompiledRegex>& re, const D& replacement,
                       uint8_t eflags, bool not_eol) {
  const D tmpl(replacement);  // stays as it is if replacement is text itself
  const D source(text);
  D edited;
  size_t copied = 0;
  const int64_t count = RewriteMatches<T>(source, edited, re, tmpl, eflags, not_eol, &copied);
  if (count == 0) return 0;
  if (copied < source.size()) edited.append(source, copied, source.size() - copied);
  text = std::move(edited);
  return count;
}

// text with every match of re rewritten, appended to out.
template <class T, class D>
int64_t ReplaceAppend(const D& text, D& out, const CSharedHandle<CompiledRegex>& re,
                      const D& tmpl, uint8_t eflags, bool not_eol, size_t room) {
  out.reserve(room);
  size_t copied = 0;
  const int64_t count = RewriteMatches<T>(text, out, re, tmpl, eflags, not_eol, &copied);
  if (copied < text.size()) out.append(text, copied, text.size() - copied);
  return count;
}

// a + b + c, or the largest size when that does not fit.
size_t SumOrMax(size_t a, size_t b, size_t c) {
  const size_t most = std::numeric_limits<size_t>::max();
  if (b > most - a) return most;
  if (c > most - a - b) return most;
  return a + b + c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Compiled patterns.
// ---------------------------------------------------------------------------

template <class T, class D>
CSharedHandle<CompiledRegex> basic_text<T, D>::regex_compile(D& pattern, bool nocase,
                                                             bool newline, uint8_t cflags,
                                                             bool expand) {
  if (pattern.empty()) return CSharedHandle<CompiledRegex>();
  const bool director = IsDirector(pattern);
  if (director) newline = DirectorLineMode<T>(pattern);
  const int flags = CompileFlags(nocase, newline, cflags);
  if (expand && !director && !ExpandShorthands<T>(pattern, flags)) {
    return CSharedHandle<CompiledRegex>();
  }
  CSharedHandle<CompiledRegex> re(new CompiledRegex);
  const int compiled = rx_compile(&re->handle, pattern.c_str(), pattern.size(), flags);
  // The compile held cancellation off: a request made meanwhile acts here.
  TakeUpCancellation();
  if (compiled != 0) return CSharedHandle<CompiledRegex>();
  re->flags = flags;
  return re;
}

template <class T, class D>
void basic_text<T, D>::regex_free(CompiledRegex* obj) KL_NOTHROW {
  delete obj;
}

template <class T, class D>
bool basic_text<T, D>::regex_match(const CSharedHandle<CompiledRegex>& re, uint8_t eflags,
                                   bool not_eol) const KL_NOTHROW {
  if (re.IsEmpty()) return false;
  const int x = eflags | RX_STARTEND | (not_eol ? RX_NOTEOL : 0);
  return rx_exec(&re->handle, this->c_str(), this->size(), nullptr, 0, nullptr, x) == 0;
}

template <class T, class D>
bool basic_text<T, D>::regex_search(const CSharedHandle<CompiledRegex>& re, size_t& start,
                                    size_t& end, uint8_t eflags, bool not_eol) const KL_NOTHROW {
  if (re.IsEmpty()) return false;
  const int x = eflags | RX_STARTEND | (not_eol ? RX_NOTEOL : 0);
  rx_match slot;
  if (rx_exec(&re->handle, this->c_str(), this->size(), nullptr, 1, &slot, x) != 0) return false;
  start = static_cast<size_t>(slot.start);
  end = static_cast<size_t>(slot.end);
  return true;
}

template <class T, class D>
bool basic_text<T, D>::regex_find(RangeList& out, const CSharedHandle<CompiledRegex>& re,
                                  size_t n, size_t pos, uint8_t eflags, bool not_eol,
                                  bool not_bol) const {
  if (re.IsEmpty()) {
    out.clear();
    return false;
  }
  return SearchLoop(out, this->c_str(), this->size(), &re->handle, n, pos, eflags, not_eol,
                    not_bol);
}

// ---------------------------------------------------------------------------
// Patterns through the thread's cache.
// ---------------------------------------------------------------------------

template <class T, class D>
bool basic_text<T, D>::regex_find(RangeList& out, D& pattern, size_t n, size_t pos, bool nocase,
                                  bool newline, uint8_t cflags, uint8_t eflags, bool not_eol,
                                  bool expand, bool not_bol) const {
  out.clear();
  CTlsSlot* slot = SlotOf<D>().Get();
  if (pattern.empty()) {
    DropEntry<D>(slot);
    return false;
  }
  if (pos >= this->size()) return false;
  ThreadRegexCache<D>* entry = EntryOf<D>(slot);
  const bool director = IsDirector(pattern);
  // A director pattern is compiled, and so searched, in the director's line
  // mode, as by regex_compile.
  if (director) newline = DirectorLineMode<T>(pattern);
  const int flags = CompileFlags(nocase, newline, cflags);
  const bool e = expand && !director;
  if (entry->pattern.empty() || entry->flags != flags || entry->expand != e ||
      !SameText<T>(entry->pattern, pattern) || !entry->locale.Same()) {
    entry->Drop();
    entry->locale.Take();
    pattern.make_owned();
    const D given(pattern);  // shares; an expansion below unshares the caller's
    if (e && !ExpandShorthands<T>(pattern, flags)) return false;
    const int compiled = rx_compile(&entry->handle, pattern.c_str(), pattern.size(), flags);
    if (compiled == 0) {
      entry->pattern = given;
      entry->flags = flags;
      entry->expand = e;
    }
    // As regex_compile; the entry is whole (or still dropped) by now.
    TakeUpCancellation();
    if (compiled != 0) return false;
  }
  return SearchLoop(out, this->c_str(), this->size(), &entry->handle, n, pos, eflags, not_eol,
                    not_bol);
}

template <class T, class D>
bool basic_text<T, D>::regex_match(const D& pattern, size_t n, size_t pos, bool nocase,
                                   bool newline, uint8_t cflags, uint8_t eflags, bool not_eol,
                                   bool expand, bool not_bol) const {
  D copy(pattern);
  RangeList ranges;
  return regex_find(ranges, copy, n, pos, nocase, newline, cflags, eflags, not_eol, expand,
                    not_bol);
}

template <class T, class D>
void basic_text<T, D>::regex_cache_clear() {
  // A thread that never matched has no entry: its end makes no key.
  if (CTlsSlot* slot = SlotOf<D>().Peek()) DropEntry<D>(slot);
}

// ---------------------------------------------------------------------------
// Replacing.
// ---------------------------------------------------------------------------

template <class T, class D>
D basic_text<T, D>::expand_backrefs(const RangeList& groups, const D& tmpl) const {
  const T kBackslash = static_cast<T>('\\');
  D result(tmpl);
  size_t i = 0;
  for (;;) {
    const size_t at = result.find(kBackslash, i);
    if (at == base::npos) break;
    if (at + 1 == result.size()) {
      result.erase(at, 1);
      break;
    }
    const T next = result.c_str()[at + 1];
    if (next < static_cast<T>('0') || next > static_cast<T>('9')) {
      result.erase(at, 1);
      i = at + 1;
      continue;
    }
    const size_t group = static_cast<size_t>(next - static_cast<T>('0'));
    if (group >= groups.size()) {
      result.erase(at, 2);
      i = at;
      continue;
    }
    const CRange& range = groups[group];
    size_t len = 0;
    if (range.pos < this->size()) {
      len = range.len < this->size() - range.pos ? range.len : this->size() - range.pos;
    }
    result.replace(at, 2, this->c_str() + (len != 0 ? range.pos : 0), len);
    i = at + len;
    if (i >= result.size()) break;
  }
  return result;
}

template <class T, class D>
int64_t basic_text<T, D>::regex_replace(const D& pattern, D& replacement, bool nocase,
                                        bool newline, uint8_t cflags, uint8_t eflags,
                                        bool not_eol, bool expand) {
  D copy(pattern);
  const CSharedHandle<CompiledRegex> re = regex_compile(copy, nocase, newline, cflags, expand);
  if (re.IsEmpty()) return 0;
  if (expand) RestoreTemplate<T>(replacement);
  return ReplaceInPlace<T>(this->_self(), re, replacement, eflags, not_eol);
}

template <class T, class D>
int64_t basic_text<T, D>::regex_replace(const CSharedHandle<CompiledRegex>& re, D& replacement,
                                        uint8_t eflags, bool not_eol, bool expand) {
  if (expand) RestoreTemplate<T>(replacement);
  if (re.IsEmpty()) return 0;
  return ReplaceInPlace<T>(this->_self(), re, replacement, eflags, not_eol);
}

template <class T, class D>
int64_t basic_text<T, D>::regex_replace_append_to(D& out, const D& pattern, D& replacement,
                                                  bool nocase, bool newline, uint8_t cflags,
                                                  uint8_t eflags, bool not_eol,
                                                  bool expand) const {
  D copy(pattern);
  const CSharedHandle<CompiledRegex> re = regex_compile(copy, nocase, newline, cflags, expand);
  if (re.IsEmpty()) return 0;
  if (expand) RestoreTemplate<T>(replacement);
  const D tmpl(replacement);
  // Room for the text, and for templates that grow each match's text.
  size_t extra = 0;
  const size_t twice = tmpl.size() <= base::max_size() / 2 ? 2 * tmpl.size() : base::max_size();
  if (twice > pattern.size()) {
    const size_t grow = twice - pattern.size();
    extra = grow <= base::max_size() / 16 ? grow * 16 : base::max_size();
  }
  return ReplaceAppend<T>(this->_self(), out, re, tmpl, eflags, not_eol,
                          SumOrMax(out.size(), this->size() + 1, extra));
}

template <class T, class D>
int64_t basic_text<T, D>::regex_replace_append_to(D& out, const CSharedHandle<CompiledRegex>& re,
                                                  D& replacement, uint8_t eflags, bool not_eol,
                                                  bool expand) const {
  if (expand && !re.IsEmpty()) RestoreTemplate<T>(replacement);
  const D tmpl(replacement);
  return ReplaceAppend<T>(this->_self(), out, re, tmpl, eflags, not_eol,
                          SumOrMax(out.size(), this->size() + 1, this->size() / 8));
}

#define KELU_REGEX_MEMBERS(T, D)                                                                 \
  template CSharedHandle<CompiledRegex> basic_text<T, D>::regex_compile(D&, bool, bool, uint8_t, \
                                                                        bool);                   \
  template void basic_text<T, D>::regex_free(CompiledRegex*);                                    \
  template bool basic_text<T, D>::regex_match(const CSharedHandle<CompiledRegex>&, uint8_t,      \
                                              bool) const;                                       \
  template bool basic_text<T, D>::regex_search(const CSharedHandle<CompiledRegex>&, size_t&,     \
                                               size_t&, uint8_t, bool) const;                    \
  template bool basic_text<T, D>::regex_find(RangeList&, const CSharedHandle<CompiledRegex>&,    \
                                             size_t, size_t, uint8_t, bool, bool) const;         \
  template bool basic_text<T, D>::regex_find(RangeList&, D&, size_t, size_t, bool, bool,         \
                                             uint8_t, uint8_t, bool, bool, bool) const;          \
  template bool basic_text<T, D>::regex_match(const D&, size_t, size_t, bool, bool, uint8_t,     \
                                              uint8_t, bool, bool, bool) const;                  \
  template void basic_text<T, D>::regex_cache_clear();                                           \
  template D basic_text<T, D>::expand_backrefs(const RangeList&, const D&) const;                \
  template int64_t basic_text<T, D>::regex_replace(const D&, D&, bool, bool, uint8_t, uint8_t,   \
                                                   bool, bool);                                  \
  template int64_t basic_text<T, D>::regex_replace(const CSharedHandle<CompiledRegex>&, D&,      \
                                                   uint8_t, bool, bool);                         \
  template int64_t basic_text<T, D>::regex_replace_append_to(                                    \
      D&, const D&, D&, bool, bool, uint8_t, uint8_t, bool, bool) const;                         \
  template int64_t basic_text<T, D>::regex_replace_append_to(                                    \
      D&, const CSharedHandle<CompiledRegex>&, D&, uint8_t, bool, bool) const;
KELU_INSTANTIATE_TEXT_FAMILY(KELU_REGEX_MEMBERS)

}  // namespace Kelu
