// main_thread_exit_child: a process whose main thread has ended while another
// of its threads lives on. The system then shows the process's main thread as
// a zombie, as it does for a killed multi-threaded process whose other
// threads are still on their way out.
//
//   main_thread_exit_child    writes "ready" once the other thread runs, then
//                             ends its main thread; the rest waits to be killed
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace {

void* wait_forever(void*) {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (;;) ::pause();
  return nullptr;
}

}  // namespace

int main() {
  pthread_t other;
  if (::pthread_create(&other, nullptr, wait_forever, nullptr) != 0) return 1;
  ::pthread_exit(nullptr);
}
