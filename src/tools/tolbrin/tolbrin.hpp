#pragma once
// Tolbrin, the certificate and key tool: installs a server certificate for the service. The chain
// goes to the output file in PEM form; the private key goes, as PEM text, into the calling user's
// local secret store under the output file's base name.
//
//   Tolbrin -i <pkcs12 file> -o <pem file> [-p <password>]   store (prompts for the password)
//   Tolbrin -c -i <pem file> -o <pem file>                   convert a Fennock PEM file, then store
//   Tolbrin -v                                               banner
//   Tolbrin -l | -d <n>                                      accepted; do nothing
// Exit status: 0, 255 after the usage text or a failure, or the store's code (low 8 bits).
#include "secretstore/secure_buffer.hpp"

namespace quellis::tolbrin {

// Runs the tool; the result is the exit status before truncation to 8 bits.
int RunTolbrin(int argc, char** argv);

// Prompts "Private Key password:" on standard output and reads a line from standard input with
// echo off (echo on, after a message, when standard input is no terminal). The end of input ends
// the password like a line end.
secretstore::SecureText getPassword();

}  // namespace quellis::tolbrin
