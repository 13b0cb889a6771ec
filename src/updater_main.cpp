/*
 * Program entry point; the exit code is whatever RunUpdaterApp returns.
 */
#include "updater/updater_app.h"

int main(int argc, char** argv) {
  return kv::RunUpdaterApp(argc, argv);
}
