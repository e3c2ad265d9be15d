// Semaphore names holding a NUL name no semaphore: the system would take the
// part before the NUL, another semaphore, which is neither opened nor made.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <string>

#include "sync/named_util.h"
#include "sync/procsem.h"

namespace {

using Kelu::semExp;
using Kelu::stringEx;
using kelu_test::Catch;
using kelu_test::Failure;
using kelu_test::ScratchNames;
using kelu_test::SemExists;

TEST(SemaphoreNames, HoldingANulAreRefusedAndTheSemaphoreBeforeTheNulIsLeftAlone) {
  ScratchNames names;
  const std::string kept = names.New("kept");
  const std::string fresh = names.New("fresh");
  // Keeps the semaphore named by the part before the NUL open, so a call that cut the name there
  // would find it and open it.
  Kelu::CProcSem held(0, 1, kept.c_str());
  // Built with a count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  const struct {
    const char* where;
    int code;
    std::string name;
  } kCases[] = {
      {"CreateNamedSemaphore", 1, kept + nul + "x"},
      {"CreateNamedSemaphore", 1, fresh + nul},
      {"OpenNamedSemaphore", 2, kept + nul + "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.where) + " " + std::to_string(c.name.size()));
    // Stays SEM_FAILED unless a call hands back a semaphore, so the check below catches any
    // semaphore opened under the cut name.
    sem_t* sem = SEM_FAILED;
    const Failure failure = Catch<semExp>([&] {
      // Built from data and size so the NUL and what follows it reach the call.
      stringEx name(c.name.data(), c.name.size());
      if (c.code == 1) {
        Kelu::CreateNamedSemaphore(sem, name, 1);
      } else {
        Kelu::OpenNamedSemaphore(sem, name);
      }
    });
    if (sem != SEM_FAILED) sem_close(sem);
    EXPECT_EQ(SEM_FAILED, sem) << "another semaphore was opened";
    EXPECT_EQ(c.code, failure.code);
    // Position 0 means the message starts with the call's name followed by " - ".
    EXPECT_EQ(0u, failure.message.find(std::string(c.where) + " - ")) << failure.message;
    EXPECT_NE(std::string::npos, failure.message.find("the name holds a NUL character"))
        << failure.message;
    EXPECT_EQ(std::string::npos, failure.message.find('\0')) << failure.message;
    // The "fresh" case would make this semaphore if the name were cut at the NUL.
    EXPECT_FALSE(SemExists(fresh)) << "the name before the NUL was made";
  }
}

}  // namespace
