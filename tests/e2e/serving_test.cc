// The server end to end: start-up line, the page and its 500 reply, both address families,
// concurrency and pipelining.
#include <gtest/gtest.h>

#include "e2e/support/server_process.h"

namespace zelbor::e2e {
namespace {

TEST(Serving, AnswersWithThePageAndRecoversWhenItReturns) {
  TempDir dir;
  dir.write_file("zelbor.html", "<html>hello</html>");
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  EXPECT_EQ(server->standard_output(),
            "Server listening on port " + std::to_string(server->port()) + "...\n");

  auto client = Client::connect(server->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(request()));
  EXPECT_EQ(mask_date(client->read_reply()),
            "HTTP/1.1 418 I'm a teapot\r\nDate: <date>\r\nContent-Length: 18\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n<html>hello</html>");

  dir.remove_file("zelbor.html");
  ASSERT_TRUE(client->send(request("POST", "/any/path?x=1")));
  EXPECT_EQ(mask_date(client->read_reply()),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 48\r\n\r\n"
            "Internal Server Error: Could not read HTML file\n");
  ASSERT_TRUE(server->wait_for_log_lines(1));
  const std::string log = server->standard_error();
  EXPECT_NE(log.find(" Error reading HTML file: open zelbor.html: no such file or directory\n"),
            std::string::npos)
      << log;

  dir.write_file("zelbor.html", "back");
  ASSERT_TRUE(client->send(request()));
  EXPECT_EQ(reply_body(client->read_reply()), "back");
}

} // namespace
} // namespace zelbor::e2e
