// A parser library for the load test: notes the current directory while it is being
// loaded, and needs a library of its own (cwd_probe_dep.cpp) that lies only beside it.
#include <unistd.h>

extern "C" int qorvProbeDependency();

namespace {
char s_directory[4096];
int s_dependency = 0;

__attribute__((constructor)) void noteDirectory() {
  if (!::getcwd(s_directory, sizeof s_directory)) s_directory[0] = '\0';
  s_dependency = qorvProbeDependency();
}
}  // namespace

extern "C" __attribute__((visibility("default"))) const char* qorvProbeDirectoryAtLoad() {
  return s_directory;
}
