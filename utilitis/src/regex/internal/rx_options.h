// The advanced syntax's embedded option letters ("(?letters)" at a pattern's
// start), read by the lexer and by the string classes' shorthand expansion.
#ifndef KELU_REGEX_INTERNAL_RX_OPTIONS_H_
#define KELU_REGEX_INTERNAL_RX_OPTIONS_H_

#include "regex/regex.h"

namespace Kelu {

// Applies one option letter to *flags; false for a letter that is no option
// (*flags unchanged).
inline bool rx_apply_option(int* flags, int letter) {
  const int kSyntax = RX_EXTENDED | RX_ADVANCED_BIT | RX_LITERAL;
  const int kNewlines = RX_NEWLINE_STOP | RX_NEWLINE_ANCHOR;
  int& f = *flags;
  switch (letter) {
    case 'b':
      f &= ~kSyntax;
      break;
    case 'c':
      f &= ~RX_ICASE;
      break;
    case 'e':
      f = (f & ~kSyntax) | RX_EXTENDED;
      break;
    case 'i':
      f |= RX_ICASE;
      break;
    case 'm':
    case 'n':
      f |= kNewlines;
      break;
    case 'p':
      f = (f | RX_NEWLINE_STOP) & ~RX_NEWLINE_ANCHOR;
      break;
    case 'q':
      f = (f & ~kSyntax) | RX_LITERAL;
      break;
    case 's':
      f &= ~kNewlines;
      break;
    case 't':
      f &= ~RX_EXPANDED;
      break;
    case 'w':
      f = (f | RX_NEWLINE_ANCHOR) & ~RX_NEWLINE_STOP;
      break;
    case 'x':
      f |= RX_EXPANDED;
      break;
    default:
      return false;
  }
  return true;
}

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_OPTIONS_H_
