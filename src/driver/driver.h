// The program's spine: start-up, the file, block and match loops, and the end
// of the run. runProgram returns the exit code (0 when the run's total of
// finds is nonzero, else 1); main() then runs the orderly-exit step.
#pragma once

namespace kv {

int runProgram(int argc, char** argv);

}  // namespace kv
