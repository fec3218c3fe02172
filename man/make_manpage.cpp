// Writes the manual page: reads the hand-written page (argument 1), fills it
// from the command tree and writes the result to argument 2.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "cmd/manpage.h"
#include "cmd/root.h"
#include "version.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PAGE.in OUTPUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  auto root = corvane::cmd::NewRootCommand();
  auto text = corvane::cmd::ManPage(*root, page, CORVANE_VERSION);
  if (!text) {
    std::fprintf(stderr, "%s: %s\n", argv[1], text.error().message().c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
