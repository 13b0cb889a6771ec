/*
 * Process entry point; exits with the result of RunCaptureHelperProgram.
 */
#include "dxhelper/helper_program.h"

int main(int argc, char** argv) {
  return kv::RunCaptureHelperProgram(argc, argv);
}
