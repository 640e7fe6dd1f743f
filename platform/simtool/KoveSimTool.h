// The commands of kovesim, the bench's hand on a simulated device: "kovesim <command> DIR
// [arguments]" as a function, for the program and for tests that change a device from their
// own process (a program start takes long under an emulator).
#ifndef KOVE_SIM_TOOL_H
#define KOVE_SIM_TOOL_H

#include <cstdio>
#include <string>
#include <vector>

// Runs one command (args: the command, DIR, its arguments). What it prints goes to out, its
// complaints to err. Returns the exit status of the program: 0 success, 1 failure, 2 bad
// arguments. A power cycle spares the other runs of the program file `tool` (empty: of the
// calling program, the kovesim program itself), and kills a program of the device whatever it
// runs.
int SimToolRun(const std::vector<std::string>& args, FILE* out, FILE* err,
               const std::string& tool = "");

#endif
