#include <iostream>
#include <sstream>

#include "app/Terminal.h"
#include "status/StatusProgram.h"

int main(int argc, char** argv) {
  // The result is written in one piece at the end, so that a write that fails (a full disk, a
  // closed pipe) is seen with its reason and turns into a failure status instead of a
  // truncated document that looks complete.
  std::ostringstream out;
  const int status = Status::RunStatus(argc, argv, Status::CreateProgramServices(), out, std::cerr);
  if (!App::WriteResult("vantrel-status", out.str())) return Status::StatusUsage;
  return status;
}
