// The row forms of a key: CSV and JSON. Each row has four fields: the key
// path relative to the exported key, the value name, the type keyword ("KEY"
// for a row that stands for a key) and the value text. Both forms share the
// walk, the rows and the import rules; they differ in the row codecs and in
// the text of a string set (a nested CSV or JSON row).
#include <string.h>

#include <vector>

#include "data/memobj.h"
#include "registry/internal/regtext.h"
#include "registry/registry.h"
#include "registry/rowcodec.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

using reg_text::KeywordType;

// A string set's items written as one nested row; the field is its text.
struct CsvForm {
  typedef CCsvWriter Writer;
  typedef CCsvParser Reader;
  // The reader is asked to drop a byte-order mark before the first field is
  // parsed, so that a quoted first field (with the mark in front of it) reads
  // as quoted. A first path that begins with a mark is written with a second
  // in front when the writer leaves it unquoted, since the reader would drop
  // the first; quoted, it starts with the quote and keeps its mark.
  static void SkipByteOrderMark(Reader& reader) { reader.SkipByteOrderMark(); }
  static bool DoublesMark(const Writer& writer, const stringEx& marked) {
    return !writer.__Quotes(marked);
  }
  // The most bytes the writer writes for one byte of a field (a doubled
  // quote), two quotes aside.
  static constexpr size_t kGrowth = 2;

  static void NestedText(const std::vector<stringEx>& items, stringEx& out) {
    if (items.size() == 1 && items[0].empty()) {
      // The writer gives one empty field no text, which reads back as no
      // field at all: the field is quoted instead.
      out.assign("``", 2);
      return;
    }
    CMemSink sink(64 * items.size());
    CCsvWriter nested(0);
    nested.Open(CSharedHandle<TDataSink>::Borrow(&sink), ';', '`', stringEx(stringEx::ATTACH, "\n"),
                512);
    nested.WriteRow(items);
    nested.Close();
    byteEx bytes;
    sink.GetBuffer(bytes);
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // The nested reader takes what the caller's reader took: its quota is the
  // field's size, which its row can never pass.
  static bool NestedRow(const stringEx& text, CMemSource& source, std::vector<stringEx>& items) {
    CCsvParser nested(text.size());
    nested.Open(CSharedHandle<TDataSource>::Borrow(&source), ';', '`',
                stringEx(stringEx::ATTACH, "\n"), 512);
    return nested.GetNextRow(items);
  }
};

struct JsonForm {
  typedef CJsonWriter Writer;
  typedef CJsonParser Reader;
  // The reader drops a mark at the start of the data itself; a document
  // starts with "[", never with a path.
  static void SkipByteOrderMark(Reader&) {}
  static bool DoublesMark(const Writer&, const stringEx&) { return false; }
  static constexpr size_t kGrowth = 6;  // "\u001f"

