/*
 * Checks, for each of the XML, INI, CSV and JSON imports, that a DWORD value v at a path exactly
 * REG_MAX_IMAGE_DEPTH keys deep is stored. The same value one level deeper, or 200000 levels deep,
 * must leave the store empty. A final INI case shows that the lines under a too-deep section are
 * dropped until the next section header.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "registry/reg_test_util.h"
#include "registry/regimage.h"
#include "registry/regtext_test_util.h"
#include "registry/registry.h"
#include "registry/rowcodec.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::CSharedHandle;
using Kelu::stringEx;
using Kelu::TDataSource;
using reg_test::NewStore;
using reg_test::S;
using reg_test::TextSource;

// Joins depth components named k with backslashes: Path(3) is k\k\k, and Path(0) is the empty root
// path.
std::string Path(size_t depth) {
  std::string path;
  for (size_t i = 0; i < depth; ++i) path += i == 0 ? "k" : "\\k";
  return path;
}

// Every form takes a key at the deepest level an image can hold and skips
// one level deeper, so hostile text cannot build a tree whose teardown runs
// out of stack.
TEST(RegTextDepth, KeysBelowTheImageDepthAreSkipped) {
  // Pairs a form's name, used for the trace, with a call that imports one DWORD v = 1 at the given
  // path.
  struct Form {
    const char* name;
    std::function<void(CFakeRegistry&, const std::string& path)> import;
  };
  const Form kForms[] = {
      {"xml",
       [](CFakeRegistry& key, const std::string& path) {
         key.ImportXml(S("<CConfig><key path=\"" + path +
                         "\"><value name=\"v\" type=\"DWORD\">1</value></key></CConfig>"),
                       true, true);
       }},
      {"ini",
       [](CFakeRegistry& key, const std::string& path) {
         TextSource source("[" + path + "]\nv:DWORD=1\n");
         key.ImportIni(source, true, true, "\n");
       }},
      {"csv",
       [](CFakeRegistry& key, const std::string& path) {
         TextSource source(path + ",v,DWORD,1");
         Kelu::CCsvParser reader(1 << 22);
         reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ',', '"', stringEx("\n"), 512);
         key.ImportCsv(reader, true, true);
       }},
      {"json",
       [](CFakeRegistry& key, const std::string& path) {
         std::string escaped;
         // Doubles each backslash for the JSON string, so the path k\k appears in the text as
         // k\\k.
         for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
         TextSource source("[[\"" + escaped + "\",\"v\",\"DWORD\",\"1\"]]");
         Kelu::CJsonParser reader(1 << 22);
         reader.Open(CSharedHandle<TDataSource>::Borrow(&source), 512);
         key.ImportJson(reader, true, true);
       }},
  };
  const size_t limit = Kelu::REG_MAX_IMAGE_DEPTH;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    CFakeRegistry key = NewStore();
    form.import(key, Path(limit));
    EXPECT_TRUE(key.IsSubkeyValueExist(S(Path(limit)), "v"));
    CFakeRegistry other = NewStore();
    form.import(other, Path(limit + 1));
    EXPECT_TRUE(other.IsEmpty());
    form.import(other, Path(200000));  // quickly skipped, nothing built
    EXPECT_TRUE(other.IsEmpty());
  }
  // Lines after a section too deep are skipped up to the next section.
  CFakeRegistry key = NewStore();
  // The [] header names the root, so w lands there. v, under the section one level too deep, is
  // dropped, and none of that path's upper levels are left behind as subkeys.
  TextSource source("[" + Path(limit + 1) + "]\nv:DWORD=1\n[]\nw:DWORD=2\n");
  key.ImportIni(source, true, true, "\n");
  EXPECT_FALSE(key.IsValueExist("v"));
  EXPECT_TRUE(key.IsValueExist("w"));
  EXPECT_EQ(key.GetSubkeyCount(), 0u);
}

}  // namespace
