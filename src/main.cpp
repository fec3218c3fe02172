// corvane: exports MariaDB databases to per-table SQL files and imports them.
#include "cmd/root.h"

int main(int argc, char** argv) { corvane::cmd::Execute(argc, argv); }
