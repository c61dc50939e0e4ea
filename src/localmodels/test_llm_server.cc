// A stand-in for the local LLM server in tests: writes its arguments, one per line, to
// "<program path>.args" (through a temporary file), then waits until it is killed.
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string out = std::string(argv[0]) + ".args";
  std::string tmp = out + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 1;
  for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  std::rename(tmp.c_str(), out.c_str());
  for (;;) pause();
}
