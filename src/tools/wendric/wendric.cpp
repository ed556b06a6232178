#include "tools/wendric/wendric.hpp"

#include <fcntl.h>
#include <libintl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "secretstore/local_secret.hpp"

namespace quellis::wendric {
namespace {

namespace ss = quellis::secretstore;

constexpr char kOptionLetters[] = "h:a:w:F:mpDq:cd";

// Messages go to standard error after a message-catalogue lookup.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, dgettext("quellis", format), args);
  va_end(args);
}

int Usage(const char* program) {
  Say("Usage:\n");
  Say("        %s [-a username] [-w password] \n", program);
  Say("options:\n");
  Say("        -a  username       Username for authentication \n");
  Say("        -w  password       Password for authentication \n");
  Say("Example: %s -a cn=admin,o=org -w password\n", program);
  return -1;
}

enum class Read { kOk, kEnd, kTooLong, kFailed };

// Asks for the DN on standard error until a non-empty line comes; bytes are read one by one from the
// descriptor so that nothing meant for the password prompt is buffered away.
Read PromptUser(std::string& dn) {
  for (;;) {
    Say("User FDN:");
    std::string line;
    bool ended = false;
    bool carriageReturn = false;  // a CR just read: the line end when a line feed follows
    for (;;) {
      char c;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        break;
      }
      if (c == '\n') break;
      if (carriageReturn) {
        if (line.size() == kLongestPromptedUser) return Read::kTooLong;
        line.push_back('\r');
      }
      carriageReturn = c == '\r';
      if (carriageReturn) continue;
      if (line.size() == kLongestPromptedUser) return Read::kTooLong;
      line.push_back(c);
    }
    if (!line.empty()) {
      dn = std::move(line);
      return Read::kOk;
    }
    if (ended) return Read::kEnd;
  }
}

// Reads the password from the terminal with echo and the signal keys off (standard input and
// output when there is no terminal).
Read PromptPassword(ss::SecureText& password) {
  int in = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
  int outFd = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
  FILE* out = nullptr;
  bool opened = in >= 0 && outFd >= 0;
  if (opened) out = ::fdopen(outFd, "w");
  if (out == nullptr) {
    if (in >= 0) ::close(in);
    if (outFd >= 0) ::close(outFd);
    opened = false;
    in = STDIN_FILENO;
    out = stdout;
  }
  ::flockfile(out);
  termios saved{};
  bool changed = false;
  if (::tcgetattr(::fileno(out), &saved) != 0) {
    Say("Failed to change tty settings\n");
  } else {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG);
    if (::tcsetattr(::fileno(out), TCSAFLUSH, &quiet) != 0) {
      Say("Error in setting ECHO off: %d\n", errno);
    } else {
      changed = true;
    }
  }
  std::fputs("Password: ", out);
  std::fflush(out);

  // Room for the limit and a CR LF line end, to tell a password of the limit's length from a longer one.
  std::array<char, kLongestPromptedPassword + 2> buffer{};
  ssize_t n;
  do {
    n = ::read(in, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  Read result = Read::kOk;
  if (n < 0) {
    Say("Error in reading password\n");
    result = Read::kFailed;
  } else if (n == 0) {
    Say("NULL password\n");
    result = Read::kEnd;
  } else {
    auto length = static_cast<std::size_t>(n);
    if (buffer[length - 1] == '\n') {
      --length;
      if (length > 0 && buffer[length - 1] == '\r') --length;  // a line ended the Windows way
    }
    if (length > kLongestPromptedPassword) {
      result = Read::kTooLong;
    } else {
      password.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    }
    if (changed) std::fputs("\n", out);
  }
  ::explicit_bzero(buffer.data(), buffer.size());
  // Restoring with a flush also drops whatever was typed beyond what was read.
  if (changed) ::tcsetattr(::fileno(out), TCSAFLUSH, &saved);
  std::fflush(out);
  ::funlockfile(out);
  if (opened) {
    std::fclose(out);
    ::close(in);
  }
  return result;
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (std::strlen(word) != 2) {
      options.usageError = true;
      break;
    }
    if (word[0] != '-' && word[0] != '/') continue;
    const char letter = word[1];
    const char* at = letter == ':' ? nullptr : std::strchr(kOptionLetters, letter);
    if (at == nullptr) {
      options.usageError = true;
      continue;
    }
    if (at[1] != ':') {
      options.usageError = true;  // a letter without value: none is accepted
      continue;
    }
    if (i + 1 >= argc || argv[i + 1][0] == '-' || argv[i + 1][0] == '/') {
      options.usageError = true;
      continue;
    }
    if (letter != 'a' && letter != 'w' && letter != 'h') {
      options.usageError = true;
      continue;
    }
    char* value = argv[++i];
    const std::size_t length = std::strlen(value);
    if (letter == 'a') {
      if (length > kLongestUser)
        options.usageError = true;
      else
        options.user = value;
    } else if (letter == 'w') {
      if (length > kLongestPassword)
        options.usageError = true;
      else
        options.password.emplace(value, value + length);
      // The password must not stay readable in the process's argument text.
      std::memset(value, 0, length);
    } else {
      if (length > kLongestExtra)
        options.usageError = true;
      else
        options.extra = value;
    }
  }
  return options;
}

std::string ItemName(std::string_view dn) {
  std::string name;
  std::string current;
  for (char c : dn) {
    if (c == '=') {
      current.clear();
    } else if (c == '.' || c == ',') {
      current.push_back(c);
      name += current;
      current.clear();
    } else {
      current.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return name + current;
}

int RunWendric(int argc, char** argv) {
  if (argc >= 2) {
    for (const char* word : {"--help", "-?", "--version", "-v"}) {
      if (std::strcmp(argv[1], word) == 0) return 0;
    }
  }
  const char* program = argc >= 1 ? argv[0] : "Wendric";
  Options options = ParseOptions(argc, argv);
  if (options.usageError) return Usage(program);

  std::string dn;
  if (options.user) {
    dn = *options.user;
  } else {
    switch (PromptUser(dn)) {
      case Read::kOk:
        break;
      case Read::kTooLong:
        return Usage(program);
      default:
        return -1;
    }
  }
  ss::SecureText password;
  if (options.password) {
    password = std::move(*options.password);
  } else {
    switch (PromptPassword(password)) {
      case Read::kOk:
        break;
      case Read::kTooLong:
        return Usage(program);
      default:
        return -1;  // nothing is stored without a password that was read
    }
  }

  const std::string name = ItemName(dn);
  ss::initializeLocalSecret();
  int rc = ss::putLocalSecret(static_cast<int>(name.size()), name.data(), static_cast<int>(password.size()),
                              password.data());
  if (rc == 0) {
    Say("\nSuccessfully written the password of %s to the local secret config file\n", name.c_str());
  } else {
    Say("\nCannot put data into Local Secret. Error code = %d\n", rc);
  }
  ss::shutdownLocalSecret();
  return rc;
}

}  // namespace quellis::wendric
