// SPDX-License-Identifier: Apache-2.0
// The sample hosts' command lines: a command, then long options ("--name VALUE",
// "--name=VALUE", "--flag") and operands in any order, "--" ending the options. Parsed here
// rather than with getopt_long, which not every Windows C runtime has. Exit codes: 0 done,
// 1 a call failed, 2 the command line was refused.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace host {

const int kExitFailed = 1;
const int kExitUsage = 2;

// An option of a command: --name VALUE, or --name alone. --help and -h are always taken.
struct KnownOption {
  const char* name;
  bool takes_value;
};

struct ParsedArguments {
  std::map<std::string, std::string> options;  // by name; "" for an option without value
  std::vector<std::string> operands;
  bool help = false;
};

// Parses argv[1..argc) (argv[0] names the command). False, with a one-line reason, for an
// unknown option, a missing value or a value given to an option without one.
bool ParseArguments(int argc, char** argv, const std::vector<KnownOption>& known, ParsedArguments* parsed,
                    std::string* reason);

// "PROGRAM: REASON (see PROGRAM --help)" on stderr; returns kExitUsage.
int RefuseArguments(const char* program, const std::string& reason);

}  // namespace host
