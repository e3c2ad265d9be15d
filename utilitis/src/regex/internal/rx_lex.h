// The lexer: pattern text to tokens under the basic, extended, advanced and
// literal syntaxes, with directors, embedded options, escapes and the nested
// reading of built-in texts. Included once, by regex.cpp, which instantiates
// it for both character types.
#ifndef KELU_REGEX_INTERNAL_RX_LEX_H_
#define KELU_REGEX_INTERNAL_RX_LEX_H_

#include <wchar.h>

#include "regex/internal/rx_front.h"
#include "regex/internal/rx_options.h"

namespace Kelu {

// Lexical contexts.
enum {
  // rx_lex_next sends EXTENDED through its default branch, so this context, and any value without
  // a case of its own, is read by rx_lex_extended.
  RX_CTX_EXTENDED = 1,
  RX_CTX_BASIC = 2,
  RX_CTX_LITERAL = 3,
  // The two bound contexts read digits and commas up to '}' (extended) or "\}" (basic); reaching
  // the end of the pattern in either records RX_NOBRACE.
  RX_CTX_EXT_BOUND = 4,
  RX_CTX_BASIC_BOUND = 5,
  // Entered after '[' by rx_lex_bracket_open and left on a closing ']'; reaching the end of the
  // pattern here or in the three name contexts below records RX_NOBRACKET.
  RX_CTX_BRACKET = 6,
  // Inside "[.", "[=" and "[:" every character is plain until the matching closer is directly
  // followed by ']'.
  RX_CTX_COLL = 7,
  RX_CTX_EQUIV = 8,
  RX_CTX_CLASS = 9,
};

// Built-in texts read in place of the pattern (no backslashes in them).
enum rx_builtin_text {
  // The order must match RX_BUILTIN_TEXTS, because the text() tables are indexed by these values.
  RX_TEXT_DIGIT,      // "[[:digit:]]"
  RX_TEXT_NOT_DIGIT,  // "[^[:digit:]]"
  RX_TEXT_SPACE,      // "[[:space:]]"
  RX_TEXT_NOT_SPACE,  // "[^[:space:]]"
  RX_TEXT_WORD,       // "[[:alnum:]_]"
  RX_TEXT_NOT_WORD,   // "[^[:alnum:]_]"
  // The IN_ forms lack the outer brackets, so they can be spliced into a bracket expression that
  // is already open.
  RX_TEXT_IN_DIGIT,   // "[:digit:]"
  RX_TEXT_IN_SPACE,   // "[:space:]"
  RX_TEXT_IN_WORD,    // "[:alnum:]_"
  RX_TEXT_COUNT
};

// Only the char and wchar_t specialisations below are defined, so any other character type fails
// to compile here.
template <class Char>
struct rx_builtin;

// P is pasted onto each literal: empty for char, L for wchar_t.
#define RX_BUILTIN_TEXTS(P)                                                                      \
  {                                                                                              \
    P##"[[:digit:]]", P##"[^[:digit:]]", P##"[[:space:]]", P##"[^[:space:]]", P##"[[:alnum:]_]", \
        P##"[^[:alnum:]_]", P##"[:digit:]", P##"[:space:]", P##"[:alnum:]_"                      \
  }

template <>
struct rx_builtin<char> {
  static const char* text(int which) {
    static const char* const kTexts[RX_TEXT_COUNT] = RX_BUILTIN_TEXTS();
    // which must lie below RX_TEXT_COUNT; it is not checked.
    return kTexts[which];
  }
  // The length is measured again on each call.
  static size_t length(int which) { return strlen(text(which)); }
};

template <>
struct rx_builtin<wchar_t> {
  static const wchar_t* text(int which) {
    static const wchar_t* const kTexts[RX_TEXT_COUNT] = RX_BUILTIN_TEXTS(L);
    return kTexts[which];
  }
  static size_t length(int which) { return wcslen(text(which)); }
};

#undef RX_BUILTIN_TEXTS

// Saves the pattern position and reads the built-in text instead; reading
// returns to the pattern when the text is exhausted.
template <class Char>
void rx_lex_nest(rx_parse_state<Char>* ps, int which) {
  // Only one position is saved, so a nested text must never start another nest; the built-in texts
  // hold no backslashes, and nesting is only started by backslash escapes.
  ps->saved_pos = ps->pos;
  ps->saved_end = ps->end;
  // From here pos points into static storage; rx_lex_next restores saved_pos and saved_end once
  // pos reaches this end.
  ps->pos = rx_builtin<Char>::text(which);
  ps->end = ps->pos + rx_builtin<Char>::length(which);
}

template <class Char>
inline bool rx_is_ascii_digit(Char c) {
  // Only ASCII '0' to '9' count; digits from other scripts are rejected.
  return c >= '0' && c <= '9';
}

template <class Char>
inline int rx_digit_value(Char c, int base) {
  // Letters of either case take 10 to 15, and a digit at or above base gives -1: 'F' is 15 in base
  // 16 but -1 in base 10, and '8' is -1 in base 8.
  int v;
  if (c >= '0' && c <= '9') {
    v = static_cast<int>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    v = static_cast<int>(c - 'a') + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = static_cast<int>(c - 'A') + 10;
  } else {
    return -1;
  }
  return v < base ? v : -1;
}

// Reads min to max digits of base into *out, accumulated in the character
// type (narrow keeps the low 8 bits, wide the low 32); false when fewer than
// min digits follow.
template <class Char>
bool rx_lex_number(rx_parse_state<Char>* ps, int base, int min, int max, Char* out) {
  // Accumulates modulo 2^32 and is then narrowed: "\x1FF" read into char gives 511, stored as
  // 0xFF.
  uint32_t n = 0;
  int count = 0;
  // Stops at max digits, at the end of the text or at the first non-digit, whichever comes first;
  // a non-digit is left unread.
  while (count < max && ps->pos < ps->end) {
    const int d = rx_digit_value(*ps->pos, base);
    if (d < 0) break;
    n = n * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    ++ps->pos;
    ++count;
  }
  *out = static_cast<Char>(n);
  // On false, pos has still moved past the digits that were read and *out is still written.
  return count >= min;
}

// One escape of the advanced syntax; the caller has made sure a character
// follows the backslash.
template <class Char>
void rx_lex_escape(rx_parse_state<Char>* ps) {
  // c is the character after the backslash, and pos now lies past it.
  const Char c = *ps->pos++;
  // An escaped non-alphanumeric stands for itself: "\." gives kind 'p' with value '.'.
  if (!rx_is_alnum(c)) {
    ps->kind = 'p';
    ps->value = c;
    return;
  }
  // Every alphanumeric escape counts as non-POSIX, including ones that then fail.
  rx_set_info(ps, RX_INFO_NONPOSIX);
  ps->kind = 'p';
  switch (static_cast<int>(c)) {
    // The numeric escapes give ASCII control codes: \a 7, \b 8, \e 27, \f 12, \n 10, \r 13, \t 9,
    // \v 11.
    case 'a':
      ps->value = 7;
      rx_set_info(ps, RX_INFO_LOCALE);
      return;
    case 'A':
      ps->kind = 'A';
      ps->value = 0;
      return;
    case 'b':
      ps->value = 8;
      return;
    // "\B" is a literal backslash.
    case 'B':
      ps->value = '\\';
      return;
    // Keeps the low five bits of the next character: "\cA" (0x41) and "\ca" (0x61) both give 1. A
    // missing character records RX_BADESC.
    case 'c':
      rx_set_info(ps, RX_INFO_UNPORTABLE);
      if (ps->pos >= ps->end) return rx_lex_record_error(ps, RX_BADESC);
      ps->value = static_cast<Char>(*ps->pos++ & 0x1F);
      return;
    // The six class escapes return kind 'C' with the letter as the value; each caller turns them
    // into a built-in text or rejects them.
    case 'd':
    case 'D':
    case 's':
    case 'S':
    case 'w':
    case 'W':
      ps->kind = 'C';
      ps->value = c;
      rx_set_info(ps, RX_INFO_LOCALE);
      return;
    case 'e':
      ps->value = 27;
      rx_set_info(ps, RX_INFO_UNPORTABLE | RX_INFO_LOCALE);
      return;
    case 'f':
      ps->value = 12;
      return;
    // "\m" and "\M" give the same '<' and '>' kinds as "[[:<:]]", "[[:>:]]", "\<" and "\>".
    case 'm':
      ps->kind = '<';
      return;
    case 'M':
      ps->kind = '>';
      return;
    case 'n':
      ps->value = 10;
      return;
    case 'r':
      ps->value = 13;
      return;
    case 't':
      ps->value = 9;
      return;
    case 'v':
      ps->value = 11;
      return;
    case 'u':
      if (!rx_lex_number(ps, 16, 4, 4, &ps->value)) rx_lex_record_error(ps, RX_BADESC);
      return;
    case 'U':
      if (!rx_lex_number(ps, 16, 8, 8, &ps->value)) rx_lex_record_error(ps, RX_BADESC);
      return;
    // Takes one to 255 hex digits, so "\x41g" gives 0x41 and leaves 'g' to be read next.
    case 'x':
      rx_set_info(ps, RX_INFO_UNPORTABLE);
      if (!rx_lex_number(ps, 16, 1, 255, &ps->value)) rx_lex_record_error(ps, RX_BADESC);
      return;
    case 'y':
      ps->kind = 'w';
      rx_set_info(ps, RX_INFO_LOCALE);
      return;
    case 'Y':
      ps->kind = 'W';
      rx_set_info(ps, RX_INFO_LOCALE);
      return;
    case 'Z':
      ps->kind = 'Z';
      ps->value = 0;
      return;
    case '0':
      // Steps back so that this '0' is the first of up to three octal digits: "\012" gives 10, and
      // "\0" alone gives 0.
      --ps->pos;
      rx_set_info(ps, RX_INFO_UNPORTABLE);
      if (!rx_lex_number(ps, 8, 1, 3, &ps->value)) rx_lex_record_error(ps, RX_BADESC);
      return;
    default:
      break;
  }
  if (c >= '1' && c <= '9') {
    // A back reference when one digit, or a number (as a signed character,
    // so a long one may wrap) not above the groups opened so far.
    const Char* digits = ps->pos - 1;
    // Rewinds to the first digit so that it is read again as part of a whole number.
    ps->pos = digits;
    Char n;
    const Char* start = ps->pos;
    // At least one digit is guaranteed, so the result is ignored.
    rx_lex_number(ps, 10, 1, 255, &n);
    // A single digit is always a back reference, even without that group. With groups at 12, "\12"
    // is reference 12. With groups at 3, "\19" fails the test and is read again as octal, giving 1
    // and leaving '9'.
    if (ps->pos - start == 1 || static_cast<int64_t>(n) <= ps->groups) {
      ps->kind = 'b';
      ps->value = n;
      rx_set_info(ps, RX_INFO_BACKREF);
      return;
    }
    ps->pos = digits;
    rx_set_info(ps, RX_INFO_UNPORTABLE);
    // The octal retry can fail: "\89" with no groups yields no octal digit and records RX_BADESC.
    if (!rx_lex_number(ps, 8, 1, 3, &ps->value)) rx_lex_record_error(ps, RX_BADESC);
    return;
  }
  // Any other alphanumeric escape, such as "\q", is an error.
  rx_lex_record_error(ps, RX_BADESC);
}

// Under RX_EXPANDED: spaces and '#' comments up to the newline vanish.
template <class Char>
void rx_lex_skip(rx_parse_state<Char>* ps) {
  // start is remembered so that the info bit is set only when something was actually skipped.
  const Char* start = ps->pos;
  while (ps->pos < ps->end) {
    // A comment runs up to the newline and stops there; the newline itself is left for the next
    // pass of the loop.
    if (rx_is_space(*ps->pos)) {
      ++ps->pos;
    } else if (*ps->pos == '#') {
      while (ps->pos < ps->end && *ps->pos != '\n') ++ps->pos;
    } else {
      break;
    }
  }
  if (ps->pos != start) rx_set_info(ps, RX_INFO_NONPOSIX);
}

template <class Char>
inline void rx_lex_skip_if_expanded(rx_parse_state<Char>* ps) {
  // Used where the character after a '$' or '{' decides what the token is, so comments and spaces
  // in between must go first.
  if (ps->flags & RX_EXPANDED) rx_lex_skip(ps);
}

// Outcome of one reading step: a token, a failure, or read again (after a
// comment or the start of a nested text).
enum { RX_LEX_FAIL = 0, RX_LEX_TOKEN = 1, RX_LEX_AGAIN = 2 };

// pos lies past the '['; the six characters "[:<:]]" or "[:>:]]" must follow it exactly for a word
// constraint.
template <class Char>
int rx_lex_bracket_open(rx_parse_state<Char>* ps) {
  // "[" in the main text: [[:<:]] and [[:>:]] are word constraints.
  static const char kStart[] = "[:<:]]";
  static const char kEnd[] = "[:>:]]";
  if (ps->end - ps->pos >= 6) {
    const bool start = rx_name_is(ps->pos, 6, kStart);
    if (start || rx_name_is(ps->pos, 6, kEnd)) {
      ps->pos += 6;
      rx_set_info(ps, RX_INFO_NONPOSIX);
      ps->kind = start ? '<' : '>';
      return RX_LEX_TOKEN;
    }
  }
  // Otherwise a bracket expression opens, with value 1, or 0 when a '^' right after '[' negates
  // it.
  ps->context = RX_CTX_BRACKET;
  ps->kind = '[';
  if (ps->pos < ps->end && *ps->pos == '^') {
    ++ps->pos;
    ps->value = 0;
  } else {
    ps->value = 1;
  }
  return RX_LEX_TOKEN;
}

template <class Char>
int rx_lex_bracket(rx_parse_state<Char>* ps, Char c) {
  // Defaults to a plain member; only the cases below change the kind or the context.
  ps->kind = 'p';
  ps->value = c;
  switch (static_cast<int>(c)) {
    // A '[' followed by '.', '=' or ':' opens a name context, and any other '[' is a plain member.
    // A '[' at the very end records RX_NOBRACKET, because the bracket can never close.
    case '[':
      if (ps->pos >= ps->end) {
        rx_lex_record_error(ps, RX_NOBRACKET);
        return RX_LEX_FAIL;
      }
      switch (static_cast<int>(*ps->pos)) {
        case '.':
          ++ps->pos;
          ps->context = RX_CTX_COLL;
          ps->kind = 'I';
          break;
        case '=':
          ++ps->pos;
          ps->context = RX_CTX_EQUIV;
          ps->kind = 'E';
          rx_set_info(ps, RX_INFO_LOCALE);
          break;
        case ':':
          ++ps->pos;
          ps->context = RX_CTX_CLASS;
          ps->kind = 'C';
          rx_set_info(ps, RX_INFO_LOCALE);
          break;
        default:
          break;
      }
      return RX_LEX_TOKEN;
    case '-':
      // '-' is a range 'R' unless it comes first or right before ']': "[-a]" and "[a-]" hold a
      // plain '-', while "[a-z]" gives 'R'.
      if (ps->prev_kind != '[' && !(ps->pos < ps->end && *ps->pos == ']')) ps->kind = 'R';
      return RX_LEX_TOKEN;
    case ']':
      // A ']' right after the opening bracket (or after '^') is a member, so "[]a]" holds ']' and
      // 'a'. A closing ']' returns to the context chosen by RX_EXTENDED.
      if (ps->prev_kind != '[') {
        ps->kind = ']';
        ps->context = (ps->flags & RX_EXTENDED) ? RX_CTX_EXTENDED : RX_CTX_BASIC;
      }
      return RX_LEX_TOKEN;
    case '\\':
      rx_set_info(ps, RX_INFO_BRACKET_ESC);
      // Without the advanced bit the backslash is an ordinary member; the info bit is recorded
      // either way.
      if (!(ps->flags & RX_ADVANCED_BIT)) return RX_LEX_TOKEN;
      rx_set_info(ps, RX_INFO_NONPOSIX);
      if (ps->pos >= ps->end) {
        rx_lex_record_error(ps, RX_BADESC);
        return RX_LEX_FAIL;
      }
      rx_lex_escape(ps);
      if (ps->error != 0) return RX_LEX_FAIL;
      if (ps->kind == 'p') return RX_LEX_TOKEN;
      // "\d", "\s" and "\w" splice their IN_ text into the open bracket. kind is restored so that
      // the next read still sees the token before the escape as prev_kind.
      if (ps->kind == 'C' && (ps->value == 'd' || ps->value == 's' || ps->value == 'w')) {
        rx_lex_nest(ps, ps->value == 'd'   ? RX_TEXT_IN_DIGIT
                        : ps->value == 's' ? RX_TEXT_IN_SPACE
                                           : RX_TEXT_IN_WORD);
        ps->kind = ps->prev_kind;
        return RX_LEX_AGAIN;
      }
      // Inside brackets "\D", "\S", "\W", back references and constraint escapes are all
      // RX_BADESC.
      rx_lex_record_error(ps, RX_BADESC);
      return RX_LEX_FAIL;
    default:
      return RX_LEX_TOKEN;
  }
}

template <class Char>
int rx_lex_basic(rx_parse_state<Char>* ps, Char c) {
  ps->kind = 'p';
  ps->value = c;
  switch (static_cast<int>(c)) {
    // A '*' after kind 'n', after "\(" or after an anchoring '^' is a plain character; anywhere
    // else it repeats, with value 1.
    case '*':
      if (ps->prev_kind != 'n' && ps->prev_kind != '(' && ps->prev_kind != '^') {
        ps->kind = '*';
        ps->value = 1;
      }
      return RX_LEX_TOKEN;
    case '[':
      return rx_lex_bracket_open(ps);
    case '.':
      ps->kind = '.';
      return RX_LEX_TOKEN;
    case '^':
      // '^' anchors only after kind 'n' or after "\(" (the latter flagged unspecified); in "a^b"
      // it is plain.
      if (ps->prev_kind == 'n') {
        ps->kind = '^';
      } else if (ps->prev_kind == '(') {
        ps->kind = '^';
        rx_set_info(ps, RX_INFO_UNSPECIFIED);
      }
      return RX_LEX_TOKEN;
    case '$':
      // '$' anchors only at the end of the pattern or right before "\)", after any expanded
      // whitespace has been skipped; in "a$b" it is plain.
      rx_lex_skip_if_expanded(ps);
      if (ps->pos >= ps->end) {
        ps->kind = '$';
      } else if (ps->end - ps->pos >= 2 && ps->pos[0] == '\\' && ps->pos[1] == ')') {
        ps->kind = '$';
        rx_set_info(ps, RX_INFO_UNSPECIFIED);
      }
      return RX_LEX_TOKEN;
    case '\\': {
      if (ps->pos >= ps->end) {
        rx_lex_record_error(ps, RX_BADESC);
        return RX_LEX_FAIL;
      }
      const Char c2 = *ps->pos++;
      ps->value = c2;
      switch (static_cast<int>(c2)) {
        case '{':
          ps->context = RX_CTX_BASIC_BOUND;
          ps->kind = '{';
          rx_set_info(ps, RX_INFO_BOUNDS);
          return RX_LEX_TOKEN;
        // Basic syntax has no non-capturing group, so "\(" always has value 1.
        case '(':
          ps->kind = '(';
          ps->value = 1;
          return RX_LEX_TOKEN;
        case ')':
          ps->kind = ')';
          return RX_LEX_TOKEN;
        case '<':
        case '>':
          ps->kind = static_cast<int>(c2);
          rx_set_info(ps, RX_INFO_NONPOSIX);
          return RX_LEX_TOKEN;
        default:
          break;
      }
      // Only a single digit is read here, so "\12" is back reference 1 followed by a plain '2'.
      if (c2 >= '1' && c2 <= '9') {
        ps->kind = 'b';
        ps->value = static_cast<Char>(c2 - '0');
        rx_set_info(ps, RX_INFO_BACKREF);
      } else if (rx_is_alnum(c2)) {
        rx_set_info(ps, RX_INFO_ESC_ALNUM | RX_INFO_UNSPECIFIED);
      }
      return RX_LEX_TOKEN;
    }
    default:
      return RX_LEX_TOKEN;
  }
}

template <class Char>
int rx_lex_extended(rx_parse_state<Char>* ps, Char c) {
  ps->kind = 'p';
  ps->value = c;
  const bool advanced = (ps->flags & RX_ADVANCED_BIT) != 0;
  switch (static_cast<int>(c)) {
    case '|':
      ps->kind = '|';
      return RX_LEX_TOKEN;
    case '*':
    case '+':
    case '?':
      ps->kind = static_cast<int>(c);
      // Value 1 is greedy. Under the advanced syntax a following '?' makes it 0, so "a*?" is
      // non-greedy.
      if (advanced && ps->pos < ps->end && *ps->pos == '?') {
        ++ps->pos;
        ps->value = 0;
        rx_set_info(ps, RX_INFO_NONPOSIX);
      } else {
        ps->value = 1;
      }
      return RX_LEX_TOKEN;
    case '{':
      rx_lex_skip_if_expanded(ps);
      // '{' opens a bound only when a digit follows, after expanded whitespace; in "a{x" the brace
      // is plain and flagged.
      if (ps->pos < ps->end && rx_is_ascii_digit(*ps->pos)) {
        rx_set_info(ps, RX_INFO_BOUNDS);
        ps->context = RX_CTX_EXT_BOUND;
        ps->kind = '{';
      } else {
        rx_set_info(ps, RX_INFO_LITERAL_BRACE | RX_INFO_UNSPECIFIED);
      }
      return RX_LEX_TOKEN;
    case '(':
      // The "(?" forms exist only under the advanced syntax; "(?" at the end of the pattern
      // records RX_BADRPT.
      if (advanced && ps->pos < ps->end && *ps->pos == '?') {
        rx_set_info(ps, RX_INFO_NONPOSIX);
        ++ps->pos;
        if (ps->pos >= ps->end) {
          rx_lex_record_error(ps, RX_BADRPT);
          return RX_LEX_FAIL;
        }
        switch (static_cast<int>(*ps->pos++)) {
          case ':':
            ps->kind = '(';
            ps->value = 0;
            return RX_LEX_TOKEN;
          // A "(?#...)" comment is skipped through its ')'; an unclosed one runs to the end. kind
          // is restored and the step is read again.
          case '#':
            while (ps->pos < ps->end && *ps->pos != ')') ++ps->pos;
            if (ps->pos < ps->end) ++ps->pos;
            ps->kind = ps->prev_kind;
            return RX_LEX_AGAIN;
          case '=':
          case '!':
            ps->kind = 'L';
            // pos[-1] is the character just consumed: '=' gives a positive lookahead with value 1,
            // '!' a negative one with value 0.
            ps->value = ps->pos[-1] == '=' ? 1 : 0;
            rx_set_info(ps, RX_INFO_LOOKAHEAD);
            return RX_LEX_TOKEN;
          default:
            // Any other "(?" form, such as embedded options in mid-pattern, is rejected; options
            // are taken only by rx_lex_start at the start of the pattern.
            rx_lex_record_error(ps, RX_BADRPT);
            return RX_LEX_FAIL;
        }
      }
      ps->kind = '(';
      // A plain '(' captures unless RX_NOSUB is set.
      ps->value = (ps->flags & RX_NOSUB) ? 0 : 1;
      return RX_LEX_TOKEN;
    case ')':
      ps->kind = ')';
      // An empty group "()" is flagged unspecified.
      if (ps->prev_kind == '(') rx_set_info(ps, RX_INFO_UNSPECIFIED);
      return RX_LEX_TOKEN;
    case '[':
      return rx_lex_bracket_open(ps);
    case '.':
    case '^':
    case '$':
      ps->kind = static_cast<int>(c);
      return RX_LEX_TOKEN;
    case '\\': {
      if (ps->pos >= ps->end) {
        rx_lex_record_error(ps, RX_BADESC);
        return RX_LEX_FAIL;
      }
      // Outside the advanced syntax a backslash just makes the next character plain.
      if (!advanced) {
        const Char c2 = *ps->pos++;
        ps->value = c2;
        if (rx_is_alnum(c2)) rx_set_info(ps, RX_INFO_ESC_ALNUM | RX_INFO_UNSPECIFIED);
        return RX_LEX_TOKEN;
      }
      rx_lex_escape(ps);
      if (ps->error != 0) {
        rx_lex_record_error(ps, RX_BADESC);
        return RX_LEX_FAIL;
      }
      // Class escapes are replaced by reading a whole bracket text: "\d" is read as "[[:digit:]]",
      // starting with a '[' token.
      if (ps->kind == 'C') {
        int which;
        switch (static_cast<int>(ps->value)) {
          case 'd':
            which = RX_TEXT_DIGIT;
            break;
          case 'D':
            which = RX_TEXT_NOT_DIGIT;
            break;
          case 's':
            which = RX_TEXT_SPACE;
            break;
          case 'S':
            which = RX_TEXT_NOT_SPACE;
            break;
          case 'w':
            which = RX_TEXT_WORD;
            break;
          case 'W':
            which = RX_TEXT_NOT_WORD;
            break;
          // rx_lex_escape gives kind 'C' only for these six letters, so this branch is a guard.
          default:
            rx_lex_record_error(ps, RX_INTERNAL);
            return RX_LEX_FAIL;
        }
        rx_lex_nest(ps, which);
        ps->kind = ps->prev_kind;
        return RX_LEX_AGAIN;
      }
      return RX_LEX_TOKEN;
    }
    default:
      return RX_LEX_TOKEN;
  }
}

// Reads the next token into kind and value; 1 when one was produced (end of
// pattern included), 0 on failure.
template <class Char>
int rx_lex_next(rx_parse_state<Char>* ps) {
  for (;;) {
    // Errors are sticky: once one is recorded, every later call fails at once.
    if (ps->error != 0) return 0;
    // Helpers that return AGAIN restore kind, so prev_kind still names the last real token on the
    // next pass.
    ps->prev_kind = ps->kind;
    // With RX_ANCHOR_START, the token right after the start is a forced 'A', the same kind "\A"
    // gives, before any text is read.
    if (ps->kind == RX_TOK_START && (ps->flags & RX_ANCHOR_START)) {
      ps->kind = 'A';
      ps->value = 0;
      return 1;
    }
    // Done before the end check, so that running out of a built-in text is not taken for the end
    // of the pattern.
    if (ps->saved_pos != nullptr && ps->pos >= ps->end) {
      ps->pos = ps->saved_pos;
      ps->end = ps->saved_end;
      ps->saved_pos = nullptr;
      ps->saved_end = nullptr;
    }
    const int ctx = ps->context;
    // Whitespace is skipped only in the main and bound contexts; inside brackets and names a space
    // is a member.
    if ((ps->flags & RX_EXPANDED) && (ctx == RX_CTX_EXTENDED || ctx == RX_CTX_BASIC ||
                                      ctx == RX_CTX_EXT_BOUND || ctx == RX_CTX_BASIC_BOUND)) {
      rx_lex_skip(ps);
    }
    if (ps->pos >= ps->end) {
      // The end of the pattern is a token (return 1) only in a main or literal context; anywhere
      // else it is an unclosed construct.
      if (ctx == RX_CTX_EXTENDED || ctx == RX_CTX_BASIC || ctx == RX_CTX_LITERAL) {
        ps->kind = RX_TOK_END;
        return 1;
      }
      rx_lex_record_error(
          ps, ctx == RX_CTX_EXT_BOUND || ctx == RX_CTX_BASIC_BOUND ? RX_NOBRACE : RX_NOBRACKET);
      return 0;
    }
    const Char c = *ps->pos++;
    int outcome = RX_LEX_TOKEN;
    switch (ctx) {
      // In literal mode every character is plain, backslashes included.
      case RX_CTX_LITERAL:
        ps->kind = 'p';
        ps->value = c;
        break;
      case RX_CTX_EXT_BOUND:
      case RX_CTX_BASIC_BOUND:
        // Bound digits come one per token, with values 0 to 9, so "{12,3}" gives d 1, d 2, ',', d
        // 3 and '}'.
        if (rx_is_ascii_digit(c)) {
          ps->kind = 'd';
          ps->value = static_cast<Char>(c - '0');
        } else if (c == ',') {
          ps->kind = ',';
        } else if (ctx == RX_CTX_EXT_BOUND && c == '}') {
          ps->context = RX_CTX_EXTENDED;
          ps->kind = '}';
          // The advanced syntax allows a '?' after '}' for a non-greedy bound, as with "*?".
          if ((ps->flags & RX_ADVANCED_BIT) && ps->pos < ps->end && *ps->pos == '?') {
            ++ps->pos;
            ps->value = 0;
            rx_set_info(ps, RX_INFO_NONPOSIX);
          } else {
            ps->value = 1;
          }
        } else if (ctx == RX_CTX_BASIC_BOUND && c == '\\' && ps->pos < ps->end && *ps->pos == '}') {
          ++ps->pos;
          ps->context = RX_CTX_BASIC;
          ps->kind = '}';
          ps->value = 1;
        } else {
          // Anything else in a bound, such as a letter or an unskipped space, records RX_BADCOUNT.
          rx_lex_record_error(ps, RX_BADCOUNT);
          outcome = RX_LEX_FAIL;
        }
        break;
      case RX_CTX_BRACKET:
        outcome = rx_lex_bracket(ps, c);
        break;
      case RX_CTX_COLL:
      case RX_CTX_EQUIV:
      case RX_CTX_CLASS: {
        const Char closer = ctx == RX_CTX_COLL ? '.' : ctx == RX_CTX_EQUIV ? '=' : ':';
        // A closer not followed by ']' stays plain, so in "[:a:b:]" the first ':' after 'a' is a
        // member. The closing pair gives 'X' and returns to the bracket.
        if (c == closer && ps->pos < ps->end && *ps->pos == ']') {
          ++ps->pos;
          ps->context = RX_CTX_BRACKET;
          ps->kind = 'X';
        } else {
          ps->kind = 'p';
        }
        ps->value = c;
        break;
      }
      case RX_CTX_BASIC:
        outcome = rx_lex_basic(ps, c);
        break;
      default:
        outcome = rx_lex_extended(ps, c);
        break;
    }
    if (outcome != RX_LEX_AGAIN) return outcome == RX_LEX_TOKEN && ps->error == 0 ? 1 : 0;
  }
}

// Directors and embedded options at the pattern's start, then the first
// context and the first token.
template <class Char>
void rx_lex_start(rx_parse_state<Char>* ps) {
  // Literal mode clears both newline flags, because they have no effect on literal text.
  const int kNewlines = RX_NEWLINE_STOP | RX_NEWLINE_ANCHOR;
  // Directors and options are looked for only when the caller has not already asked for literal
  // mode.
  if (!(ps->flags & RX_LITERAL)) {
    bool options = true;
    // Needs at least four characters. "***=" makes the rest literal and drops the other syntax
    // bits, and no embedded options follow it; "***:" forces the advanced syntax; "***?" records
    // RX_BADPAT and any other "***x" records RX_BADRPT.
    if (ps->end - ps->pos >= 4 && ps->pos[0] == '*' && ps->pos[1] == '*' && ps->pos[2] == '*') {
      rx_set_info(ps, RX_INFO_NONPOSIX);
      switch (static_cast<int>(ps->pos[3])) {
        case '=':
          ps->pos += 4;
          ps->flags |= RX_LITERAL;
          ps->flags &= ~(RX_EXTENDED | RX_ADVANCED_BIT | RX_EXPANDED | kNewlines);
          options = false;
          break;
        case ':':
          ps->pos += 4;
          ps->flags |= RX_ADVANCED;
          break;
        case '?':
          rx_lex_record_error(ps, RX_BADPAT);
          break;
        default:
          rx_lex_record_error(ps, RX_BADRPT);
          break;
      }
    }
    // Options need every bit of RX_ADVANCED set and a letter right after "(?"; "(?:" is left for
    // rx_lex_extended, because ':' is not a letter.
    if (options && ps->error == 0 && (ps->flags & RX_ADVANCED) == RX_ADVANCED &&
        ps->end - ps->pos >= 3 && ps->pos[0] == '(' && ps->pos[1] == '?' &&
        rx_is_alpha(ps->pos[2])) {
      rx_set_info(ps, RX_INFO_NONPOSIX);
      ps->pos += 2;
      int& f = ps->flags;
      // Each letter changes flags in place; the first one rx_apply_option rejects records
      // RX_BADOPT and ends the loop.
      for (; ps->pos < ps->end && rx_is_alpha(*ps->pos) && ps->error == 0; ++ps->pos) {
        if (!rx_apply_option(&f, static_cast<int>(*ps->pos))) rx_lex_record_error(ps, RX_BADOPT);
      }
      if (ps->error == 0) {
        // The option list must close with ')'; "(?i" at the end of the pattern records RX_BADOPT.
        if (ps->pos >= ps->end || *ps->pos != ')') {
          rx_lex_record_error(ps, RX_BADOPT);
        } else {
          ++ps->pos;
        }
      }
      // An option that turns on literal mode clears the same flags "***=" does.
      if (f & RX_LITERAL) f &= ~(RX_EXPANDED | kNewlines);
    }
  }
  // Literal takes precedence over extended, and basic is the fallback.
  ps->context = (ps->flags & RX_LITERAL)    ? RX_CTX_LITERAL
                : (ps->flags & RX_EXTENDED) ? RX_CTX_EXTENDED
                                            : RX_CTX_BASIC;
  // On success the first token is already in kind and value when this returns; after an error
  // nothing is read.
  if (ps->error == 0) {
    ps->kind = RX_TOK_START;
    rx_lex_next(ps);
  }
}

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_LEX_H_
