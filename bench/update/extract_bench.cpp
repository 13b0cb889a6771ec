// update_extract_bench PACKAGE FOLDER: unpacks PACKAGE into FOLDER with the
// updater's extraction ("x") and exits with its result.
#include <iostream>

#include "update/package_extract.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: update_extract_bench PACKAGE FOLDER\n";
    return 2;
  }
  const kv::ExtractRequest r{"x", argv[1], "", argv[2], true};
  return kv::ExtractPackage(r, nullptr);
}
