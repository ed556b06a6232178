#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "secretstore/local_secret.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "tools/tolbrin/cl_args.hpp"
#include "tools/tolbrin/store_cert.hpp"

namespace quellis::tolbrin {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ProcessResult;
using testsupport::PtyStep;
using testsupport::RunOnPty;
using testsupport::RunProgram;
using testsupport::SecretStoreTree;

const std::string kTolbrin = QUELLIS_TOLBRIN_PROGRAM;

const std::string kUsage =
    "\nUsage :\n\nTolbrin --version Output version information and exit\nTolbrin [options]\n\nOptions:\n"
    "--infile=<pkcs12/pem file> |-i <pks12/pem file> Input PKCS12 file with encrypted private key and server "
    "certificate or Input PEM file \n"
    "\t\t\t\t\t\tgenerated with Fennock\n"
    "--password=<password> |-p <password>  \t\tPassword of private key - Optional, will be prompted on the "
    "terminal if not passed\n"
    "--convert |-c\t\t\t\t\tConvert flag, Pass this option for converting from Fennock generated PEM\n"
    "--outfile=<pem file> |-o <pem_file>\t\tOutput filename where server certificate will be stored in PEM "
    "format\n\n";
const std::string kBanner = "Certificate/Key management utility for Pellinor Ferrolin 1.6.0 v16001.00 \n";

// Certificates and PKCS#12 files made once by the openssl command: a server certificate "leaf" with
// its key, and three further certificates A, B, C in that order.
class Inputs {
 public:
  static const Inputs& Get() {
    static Inputs inputs;
    return inputs;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  ~Inputs() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  Inputs() {
    char pattern[] = "/tmp/quellis-tolbrin-in-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    for (const char* name : {"leaf", "A", "B", "C"}) {
      OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               Path(std::string(name) + ".key"), "-out", Path(std::string(name) + ".pem"), "-subj",
               std::string("/CN=") + name, "-days", "2"});
    }
    SecretStoreTree::WriteFile(Path("chain.pem"), SecretStoreTree::ReadFile(Path("A.pem")) +
                                                      SecretStoreTree::ReadFile(Path("B.pem")) +
                                                      SecretStoreTree::ReadFile(Path("C.pem")));
    const std::vector<std::string> base = {"pkcs12",    "-export",         "-in",      Path("leaf.pem"),
                                           "-certfile", Path("chain.pem"), "-passout", "pass:pkcs12-pass"};
    auto with = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = base;
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
    OpenSsl(with({"-inkey", Path("leaf.key"), "-out", Path("full.p12")}));
    OpenSsl(with({"-inkey", Path("leaf.key"), "-legacy", "-out", Path("legacy.p12")}));
    OpenSsl(with({"-nokeys", "-out", Path("nokey.p12")}));
    // A Fennock-style PEM: key, server certificate, further certificates.
    SecretStoreTree::WriteFile(Path("fennock.pem"), SecretStoreTree::ReadFile(Path("leaf.key")) +
                                                        SecretStoreTree::ReadFile(Path("leaf.pem")) +
                                                        SecretStoreTree::ReadFile(Path("chain.pem")));
  }
  void OpenSsl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    ProcessResult r = RunProgram(args);
    if (r.status != 0) ADD_FAILURE() << "openssl failed: " << r.err;
  }
  std::string dir_;
};

// Common names of the certificates in a PEM file, in file order.
std::vector<std::string> ChainNames(const std::string& pemFile) {
  std::vector<std::string> names;
  BIO* in = BIO_new_file(pemFile.c_str(), "r");
  if (in == nullptr) return names;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    names.emplace_back(cn);
    X509_free(cert);
  }
  BIO_free(in);
  return names;
}

class TolbrinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(OutDir());
    ASSERT_EQ(secretstore::initializeLocalSecret(), 0);
  }
  void TearDown() override { secretstore::shutdownLocalSecret(); }

  std::string OutDir() const { return tree_.Root() + "/out"; }
  std::string In(const std::string& name) const { return Inputs::Get().Path(name); }

  // The stored value, or nullopt when the item cannot be read.
  std::optional<std::string> Stored(const std::string& name) {
    secretstore::data out{0, nullptr};
    if (secretstore::getLocalSecret(static_cast<int>(name.size()), name.data(), &out) != 0)
      return std::nullopt;
    std::string value(out.value == nullptr ? "" : out.value, static_cast<std::size_t>(out.len));
    std::free(out.value);
    return value;
  }

  // Whether a stored PEM key is the server certificate's key.
  bool IsLeafKey(const std::optional<std::string>& pem) {
    if (!pem) return false;
    BIO* stored = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(stored, nullptr, nullptr, nullptr);
    BIO* file = BIO_new_file(In("leaf.key").c_str(), "r");
    EVP_PKEY* leaf = PEM_read_bio_PrivateKey(file, nullptr, nullptr, nullptr);
    bool same = key != nullptr && leaf != nullptr && EVP_PKEY_eq(key, leaf) == 1;
    EXPECT_THAT(*pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));  // unencrypted PEM
    EVP_PKEY_free(key);
    EVP_PKEY_free(leaf);
    BIO_free(stored);
    BIO_free(file);
    return same;
  }

  SecretStoreTree tree_;
};

const std::vector<std::string> kServerThenReversedChain = {"leaf", "C", "B", "A"};

