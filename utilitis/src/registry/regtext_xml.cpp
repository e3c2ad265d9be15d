// The XML form of a key: one flat document, "<CConfig>", one key element per
// key (its path relative to the exported key, its values), "</CConfig>".
// The import reads the whole document first, as XML (internal/xmlreader.h),
// and changes the store only once it has found it whole and usable: a text it
// cannot take leaves the store as it was.
#include <string.h>

#include <vector>

#include "data/dataobject.h"
#include "registry/internal/regtext.h"
#include "registry/internal/xmlreader.h"
#include "registry/registry.h"

namespace Kelu {

namespace {

using reg_internal::Charge;
using reg_text::KeywordType;

void Put(stringEx& out, const char* text) { out.append(text, strlen(text)); }

// Appends text (its bytes as stored) with the markup characters as the five
// entities. The other control characters (below 0x20) are written as
// hexadecimal character references, so no raw one ever reaches the text and
// a reader turns each back: TAB and LF stand as they are in character data,
// which readers keep, but not in an attribute value, which XML readers
// normalise to blanks; a CR stands nowhere, as readers turn it into an LF.
void EscapeXml(stringEx& out, const stringEx& text, bool attribute) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t plain = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    const char* entity = nullptr;
    switch (c) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&apos;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default:
        if (c >= 0x20 || (!attribute && (c == '\t' || c == '\n'))) continue;
        break;
    }
    out.append(p + plain, i - plain);
    plain = i + 1;
    if (entity != nullptr) {
      Put(out, entity);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      Put(out, "&#x");
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 15];
      out += ';';
    }
  }
  out.append(p + plain, n - plain);
}

// What a document holds for the store: its key elements in text order, each
// with the values it can store (with a type keyword the form knows).
struct XmlValue {
  stringEx name;
  RegValueType type = T_NONE;
  stringEx data;                // the text of any type but T_STRING_SET
  std::vector<stringEx> items;  // of T_STRING_SET
};
struct XmlKey {
  stringEx path;
  std::vector<XmlValue> values;
};

// Whether the reader's element is one of the store's own, which stand only
// where the form puts them: anywhere else their values would be lost.
bool IsFormElement(const reg_xml::CXmlReader& reader) {
  return reader.IsNamed("key") || reader.IsNamed("value") || reader.IsNamed("string");
}

// Reads the first CConfig element of text into keys. Inside it, elements of
// other names are passed over with what they hold, and so are values whose
// type keyword the form does not know, with whatever they hold; text between
// elements is passed over. Throws regExp 18 for a text that is not a
// document the reader takes, and for one of the form's elements out of its
// place or an element inside a value's text or a string item (which would be
// stored as text).
void ReadDocument(const stringEx& text, std::vector<XmlKey>& keys) {
  enum Role { kOutside, kConfig, kKey, kValue, kSkippedValue, kItem, kOther };
  reg_xml::CXmlReader reader(text);
  std::vector<Role> roles;  // of the open elements
  bool configDone = false;
  for (;;) {
    const reg_xml::CXmlReader::Event event = reader.Next();
    if (event == reg_xml::CXmlReader::XML_DONE) return;
    const Role parent = roles.empty() ? kOutside : roles.back();
    if (event == reg_xml::CXmlReader::XML_END) {
      if (parent == kConfig) configDone = true;
      roles.pop_back();
      continue;
    }
    if (event == reg_xml::CXmlReader::XML_TEXT) {
      if (parent == kValue && keys.back().values.back().type != T_STRING_SET) {
        Charge(static_cast<int64_t>(reader.Text().size()));
        keys.back().values.back().data += reader.Text();
      } else if (parent == kItem) {
        Charge(static_cast<int64_t>(reader.Text().size()));
        keys.back().values.back().items.back() += reader.Text();
      }
      continue;
    }
    Role role = kOther;
    switch (parent) {
      case kOutside:
        role = !configDone && reader.IsNamed("CConfig") ? kConfig : kOutside;
        break;
      case kSkippedValue:
        role = kSkippedValue;
        break;
      case kConfig:
        if (reader.IsNamed("key")) {
          role = kKey;
          const stringEx* path = reader.Attribute("path");
          // The list's entry, with the room its growth keeps, and the path's
          // copy; the keys the path makes count as they are made.
          Charge(static_cast<int64_t>(2 * sizeof(XmlKey)) + reg_internal::kHeapBlock +
                 static_cast<int64_t>(path != nullptr ? path->size() : 0));
          keys.emplace_back();
          if (path != nullptr) keys.back().path = *path;
        } else if (IsFormElement(reader)) {
          reader.Fail("an element of the form out of its place");
        }
        break;
      case kKey:
        if (reader.IsNamed("value")) {
          const stringEx* type = reader.Attribute("type");
          const RegValueType known = type == nullptr ? T_NONE : KeywordType(*type);
          if (known == T_NONE) {
            role = kSkippedValue;
            break;
          }
          role = kValue;
          const stringEx* valueName = reader.Attribute("name");
          Charge(reg_internal::kValueCost +
                 static_cast<int64_t>(valueName != nullptr ? valueName->size() : 0));
          keys.back().values.emplace_back();
          XmlValue& value = keys.back().values.back();
          value.type = known;
          if (valueName != nullptr) value.name = *valueName;
        } else if (IsFormElement(reader)) {
          reader.Fail("an element of the form out of its place");
        }
        break;
      case kValue:
        if (keys.back().values.back().type != T_STRING_SET) {
          reader.Fail("an element inside the text of a value");
        }
        if (reader.IsNamed("string")) {
          role = kItem;
          Charge(reg_internal::kItemCost + sizeof(stringEx));
          keys.back().values.back().items.emplace_back();
        } else if (IsFormElement(reader)) {
          reader.Fail("an element of the form out of its place");
        }
        break;
      case kItem:
        reader.Fail("an element inside a string item");
      case kOther:
        if (IsFormElement(reader)) reader.Fail("an element of the form out of its place");
        break;
    }
    roles.push_back(role);
  }
}

}  // namespace

