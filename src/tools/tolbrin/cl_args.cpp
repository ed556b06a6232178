/*
 * Walks the options with getopt_long and stores each value in a field that the getters expose. A
 * repeated option replaces the earlier value. Fields are not reset on entry, and those set before
 * an early return keep their values, so the outcome must be looked at first.
 */
#include "tools/tolbrin/cl_args.hpp"

#include <getopt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quellis::tolbrin {

clArgs::Outcome clArgs::parseArgs(int argc, char** argv) {
  static const option kLongOptions[] = {
      {"version", no_argument, nullptr, 'v'},          {"infile", required_argument, nullptr, 'i'},
      {"password", required_argument, nullptr, 'p'},   {"convert", no_argument, nullptr, 'c'},
      {"outfile", required_argument, nullptr, 'o'},    {"list-keys", no_argument, nullptr, 'l'},
      {"delete-key", required_argument, nullptr, 'd'}, {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // a full restart of the parser, so it can run more than once in a process
  try {
    int c;
    while ((c = getopt_long(argc, argv, "vi:p:ld:o:c", kLongOptions, nullptr)) != -1) {
      switch (c) {
        case 'v':
          return Outcome::kVersion;
        case 'i':
          _pInFile = optarg;
          break;
        case 'p': {
          // optarg points into argv itself, so the text must be measured and copied before it is
          // overwritten.
          std::size_t length = std::strlen(optarg);
          _pUserPassword.emplace(optarg, optarg + length);
          // The password must not stay readable in the process's argument text.
          std::memset(optarg, 0, length);
          break;
        }
        case 'c':
          _bConvert = true;
          break;
        case 'o':
          // Counted in bytes: 4095 is accepted, 4096 is not.
          if (std::strlen(optarg) > kLongestOutFile) return Outcome::kUsage;
          _pOutFile = optarg;
          break;
        case 'l':
          _bListKeys = true;
          break;
        case 'd': {
          long n = std::strtol(optarg, nullptr, 10);
          // Clamped, since a bare cast could turn a large number into another key's: with a 64-bit
          // long, 4294967297 would become 1. Text without a leading number gives 0, the field's
          // default.
          _iDeleteKey = static_cast<int>(n > INT_MAX ? INT_MAX : (n < INT_MIN ? INT_MIN : n));
          break;
        }
        // An unknown option or a missing argument arrives here as '?'.
        default:
          return Outcome::kUsage;
      }
    }
  } catch (const std::bad_alloc&) {
    std::fputs("Insufficient memory.", stderr);
    return Outcome::kUsage;
  }
  return Outcome::kRun;
}

}  // namespace quellis::tolbrin