TEST_F(TolbrinTest, StoresTheKeyUnderTheOutputBaseNameAndWritesTheChain) {
  const std::string out = OutDir() + "/cert.pem";
  ProcessResult r = RunProgram({kTolbrin, "-i", In("full.p12"), "-p", "pkcs12-pass", "-o", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ChainNames(out), kServerThenReversedChain);
  EXPECT_TRUE(IsLeafKey(Stored("cert")));
  EXPECT_EQ(Stored("cert.pem"), std::nullopt);
  // Only the chain stays in the output directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(OutDir()), {}), 1);
}

// What each kind of output name leads to: the chain lands in the file that the name (through its links)
// leads to, keeps that file's owner, group and mode, and the key is stored under the name as given.
TEST_F(TolbrinTest, OutputFiles) {
  namespace fs = std::filesystem;
  struct Case {
    std::string what;
    std::function<void(const std::string& dir)> before;
    std::string chainFile;                  // where the chain lands, below the case's directory
    std::vector<std::string> files;         // what the case's directory holds afterwards
    std::optional<std::string> linkTarget;  // "out/cert.pem" is still this link
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0644;
  };
  const auto chowned = [](const std::string& path, mode_t mode) {
    testsupport::WriteFile(path, "previous chain\n");
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const Case cases[] = {
      {"new file", [](const std::string&) {}, "out/cert.pem", {"out", "out/cert.pem", "target"}, {}},
      {"replaced file of another owner",
       [&](const std::string& dir) { chowned(dir + "/out/cert.pem", 0640); },
       "out/cert.pem",
       {"out", "out/cert.pem", "target"},
       {},
       4321,
       4322,
       0640},
      {"link to a file elsewhere",
       [&](const std::string& dir) {
         chowned(dir + "/target/real.pem", 0604);
         fs::create_symlink("../target/real.pem", dir + "/out/cert.pem");
       },
       "target/real.pem",
       {"out", "out/cert.pem", "target", "target/real.pem"},
       "../target/real.pem",
       4321,
       4322,
       0604},
      {"link to a file not yet there",
       [](const std::string& dir) { fs::create_symlink(dir + "/target/new.pem", dir + "/out/cert.pem"); },
       "target/new.pem",
       {"out", "out/cert.pem", "target", "target/new.pem"},
       {}},
      {"copies left by a killed run",
       [](const std::string& dir) {
         testsupport::WriteFile(dir + "/out/cert.pem.tolbrin.Ab12Cd", "old chain\n");
         testsupport::WriteFile(dir + "/out/cert.pem.backup", "kept\n");  // not a copy of ours
       },
       "out/cert.pem",
       {"out", "out/cert.pem", "out/cert.pem.backup", "target"},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = OutDir() + "/case" + std::to_string(n++);
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/target");
    c.before(dir);
    const std::string out = dir + "/out/cert.pem";
    ProcessResult r = RunProgram({kTolbrin, "-i", In("full.p12"), "-p", "pkcs12-pass", "-o", out});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(ChainNames(dir + "/" + c.chainFile), kServerThenReversedChain) << c.what;
    EXPECT_TRUE(IsLeafKey(Stored("cert"))) << c.what;
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      files.push_back(e.path().lexically_relative(dir).string());
    std::ranges::sort(files);
    EXPECT_EQ(files, c.files) << c.what;
    EXPECT_EQ(fs::is_symlink(out), c.chainFile != "out/cert.pem") << c.what;
    if (c.linkTarget) {
      EXPECT_EQ(fs::read_symlink(out), *c.linkTarget) << c.what;
    }
    if (c.owner != 0) {
      struct stat st {};
      ASSERT_EQ(::stat((dir + "/" + c.chainFile).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.owner) << c.what;
      EXPECT_EQ(st.st_gid, c.group) << c.what;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
    }
  }
}

TEST_F(TolbrinTest, LongOptionsAndLegacyPkcs12) {
  const std::string out = OutDir() + "/srv.key.pem";
  ProcessResult r =
      RunProgram({kTolbrin, "--infile=" + In("legacy.p12"), "--password=pkcs12-pass", "--outfile=" + out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ChainNames(out), kServerThenReversedChain);
  EXPECT_TRUE(IsLeafKey(Stored("srv.key")));
}

TEST_F(TolbrinTest, WrongPasswordFailsWithoutWritingAnything) {
  const std::string out = OutDir() + "/cert.pem";
  ProcessResult r = RunProgram({kTolbrin, "-i", In("full.p12"), "-p", "wrong", "-o", out});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.err, StartsWith("Error parsing PKCS#12 file\n"));
  EXPECT_THAT(r.err, EndsWith("err = -1\n"));
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
}

TEST_F(TolbrinTest, Pkcs12WithoutKeyHasNoServerCertificate) {
  // OpenSSL names a certificate the server certificate only by its private key; without one every
  // certificate is a further one.
  const std::string out = OutDir() + "/cert.pem";
  ProcessResult r = RunProgram({kTolbrin, "-i", In("nokey.p12"), "-p", "pkcs12-pass", "-o", out});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error no certificate found\nerr = -1\n");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
}

TEST_F(TolbrinTest, FailedStoreKeepsThePreviousChain) {
  const std::string out = OutDir() + "/cert.pem";
  SecretStoreTree::WriteFile(out, "previous chain\n");
  std::filesystem::remove(tree_.ConfigFile());  // the put fails with -5
  ProcessResult r = RunProgram({kTolbrin, "-i", In("full.p12"), "-p", "pkcs12-pass", "-o", out});
  EXPECT_EQ(r.status, 251);  // -5, low 8 bits
  EXPECT_THAT(r.err, EndsWith("err = -5\n"));
  EXPECT_EQ(SecretStoreTree::ReadFile(out), "previous chain\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(OutDir()), {}), 1);
}

TEST_F(TolbrinTest, FailedStoreWithoutAPreviousChainLeavesNoChain) {
  const std::string out = OutDir() + "/cert.pem";
  std::filesystem::remove(tree_.ConfigFile());  // the put fails with -5
  ProcessResult r = RunProgram({kTolbrin, "-i", In("full.p12"), "-p", "pkcs12-pass", "-o", out});
  EXPECT_EQ(r.status, 251);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(OutDir()), {}), 0);
}

TEST_F(TolbrinTest, ChainThatCannotBePutInPlaceKeepsThePreviousKey) {
  // A directory where the chain goes: the new chain cannot replace it.
  const std::string out = OutDir() + "/cert.pem";
  std::filesystem::create_directories(out);
  testsupport::WriteFile(out + "/kept", "x");
  const std::string previousKey = "previous key";
  ASSERT_EQ(secretstore::putLocalSecret(4, "cert", static_cast<int>(previousKey.size()), previousKey.data()),
            0);
  ProcessResult r = RunProgram({kTolbrin, "-i", In("full.p12"), "-p", "pkcs12-pass", "-o", out});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error writing file: " + out + "\nerr = -1\n");
  EXPECT_EQ(Stored("cert"), previousKey);
  EXPECT_EQ(testsupport::ReadFile(out + "/kept"), "x");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(OutDir()), {}), 1);
}

TEST_F(TolbrinTest, UnopenableFiles) {
  const std::string missingIn = In("missing.p12");
  ProcessResult r = RunProgram({kTolbrin, "-i", missingIn, "-p", "x", "-o", OutDir() + "/cert.pem"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error opening file: " + missingIn + "\nerr = -1\n");

  const std::string badOut = OutDir() + "/no/such/dir/cert.pem";
  r = RunProgram({kTolbrin, "-i", In("full.p12"), "-p", "pkcs12-pass", "-o", badOut});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error opening file: " + badOut + "\nerr = -1\n");
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));  // the key is not stored without its chain
}

// A link that another account planted (in a directory that account may write) would let it point the
// chain at any file the tool's user may replace: it is not followed, whatever hop it is.
TEST_F(TolbrinTest, LinkOfAnotherAccountIsNotFollowed) {
  namespace fs = std::filesystem;
  const std::string secret = OutDir() + "/root-only";
  testsupport::WriteFile(secret, "root's own file\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, uid_t>> links;  // from the output name on: name and owner
  };
  const Case cases[] = {
      {"the output name", {{"planted.pem", 4321}}},
      {"behind a link of root's", {{"root-link.pem", 0}, {"planted-hop.pem", 4321}}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      const std::string link = OutDir() + "/" + c.links[i].first;
      const std::string target = i + 1 < c.links.size() ? c.links[i + 1].first : "root-only";
      fs::create_symlink(target, link);
      ASSERT_EQ(::lchown(link.c_str(), c.links[i].second, c.links[i].second), 0);
    }
    const std::string out = OutDir() + "/" + c.links.front().first;
    ProcessResult r = RunProgram({kTolbrin, "-i", In("full.p12"), "-p", "pkcs12-pass", "-o", out});
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.err, "Error opening file: " + out + "\nerr = -1\n") << c.what;
    EXPECT_EQ(testsupport::ReadFile(secret), "root's own file\n") << c.what;
    EXPECT_EQ(Stored(KeyNameFor(out)), std::nullopt) << c.what;
  }
}

