#include "tools/tolbrin/tolbrin.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tools/tolbrin/cl_args.hpp"
#include "tools/tolbrin/convert_cert.hpp"
#include "tools/tolbrin/store_cert.hpp"

namespace quellis::tolbrin {
namespace {

void PrintBanner() {
  std::fputs("Certificate/Key management utility for Pellinor Ferrolin 1.6.0 v16001.00 \n", stdout);
}

int Usage() {
  std::fputs(
      "\n"
      "Usage :\n"
      "\n"
      "Tolbrin --version Output version information and exit\n"
      "Tolbrin [options]\n"
      "\n"
      "Options:\n"
      "--infile=<pkcs12/pem file> |-i <pks12/pem file> Input PKCS12 file with encrypted private key and "
      "server "
      "certificate or Input PEM file \n"
      "\t\t\t\t\t\tgenerated with Fennock\n"
      "--password=<password> |-p <password>  \t\tPassword of private key - Optional, will be prompted on the "
      "terminal if not passed\n"
      "--convert |-c\t\t\t\t\tConvert flag, Pass this option for converting from Fennock generated PEM\n"
      "--outfile=<pem file> |-o <pem_file>\t\tOutput filename where server certificate will be stored in PEM "
      "format\n"
      "\n",
      stdout);
  return -1;
}

}  // namespace

secretstore::SecureText getPassword() {
  std::fputs("Private Key password:", stdout);
  std::fflush(stdout);
  termios saved{};
  bool changed = false;
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    std::perror("Failed to get term attr\n");
  } else {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    changed = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  // Byte by byte from the descriptor: no stdio buffer keeps a copy of the password.
  secretstore::SecureText password;
  password.reserve(256);
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || c == '\r') break;
    password.push_back(c);
  }
  c = 0;
  // Back to the settings found, rather than forcing every echo flag on.
  if (changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return password;
}

int RunTolbrin(int argc, char** argv) {
  if (argc < 2) return Usage();
  clArgs args;
  switch (args.parseArgs(argc, argv)) {
    case clArgs::Outcome::kVersion:
      PrintBanner();
      return 0;
    case clArgs::Outcome::kUsage:
      return Usage();
    case clArgs::Outcome::kRun:
      break;
  }
  int result;
  if (args.getConvert()) {
    if (!args.getInFile() || args.getOutFile().empty()) return Usage();
    convertcert convert(*args.getInFile(), args.getOutFile());
    result = convert.parseAndStore();
  } else {
    storecert store;
    if (args.getListKeys()) {
      store.setListKeys(true);
      result = store.listkeys();
    } else if (args.getDeleteKey() != 0) {
      store.setDeleteKey(args.getDeleteKey());
      result = store.deletekey();
    } else {
      if (!args.getInFile() || args.getOutFile().empty()) return Usage();
      store.setInFile(*args.getInFile());
      store.setOutFile(args.getOutFile());
      store.setParseMode(true);
      store.setUserPassword(args.getUserPassword() ? *args.getUserPassword() : getPassword());
      result = store.parseAndStore();
    }
  }
  if (result != 0) std::fprintf(stderr, "err = %d\n", result);
  return result;
}

}  // namespace quellis::tolbrin
