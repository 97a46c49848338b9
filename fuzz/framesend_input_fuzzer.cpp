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
// answer one late), its blocking connect is cut short by libFuzzer's timer
// signal, or the server is too busy to take the run in time. So what reached
// the server must keep the rules above in every run, and a run that the
// closing message ends must be whole; a run without it is tried again, and
// the target fails when each of MAX_RUNS runs ends so.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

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
// How long the server may take to finish what a run sent; a run it has not
// finished by then lacks its closing message.
const int SERVER_WAIT_MS = 2000;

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

// Runs framesend once on `input_file` and checks what reached the server
// against `text`; aborts when that breaks a rule. True when the run is
// complete (the closing message came); false when framesend or the server
// gave up before it, or the server was too busy to take the run.
bool run_framesend(const std::string& input_file, const std::string& text) {
  if (!server->wait_until_idle(SERVER_WAIT_MS)) return false;
  server->take_frames();
  server->take_broken_connections();

  std::vector<std::string> words = {"framesend", "-host", "127.0.0.1", "-port",
                                    std::to_string(server->port()), "-inp", input_file};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(0);
  int exit_code = framesend_main((int)words.size(), argv.data());
  server->wait_until_idle(SERVER_WAIT_MS);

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
  if (!closed) return false;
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
  for (int run = 1; !run_framesend(input_file, text); run++) {
    QX_FUZZ_CHECK(run < MAX_RUNS, "framesend did not send every line (no closing message)");
  }
  return 0;
}