TEST_F(TolbrinTest, ConvertModeGoesThroughThePkiToolkit) {
  const std::string out = OutDir() + "/conv.pem";
  ProcessResult r = RunProgram({kTolbrin, "-c", "-i", In("fennock.pem"), "-o", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ChainNames(out), kServerThenReversedChain);
  EXPECT_TRUE(IsLeafKey(Stored("conv")));
}

TEST_F(TolbrinTest, ConvertModeWithAnUnreadablePemFile) {
  ProcessResult r =
      RunProgram({kTolbrin, "--convert", "-i", In("missing.pem"), "-o", OutDir() + "/conv.pem"});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.err,
              StartsWith("BRIMMEL_CacheExportToPKCS12 failed, error: -2\nError reading PKCS#12 from BIO\n"));
  EXPECT_FALSE(std::filesystem::exists(OutDir() + "/conv.pem"));
}

TEST_F(TolbrinTest, UsageBannerAndModesThatDoNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{}, 255, kUsage},
      {{"-v"}, 0, kBanner},
      {{"--version"}, 0, kBanner},
      {{"-v", "-x"}, 0, kBanner},
      {{"-x", "-v"}, 255, kUsage},
      {{"-i"}, 255, kUsage},
      {{"-i", "a.p12"}, 255, kUsage},
      {{"-o", "x.pem"}, 255, kUsage},
      {{"-c", "-o", "x.pem"}, 255, kUsage},
      {{"-c", "-i", "a.pem"}, 255, kUsage},
      {{"-o", std::string(4096, 'o'), "-i", "a.p12"}, 255, kUsage},
      {{"-l"}, 0, ""},
      {{"-d", "3"}, 0, ""},
      {{"stray", "-l"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {kTolbrin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProgram(args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
}

TEST_F(TolbrinTest, DeleteKeyZeroIsStoreMode) {
  ProcessResult r = RunProgram(
      {kTolbrin, "-d", "0", "-i", In("full.p12"), "-p", "pkcs12-pass", "-o", OutDir() + "/cert.pem"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(IsLeafKey(Stored("cert")));
}

TEST_F(TolbrinTest, PromptsOnTheTerminalWithEchoOff) {
  const std::string out = OutDir() + "/cert.pem";
  auto r = RunOnPty({kTolbrin, "-i", In("full.p12"), "-o", out},
                    {PtyStep{"Private Key password:", "pkcs12-pass\n", true}});
  EXPECT_TRUE(r.scriptCompleted) << r.transcript;
  EXPECT_TRUE(r.echoWasOff);
  EXPECT_EQ(r.status, 0) << r.transcript;
  EXPECT_THAT(r.transcript, ::testing::Not(HasSubstr("pkcs12-pass")));
  EXPECT_TRUE(IsLeafKey(Stored("cert")));
}

TEST_F(TolbrinTest, RunWritesNoCoreDump) {
  auto r = RunOnPty({kTolbrin, "-i", In("full.p12"), "-o", OutDir() + "/cert.pem"},
                    {PtyStep{"Private Key password:", "pkcs12-pass\n", true}}, "limits");
  EXPECT_TRUE(r.scriptCompleted) << r.transcript;
  ASSERT_EQ(r.procFiles.size(), 1u);
  EXPECT_THAT(r.procFiles[0], ContainsRegex("Max core file size +0 +0 "));
}

TEST_F(TolbrinTest, PromptWithoutTerminalReadsStandardInputUpToItsEnd) {
  // No line end: the end of input ends the password.
  ProcessResult r = RunProgram({kTolbrin, "-i", In("full.p12"), "-o", OutDir() + "/cert.pem"}, "pkcs12-pass");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Private Key password:\n");
  EXPECT_THAT(r.err, StartsWith("Failed to get term attr\n: "));
  EXPECT_TRUE(IsLeafKey(Stored("cert")));
}

TEST(KeyNameFor, LastPathComponentCutBeforeItsLastDot) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/x/cert.pem", "cert"},
      {"cert.pem", "cert"},
      {"cert", "cert"},
      {"srv.key.pem", "srv.key"},
      {".pem", ""},
      {"/a.b/cert", "cert"},
      {"dir/", ""},
  };
  for (const auto& [out, name] : cases) EXPECT_EQ(KeyNameFor(out), name) << out;
}

TEST(ClArgs, PasswordArgumentIsOverwrittenOnceRead) {
  std::vector<std::string> words = {"Tolbrin",          "-i", "in.p12", "-p", "s3cret",
                                    "--password=0ther", "-o", "o.pem"};
  std::vector<char*> argv = testsupport::Argv(words);
  clArgs args;
  ASSERT_EQ(args.parseArgs(static_cast<int>(words.size()), argv.data()), clArgs::Outcome::kRun);
  ASSERT_TRUE(args.getUserPassword().has_value());
  EXPECT_EQ(std::string(args.getUserPassword()->begin(), args.getUserPassword()->end()), "0ther");
  EXPECT_EQ(words[4], std::string(6, '\0'));
  EXPECT_EQ(words[5], "--password=" + std::string(5, '\0'));
  EXPECT_EQ(args.getInFile(), "in.p12");
  EXPECT_EQ(args.getOutFile(), "o.pem");
}

TEST(ClArgs, DeleteKeyNumber) {
  const std::pair<std::string, int> cases[] = {{"3", 3}, {"abc", 0}, {"12x", 12}, {"-2", -2}};
  for (const auto& [text, number] : cases) {
    std::vector<std::string> words = {"Tolbrin", "-d", text};
    std::vector<char*> argv = testsupport::Argv(words);
    clArgs args;
    ASSERT_EQ(args.parseArgs(3, argv.data()), clArgs::Outcome::kRun);
    EXPECT_EQ(args.getDeleteKey(), number) << text;
  }
}

}  // namespace
}  // namespace quellis::tolbrin
