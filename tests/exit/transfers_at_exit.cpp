// Leaves main while HTTPS transfers are in flight, the way a host does when it is told to stop
// in the middle of its first requests: eight transfers at a time, each finished one followed
// by another, and after the given milliseconds the process exits from the main loop. Exits 0
// unless the way out crashes.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "tessaryn/platform/run_loop.h"
#include "tessaryn/webservice/http_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: transfers_at_exit URL CA-FILE MILLISECONDS\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string caFile = argv[2];
  int milliseconds = 0;
  const std::string_view text(argv[3]);
  if (std::from_chars(text.data(), text.data() + text.size(), milliseconds).ec != std::errc() ||
      milliseconds <= 0) {
    std::fprintf(stderr, "transfers_at_exit: MILLISECONDS must be a number greater than 0\n");
    return 2;
  }
  auto& loop = tessaryn::platform::RunLoop::main();
  auto& client = tessaryn::HttpClient::shared();
  std::function<void()> sendOne = [&] {
    tessaryn::HttpRequest request;
    request.url = url;
    request.caFile = caFile;
    request.timeoutSeconds = 10;
    client.send(std::move(request), [&](const tessaryn::HttpResponse&) { sendOne(); });
  };
  for (int i = 0; i < 8; ++i) sendOne();
  loop.asyncAfter(milliseconds / 1000.0, [] { std::exit(0); });
  loop.run();
  return 1;
}