void CFakeRegistry::ExportXml(TDataSink& sink, bool recursive) KL_THROWS(regExp) {
  reg_text::Translated("CFakeRegistry::ExportXml", "failed export to xml data", 17, [&] {
    reg_text::TreeWalk walk(*this, "ExportXml");
    stringEx line;
    stringEx text;
    std::vector<stringEx> items;
    const auto join = [](stringEx& child, const stringEx& parent, const stringEx& name) {
      if (!parent.empty()) {
        child += parent;
        child += '\\';
      }
      child += name;
    };
    const auto loop = [](const stringEx&, const stringEx& childPath, bool) {
      throw reg_internal::CircularReference("ExportXml", childPath);
    };
    // Loops and a tree too deep fail before anything is written.
    walk.Check(recursive, [](CFakeRegistry&, REG_NODE&, const stringEx&) {}, join, loop);
    WriteAll(sink, "<CConfig>", 9);
    walk.Run(
        recursive,
        [&](CFakeRegistry& key, REG_NODE& node, const stringEx& path) {
          line.clear();
          Put(line, "<key path=\"");
          EscapeXml(line, reg_text::DropTrailingSeparator(path), true);
          Put(line, "\">");
          WriteAll(sink, line.data(), line.size());
          for (REG_NODE::ValueMap::iterator it = node.Values.begin(); it != node.Values.end();
               ++it) {
            const char* keyword = reg_text::WrittenKeyword(it->second);
            if (keyword == nullptr) continue;
            const RegValueType type = static_cast<RegValueType>(it->second.Type);
            const stringEx& name = it->first;
            line.clear();
            Put(line, "<value name=\"");
            EscapeXml(line, name, true);
            Put(line, "\" type=\"");
            Put(line, keyword);
            Put(line, "\">");
            if (type == T_STRING || type == T_EXP_STR) {
              key.ReadValue(name, text, false);
              EscapeXml(line, text, false);
            } else if (type == T_STRING_SET) {
              key.ReadValue(name, items);
              for (const stringEx& item : items) {
                Put(line, "<string>");
                EscapeXml(line, item, false);
                Put(line, "</string>");
              }
            } else {
              reg_text::AppendScalarText(key, name, type, line);
            }
            Put(line, "</value>");
            WriteAll(sink, line.data(), line.size());
          }
          WriteAll(sink, "</key>", 6);
        },
        join, loop);
    WriteAll(sink, "</CConfig>", 10);
  });
}

void CFakeRegistry::ImportXml(const stringEx& text, bool recursive, bool overwrite)
    KL_THROWS(regExp) {
  // What the document holds is counted as it is read: the store made of it
  // afterwards takes no more.
  reg_text::TranslatedImport(reg_text::kImportXml, [&] {
    reg_text::ImportLock lock(*this, "ImportXml");
    std::vector<XmlKey> keys;
    ReadDocument(text, keys);
    for (const XmlKey& key : keys) {
      const stringEx& path = key.path;
      if (!path.empty()) {
        if (!recursive) return;
        if (reg_text::PathTooDeep(path)) continue;
        GainSubkey(path);
      }
      for (const XmlValue& value : key.values) {
        if (!overwrite && __HasValueAt(path, value.name)) continue;
        switch (value.type) {
          case T_STRING:
          case T_EXP_STR:
            WriteSubkeyValue(path, value.name, value.data, value.type == T_EXP_STR);
            break;
          case T_STRING_SET:
            reg_text::StoreStringSet(*this, path, value.name, value.items);
            break;
          default:
            reg_text::StoreScalar(
                *this, path, value.name, value.type, value.data,
                value.data.starts_with_any_of(stringEx(stringEx::ATTACH, "yYtT")));
            break;
        }
      }
    }
  });
}

}  // namespace Kelu
