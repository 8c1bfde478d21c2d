/*
 * Runs a calibration portal on a real local port and checks it from outside, through TLS clients,
 * raw sockets and curl, as well as through its log records and serial port listings. Most tests
 * build a PortalBench, which holds the portal, its CA file, a client identity and the serial
 * ports; some leave the portal unstarted to look at construction or at waiting clients. The
 * bench's short limits make stalled clients time out quickly. A single thread serves clients one
 * after another, so a good request sent after a bad one shows that the portal has recovered. Log
 * captures are opened just before the traffic they judge, because their assertions count on
 * nothing earlier being recorded.
 */
#include "portal/calib_portal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/error.h"
#include "support/log_capture.h"
#include "unit/portal/portal_test_support.h"

namespace zembra::portal {
namespace {

using namespace std::chrono_literals;
using testing::ClientResult;
using testing::files_in;
using testing::parse_response;
using testing::portal_tmpdir;
using testing::PortalBench;

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
// The closed flag is required too, so a page followed by a connection left hanging does not pass.
bool served_page(const ClientResult& result) {
  return result.closed && result.response.rfind("HTTP/1.0 200 OK\r\n", 0) == 0;
}

TEST(CalibPortal, ConstructionBindsMakesOneCertificatePairAndStartsFromScratch) {
  auto before = files_in(portal_tmpdir());
  PortalBench bench(testing::quick_limits(), /*start=*/false);
  // Compares counts before and after, so the two extra files are the certificate pair. Another
  // process writing to the same directory in between would upset the result.
  EXPECT_EQ(files_in(portal_tmpdir()).size(), before.size() + 2);
  EXPECT_GT(bench.port(), 0);
  const PortalStatus& s = bench.portal->status;
  EXPECT_FALSE(s.download_calib || s.ir_l1 || s.depth_l1 || s.ir_l2 || s.depth_l2 || s.ground || s.ref_spot);
  EXPECT_EQ(s.calibrated, -1000);
  EXPECT_EQ(s.toolkit_dev, std::nullopt);
}

TEST(CalibPortal, PortInUseFailsWithSocketErrorBeforeAnyCertificate) {
  PortalBench bench(testing::quick_limits(), /*start=*/false);
  int port = bench.port();
  // Taken after the bench has made its own pair. The listings are then compared whole, so a
  // constructor that fails on the port must leave no file behind.
  auto before = files_in(portal_tmpdir());
  EXPECT_THROW(CalibPortal(port, bench.ca_file.string(), {.serial_ports = bench.ports, .limits = {}}), SocketError);
  EXPECT_EQ(files_in(portal_tmpdir()), before);

  // A portal that never had a connection leaves its port free for the next
  // one, which reports the port it was given.
  bench.portal.reset();
  CalibPortal again(port, bench.ca_file.string(), {.serial_ports = bench.ports, .limits = {}});
  EXPECT_EQ(again.get_port(), port);
}

TEST(CalibPortal, MissingCaFileFailsTheConstruction) {
  testing::TempDir dir;
  auto ports = std::make_shared<testing::PtySerialPorts>();
  // The directory exists but the file in it does not. Port 0 lets the system pick a free port, so
  // a port clash cannot be what throws.
  EXPECT_THROW(CalibPortal(0, (dir / "none.crt").string(), {.serial_ports = ports, .limits = {}}), std::runtime_error);
}

TEST(CalibPortal, ClientsFailingTheHandshakeGetNothingAndTheNextIsServed) {
  PortalBench bench;
  testing::TestCa other("Some Other CA");
  // Has the same common name as the bench's accepted client, so the name alone must not get a
  // client in; the issuer has to match.
  testing::Identity stranger = other.issue_client({{"CN", "bench technician"}});
  struct BadClient {
    const char* name;
    std::function<ClientResult()> run;
  };
  const BadClient clients[] = {
      {"no certificate", [&] { return testing::tls_request(bench.port(), std::nullopt, testing::get_request("/")); }},
      {"certificate of another CA",
       [&] { return testing::tls_request(bench.port(), stranger, testing::get_request("/")); }},
      {"plain HTTP", [&] { return testing::plain_request(bench.port(), testing::get_request("/")); }},
  };
  for (const BadClient& c : clients) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each client, opened before the bad attempt. Anything the portal logged
    // about that attempt would come ahead of the good request's line and fail the front() check.
    testing::LogCapture logs;
    ClientResult bad = c.run();
    EXPECT_TRUE(bad.closed);
    EXPECT_EQ(bad.response.find("HTTP/"), std::string::npos);
    // A client without TLS sees the raw bytes on the socket, which may include a TLS alert. That
    // case is therefore held only to the absence of HTTP text.
    if (std::string(c.name) != "plain HTTP") {
      EXPECT_EQ(bad.response, "");
    }
    EXPECT_TRUE(served_page(bench.get("/")));
    // The portal said nothing about the failed client: the good client's
    // request line is the first record.
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "INFO CalibServer get GET request, path: /");
    EXPECT_TRUE(logs.messages("ERROR").empty());
    EXPECT_TRUE(logs.messages("WARNING").empty());
  }
}

