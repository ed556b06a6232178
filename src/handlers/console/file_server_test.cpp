// The static file server over a temp directory: types, redirects, listing, confinement to the
// directory, byte ranges and conditional requests.
#include "handlers/console/file_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "handlers/console/console.hpp"

namespace quellis::console {
namespace {

namespace fs = std::filesystem;

// The tag the middleware sets for console files: it holds blanks, so no listed tag can match it.
constexpr std::string_view kConsoleTag = "\"2024-05-06 07:08:09.5 +0000 UTC\"";
// The script is 24 bytes long, newline included. The range cases below work out their offsets from
// its size, so a changed text must still be longer than the 9 bytes they reach into.
const std::string kJs = "console.log('quellis');\n";

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the content is on disk before the next line runs. An existing file is overwritten.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own temp tree and
// may add files to it without disturbing the others.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quellis-files-XXXXXX";
    base_ = ::mkdtemp(pattern);
    // The root sits one level below the temp directory, which leaves room for a sibling "outside"
    // that really exists but lies beyond the root.
    root_ = base_ / "quoril";
    Write(root_ / "index.html", "<html>home</html>");
    Write(root_ / "app.js", kJs);
    // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
    // would end after two bytes. This name and the next two have no extension, so their type has
    // to come from the content.
    Write(root_ / "data", std::string("\x01\x02\x00\x03", 4));
    Write(root_ / "notes", "plain words");
    Write(root_ / "page", "  <HTML><body>x</body>");
    Write(root_ / "sub" / "a&b.txt", "a");
    Write(root_ / "sub" / "x:y", "b");
    fs::create_directories(root_ / "sub" / "inner");
    Write(root_ / "withidx" / "index.html", "inner index");
    Write(base_ / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink(base_ / "outside", root_ / "link-out");
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "secret-link");
    fs::create_symlink(root_ / "app.js", root_ / "js-link");
    fs::create_symlink("../outside", root_ / "sub" / "up");
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the links in the
  // tree are no hazard to their targets.
  void TearDown() override { fs::remove_all(base_); }

  // A copy of what the tests look at, taken before the response goes out of scope. Reading a
  // missing header with [] yields "", so an expected "" in the tables stands for an absent header.
  struct Answer {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
  };

  // Calls ServeFile directly, with no router or middleware in between. The Etag must therefore be
  // set before the call, since the conditional headers are compared with the one the response
  // already carries. Without `fsys`, a plain Dir over the root is served.
  Answer Serve(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
               const FileSystem* fsys = nullptr, std::string method = "GET") {
    http::Request req;
    req.SetMethod(method);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(req.SetTarget(target));
    for (auto& [k, v] : headers) req.Header().Add(k, v);
    http::Response res;
    res.Header().Set("Etag", kConsoleTag);
    Dir dir(root_.string());
    ServeFile(req, res, fsys ? *fsys : dir, req.Path());
    Answer a{res.Status(), res.Body(), {}};
    // A header name that occurs more than once keeps its last value here.
    for (const auto& f : res.Header()) a.headers[f.name] = f.value;
    return a;
  }

  // HTTP dates carry whole seconds, so the nanoseconds of the file's time are left out: a file
  // changed at 10.7 s is expected to report 10 s.
  std::string LastModified() {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / "app.js").c_str(), &st), 0);
    return HttpTime(TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)));
  }

  fs::path base_, root_;
};

TEST_F(FileServerTest, ContentTypesAndHeaders) {
  struct Case {
    std::string path;
    std::string type;
  };
  // The first case is decided by extension, the next three by content: control bytes, plain text,
  // and an HTML tag found despite leading blanks and upper case. "/" takes its type from the
  // index.html it serves.
  const Case cases[] = {
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/data", "application/octet-stream"},
      {"/notes", "text/plain; charset=utf-8"},
      {"/page", "text/html; charset=utf-8"},
      {"/", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Answer a = Serve(c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.headers["Content-Type"], c.type) << c.path;
    EXPECT_EQ(a.headers["Accept-Ranges"], "bytes") << c.path;
  }
  Answer js = Serve("/app.js");
  EXPECT_EQ(js.body, kJs);
  EXPECT_EQ(js.headers["Last-Modified"], LastModified());
  EXPECT_EQ(Serve("/").body, "<html>home</html>");
}

TEST_F(FileServerTest, RedirectsAndErrors) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // The locations are relative and resolve against the requested URL: "sub/" from "/sub" gives
  // "/sub/", and "../app.js" from "/app.js/" gives "/app.js". The query has to survive the
  // redirect, as in "./?x=1".
  const Case cases[] = {
      {"/index.html", 301, "./"},
      {"/withidx/index.html?x=1", 301, "./?x=1"},
      {"/sub", 301, "sub/"},
      {"/app.js/", 301, "../app.js"},
      {"/missing", 404, ""},
      {"/sub/missing/deeper", 404, ""},
      // A decoded NUL would cut the name short and serve index.html as an image.
      {"/index.html%00.png", 404, ""},
      {"/app.js%00", 404, ""},
      {"/sub%00/a&b.txt", 404, ""},
  };
  for (const auto& c : cases) {
    Answer a = Serve(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.headers["Location"], c.location) << c.target;
  }
  Answer missing = Serve("/missing");
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers["Content-Type"], "text/plain; charset=utf-8");
}

