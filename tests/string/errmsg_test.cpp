// The error-message layout.
#include "string/errmsg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "string_test_util.h"

namespace {

using Kelu::CErrMsg;
using Kelu::ErrPhrase;
using Kelu::stringEx;
using kelu_test::Str;

// Phrase table handed to SysError, ThrowError and FindPhrase, with 2 as its row count; EINVAL and
// EDEADLK have rows, while ENOSPC, EBUSY and EPERM have none and take the fallback paths below.
const ErrPhrase kSemPhrases[] = {
    {EDEADLK, "deadlock detected"},
    {EINVAL, "current object is not a valid semaphore"},
};

TEST(ErrMsg, FirstLineAlone) {
  // With no further lines, Text is the headline "<where> - <what>" followed by exactly one line
  // feed.
  EXPECT_EQ("CSem::V - failed V a semaphore\n",
            Str(CErrMsg("CSem::V", "failed V a semaphore").Text()));
}

TEST(ErrMsg, OneLineFormHasNoLineFeed) {
  // The same headline is given by const char* and stringEx arguments.
  EXPECT_EQ("CTime::Set - invalid month value",
            Str(CErrMsg("CTime::Set", "invalid month value").OneLine()));
  EXPECT_EQ("CProcess::GetPID - invalid object",
            Str(CErrMsg(stringEx("CProcess::GetPID"), stringEx("invalid object")).OneLine()));
}

TEST(ErrMsg, SystemErrorFromTheOperationsTable) {
  // Each system line is indented two spaces, and "error code" and "error desc" are the same
  // length, so no padding appears; the description is the EINVAL row, and the last line has no
  // line feed.
  const std::string expect =
      "CSem::P - failed P a semaphore\n  error code = " + std::to_string(EINVAL) +
      "\n  error desc = current object is not a valid semaphore";
  EXPECT_EQ(expect,
            Str(CErrMsg("CSem::P", "failed P a semaphore").SysError(EINVAL, kSemPhrases).Text()));
}

TEST(ErrMsg, UnknownErrnoGivesTheCLibraryText) {
  // ENOSPC has no row, so the description is the fixed prefix followed by strerror's text.
  const stringEx text =
      CErrMsg("CSem::P", "failed P a semaphore").SysError(ENOSPC, kSemPhrases).Text();
  const std::string expect =
      std::string("  error desc = unexpect system error: ") + std::strerror(ENOSPC);
  // Only a substring is checked, because the rest of the layout is covered elsewhere and strerror
  // text varies between C libraries.
  EXPECT_NE(std::string::npos, Str(text).find(expect)) << Str(text);
}

TEST(ErrMsg, FieldNamesArePaddedToTheLongest) {
  // A null table with count 0 looks up no phrase; the field name, 14 characters long, is the
  // widest, so "error code" and "error desc" are padded with four spaces to line up the "=".
  const stringEx text = CErrMsg("CProcSem::CProcSem", "failed create semaphore")
                            .Field("semaphore name", "/q")
                            .SysError(EACCES, nullptr, 0)
                            .Text();
  const std::string s = Str(text);
  // find returning 0 checks only the prefix, leaving out the library-dependent description.
  EXPECT_EQ(0u, s.find("CProcSem::CProcSem - failed create semaphore\n  semaphore name = /q\n"
                       "  error code     = " +
                       std::to_string(EACCES) + "\n  error desc     = "))
      << s;
}

TEST(ErrMsg, NumbersLabelsLinesAndRenamedSystemFields) {
  // The renamed system fields are 14 characters and set the width, so "view size" (9) and "offset"
  // (6) are padded to 14; Label and Line text is copied verbatim and is neither padded nor counted
  // in the width.
  const stringEx text = CErrMsg("CFileMapping::CView::Flush", "failed flush view to file")
                            .Field("view size", static_cast<size_t>(4096))
                            .Field("offset", -5)
                            .SysError(EBUSY, kSemPhrases, 0, "sys error code", "sys error desc")
                            .Label("  file path = ", "/x")
                            .Line("  system error is : boom")
                            .Text();
  const std::string expect =
      "CFileMapping::CView::Flush - failed flush view to file\n"
      "  view size      = 4096\n"
      "  offset         = -5\n"
      "  sys error code = " +
      std::to_string(EBUSY) +
      "\n"
      "  sys error desc = unexpect system error: " +
      std::strerror(EBUSY) +
      "\n"
      "  file path = /x\n"
      "  system error is : boom";
  EXPECT_EQ(expect, Str(text));
}

TEST(ErrMsg, InnerMessageEndsTheText) {
  // The inner message comes last, after "\n@ ", and is copied as it stands, even though it ends
  // with an empty value.
  const Kelu::dirExp inner(stringEx("CDir::Resolve - empty path\n  path = "), 2);
  // A Label with an empty value still writes its line, ending in "= " before the line feed.
  EXPECT_EQ(
      "CSysFile::Open - failed determine the file path to open\n  file name  = \n@ "
      "CDir::Resolve - empty path\n  path = ",
      Str(CErrMsg("CSysFile::Open", "failed determine the file path to open")
              .Label("  file name  = ", "")
              .Inner(inner)
              .Text()));
  EXPECT_EQ("TThread::Kill - unexpected error on auto destroy\n@ unknown error",
            Str(CErrMsg("TThread::Kill", "unexpected error on auto destroy")
                    .Inner("unknown error")
                    .Text()));
  // A headline without "<where> - ", as the fatal records wrap a caught message.
  EXPECT_EQ("an unexpected exception has occured, process aborted\n@ boom",
            Str(CErrMsg("an unexpected exception has occured, process aborted")
                    .Inner("boom")
                    .Text()));
}

TEST(ErrMsg, FixedDescription) {
  // A fixed description string is used verbatim instead of a table lookup, and the code is printed
  // as a plain number.
  EXPECT_EQ(
      "CSem::V - failed V a semaphore\n  error code = 5\n  error desc = current object is not a "
      "valid semaphore",
      Str(CErrMsg("CSem::V", "failed V a semaphore")
              .SysError(5, "current object is not a valid semaphore")
              .Text()));
  // FindPhrase returns nullptr when no row has the code, and the row's text when one does.
  EXPECT_EQ(nullptr, CErrMsg::FindPhrase(EPERM, kSemPhrases, 2));
  EXPECT_STREQ("deadlock detected", CErrMsg::FindPhrase(EDEADLK, kSemPhrases, 2));
}

// Each form throws the named class with the text and code, and errno is the
// given number again when the catcher runs.
TEST(ErrMsg, ThrowErrorCarriesTextCodeAndErrno) {
  // Each case pairs a throwing function with the expected message, the exception's code and the
  // errno value seen in the handler.
  struct Case {
    void (*thrower)();
    std::string text;
    int32_t code;
    int err;
  };
  // Three forms: message plus errno plus phrase table plus code, message plus errno plus code with
  // no table, and ready-made text plus errno plus code.
  const Case kCases[] = {
      {[] {
         Kelu::ThrowError<Kelu::semExp>(CErrMsg("CSem::P", "failed P a semaphore"), EDEADLK,
                                        kSemPhrases, 4);
       },
       "CSem::P - failed P a semaphore\n  error code = " + std::to_string(EDEADLK) +
           "\n  error desc = deadlock detected",
       4, EDEADLK},
      {[] {
         // With no table, no error-code or error-desc lines are added; EINVAL here only sets
         // errno.
         Kelu::ThrowError<Kelu::semExp>(CErrMsg("CSem::V", "failed").Field("count", 2), EINVAL, 5);
       },
       "CSem::V - failed\n  count = 2", 5, EINVAL},
      {[] { Kelu::ThrowError<Kelu::semExp>(stringEx("as made"), EPERM, 6); }, "as made", 6, EPERM},
  };
  for (const Case& c : kCases) {
    // errno is cleared first, so the check in the handler shows the value was set by ThrowError.
    errno = 0;
    try {
      c.thrower();
      // Reached only when the thrower returns normally.
      ADD_FAILURE() << "nothing thrown for " << c.text;
    } catch (const Kelu::semExp& e) {
      EXPECT_EQ(c.err, errno) << c.text;
      EXPECT_EQ(c.text, Str(e.message));
      EXPECT_EQ(c.code, e.code);
    }
  }
}

}  // namespace