TEST(CalibPortal, ResumedSessionIsServedAndStillNamesItsCertificate) {
  PortalBench bench;
  // In a resumed handshake the client does not send its certificate again, so the names logged for
  // the second request have to come from the saved session. The capture starts after the first
  // request, which leaves exactly the second one's three lines to compare.
  testing::ResumingClient client(bench.port(), bench.client);
  ClientResult first = client.request(testing::get_request("/x"));
  ASSERT_EQ(parse_response(first.response).status_line, "HTTP/1.0 404 Not Found");
  testing::LogCapture logs;
  ClientResult second = client.request(testing::get_request("/x"));
  EXPECT_TRUE(second.resumed);
  EXPECT_EQ(parse_response(second.response).status_line, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"INFO CalibServer get GET request, path: /x",
                                      "INFO organizationName: ORVO Studio", "INFO commonName: bench technician"}));
}

TEST(CalibPortal, CurlWithACalibrationCertificateGetsThePage) {
  PortalBench bench;
  testing::write_file(bench.dir / "client.crt", bench.client.cert_pem);
  testing::write_file(bench.dir / "client.key", bench.client.key_pem);
  std::string url = "https://127.0.0.1:" + std::to_string(bench.port()) + "/";
  std::filesystem::path out = bench.dir / "curl.out";
  // Options shared by both runs. -k stops curl from verifying the portal's certificate, so the
  // outcome depends on what the portal thinks of the client.
  std::vector<std::string> curl{"curl",
                                "-sS",
                                "-k",
                                "--max-time",
                                "10",
                                "-D",
                                (bench.dir / "head").string(),
                                "-o",
                                (bench.dir / "body").string()};
  std::vector<std::string> with_cert = curl;
  with_cert.insert(with_cert.end(),
                   {"--cert", (bench.dir / "client.crt").string(), "--key", (bench.dir / "client.key").string(), url});
  ASSERT_EQ(testing::run_command(with_cert, &out), 0) << testing::read_file(out);
  std::string head = testing::read_file(bench.dir / "head");
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(testing::read_file(bench.dir / "body").find("<h2>Calibration Control Panel</h2>"), std::string::npos);

  // Differs from the successful run only in lacking --cert and --key, so a nonzero exit here is
  // down to the missing certificate.
  std::vector<std::string> without_cert = curl;
  without_cert.push_back(url);
  EXPECT_NE(testing::run_command(without_cert, &out), 0);
}

TEST(CalibPortal, MethodsOtherThanGetAndPostAndUnreadableRequestsGetTheServersAnswer) {
  PortalBench bench;
  struct Case {
    std::string request;
    std::string status_line;
  };
  // Method names are case-sensitive, hence 501 for "get". The two 400 cases are a request line
  // without a version and a header line without a colon.
  const Case cases[] = {
      {"HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.0 501 Not Implemented"},
      {"DELETE /reset HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"get / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"GET /\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/1.0\r\nBad Header\r\n\r\n", "HTTP/1.0 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    testing::LogCapture logs;
    ClientResult result = bench.send(c.request);
    ASSERT_TRUE(result.closed);
    testing::Response r = parse_response(result.response);
    EXPECT_EQ(r.status_line, c.status_line);
    ASSERT_GE(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].first, "Server");
    EXPECT_EQ(r.headers[1].first, "Date");
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(logs.records().empty());  // no handler method ran
  }
  // Building the page lists the serial ports, so a count of zero after all the cases shows that
  // none of them reached it, not even those asking for "/".
  EXPECT_EQ(bench.ports->listings(), 0);
}

TEST(CalibPortal, PersistentHttp11RequestIsAnsweredOnceInHttp10AndClosed) {
  PortalBench bench;
  std::string one = "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  // Both requests go out together, so the second is already on its way when the first is answered.
  // Serving it as well would raise the listing count to 2.
  ClientResult result = bench.send(one + one);
  ASSERT_TRUE(result.closed);
  testing::Response r = parse_response(result.response);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.body.size(), std::stoul(*r.header("Content-Length")));  // nothing after the page
  EXPECT_EQ(bench.ports->listings(), 1);
}

TEST(CalibPortal, ClientWaitingBeforeStartIsServedOnceStartedAndStopChangesNothing) {
  PortalBench bench(testing::quick_limits(), /*start=*/false);
  int port = bench.port();
  testing::Identity client = bench.client;
  // The task captures copies of the port and identity, so it shares nothing with the bench while
  // this thread starts the portal. Its 10 s allowance comfortably outlasts the 300 ms wait below.
  auto early = std::async(std::launch::async, [port, client] {
    return testing::tls_request(port, client, testing::get_request("/"), 10000ms);
  });
  // A refused connection would end the task early. Still waiting means the port already accepts
  // connections while nobody serves them.
  EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout);
  bench.portal->start();
  EXPECT_TRUE(served_page(early.get()));

  bench.portal->stop();
  EXPECT_TRUE(served_page(bench.get("/")));
}