TEST_F(FileServerTest, NothingOutsideTheDirectoryIsServed) {
  for (std::string target : {"/link-out/secret.txt", "/secret-link", "/sub/up/secret.txt", "/link-out/",
                             "/../outside/secret.txt", "/%2e%2e/outside/secret.txt"}) {
    Answer a = Serve(target);
    EXPECT_EQ(a.status, 404) << target;
    // Looks for file names as well as content: a listing of "/link-out/" would give away
    // "secret.txt" without serving it.
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << target;
  }
  // A link that stays inside is followed.
  Answer inside = Serve("/js-link");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, kJs);
}

TEST_F(FileServerTest, DirectoryWithoutIndexIsListed) {
  Answer a = Serve("/sub/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["Content-Type"], "text/html; charset=utf-8");
  // Entries come in name order, and a directory gets a trailing "/". The "&" is escaped in the
  // text but stays as it is in the link. "./" goes before "x:y" because a browser would otherwise
  // read "x:" as a URL scheme.
  EXPECT_EQ(a.body,
            "<pre>\n<a href=\"a&b.txt\">a&amp;b.txt</a>\n<a href=\"inner/\">inner/</a>\n"
            "<a href=\"up\">up</a>\n<a href=\"./x:y\">x:y</a>\n</pre>\n");
}

TEST_F(FileServerTest, ConsoleFileSystemNeverLists) {
  ConsoleFileSystem console(root_.string());
  // The same path gives a listing with Dir, so the 404 comes from the file system passed in, while
  // index files, redirects and confinement work as before.
  EXPECT_EQ(Serve("/sub/", {}, &console).status, 404);
  Answer idx = Serve("/withidx/", {}, &console);
  EXPECT_EQ(idx.status, 200);
  EXPECT_EQ(idx.body, "inner index");
  EXPECT_EQ(Serve("/withidx", {}, &console).headers["Location"], "withidx/");
  EXPECT_EQ(Serve("/", {}, &console).body, "<html>home</html>");
  EXPECT_EQ(Serve("/secret-link", {}, &console).status, 404);
}

TEST_F(FileServerTest, ByteRanges) {
  const auto n = std::to_string(kJs.size());
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const std::vector<Case> cases = {
      {"bytes=0-6", 206, kJs.substr(0, 7), "bytes 0-6/" + n},
      {"bytes=-3", 206, kJs.substr(kJs.size() - 3),
       "bytes " + std::to_string(kJs.size() - 3) + "-" + std::to_string(kJs.size() - 1) + "/" + n},
      {"bytes=8-", 206, kJs.substr(8), "bytes 8-" + std::to_string(kJs.size() - 1) + "/" + n},
      {"bytes=8-9999", 206, kJs.substr(8), "bytes 8-" + std::to_string(kJs.size() - 1) + "/" + n},
      {"bytes=999-", 416, "invalid range: failed to overlap\n", "bytes */" + n},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"pages=1-2", 416, "invalid range\n", ""},
      {"bytes=0-0,0-999", 200, kJs, ""},  // more than the file in pieces: the whole file
      // Overlapping and adjacent pieces are served as the one range they make up.
      {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6", 206, kJs.substr(0, 7), "bytes 0-6/" + n},
      {"bytes=4-6,0-2,3-3,1-5", 206, kJs.substr(0, 7), "bytes 0-6/" + n},
      {"bytes=0-0,0-0,0-0,0-0,0-0,0-0", 206, kJs.substr(0, 1), "bytes 0-0/" + n},
  };
  for (const auto& c : cases) {
    Answer a = Serve("/app.js", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    EXPECT_EQ(a.headers["Content-Range"], c.contentRange) << c.range;
  }
  // Several pieces go out as parts of a multipart answer when it stays smaller than the file.
  std::string big;
  // Stops at the first line that reaches 4096 bytes, which makes 4102: enough for a few parts with
  // their headers to stay smaller than the file.
  for (int i = 0; big.size() < 4096; ++i) big += "line " + std::to_string(i) + "\n";
  Write(root_ / "big.js", big);
  const std::string bn = std::to_string(big.size());
  // 5-5 is absorbed by 4-5, while the unrequested bytes 2-3 keep the other two pieces apart. The
  // parts go out in file order, not in the order asked for.
  Answer multi = Serve("/big.js", {{"Range", "bytes=4-5,0-1,5-5"}});
  EXPECT_EQ(multi.status, 206);
  std::smatch m;
  // Kept in a named string because the match results point into it; the boundary is then read from
  // the header to build the expected body.
  const std::string type = multi.headers["Content-Type"];
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})"))) << type;
  const std::string b = m[1];
  EXPECT_EQ(multi.body, "--" + b + "\r\nContent-Range: bytes 0-1/" + bn +
                            "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" + big.substr(0, 2) +
                            "\r\n--" + b + "\r\nContent-Range: bytes 4-5/" + bn +
                            "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" + big.substr(4, 2) +
                            "\r\n--" + b + "--\r\n");
  // Pieces whose parts would be more than the file, or more parts than 16, get the whole file:
  // disjoint ranges cannot make an answer many times the file.
  const auto disjoint = [](int count, int step) {
    std::string range = "bytes=";
    // disjoint(3, 2) gives "bytes=0-0,2-2,4-4". A step of at least 2 leaves a gap between pieces;
    // with 1 they would be adjacent and merge into one range.
    for (int i = 0; i < count; ++i)
      range += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    return range;
  };
  struct Whole {
    std::string path;
    std::string range;
    int status;
  };
  // Twelve single bytes are only half of app.js, but the part headers push the answer past 24
  // bytes. For big.js, 16 and 17 pieces differ only in the count, as their last offsets, 3000 and
  // 3200, both lie inside the file.
  const std::vector<Whole> wholes = {
      {"/app.js", disjoint(12, 2), 200},   {"/app.js", "bytes=0-1,4-5", 200},
      {"/big.js", disjoint(16, 200), 206}, {"/big.js", disjoint(17, 200), 200},
      {"/big.js", disjoint(2000, 2), 200},
  };
  for (const auto& w : wholes) {
    // Cut short because the range with 2000 pieces would flood the failure message.
    SCOPED_TRACE(w.range.substr(0, 40));
    Answer a = Serve(w.path, {{"Range", w.range}});
    EXPECT_EQ(a.status, w.status);
    if (w.status == 200) {
      EXPECT_EQ(a.body, w.path == "/app.js" ? kJs : big);
    }
    EXPECT_LE(a.body.size(), big.size());
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  const std::string lm = LastModified();
  const std::string older = "Mon, 01 Jan 2001 00:00:00 GMT";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The two-digit year 33 has to be read as 2033, which is later than the file and gives 304; read
  // as 1933 it would give 200. If-Range with a date needs the file's own date, and otherwise the
  // range is dropped and the whole file sent.
  const std::vector<Case> cases = {
      {"the console tag never matches", {{"If-None-Match", std::string(kConsoleTag)}}, 200},
      {"any tag", {{"If-None-Match", "*"}}, 304},
      {"unchanged since", {{"If-Modified-Since", lm}}, 304},
      {"unchanged since (RFC 850 date)", {{"If-Modified-Since", "Sunday, 06-Nov-33 08:49:37 GMT"}}, 304},
      {"changed since", {{"If-Modified-Since", older}}, 200},
      {"If-Modified-Since is ignored beside If-None-Match",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", lm}},
       200},
      {"If-Match another tag", {{"If-Match", "\"x\""}}, 412},
      {"If-Match any", {{"If-Match", "*"}}, 200},
      {"changed after If-Unmodified-Since", {{"If-Unmodified-Since", older}}, 412},
      {"If-Range with the file's date", {{"Range", "bytes=0-1"}, {"If-Range", lm}}, 206},
      {"If-Range with another date", {{"Range", "bytes=0-1"}, {"If-Range", older}}, 200},
      {"If-Range with a tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200},
  };
  for (const auto& c : cases) {
    Answer a = Serve("/app.js", c.headers);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (a.status == 304) {
      // Uses count because [] would insert the name and could not tell a missing header from an
      // empty one.
      EXPECT_EQ(a.headers.count("Last-Modified"), 0u) << c.what;
      EXPECT_EQ(a.headers.count("Content-Type"), 0u) << c.what;
    }
  }
}

TEST_F(FileServerTest, EtagIsTheDirectorysModificationTime) {
  const char* oldTz = ::getenv("TZ");
  // The text is copied before setenv, which may invalidate the pointer getenv returned. Afterwards
  // `oldTz` is only tested for null, to tell an unset variable from an empty one.
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The first element is the access time, left alone by UTIME_OMIT; the second is the modification
  // time. 1715000000 is 2024-05-06 12:53:20 UTC, and the half second has to print as ".5" without
  // trailing zeros.
  timespec times[2] = {{0, UTIME_OMIT}, {1715000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, root_.c_str(), times, 0), 0);
  EXPECT_EQ(EtagFor(root_.string()), "\"2024-05-06 12:53:20.5 +0000 UTC\"");
  // On a whole second the fraction disappears together with its point.
  times[1] = {1715000000, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, root_.c_str(), times, 0), 0);
  EXPECT_EQ(EtagFor(root_.string()), "\"2024-05-06 12:53:20 +0000 UTC\"");
  // A directory that cannot be examined: the current time, in the same form.
  EXPECT_TRUE(std::regex_match(
      EtagFor((base_ / "none").string()),
      std::regex("\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d*[1-9])? \\+0000 UTC\"")));
  // The time zone belongs to the whole process, so it is put back for the tests that run after
  // this one.
  if (oldTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace quellis::console
