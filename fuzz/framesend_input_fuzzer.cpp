// framesend's reading of its input file on any file content: framesend's
// own main, compiled from its source with main renamed by the build, runs in
// process against a small ACK server on 127.0.0.1 and sends the input file
// as it would to framehub. What reaches the server must be the file's text
// as the platform's text file reader gives it (carriage returns dropped,
// nothing from a Ctrl-Z on), in pieces of at most 4095 bytes, in order, one
// message at least per line, and the closing message last.
//
// On a busy machine a run can fall short through no fault of the input:
// framesend gives up waiting for an answer as designed (and then reads each
// answer one late), or its blocking connect is cut short by libFuzzer's timer
// signal. So a run is judged once the server has taken all of it: what
// reached the server must keep the rules above in every run, and a run that
// the closing message ends must be whole; a run without it is tried again,
// and the target fails when each of MAX_RUNS runs ends so. The runs of one
// input, and the waits for the server, end by one deadline that fits well
// inside fuzz/run.sh's time-out per input.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "fuzz/support/ack_server.h"
#include "fuzz/support/check.h"
#include "fuzz/support/scratch.h"
#include "shared/frame.h"

// framesend's main, renamed by the build.
int framesend_main(int argc, char** argv);

namespace {

const size_t MAX_PIECE = 4095;
const int MAX_RUNS = 3;
// No run of one input starts, and no wait for the server ends, later than
// this after the input came; framesend's own last run and libFuzzer then
// still fit in the 10 s that fuzz/run.sh allows an input.
const int ALL_RUNS_MS = 6000;

ACK_SERVER* server = 0;

// The file as the text file reader gives it: carriage returns dropped, the
// end at the first Ctrl-Z.
std::string as_text(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size && data[i] != 0x1a; i++) {
    if (data[i] != '\r') text.push_back((char)data[i]);
  }
  return text;
}

// The milliseconds until `deadline`; 0 once it has passed.
int ms_left(std::chrono::steady_clock::time_point deadline) {
  long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
  return left > 0 ? (int)left : 0;
}

// Runs framesend once on `input_file`, waits until `deadline` at most for the
// server to take all of the run, and checks what reached the server against
// `text`; aborts when that breaks a rule, or when the server has not taken the
// whole run by then. True when the run is complete (the closing message
// came); false when framesend or the server gave up before it.
bool run_framesend(const std::string& input_file, const std::string& text,
                   std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> words = {"framesend", "-host", "127.0.0.1", "-port",
                                    std::to_string(server->port()), "-inp", input_file};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(0);
  int exit_code = framesend_main((int)words.size(), argv.data());
  bool idle = server->wait_until_idle(ms_left(deadline));

  std::vector<RECEIVED_FRAME> frames = server->take_frames();
  QX_FUZZ_CHECK(server->take_broken_connections() == 0, "a frame broke off");
  bool closed = !frames.empty() && frames.back().tag == TAG_END;
  size_t lines = closed ? frames.size() - 1 : frames.size();
  QX_FUZZ_CHECK(lines <= text.size(), "more messages than bytes");
  size_t at = 0;
  for (size_t i = 0; i < lines; i++) {
    const RECEIVED_FRAME& frame = frames[i];
    QX_FUZZ_CHECK(frame.tag == TAG_LINE, "a line message with another tag");
    QX_FUZZ_CHECK(frame.payload.size() <= MAX_PIECE, "a piece longer than 4095 bytes");
    QX_FUZZ_CHECK(frame.payload.find('\0') == std::string::npos, "a zero byte in a text message");
    size_t found = text.find(frame.payload, at);
    QX_FUZZ_CHECK(found != std::string::npos, "a message that is not the file's text in order");
    at = found + frame.payload.size();
  }
  if (!closed) {
    QX_FUZZ_CHECK(idle, "the ACK server had not taken the whole run by the deadline");
    return false;
  }
  QX_FUZZ_CHECK(frames.back().payload.empty(), "a closing message with a payload");
  QX_FUZZ_CHECK(exit_code == 0, "framesend did not send every line");
  size_t line_feeds = 0;
  for (char c : text) line_feeds += c == '\n';
  QX_FUZZ_CHECK(lines >= line_feeds, "a line was not sent");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // framesend's console lines are not what is tested here.
  QX_FUZZ_CHECK(freopen("/dev/null", "w", stdout) != 0, "cannot silence standard output");
  server = new ACK_SERVER();
  QX_FUZZ_CHECK(server->port() != 0, "no ACK server");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input_file = scratch_path("framesend_input.txt");
  write_scratch_file(input_file, data, size);
  std::string text = as_text(data, size);
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ALL_RUNS_MS);
  // A run is checked only once the server has taken all of it, or it ends
  // with the closing message, its connection's last frame: nothing of an
  // earlier input that could break a rule is left here.
  QX_FUZZ_CHECK(server->wait_until_idle(ms_left(deadline)),
                "framesend never ran: the ACK server stayed busy");
  server->take_frames();
  server->take_broken_connections();
  for (int run = 1; !run_framesend(input_file, text, deadline); run++) {
    QX_FUZZ_CHECK(run < MAX_RUNS && ms_left(deadline) > 0,
                  "framesend did not send every line (no closing message)");
  }
  return 0;
}
