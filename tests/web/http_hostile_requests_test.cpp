// Hostile requests against the HTTP connection and the static files: what one read round may
// make the server hold, files reached through links out of the web folder, header lines that
// frame a body one way here and another way in any other HTTP parser, and the answer to a
// cookie that holds no credentials.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/manager_thread.h"
#include "core/sockets.h"
#include "core/support/temp_folder.h"
#include "web/http/http_server.h"
#include "web/http/login_session.h"
#include "web/http/web_settings.h"

namespace tovenmarsh::web {
namespace {

// Counts the status lines a round wrote: "HTTP/1.1 ", three digits and a blank.
int CountResponses(const std::string& out) {
  int count = 0;
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) {
    if (at + 12 < out.size() && isdigit(static_cast<unsigned char>(out[at + 9])) &&
        isdigit(static_cast<unsigned char>(out[at + 10])) &&
        isdigit(static_cast<unsigned char>(out[at + 11])) && out[at + 12] == ' ') {
      ++count;
    }
  }
  return count;
}

class HttpHostileRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core::OpenLog(temp.Path() + "web.log"));
    core::StartSockets();
    ClearHTTPRegistries();
    InstallSessionList(nullptr);
    RegisterAction("/echo", hmPOST, "", 1, [](THTTPSession& s, int& stop) {
      s.Response.SetContentText("echo " + s.Request.GetContentText());
      stop = 1;
    });
    // A folder of this process inside the web folder.
    settings->webFolder = temp.Path() + "webroot/";
    root = settings->webFolder;
    folder = "hostile" + std::to_string(getpid());
    mkdir(root.c_str(), 0755);
    mkdir((root + folder).c_str(), 0755);
  }
  void TearDown() override {
    for (const std::string& name : created) unlink((root + folder + "/" + name).c_str());
    rmdir((root + folder).c_str());
    ClearHTTPRegistries();
    core::StopSockets();
    core::CloseLog();
  }

  // One read round carrying bytes; answers what the round wrote.
  static std::string Round(THTTPServer& server, const std::string& bytes) {
    server.Input().Clear();
    server.Output().Clear();
    server.Input().AddText(bytes);
    server.Run();
    return server.Output().GetText();
  }

  // Each connection serves the web folder of these settings (one of the test's own).
  THTTPEnvironment Environment() const { return InstallationHTTPEnvironment(settings); }

  core::testing::TempFolder temp;
  std::shared_ptr<TWebSettings> settings = std::make_shared<TWebSettings>();
  std::string root, folder;
  std::vector<std::string> created;


  // Writes a file of size bytes of 'b' into the test's folder.
  void MakeFile(const std::string& name, size_t size) {
    const std::string bytes(size, 'b');
    FILE* file = fopen((root + folder + "/" + name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    created.push_back(name);
  }
};

// Counts the responses that carry "Connection: close".
int CountCloses(const std::string& out) {
  int count = 0;
  for (size_t at = out.find("\r\nConnection: close\r\n"); at != std::string::npos;
       at = out.find("\r\nConnection: close\r\n", at + 1)) {
    ++count;
  }
  return count;
}

// FAULT: every pipelined request of one read round was answered into the output buffer before
// anything is sent, so 32 KiB of "GET /file" requests made one connection hold about 2700
// copies of the file (a 10 MB file: 27 GB).
TEST_F(HttpHostileRequestsTest, PipelinedRequestsDoNotMultiplyAFileInMemory) {
  const std::string name = "big.bin";
  MakeFile(name, 16 * 1024);
  const std::string request = "GET /" + folder + "/" + name + "\r\n\r\n";
  std::string chunk;
  while (chunk.size() + request.size() <= 32 * 1024) chunk += request;
  const size_t requests = chunk.size() / request.size();
  ASSERT_GT(requests, 400u);

  THTTPServer server(Environment());
  const std::string out = Round(server, chunk);
  // What one round holds does not grow with the number of requests packed into the read: the
  // bound (1 MiB) plus one response. The last response answered says it closes.
  EXPECT_LT(out.size(), 1024u * 1024 + 17 * 1024) << CountResponses(out) << " responses of " << requests;
  EXPECT_GT(CountResponses(out), 1);
  EXPECT_EQ(CountCloses(out), 1);
  EXPECT_TRUE(server.CloseRequested());
  const size_t last = out.rfind("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(out.find("\r\nConnection: close\r\n", last), std::string::npos);
  EXPECT_EQ(out.size() - out.find("\r\n\r\n", last) - 4, 16u * 1024) << "the last body is whole";
}

TEST_F(HttpHostileRequestsTest, TheBoundOfARoundEndsItAtAResponse) {
  MakeFile("f.bin", 16 * 1024);
  const std::string get = "GET /" + folder + "/f.bin HTTP/1.1\r\n\r\n";
  const std::string head = "HEAD /" + folder + "/f.bin HTTP/1.1\r\n\r\n";
  auto times = [](const std::string& text, int n) {
    std::string all;
    for (int i = 0; i < n; ++i) all += text;
    return all;
  };
  const struct {
    const char* label;
    size_t bound;
    std::string bytes;
    int answered;
    bool closes;
  } kCases[] = {
      {"two files under the bound", 40000, times(get, 2), 2, false},
      {"the third file reaches the bound", 40000, times(get, 5), 3, true},
      {"one file past the bound and nothing after it", 1000, get, 1, false},
      {"one file past the bound, stray line ends after it", 1000, get + "\r\n", 1, false},
      {"one file past the bound, a request after it", 1000, times(get, 2), 1, true},
      {"HEAD answers carry no body", 40000, times(head, 20), 20, false},
  };
  for (const auto& c : kCases) {
    THTTPLimits limits;
    limits.roundOutput = c.bound;
    THTTPServer server(Environment(), limits);
    const std::string out = Round(server, c.bytes);
    EXPECT_EQ(CountResponses(out), c.answered) << c.label;
    EXPECT_EQ(CountCloses(out), c.closes ? 1 : 0) << c.label;
    EXPECT_EQ(server.CloseRequested(), c.closes) << c.label;
    // A connection that stays open reads on as before.
    if (!c.closes) {
      EXPECT_EQ(CountResponses(Round(server, get)), 1) << c.label;
    }
  }
}

// FAULT: a static file was opened by following symbolic links, so a link inside the web folder
// (to a file or to a folder) served any file the process can read.
TEST_F(HttpHostileRequestsTest, LinksOutOfTheWebFolderAreNotServed) {
  temp.Write("secret.txt", "outside the web folder");
  {
    FILE* file = fopen((root + folder + "/plain.txt").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("inside the web folder", file);
    fclose(file);
    created.push_back("plain.txt");
  }
  const struct {
    const char* link;  // empty: no link to make
    std::string target;
    const char* request;  // below the test's folder
    bool served;
  } kCases[] = {
      {"secret-link.txt", temp.Path() + "secret.txt", "secret-link.txt", false},
      {"passwd-link.txt", "/etc/passwd", "passwd-link.txt", false},
      {"folder-link", temp.Path(), "folder-link/secret.txt", false},
      {"", "", "plain.txt", true},
      // A link that stays inside the web folder is still served.
      {"inner-link.txt", "plain.txt", "inner-link.txt", true},
  };
  for (const auto& c : kCases) {
    if (*c.link != '\0') {
      ASSERT_EQ(symlink(c.target.c_str(), (root + folder + "/" + c.link).c_str()), 0) << c.link;
      created.push_back(c.link);
    }
    THTTPServer server(Environment());
    const std::string out = Round(server, "GET /" + folder + "/" + c.request + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.substr(0, 12), c.served ? "HTTP/1.1 200" : "HTTP/1.1 404")
        << c.request << "\n" << out.substr(0, 200);
    EXPECT_EQ(out.find("inside the web folder") != std::string::npos, c.served) << c.request;
    EXPECT_EQ(out.find("outside the web folder"), std::string::npos) << c.request;
    EXPECT_EQ(out.find("root:"), std::string::npos) << c.request;
  }
}

// FAULT: a header name followed by blanks before its colon was kept under a name with those
// blanks, so "Content-Length : 26" and "Transfer-Encoding : chunked" were not seen: the body was
// taken for the next request (RFC 7230 3.2.4: such a request must be answered with 400). A lone
// LF or CR (a line end to some parsers, not to this one) hides a header the same way.
TEST_F(HttpHostileRequestsTest, BlanksBeforeAHeaderColonAreRefused) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";  // 26 bytes
  const struct {
    const char* label;
    std::string head;  // request line and header lines, before the empty line
    bool refused;
  } kCases[] = {
      {"length, space", "POST /echo HTTP/1.1\r\nContent-Length : 26", true},
      {"length, tab", "POST /echo HTTP/1.1\r\nContent-Length\t: 26", true},
      {"chunked, space", "POST /echo HTTP/1.1\r\nTransfer-Encoding : chunked", true},
      {"blank inside the name", "POST /echo HTTP/1.1\r\nContent Length: 26", true},
      {"first header line begins with a blank", "POST /echo HTTP/1.1\r\n Content-Length: 26", true},
      {"empty name", "POST /echo HTTP/1.1\r\n: 26\r\nContent-Length: 26", true},
      {"lone LF before the header", "POST /echo HTTP/1.1\r\nX-A: b\nContent-Length: 26", true},
      {"lone CR before the header", "POST /echo HTTP/1.1\r\nX-A: b\rContent-Length: 26", true},
      {"lone LF after the request line", "POST /echo HTTP/1.1\nContent-Length: 26", true},
      // Well-formed: the length is seen, the body is the body; a folded line joins the one
      // before it and a colon inside a value is data.
      {"well-formed", "POST /echo HTTP/1.1\r\nX-A: b: c\r\n  more\r\nContent-Length:26", false},
  };
  for (const auto& c : kCases) {
    std::string body = smuggled;
    if (c.head.find("Transfer") != std::string::npos) body = "1a\r\n" + smuggled + "\r\n0\r\n\r\n";
    THTTPServer server(Environment());
    const std::string out = Round(server, c.head + "\r\n\r\n" + body);
    EXPECT_EQ(CountResponses(out), 1) << c.label << "\n" << out;
    if (c.refused) {
      EXPECT_EQ(out.substr(0, 24), "HTTP/1.1 400 Bad Request") << c.label << "\n" << out;
      EXPECT_TRUE(server.CloseRequested()) << c.label;
    } else {
      EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << c.label << "\n" << out;
      EXPECT_NE(out.find("echo " + smuggled), std::string::npos) << c.label << "\n" << out;
      EXPECT_FALSE(server.CloseRequested()) << c.label;
    }
  }
}

// FAULT: a request with an unknown cookie and no Authorization header must get 401 with the
// challenge "Basic realm=tovenmarsh" and no cookie; the cookie is instead tried as credentials,
// so the answer carries an emptied cookie and no challenge, and the browser shows the error
// page instead of asking for a login.
TEST_F(HttpHostileRequestsTest, UnknownCookieGetsTheChallenge) {
  InstallSessionList(std::make_shared<TSessionSystem>([](resources::TAccountRec&) { return false; }));
  RegisterProtectedArea("/", "tovenmarsh", 1);
  for (const char* cookie : {"abc", "x", "Basic"}) {
    THTTPServer server(Environment());
    const std::string out =
        Round(server, std::string("GET /echo HTTP/1.1\r\nCookie: tmid=") + cookie + "\r\n\r\n");
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 401") << cookie;
    EXPECT_NE(out.find("\r\nWWW-Authenticate: Basic realm=tovenmarsh\r\n"), std::string::npos)
        << cookie << "\n" << out;
    EXPECT_EQ(out.find("Set-Cookie"), std::string::npos) << cookie << "\n" << out;
  }
  InstallSessionList(nullptr);
}

}  // namespace
}  // namespace tovenmarsh::web
