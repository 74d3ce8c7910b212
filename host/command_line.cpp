// SPDX-License-Identifier: Apache-2.0
#include "host/command_line.h"

#include <cstdio>

namespace host {
namespace {

// Sorts the arguments in one pass, left to right, into operands, a help flag and options looked up
// by name in the caller's table; the first refused option ends the pass with a reason.
const KnownOption* FindOption(const std::vector<KnownOption>& known, const std::string& name) {
  for (const KnownOption& option : known)
    if (name == option.name) return &option;
  return nullptr;
}

}  // namespace

bool ParseArguments(int argc, char** argv, const std::vector<KnownOption>& known, ParsedArguments* parsed,
                    std::string* reason) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // A lone "-" or an empty argument is an operand, and after "--" so is everything, even
    // "--help".
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      parsed->operands.push_back(argument);
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "--help" || argument == "-h") {
      parsed->help = true;
    } else {
      size_t equals = argument.find('=');
      bool inline_value = equals != std::string::npos;
      std::string name = argument.substr(0, equals);
      const KnownOption* option = name.rfind("--", 0) == 0 ? FindOption(known, name.substr(2)) : nullptr;
      std::string refusal;
      if (!option) refusal = "unknown option '" + name + "'";
      else if (!option->takes_value && inline_value) refusal = "option '" + name + "' takes no value";
      else if (option->takes_value && !inline_value && i + 1 == argc) refusal = "option '" + name + "' needs a value";
      if (!refusal.empty()) {
        *reason = refusal;
        return false;
      }
      std::string value;
      // The checks above ensure a next argument exists; it is taken even with leading dashes, so
      // "--name --flag" gives name the value "--flag".
      if (option->takes_value) value = inline_value ? argument.substr(equals + 1) : argv[++i];
      parsed->options[option->name] = value;
    }
  }
  return true;
}

int RefuseArguments(const char* program, const std::string& reason) {
  // Earlier output then comes before the refusal where both streams share a terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s (see %s --help)\n", program, reason.c_str(), program);
  return kExitUsage;
}

}  // namespace host
