// Static files over real sockets: the daemon's "/static/" route on a fixture directory.
#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fs/file_ops.h"
#include "raw_http.h"
#include "support/file_faults.h"
#include "support/temp_dir.h"
#include "web/router.h"
#include "web/server.h"

namespace of::web {
namespace {

namespace fs = std::filesystem;
using test::get;
using test::RawConnection;
using test::rawRequest;

constexpr std::time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The same instant as kMtime, spelled as an HTTP date. Headers are compared with it as plain
// strings, so the two constants must change together.
constexpr const char* kMtimeText = "Sun, 06 Nov 1994 08:49:37 GMT";

// Sets both access and modification time with zero nanoseconds, since HTTP dates carry whole
// seconds. A failed ASSERT returns from this helper but does not stop its caller.
void setMtime(const fs::path& p) {
  timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Gives each test its own directory tree and a running server on 127.0.0.1. Tests may add files
// after the start, because the handler works on the live directory.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "static";
    fs::create_directories(root_ / "sub" / "deeper");
    fs::create_directories(root_ / "withindex");
    // Lies beside the static root, not in it. The traversal and link tests search replies for its
    // text to detect an escape.
    test::writeFile((dir_.path() / "secret.txt").string(), "SECRET");
    write("a.txt", "hello world");
    write("style.CSS", "p{}");
    write("noext", "plain words");
    // The length is given because of the trailing NULs: eight signature bytes and two zeros make
    // ten.
    write("picture", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    // This name needs HTML escaping where it is shown and percent-encoding where it is linked; the
    // next one holds the characters that would end or corrupt a URL path.
    write("we&ird <\"'>.txt", "w");
    write("q?#%.txt", "q");
    // Without a leading "./" a link to this name would be read as a URL with the scheme "colon".
    write("colon:name", "c");
    write("sub/inner.txt", "inner");
    write("withindex/index.html", "<p>index");
    write("withindex/other.txt", "other");
    // Must come after all the writes, since creating an entry renews the modification time of its
    // directory. The empty string stands for the root itself.
    for (const char* p : {"", "sub", "withindex", "a.txt"}) setMtime(root_ / p);

    router_.prefix("/static/", StaticFiles(root_.string(), "/static/")).exact("/", handleRoot);
    ServerOptions options;
    options.address = "127.0.0.1";
    options.threads = 2;
    server_ = std::make_unique<Server>(router_.handler(), options);
    ASSERT_TRUE(server_->listen().ok());
    server_->start();
    // Read after listen() has succeeded, when the socket has its port.
    port_ = server_->port();
  }
  void TearDown() override { server_->stop(); }

  void write(const std::string& rel, const std::string& content) {
    test::writeFile((root_ / rel).string(), content);
  }
  // The extra text is made of whole header lines, each bringing its own "\r\n".
  test::RawReply fetch(const std::string& target, const std::string& extra = "") {
    return rawRequest(port_, get(target, extra));
  }

  test::TempDir dir_;
  fs::path root_;
  Router router_;
  // Declared after dir_ and router_, so it is destroyed before them.
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(StaticFilesTest, ListingSortedEscapedWithDirectorySlashes) {
  auto r = fetch("/static/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("last-modified"), kMtimeText);
  // The whole page is compared, which pins the order as well as the escapes. One name appears in
  // two forms: in the href "<" becomes %3C, in the visible text &lt;, while "&" stays bare in the
  // href and becomes &amp; in the text.
  EXPECT_EQ(r.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"./colon:name\">colon:name</a>\n"
            "<a href=\"noext\">noext</a>\n"
            "<a href=\"picture\">picture</a>\n"
            "<a href=\"q%3F%23%25.txt\">q?#%.txt</a>\n"
            "<a href=\"style.CSS\">style.CSS</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"we&ird%20%3C%22%27%3E.txt\">we&amp;ird &lt;&#34;&#39;&gt;.txt</a>\n"
            "<a href=\"withindex/\">withindex/</a>\n"
            "</pre>\n");
  // The length counts the bytes after escaping.
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
}

// The directory also holds other.txt, so a listing would be a different body.
TEST_F(StaticFilesTest, DirectoryWithIndexServesIt) {
  auto r = fetch("/static/withindex/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>index");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
}

TEST_F(StaticFilesTest, RootIndexWhenPresent) {
  // Written when the server is already running, so a handler that read the directory once at
  // startup would miss it.
  write("index.html", "root index");
  EXPECT_EQ(fetch("/static/").body, "root index");
}

// Each location is resolved by the client against the requested URL. From "/static/sub" the base
// is "/static/", so "sub/" leads to "/static/sub/"; from "/static/a.txt/" the base is that path
// itself, so "../a.txt" leads to "/static/a.txt". The root has no index.html here, yet its name
// still redirects to "./".
TEST_F(StaticFilesTest, CanonicalRedirectsAreRelativeAndKeepTheQuery) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/static/sub", "sub/"},
      {"/static/sub?x=1&y", "sub/?x=1&y"},
      {"/static/sub/deeper", "deeper/"},
      {"/static/withindex/index.html", "./"},
      {"/static/index.html?v=2", "./?v=2"},
      {"/static/a.txt/", "../a.txt"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
    EXPECT_FALSE(r.has("content-type")) << c.target;
  }
}

TEST_F(StaticFilesTest, FileWithTypeLengthAndModificationTime) {
  auto r = fetch("/static/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("content-length"), "11");
  EXPECT_EQ(r.header("last-modified"), kMtimeText);
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_EQ(fetch("/static/sub/inner.txt").body, "inner");
  // The name is sent percent-encoded and must be decoded before the file is looked up.
  EXPECT_EQ(fetch("/static/we%26ird%20%3C%22%27%3E.txt").body, "w");
}

TEST_F(StaticFilesTest, ContentTypeByExtensionElseSniffed) {
  // The upper-case extension has to match regardless of case; sniffing "p{}" would give plain
  // text. The next two names have no extension, so their content decides.
  EXPECT_EQ(fetch("/static/style.CSS").header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(fetch("/static/noext").header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(fetch("/static/picture").header("content-type"), "image/png");
  EXPECT_EQ(contentTypeByExtension("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeByExtension("a.json"), "application/json");
  // The dot belongs to the directory, so the file has no extension and the result is empty.
  EXPECT_EQ(contentTypeByExtension("dir.d/file"), "");
}

TEST_F(StaticFilesTest, MissingFilesGet404) {
  // The second target uses a regular file as if it were a directory, which the system reports
  // differently from a missing name but which must give the same reply.
  for (const char* t : {"/static/nope", "/static/a.txt/more", "/static/sub/nope/"}) {
    auto r = fetch(t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body, "404 page not found\n") << t;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << t;
  }
}

TEST_F(StaticFilesTest, UnreadableFileGets403) {
  write("locked.txt", "x");
  fs::permissions(root_ / "locked.txt", fs::perms::none);
  // Called on this thread, so that opens are checked as for a non-root user even under root.
  ScopedFileOps checks(test::ownerPermissionChecks());
  StaticFiles files(root_.string(), "/static/");
  Request req;
  req.method = "GET";
  // No request parser runs in a direct call, so the fields are filled by hand.
  req.target = req.path = "/static/locked.txt";
  Response res;
  files(req, res);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "403 Forbidden\n");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(StaticFilesTest, TraversalNeverLeavesTheDirectory) {
  const char* targets[] = {
      "/static/../secret.txt",         "/static/%2e%2e/secret.txt",
      "/static/..%2fsecret.txt",       "/static/%2E%2E%2Fsecret.txt",
      "/static/sub/../../secret.txt",  "/static/..%5csecret.txt",
      "/static/.%2e/.%2e/secret.txt",  "/static//..//secret.txt",
      "/static/a.txt%00/../../secret.txt",
  };
  // The targets may be turned down in different ways, so the status is left open except that it
  // must not be 200.
  for (const char* t : targets) {
    auto r = fetch(t);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << t;
    EXPECT_NE(r.status, 200) << t;
  }
  // The handler cleans on its own too, for a router that did not.
  StaticFiles files(root_.string(), "/static/");
  // Each path cleans to "/secret.txt", which no longer lies under the "/static/" prefix.
  for (const char* path : {"/static/../secret.txt", "/static/sub/../../secret.txt",
                           "/static/../static/../secret.txt"}) {
    Request req;
    req.method = "GET";
    req.path = path;
    Response res;
    files(req, res);
    EXPECT_EQ(res.status, 404) << path;
    // A served file travels in fileBody and not in body, so this is where an opened file would
    // show.
    EXPECT_FALSE(res.fileBody) << path;
  }
}

TEST_F(StaticFilesTest, NamesNoFileCanHaveGet404) {
  // A NUL never shortens the name to "a.txt"; a segment longer than the system allows.
  for (std::string target : {std::string("/static/a.txt%00.png"), std::string("/static/a.txt%00"),
                             "/static/" + std::string(300, 'x'),
                             "/static/sub/" + std::string(5000, 'y') + "/z"}) {
    // On Linux a name may have 255 bytes and a path 4096, so 300 breaks the first limit and 5000
    // both. Failure messages are cut to 40 characters to stay readable.
    auto r = fetch(target);
    EXPECT_EQ(r.status, 404) << target.substr(0, 40);
    EXPECT_EQ(r.body, "404 page not found\n") << target.substr(0, 40);
  }
}

TEST_F(StaticFilesTest, LinksLeadingOutsideTheDirectoryGet404) {
  // A relative link is resolved from the directory that holds it: this one leads to the secret
  // beside the root, "up" to the root's parent, and "in.txt" below from "sub" back to a file
  // inside the root.
  fs::create_symlink("../secret.txt", root_ / "out.txt");
  fs::create_symlink("..", root_ / "up");
  fs::create_symlink(dir_.path(), root_ / "sub" / "abs");
  fs::create_symlink("../a.txt", root_ / "sub" / "in.txt");
  fs::create_directories(dir_.path() / "elsewhere");
  test::writeFile((dir_.path() / "elsewhere" / "index.html").string(), "SECRET index");
  fs::create_symlink("../elsewhere/index.html", root_ / "sub" / "deeper" / "index.html");
  // The last two targets name directories, so listings through a link are covered as well as
  // files.
  for (const char* t : {"/static/out.txt", "/static/up/secret.txt", "/static/sub/abs/secret.txt",
                        "/static/up/", "/static/sub/abs/"}) {
    auto r = fetch(t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << t;
  }
  // A link that stays inside is served; an index leading outside is not used.
  EXPECT_EQ(fetch("/static/sub/in.txt").body, "hello world");
  auto listing = fetch("/static/sub/deeper/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body.find("SECRET"), std::string::npos);
}

// The file has 11 bytes, at offsets 0 to 10. A suffix of 3 starts at 11 - 3 = 8; an end of 100 is
// cut to 10. In the last case 20-30 starts past the end and is dropped, which leaves one range and
// so a plain 206 instead of a multipart reply.
TEST_F(StaticFilesTest, SingleRanges) {
  struct Case {
    const char* range;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=0-4", "hello", "bytes 0-4/11"},
      {"bytes=6-", "world", "bytes 6-10/11"},
      {"bytes=-3", "rld", "bytes 8-10/11"},
      {"bytes=4-100", "o world", "bytes 4-10/11"},
      {"bytes= 2-2 ", "l", "bytes 2-2/11"},
      {"bytes=20-30, 1-1", "e", "bytes 1-1/11"},
  };
  for (const auto& c : cases) {
    auto r = fetch("/static/a.txt", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 206 Partial Content") << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("content-range"), c.contentRange) << c.range;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.range;
  }
}

TEST_F(StaticFilesTest, SeveralRangesGiveMultipartByteranges) {
  auto r = fetch("/static/a.txt", "Range: bytes=0-1,-2\r\n");
  EXPECT_EQ(r.status, 206);
  std::string type = r.header("content-type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Searching from position 0 backwards succeeds only if the type starts with the prefix, so the
  // substr below cuts off exactly that part.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // The boundary from the header must be the one that separates the parts. The suffix -2 becomes
  // 9-10, the final "ld", and the last boundary is closed by two more dashes.
  EXPECT_EQ(r.body, "--" + b +
                        "\r\nContent-Range: bytes 0-1/11\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\nhe\r\n--" +
                        b +
                        "\r\nContent-Range: bytes 9-10/11\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\nld\r\n--" +
                        b + "--\r\n");
}

TEST_F(StaticFilesTest, UnsatisfiableOrBadRangesGet416) {
  // Well formed, but it starts one past the last offset, 10. Such a reply tells the client the
  // real size; the malformed ranges below get another message.
  auto past = fetch("/static/a.txt", "Range: bytes=11-\r\n");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("content-range"), "bytes */11");
  EXPECT_EQ(past.body, "invalid range: failed to overlap\n");
  for (const char* bad : {"bytes=x-1", "items=0-1", "bytes=5-2", "bytes=1"}) {
    auto r = fetch("/static/a.txt", std::string("Range: ") + bad + "\r\n");
    EXPECT_EQ(r.status, 416) << bad;
    EXPECT_EQ(r.body, "invalid range\n") << bad;
  }
}

TEST_F(StaticFilesTest, HostileRangesGetTheWholeFile) {
  std::string many = "bytes=0-0";
  // With the first one this makes 2000 ranges of one byte each. The remainder by 11 keeps every
  // offset inside the file, so none is dropped as unsatisfiable.
  for (int i = 1; i < 2000; ++i) many += "," + std::to_string(i % 11) + "-" + std::to_string(i % 11);
  std::string distinct = "bytes=";
  // Eleven ranges of one byte add up to 11, just the size of the file, and do not overlap.
  for (int i = 0; i < 11; ++i) distinct += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  struct Case {
    std::string range;
    int status;
  } cases[] = {
      {"bytes=0-,0-", 200},   // more bytes than the file holds
      {"bytes=0-5,3-8", 200},  // overlapping parts
      {"bytes=5-6,0-1", 206},  // out of order but apart: served as asked
      {many, 200},             // thousands of tiny parts
      {distinct, 206},         // eleven single bytes are within reason
  };
  for (const auto& c : cases) {
    auto r = fetch("/static/a.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range.substr(0, 30);
    // A 206 here is multipart with a boundary of its own, so the body is compared for whole-file
    // replies alone.
    if (c.status == 200) EXPECT_EQ(r.body, "hello world") << c.range.substr(0, 30);
  }
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  // A time equal to the file's counts as unmodified; one second earlier, as below, gives the full
  // reply again. A date that cannot be parsed is ignored.
  auto same = fetch("/static/a.txt", std::string("If-Modified-Since: ") + kMtimeText + "\r\n");
  EXPECT_EQ(same.statusLine, "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(same.body, "");
  EXPECT_FALSE(same.has("content-type"));
  EXPECT_FALSE(same.has("content-length"));
  EXPECT_EQ(same.header("last-modified"), kMtimeText);

  EXPECT_EQ(fetch("/static/a.txt", "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n").status,
            200);
  EXPECT_EQ(fetch("/static/a.txt", "If-Modified-Since: garbage\r\n").status, 200);
  EXPECT_EQ(fetch("/static/", std::string("If-Modified-Since: ") + kMtimeText + "\r\n").status,
            304);
  // The asterisk matches any existing file, so no entity tag is needed.
  EXPECT_EQ(fetch("/static/a.txt", "If-None-Match: *\r\n").status, 304);
  EXPECT_EQ(
      fetch("/static/a.txt", "If-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n").status,
      412);
  // A Range that depends on an outdated version is ignored.
  auto stale = fetch("/static/a.txt",
                     "Range: bytes=0-1\r\nIf-Range: Sat, 05 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "hello world");
  auto current =
      fetch("/static/a.txt", std::string("Range: bytes=0-1\r\nIf-Range: ") + kMtimeText + "\r\n");
  EXPECT_EQ(current.status, 206);
}

TEST_F(StaticFilesTest, HeadSendsLengthWithoutBody) {
  RawConnection c(port_);
  // Both requests go out in one write. If the HEAD reply carried its 11 bytes of body, they would
  // be taken for the start of the next reply and the second read would fail.
  c.send("HEAD /static/a.txt HTTP/1.1\r\nHost: t\r\n\r\n" + get("/"));
  auto head = c.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "11");
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "Hi!");
}

TEST_F(StaticFilesTest, LargeFilesArriveWhole) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Since 7919 % 26 is 15, each byte moves 15 letters on: "a", "p", "e" and so on, repeating after
  // 26. A lost or shifted block therefore shows in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7919) % 26);
  write("big.bin", big);
  RawConnection c(port_);
  // The range request follows on the same connection, so the large body must end exactly where its
  // length says.
  c.send(get("/static/big.bin") + get("/static/big.bin", "Range: bytes=100000-100009\r\n"));
  auto whole = c.read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print three megabytes.
  EXPECT_TRUE(whole->body == big);
  auto part = c.read();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->body, big.substr(100000, 10));
}

TEST(StaticFilesWorkingDir, RootIsTakenAtRequestTime) {
  test::TempDir a, b;
  fs::create_directories(a.path() / "static");
  fs::create_directories(b.path() / "static");
  test::writeFile(a.file("static/f.txt"), "from a");
  test::writeFile(b.file("static/f.txt"), "from b");
  // Built once, before either directory is entered, so resolving "./static" here would make both
  // rounds fail.
  StaticFiles files("./static", "/static/");
  Request req;
  req.method = "GET";
  req.path = "/static/f.txt";
  for (auto* dir : {&a, &b}) {
    // Must stay in scope during the handler call, which resolves the relative root.
    test::WorkingDir cd(dir->path());
    Response res;
    files(req, res);
    ASSERT_TRUE(res.fileBody);
    char buf[16] = {};
    // Reads from offset 0 whatever the descriptor's position is; n is -1 on failure, which the
    // next line turns into an empty string.
    ssize_t n = ::pread(res.fileBody->file->fd(), buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), dir == &a ? "from a" : "from b");
  }
}

}  // namespace
}  // namespace of::web
