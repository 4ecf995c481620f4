// What the load test's parser library needs; found only in that library's own folder.
extern "C" __attribute__((visibility("default"))) int qorvProbeDependency() { return 7; }
