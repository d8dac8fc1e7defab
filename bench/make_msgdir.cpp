// make_msgdir - writes a *.MSG area of COUNT message files for benchmarks,
// byte by byte with the fixture writer: all read; even numbers written 30
// days ago (due under the default limits), odd numbers 2 days ago.
//
//   make_msgdir DIR COUNT
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/msg_builder.h"

namespace {

void StampDaysAgo(int days, uint16_t *date, uint16_t *time) {
  time_t when = ::time(nullptr) - static_cast<time_t>(days) * 86400 - 3 * 3600;
  struct tm local;
  localtime_r(&when, &local);
  *date = static_cast<uint16_t>(local.tm_mday | ((local.tm_mon + 1) << 5) | ((local.tm_year - 80) << 9));
  *time = static_cast<uint16_t>((local.tm_sec / 2) | (local.tm_min << 5) | (local.tm_hour << 11));
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_msgdir DIR COUNT\n");
    return 64;
  }
  std::string dir = argv[1];
  long count = std::strtol(argv[2], nullptr, 10);
  if (count < 1 || count > 65535) {
    std::fprintf(stderr, "make_msgdir: COUNT must be 1..65535\n");
    return 64;
  }
  mkdir(dir.c_str(), 0777);
  for (long n = 1; n <= count; ++n) {
    testsupport::MsgFile m = testsupport::SimpleMsg("Sender", "\x01MSGID: 2:240/1 1234abcd\rBenchmark text.\r");
    m.to = "All";
    m.subject = "Message " + std::to_string(n);
    m.attributes = 0x0004; // read
    m.origNet = 240;
    m.origNode = 1;
    StampDaysAgo(n % 2 == 0 ? 30 : 2, &m.writtenDate, &m.writtenTime);
    m.arrivedDate = m.writtenDate;
    m.arrivedTime = m.writtenTime;
    std::string bytes = testsupport::EncodeMsgFile(m);
    std::string path = dir + "/" + std::to_string(n) + ".msg";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      std::perror(path.c_str());
      return 1;
    }
    std::fclose(f);
  }
  return 0;
}
