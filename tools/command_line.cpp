#include "tools/command_line.h"

#include <getopt.h>

#include <cstdio>

namespace host {
namespace {

// getopt_long returns this plus the option's index for a long option.
const int kLongOption = 256;

}  // namespace

bool ParseArguments(int argc, char** argv, const std::vector<OptionSpec>& specs, ParsedArguments* parsed,
                    std::string* reason) {
  std::vector<option> table;
  for (size_t i = 0; i < specs.size(); ++i)
    table.push_back({specs[i].name, specs[i].takes_value ? required_argument : no_argument, nullptr,
                     kLongOption + static_cast<int>(i)});
  table.push_back({"help", no_argument, nullptr, 'h'});
  table.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;  // the reasons below, in one line, instead of getopt's own
  optind = 1;
  for (;;) {
    int found = getopt_long(argc, argv, ":h", table.data(), nullptr);
    if (found == -1) break;
    if (found == 'h') {
      parsed->help = true;
    } else if (found >= kLongOption) {
      const OptionSpec& spec = specs[static_cast<size_t>(found - kLongOption)];
      parsed->options[spec.name] = spec.takes_value ? optarg : "";
    } else if (found == ':') {
      *reason = std::string("option '") + argv[optind - 1] + "' needs a value";
      return false;
    } else {
      *reason = std::string("unknown option '") + argv[optind - 1] + "'";
      return false;
    }
  }
  for (int i = optind; i < argc; ++i) parsed->operands.push_back(argv[i]);
  return true;
}

int RefuseArguments(const char* program, const std::string& reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s (see %s --help)\n", program, reason.c_str(), program);
  return kExitUsage;
}

}  // namespace host
