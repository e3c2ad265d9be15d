// A program that binds a store to the file its first argument names and lets
// it go during exit(), in the way its second argument names, ending with
// exit() status 7. The caller holds the file locked, so the release's save is
// refused: the release writes nothing, says why, and the status stays. Or,
// the way "after the initial thread's pthread_exit()", lets it go on another
// thread once the initial one ended by pthread_exit(): no exit, so the
// release throws (status 7; 1 when it does not). The store's tests build it
// as programs are built, linked statically, and without unwind tables
// (registry_test: RegExitPrograms).
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::stringEx;

CFakeRegistry* g_held = nullptr;
std::atomic<int> g_step(0);  // 1: told to let go, 2: done
thread_local CFakeRegistry t_store(CFakeRegistry::closed_t{});

struct HeldOwner {
  ~HeldOwner() { delete g_held; }
};

void Bind(CFakeRegistry& store, const char* file) {
  store.Reset();
  store.Open(stringEx(file), 0);
  store.WriteValue("tag", stringEx("lost"), false);
}

void BindHeld(const char* file) {
  g_held = new CFakeRegistry();
  Bind(*g_held, file);
}

void DeleteHeld() { delete g_held; }

// Waits for step for at most a minute.
bool Await(int step) {
  for (int i = 0; i < 60000 && g_step.load() != step; ++i) usleep(1000);
  return g_step.load() == step;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* file = argv[1];
  const char* how = argv[2];
  if (strcmp(how, "exit function") == 0) {
    BindHeld(file);
    atexit(DeleteHeld);
  } else if (strcmp(how, "static owner") == 0) {
    BindHeld(file);
    static HeldOwner owner;
    (void)owner;
  } else if (strcmp(how, "thread-local") == 0) {
    Bind(t_store, file);
  } else if (strcmp(how, "thread an exit function waits for") == 0) {
    BindHeld(file);
    std::thread([] {
      if (Await(1)) DeleteHeld();
      g_step = 2;
    }).detach();
    atexit([] {
      g_step = 1;
      Await(2);
    });
  } else if (strcmp(how, "return from main") == 0) {
    BindHeld(file);
    static HeldOwner owner;
    (void)owner;
    return 7;
  } else if (strcmp(how, "after the initial thread's pthread_exit()") == 0) {
    BindHeld(file);
    const pthread_t initial = pthread_self();
    std::thread([initial] {
      pthread_join(initial, nullptr);
      try {
        DeleteHeld();
      } catch (const Kelu::regExp&) {
        _exit(7);
      }
      _exit(1);
    }).detach();
    pthread_exit(nullptr);
  } else if (strcmp(how, "exit() on another thread") == 0) {
    BindHeld(file);
    atexit(DeleteHeld);
    std::thread([] { exit(7); }).join();
  } else {
    return 3;
  }
  exit(7);
}
