/*
 * The process exit status is runProgram's result, held while orderlyExit runs.
 */
#include "driver/config_file.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
  int code = kv::runProgram(argc, argv);
  kv::orderlyExit();
  return code;
}