TEST(CalibPortal, StalledAndOversizedRequestsCannotHoldTheServingThread) {
  PortalBench bench;  // 500 ms for the handshake and for the request
  {
    // Connected, never says hello: the next client is still served, and the
    // staller is dropped.
    testing::IdleConnection staller(bench.port());
    EXPECT_TRUE(served_page(bench.get("/")));
    char byte;
    // Zero is an orderly end of the stream; a reset or other error would give -1.
    EXPECT_EQ(::recv(staller.fd(), &byte, 1, 0), 0);
  }
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // status line, or empty for no answer
  };
  // The first two cases run out of request time and get silence. The last sends 10 body bytes but
  // announces 1000000, so its 413 must come from the announced length: waiting for the rest would
  // end in silence, as it does for the body with 2 of its 10 bytes.
  const Case cases[] = {
      {"head never finished", "GET / HTTP/1.0\r\nHost: x\r\n", ""},
      {"body shorter than announced", "POST /test_sensor HTTP/1.0\r\nContent-Length: 10\r\n\r\nab", ""},
      {"header block too large", "GET / HTTP/1.0\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large"},
      {"body too large",
       "POST /test_sensor HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 1000000\r\n\r\nsensor=1-1",
       "HTTP/1.0 413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    ClientResult result = bench.send(c.request);
    EXPECT_TRUE(result.handshake_ok);
    EXPECT_TRUE(result.closed);  // by the server, well before the client's 5 s watchdog
    if (c.answer.empty()) {
      EXPECT_EQ(result.response, "");
    } else {
      EXPECT_EQ(parse_response(result.response).status_line, c.answer);
    }
    EXPECT_TRUE(logs.records().empty());
    EXPECT_TRUE(served_page(bench.get("/")));
  }
}

// Bytes a client sends after its request are read and dropped, however
// many, until it has its answer: closing over them would make the kernel
// reset the connection and drop what is still queued of the answer. This
// client sends them once the portal has read its request, and only then
// reads; its receive buffer, as small as the system allows, keeps most of
// the page queued at the portal till then.
TEST(CalibPortal, BytesSentAfterTheRequestDoNotCutTheAnswer) {
  PortalBench bench;
  for (const std::string& after : {std::string("stray"), std::string(1 << 20, 'z')}) {
    SCOPED_TRACE(after.size());
    testing::LogCapture logs;
    // The handler's log line is the sign that the request has been read. The capture is new for
    // each pass, so the first pass's line cannot satisfy the second, and the 5 s limit turns a
    // missing line into a failed assertion instead of a hang.
    const auto request_read = [&] {
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      while (!logs.any_contains("CalibServer get GET request") && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
    };
    const ClientResult result =
        testing::tls_request_then_send(bench.port(), bench.client, testing::get_request("/"), request_read, after, 1);
    ASSERT_TRUE(served_page(result)) << result.response.size() << " bytes";
    const testing::Response r = parse_response(result.response);
    EXPECT_EQ(r.body.size(), std::stoul(*r.header("Content-Length")));
    EXPECT_NE(r.body.find("</html>"), std::string::npos);
  }
}

// The answer is queued once the portal's close notice is out, and the FIN
// goes right behind it. A client that has taken its answer and never sends
// its own notice nor closes holds the serving thread no longer; one that
// takes nothing holds it for the answer's write time at most.
TEST(CalibPortal, AClientWithoutACloseNoticeHoldsTheThreadUntilItHasTheAnswerAtMost) {
  PortalLimits limits = testing::quick_limits();
  // Set well apart from the 500 ms handshake and request limits, so that the waits measured below
  // can be told to come from writing the answer.
  limits.write_timeout = 1500ms;
  PortalBench bench(limits);
  {
    SCOPED_TRACE("reads its answer");
    std::string response;
    const int held = testing::tls_request_left_open(bench.port(), bench.client, testing::get_request("/"), &response);
    // The call above returns a descriptor, so a result is put together by hand; served_page looks
    // only at the response and the closed flag.
    EXPECT_TRUE(served_page({true, false, response, true}));
    pollfd p{held, POLLIN, 0};
    char byte;
    EXPECT_EQ(::poll(&p, 1, 500), 1) << "no end of the connection behind the close notice";
    EXPECT_EQ(::recv(held, &byte, 1, MSG_DONTWAIT), 0);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(served_page(bench.get("/")));
    // The first client's socket is still open here. Finishing within 1000 ms shows that the 1500
    // ms write time was not spent on it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms);
    ::close(held);
  }
  {
    SCOPED_TRACE("reads nothing");
    testing::LogCapture logs;
    const auto begin = std::chrono::steady_clock::now();
    const int held = testing::tls_request_left_open(bench.port(), bench.client, testing::get_request("/"), nullptr, 1);
    EXPECT_TRUE(served_page(bench.get("/")));
    const auto waited = std::chrono::steady_clock::now() - begin;
    // The lower bound leaves 100 ms of slack under the 1500 ms limit and shows that the unread
    // answer really did block. The upper bound stays below 3000 ms, so the limit cannot have been
    // waited out twice.
    EXPECT_GE(waited, 1400ms);  // its answer's time
    EXPECT_LT(waited, 2500ms);
    ::close(held);
  }
}

}  // namespace
}  // namespace zembra::portal