  static void NestedText(const std::vector<stringEx>& items, stringEx& out) {
    CMemSink sink(64 * items.size());
    CJsonWriter nested;
    nested.Open(CSharedHandle<TDataSink>::Borrow(&sink), false, 512, stringEx());
    nested.WriteRow(items);
    nested.Close();
    byteEx bytes;
    sink.GetBuffer(bytes);
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  static bool NestedRow(const stringEx& text, CMemSource& source, std::vector<stringEx>& items) {
    // The writer gives an empty set the text "[]", which the reader would
    // return as one empty field: it stands for no items.
    const stringEx trimmed = text.trim_right_view().trim_left_view();
    if (trimmed.size() == 2 && trimmed[0] == '[' && trimmed[1] == ']') return false;
    CJsonParser nested(text.size());
    nested.Open(CSharedHandle<TDataSource>::Borrow(&source), 512);
    return nested.GetNextRow(items);
  }
};

void JoinPath(stringEx& child, const stringEx& parent, const stringEx& name) {
  if (!parent.empty()) {
    child += parent;
    child += '\\';
  }
  child += name;
}

// A row that a reader of the default quota would refuse: regExp 17.
regExp RowTooLong(const char* where, const stringEx& path, const stringEx* name, size_t size) {
  CErrMsg text(where, "a row is longer than the row readers take by default");
  text.Label("  key path   = ", path);
  if (name != nullptr) text.Label("  value name = ", *name);
  text.Label("  row length = ", static_cast<unsigned long long>(size))
      .Label("  row quota  = ", static_cast<unsigned long long>(CSV_DEFAULT_ROW_QUOTA));
  return regExp(text.Text(), 17);
}

// Every row an export writes is one a reader of the default quota takes. The
// tree is walked twice: first to check that (and for loops and depth), then
// to write, so a store with a row too long fails before anything is written.
// A row is measured as the writer writes it only when a bound from its
// value's size passes the quota, so the first walk renders few values.
template <class Form>
void ExportRows(CFakeRegistry& root, typename Form::Writer& writer, bool recursive,
                const char* where, const char* op) {
  reg_text::TreeWalk walk(root, op);
  std::vector<stringEx> row(4);
  std::vector<stringEx> items;
  const stringEx keyWord(stringEx::ATTACH, "KEY");
  const stringEx bom = stringEx::bom();
  bool writing = false;  // the first walk only checks
  bool atStart = true;   // no row written yet
  const auto put = [&](const stringEx& path, const stringEx* name, bool measure) {
    if (measure) {
      const size_t size = writer.__RowSize(row);
      if (size > CSV_DEFAULT_ROW_QUOTA) throw RowTooLong(where, path, name, size);
    }
    if (writing) writer.WriteRow(row);
    atStart = false;
  };
  const auto visit = [&](CFakeRegistry& key, REG_NODE& node, const stringEx& path) {
    reg_text::CopyText(row[0], reg_text::DropTrailingSeparator(path));
    if (!path.empty()) {
      row[1].clear();
      row[2] = keyWord;
      row[3].clear();
      stringEx marked;
      if (atStart && row[0].starts_with(bom)) {
        marked = bom;
        marked += row[0];
      }
      if (!marked.empty() && Form::DoublesMark(writer, marked)) {
        // In the first row only.
        row[0].swap(marked);
        put(path, nullptr, true);
        row[0].swap(marked);
      } else {
        put(path, nullptr, true);
      }
    }
    for (REG_NODE::ValueMap::iterator it = node.Values.begin(); it != node.Values.end(); ++it) {
      const char* keyword = reg_text::WrittenKeyword(it->second);
      if (keyword == nullptr) continue;
      const RegValueType type = static_cast<RegValueType>(it->second.Type);
      const stringEx& name = it->first;
      row[1] = name;
      row[2] = stringEx(stringEx::ATTACH, keyword);
      row[3].clear();
      // The most the row can take: the value's text grown as far as the
      // writer grows a field, and its quotes.
      const size_t most =
          writer.__RowSize(row) + Form::kGrowth * reg_text::TextBound(it->second, Form::kGrowth) + 2;
      const bool measure = most > CSV_DEFAULT_ROW_QUOTA;
      if (!writing && !measure) {
        atStart = false;
        continue;
      }
      if (type == T_STRING || type == T_EXP_STR) {
        key.ReadValue(name, row[3], false);
      } else if (type == T_STRING_SET) {
        key.ReadValue(name, items);
        Form::NestedText(items, row[3]);
      } else {
        reg_text::AppendScalarText(key, name, type, row[3]);
      }
      put(path, &name, measure);
    }
  };
  const auto loop = [op](const stringEx&, const stringEx& childPath, bool) {
    throw reg_internal::CircularReference(op, childPath);
  };
  walk.Check(recursive, visit, JoinPath, loop);
  writing = true;
  atStart = true;
  walk.Run(recursive, visit, JoinPath, loop);
}

// The field without whitespace at either end, as an owned copy.
stringEx Trimmed(const stringEx& field) {
  const stringEx view = field.trim_right_view().trim_left_view();
  return stringEx(view.data(), view.size());
}

template <class Form>
void ImportRows(CFakeRegistry& root, typename Form::Reader& reader, bool recursive,
                bool overwrite) {
  std::vector<stringEx> row;
  std::vector<stringEx> items;
  stringEx path;
  stringEx name;
  stringEx text;
  Form::SkipByteOrderMark(reader);
  while (reader.GetNextRow(row)) {
    if (row.size() < 4) continue;
    reg_text::CopyText(path, row[0]);
    if (!recursive && !path.empty()) continue;
    if (reg_text::PathTooDeep(path)) continue;
    reg_text::CopyText(name, row[1]);
    stringEx keyword = Trimmed(row[2]);
    reg_text::UpperKeyword(keyword);
    if (keyword.size() == 3 && memcmp(keyword.data(), "KEY", 3) == 0) {
      root.GainSubkey(path);
      continue;
    }
    const RegValueType type = KeywordType(keyword);
    if (type == T_NONE) continue;
    if (!overwrite && root.__HasValueAt(path, name)) continue;
    const stringEx& data = row[3];
    const int64_t valueCost = reg_internal::kValueCost + static_cast<int64_t>(name.size());
    switch (type) {
      case T_STRING:
      case T_EXP_STR:
        reg_internal::Charge(valueCost + static_cast<int64_t>(data.size()));
        reg_text::CopyText(text, data);
        root.WriteSubkeyValue(path, name, text, type == T_EXP_STR);
        break;
      case T_STRING_SET: {
        CMemSource source(byteEx(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
        std::vector<stringEx> fields;
        items.clear();
        if (Form::NestedRow(data, source, fields)) items.swap(fields);
        reg_internal::Charge(valueCost + reg_text::StringSetSize(items));
        reg_text::StoreStringSet(root, path, name, items);
        break;
      }
      case T_BLOB:
        reg_internal::Charge(valueCost + static_cast<int64_t>(data.size()));
        reg_text::StoreScalar(root, path, name, type, Trimmed(data), false);
        break;
      default:
        reg_internal::Charge(valueCost);
        reg_text::StoreScalar(
            root, path, name, type, data,
            data.trim_left_view().starts_with_any_of(stringEx(stringEx::ATTACH, "yYtT")));
        break;
    }
  }
}

}  // namespace

void CFakeRegistry::ExportCsv(CCsvWriter& writer, bool recursive) KL_THROWS(regExp) {
  reg_text::Translated("CFakeRegistry::ExportCsv", "failed export to csv", 17, [&] {
    ExportRows<CsvForm>(*this, writer, recursive, "CFakeRegistry::ExportCsv", "ExportCsv");
  });
}

void CFakeRegistry::ImportCsv(CCsvParser& reader, bool recursive, bool overwrite)
    KL_THROWS(regExp) {
  reg_text::TranslatedImport(reg_text::kImportCsv, [&] {
    reg_text::ImportLock lock(*this, "ImportCsv");
    ImportRows<CsvForm>(*this, reader, recursive, overwrite);
  });
}

void CFakeRegistry::ExportJson(CJsonWriter& writer, bool recursive) KL_THROWS(regExp) {
  reg_text::Translated("CFakeRegistry::ExportJson", "failed export to json array", 17, [&] {
    ExportRows<JsonForm>(*this, writer, recursive, "CFakeRegistry::ExportJson", "ExportJson");
  });
}

void CFakeRegistry::ImportJson(CJsonParser& reader, bool recursive, bool overwrite)
    KL_THROWS(regExp) {
  reg_text::TranslatedImport(reg_text::kImportJson, [&] {
    reg_text::ImportLock lock(*this, "ImportJson");
    ImportRows<JsonForm>(*this, reader, recursive, overwrite);
  });
}

}  // namespace Kelu
