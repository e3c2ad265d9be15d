// The reader behind the store's XML import: a pull reader of one XML document
// held in memory, UTF-8 (or US-ASCII) only. It checks what makes a document
// well formed (one root element, tags that pair, quoted attributes given once,
// references it knows) and hands out start tags with their attributes, end
// tags and character data, with references turned back and CDATA sections as
// their text; comments and processing instructions are passed over. What it
// cannot take it refuses with regExp 18: another encoding, a document type
// declaration, references to entities of one.
//
// Deliberately not normalised: a TAB, LF or CR written raw in an attribute
// value or a CR in text stays that byte (the store's earlier exports wrote
// them so; conforming writers write them as references, which read back the
// same). Character references to every Unicode scalar value are taken, U+0000
// and the other control characters too, which the store's export writes so.
//
// Linear in the text: each byte is looked at a bounded number of times, and
// nothing recurses. One reader is used by one thread.
#ifndef KELU_REGISTRY_INTERNAL_XMLREADER_H_
#define KELU_REGISTRY_INTERNAL_XMLREADER_H_

#include <stddef.h>

#include <utility>
#include <vector>

#include "string/stringex.h"

namespace Kelu {
namespace reg_xml {

class CXmlReader {
 public:
  enum Event { XML_START, XML_END, XML_TEXT, XML_DONE };

  // Reads text, which must outlive the reader. Requires: nothing; a text
  // without any element reads as XML_DONE at once.
  explicit CXmlReader(const stringEx& text);

  // The next event. A tag written empty ("<x/>") gives its XML_START and
  // then its XML_END. Character data may come in several XML_TEXT pieces;
  // outside the root element only blanks may stand and give none. Throws
  // regExp 18 ("CFakeRegistry::ImportXml - failed import from xml data" with
  // the reason and the byte offset) where the text is not a document it
  // takes.
  Event Next();

  // Of XML_START and XML_END: the element's name (a view into the text).
  const stringEx& Name() const { return _name; }
  // Whether that name is name.
  bool IsNamed(const char* name) const;
  // Of XML_START: the value of the attribute name, references turned back;
  // nullptr when the tag has none.
  const stringEx* Attribute(const char* name) const;
  // Of XML_TEXT: the piece of character data.
  const stringEx& Text() const { return _text; }

  // Throws regExp 18 for reason at the offset of the last tag read.
  [[noreturn]] void Fail(const char* reason) const;

 private:
  [[noreturn]] void _Fail(const char* reason, size_t at) const;
  void _Start();
  void _Declaration(size_t end);
  size_t _Name(size_t at) const;
  void _Attributes(bool declaration);
  void _AppendResolved(stringEx& out, size_t from, size_t to) const;
  size_t _Find(const char* marker, size_t from) const;

  const char* _p;
  size_t _size;
  size_t _pos;
  size_t _declarationAt;        // where an XML declaration may stand (after a byte-order mark)
  size_t _tokenAt;              // where the last markup read starts
  std::vector<stringEx> _open;  // names of the open elements, outermost first
  bool _rootDone;
  bool _pendingEnd;  // an empty tag's XML_END is due
  stringEx _name;
  stringEx _text;
  std::vector<std::pair<stringEx, stringEx>> _attributes;
};

}  // namespace reg_xml
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_XMLREADER_H_
