/*
 * Runs the program on the real services and standard streams.
 */
#include <iostream>

#include "status/StatusProgram.h"

int main(int argc, char** argv) {
  return Status::RunStatus(argc, argv, Status::CreateProgramServices(), std::cout, std::cerr);
}
